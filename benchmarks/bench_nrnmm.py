"""Time and accuracy of the "nrnmm" solver.

100,000 random targets and 100,000 random sources in the unit cube
(dimension 3, double precision), random weights; nrn_N is chosen
automatically. (Targets and sources are separate sets: a target on a source
would make both solvers return +infinity there.) The error is the largest relative difference from "exact" on
a random sample of 1,000 targets (the "exact" solver run on just those
targets against all sources).

    .venv/bin/python benchmarks/bench_nrnmm.py [--size 100000] [--sample 1000]
                                               [--poly-ord 1 2 3]
"""
import argparse

from common import SampledExact, print_error_table, problem, threads_note


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--size", type=int, default=100_000)
    parser.add_argument("--sample", type=int, default=1_000)
    parser.add_argument("--poly-ord", type=int, nargs="+", default=[1, 2, 3])
    args = parser.parse_args()

    target, weights, source = problem(args.size)
    exact = SampledExact(target, weights, source, args.sample)
    # Automatic nrn_N for this many sources in dimension 3.
    nrn_n = int(1.7320508075688772 * float(args.size) ** (1.0 / 6.0)) + 1

    print(f"nrnmm, dim 3, double, N = M = {args.size:,}, nrn_N = {nrn_n} (automatic), "
          f"{threads_note()}")
    print_error_table("nrnmm", target, weights, source, args.poly_ord, exact)


if __name__ == "__main__":
    main()
