"""pyvorn demo: one weighted kernel sum computed by every solver.

20,000 random targets and 20,000 random sources in the unit cube, random
weights, the built-in kernel 1/|x - y|, double precision. Each solver prints
its wall time and its largest relative error against "exact".

    ./scripts/demo.sh                          # every solver
    ./scripts/demo.sh exact nrnmm fmm-sym      # a selection, by label
    ./scripts/demo.sh --size 5000
"""
import argparse
import time

import numpy as np
import pyvorn

# (label, solver keyword, settings): each run gets a fresh object, so an
# automatically chosen nrn_N or Depth does not carry over to the next one.
RUNS = [
    ("exact", "exact", {}),
    ("exact_matvec", "exact_matvec", {}),
    ("nrnmm", "nrnmm", {"poly_ord": 2}),
    ("tree", "tree", {"poly_ord": 2}),
    ("fmm", "fmm", {"poly_ord": 2, "trans_sym_flag": 0}),
    ("fmm-sym", "fmm", {"poly_ord": 2, "trans_sym_flag": 1}),
]


def solve(keyword, settings, target, weights, source):
    engine = pyvorn.vornd3()
    engine.set_solver_type(keyword)
    if "poly_ord" in settings:
        engine.set_poly_ord(settings["poly_ord"])
    if "trans_sym_flag" in settings:
        engine.set_trans_sym_flag(settings["trans_sym_flag"])
    ans = np.zeros(len(target))
    start = time.perf_counter()
    engine.solve(target, weights, source, ans)
    return ans, time.perf_counter() - start


def describe(keyword, settings):
    options = ", ".join(f"{name} {value}" for name, value in settings.items())
    return f'"{keyword}"' + (f" ({options})" if options else "")


def main():
    parser = argparse.ArgumentParser(description="Run every pyvorn solver on one problem.")
    parser.add_argument("runs", nargs="*", metavar="label", help="labels to run, in the order "
                        "given (default: all of " + ", ".join(label for label, _, _ in RUNS) + ")")
    parser.add_argument("--size", type=int, default=20_000, help="targets = sources (20000)")
    args = parser.parse_args()
    by_label = {label: (keyword, settings) for label, keyword, settings in RUNS}
    labels = args.runs or [label for label, _, _ in RUNS]
    unknown = [label for label in labels if label not in by_label]
    if unknown:
        parser.error(f"unknown label(s) {', '.join(unknown)}; choose from {', '.join(by_label)}")

    rng = np.random.default_rng(7)
    target = rng.random((args.size, 3))
    source = rng.random((args.size, 3))
    weights = rng.random(args.size)
    print(f"{args.size:,} targets, {args.size:,} sources, dim 3, double, weighted, kernel 1/|x - y|")

    # Every error is measured against "exact", so it runs first in any case.
    reference, reference_seconds = solve("exact", {}, target, weights, source)
    print(f"{'solver':<42}{'time [s]':>10}{'max rel. error':>16}")
    for label in labels:
        keyword, settings = by_label[label]
        if keyword == "exact":
            ans, seconds = reference, reference_seconds
        else:
            ans, seconds = solve(keyword, settings, target, weights, source)
        error = np.max(np.abs(ans - reference) / np.abs(reference))
        print(f"{describe(keyword, settings):<42}{seconds:>10.3f}{error:>16.2e}", flush=True)


if __name__ == "__main__":
    main()
