"""Time and accuracy of the "tree" solver.

Random targets and, independently drawn, as many random sources in the unit
cube (dimension 3, double precision), with random weights; Depth is chosen automatically
(4 levels for 100,000 points, 5 for 1,000,000). The error is the largest
relative difference from "exact" on a random sample of 1,000 targets (the
"exact" solver run on just those targets against all sources). The large
run is timed only.

    .venv/bin/python benchmarks/bench_tree.py [--size 100000] [--sample 1000]
                                              [--poly-ord 1 2 3]
                                              [--large-size 1000000]
                                              [--large-poly-ord 2]
"""
import argparse
import math
import os
import time

import numpy as np
import pyvorn


def problem(size, seed=2024):
    """Targets and sources drawn apart: a target on a source would make both
    "exact" and "tree" infinite there (the kernel has no softening)."""
    rng = np.random.default_rng(seed)
    return rng.random((size, 3)), rng.random(size), rng.random((size, 3))


def automatic_depth(size):
    return max(1, int(math.log(size) / 3.0) + 1)


def exact_on_sample(targets, weights, sources, sample):
    engine = pyvorn.vornd3()
    engine.set_solver_type("exact")
    reference = np.zeros(len(sample))
    engine.solve(targets[sample], weights, sources, reference)
    return reference


def run_tree(targets, weights, sources, poly_ord):
    engine = pyvorn.vornd3()
    engine.set_solver_type("tree")
    engine.set_poly_ord(poly_ord)
    ans = np.zeros(len(targets))
    start = time.perf_counter()
    engine.solve(targets, weights, sources, ans)
    return ans, time.perf_counter() - start


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--size", type=int, default=100_000)
    parser.add_argument("--sample", type=int, default=1_000)
    parser.add_argument("--poly-ord", type=int, nargs="+", default=[1, 2, 3])
    parser.add_argument("--large-size", type=int, default=1_000_000,
                        help="timed run without error check (0 skips it)")
    parser.add_argument("--large-poly-ord", type=int, default=2)
    args = parser.parse_args()

    targets, weights, sources = problem(args.size)
    sample = np.random.default_rng(7).choice(args.size, size=args.sample, replace=False)
    start = time.perf_counter()
    reference = exact_on_sample(targets, weights, sources, sample)
    exact_seconds = time.perf_counter() - start

    print(f"tree, dim 3, double, N = M = {args.size:,}, Depth = "
          f"{automatic_depth(args.size)} (automatic), "
          f"OMP_NUM_THREADS = {os.environ.get('OMP_NUM_THREADS', 'unset')}")
    print(f"exact on {args.sample:,} sampled targets: {exact_seconds:.3f} s")
    print(f"{'poly_ord':>8} {'time [s]':>9} {'max rel. error':>15}")
    for poly_ord in args.poly_ord:
        ans, seconds = run_tree(targets, weights, sources, poly_ord)
        error = np.max(np.abs(ans[sample] - reference) / np.abs(reference))
        print(f"{poly_ord:>8} {seconds:>9.3f} {error:>15.3e}")

    if args.large_size > 0:
        del targets, weights, sources, reference
        targets, weights, sources = problem(args.large_size)
        _, seconds = run_tree(targets, weights, sources, args.large_poly_ord)
        print(f"N = M = {args.large_size:,}, Depth = {automatic_depth(args.large_size)} "
              f"(automatic), poly_ord {args.large_poly_ord}: {seconds:.3f} s")


if __name__ == "__main__":
    main()
