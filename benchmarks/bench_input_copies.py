"""What reading the inputs in place saves: the rise of the peak resident set
and the wall time of one solve from Python, for two builds side by side.

Each setting is solved in a fresh interpreter (tests/python/memory_probe.py:
C-contiguous inputs of the class's dtype, ans from np.zeros) by each build in
turn, alternating, `--runs` times; the medians of each build and their ratio.

    .venv/bin/python benchmarks/bench_input_copies.py OLD_MODULE_DIR NEW_MODULE_DIR [--runs 5]

A module dir is a folder from which `import pyvorn` works (a CMake build
folder). Threads: OMP_NUM_THREADS as set by the caller."""
import argparse
import os
import statistics
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests",
                                "python"))
from memory_probe import measure  # noqa: E402

SETTINGS = [
    {"cls": "vornd3", "solver": "exact", "n": 1_000_000, "m": 16},
    {"cls": "vornd3", "solver": "exact", "n": 1_000_000, "m": 16, "weighted": False},
    {"cls": "vornf3", "solver": "exact", "n": 1_000_000, "m": 16},
    {"cls": "vornd3", "solver": "fmm", "Depth": 6, "poly_ord": 2, "trans_sym_flag": 1,
     "n": 1_000_000},
]


def label(setting):
    extra = {k: v for k, v in setting.items() if k not in ("cls", "solver", "n")}
    return f"{setting['cls']} {setting['solver']} n={setting['n']:,} {extra}"


def probe(module_dir, setting):
    saved = os.environ.get("PYTHONPATH")
    os.environ["PYTHONPATH"] = os.path.abspath(module_dir)
    try:
        return measure(setting)
    finally:
        if saved is None:
            del os.environ["PYTHONPATH"]
        else:
            os.environ["PYTHONPATH"] = saved


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("old")
    parser.add_argument("new")
    parser.add_argument("--runs", type=int, default=5)
    args = parser.parse_args()
    print(f"{'setting':60s} {'build':5s} {'rise MB':>9s} {'wall s':>8s} {'estimate MB':>12s}")
    for setting in SETTINGS:
        records = {"old": [], "new": []}
        for _ in range(args.runs):
            for name, folder in (("old", args.old), ("new", args.new)):
                records[name].append(probe(folder, setting))
        medians = {}
        for name in ("old", "new"):
            rise = statistics.median(r["rise"] for r in records[name]) / 1e6
            wall = statistics.median(r["seconds"] for r in records[name])
            medians[name] = (rise, wall)
            print(f"{label(setting):60s} {name:5s} {rise:9.1f} {wall:8.3f} "
                  f"{records[name][0]['estimate'] / 1e6:12.1f}")
        print(f"{'':60s} {'new/old':5s} {medians['new'][0] / medians['old'][0]:9.2f} "
              f"{medians['new'][1] / medians['old'][1]:8.2f}")


if __name__ == "__main__":
    main()
