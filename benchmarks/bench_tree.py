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

from common import (SampledExact, automatic_depth, print_error_table, problem, threads_note,
                    timed_solve)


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
    exact = SampledExact(targets, weights, sources, args.sample)

    print(f"tree, dim 3, double, N = M = {args.size:,}, Depth = "
          f"{automatic_depth(args.size)} (automatic), {threads_note()}")
    print_error_table("tree", targets, weights, sources, args.poly_ord, exact)

    if args.large_size > 0:
        del targets, weights, sources, exact
        targets, weights, sources = problem(args.large_size)
        _, seconds = timed_solve("tree", targets, weights, sources,
                                 poly_ord=args.large_poly_ord)
        print(f"N = M = {args.large_size:,}, Depth = {automatic_depth(args.large_size)} "
              f"(automatic), poly_ord {args.large_poly_ord}: {seconds:.3f} s")


if __name__ == "__main__":
    main()
