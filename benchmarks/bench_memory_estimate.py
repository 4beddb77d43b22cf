"""The memory estimate against the memory a solve really takes.

Each setting of the table (every one allocates 100 MB or more) runs in a
fresh interpreter (tests/python/memory_probe.py): the rise of the peak
resident set over the resident set just before the solve is compared with
`_memory_estimate`. The estimate must cover the rise without exceeding it by
half: rise <= estimate <= 1.5 * rise. Exit status 1 if a setting misses.

    .venv/bin/python benchmarks/bench_memory_estimate.py [--only SUBSTRING]
"""
import argparse
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests",
                                "python"))
from memory_probe import measure  # noqa: E402

LIMIT = 1.5

# Grids far finer than the points (few points), float and double, both M2L
# forms, and clouds of many points.
SETTINGS = [
    {"cls": "vornd3", "solver": "tree", "Depth": 8, "poly_ord": 1, "n": 1000},
    {"cls": "vornf3", "solver": "tree", "Depth": 8, "poly_ord": 1, "n": 1000},
    {"cls": "vornd2", "solver": "tree", "Depth": 12, "poly_ord": 2, "n": 1000},
    {"cls": "vornd2", "solver": "fmm", "Depth": 11, "poly_ord": 0, "n": 1000},
    {"cls": "vornf2", "solver": "fmm", "Depth": 11, "poly_ord": 1, "n": 1000,
     "trans_sym_flag": 1},
    {"cls": "vornd3", "solver": "fmm", "Depth": 6, "poly_ord": 0, "n": 1_000_000},
    {"cls": "vornf3", "solver": "fmm", "Depth": 6, "poly_ord": 0, "n": 2_000_000,
     "trans_sym_flag": 1},
    {"cls": "vornd3", "solver": "fmm", "Depth": 6, "poly_ord": 2, "n": 1_000_000,
     "trans_sym_flag": 1, "weighted": False},
    {"cls": "vornf2", "solver": "nrnmm", "nrn_N": 1024, "poly_ord": 1, "n": 64},
    {"cls": "vornd3", "solver": "nrnmm", "nrn_N": 80, "poly_ord": 1, "n": 64},
    {"cls": "vornd1", "solver": "nrnmm", "nrn_N": 2_000_000, "poly_ord": 3, "n": 64,
     "weighted": False},
    {"cls": "vornd3", "solver": "tree", "Depth": 6, "poly_ord": 0, "n": 1_000_000},
    {"cls": "vornd3", "solver": "exact", "n": 3_000_000, "m": 1000},
    {"cls": "vornf2", "solver": "exact_matvec", "n": 6000, "m": 6000, "weighted": False},
]


def label(setting):
    grid = next((f"{k}={setting[k]}" for k in ("Depth", "nrn_N") if k in setting), "")
    extra = f" flag={setting['trans_sym_flag']}" if "trans_sym_flag" in setting else ""
    form = "" if setting.get("weighted", True) else " unweighted"
    order = f" p={setting['poly_ord']}" if "poly_ord" in setting else ""
    points = f"N={setting['n']}" + (f" M={setting['m']}" if "m" in setting else "")
    return f"{setting['cls']} {setting['solver']} {grid}{order}{extra} {points}{form}"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--only", default="", help="run the settings whose label contains this")
    args = parser.parse_args()
    print(f"{'setting':58} {'rise':>12} {'estimate':>12} {'ratio':>6} {'s':>6}")
    missed = 0
    for setting in SETTINGS:
        if args.only not in label(setting):
            continue
        record = measure(setting)
        rise, estimate = record["rise"], record["estimate"]
        ratio = estimate / rise
        ok = rise <= estimate <= LIMIT * rise
        missed += not ok
        print(f"{label(setting):58} {rise:12d} {estimate:12d} {ratio:6.3f} "
              f"{record['seconds']:6.1f}{'' if ok else '  MISSED'}", flush=True)
    sys.exit(1 if missed else 0)


if __name__ == "__main__":
    main()
