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
import os
import time

import numpy as np
import pyvorn


def problem(size, seed=2024):
    rng = np.random.default_rng(seed)
    return rng.random((size, 3)), rng.random(size), rng.random((size, 3))


def exact_on_sample(target, weights, source, sample):
    engine = pyvorn.vornd3()
    engine.set_solver_type("exact")
    reference = np.zeros(len(sample))
    engine.solve(target[sample], weights, source, reference)
    return reference


def run_nrnmm(target, weights, source, poly_ord):
    engine = pyvorn.vornd3()
    engine.set_solver_type("nrnmm")
    engine.set_poly_ord(poly_ord)
    ans = np.zeros(len(target))
    start = time.perf_counter()
    engine.solve(target, weights, source, ans)
    return ans, time.perf_counter() - start


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--size", type=int, default=100_000)
    parser.add_argument("--sample", type=int, default=1_000)
    parser.add_argument("--poly-ord", type=int, nargs="+", default=[1, 2, 3])
    args = parser.parse_args()

    target, weights, source = problem(args.size)
    sample = np.random.default_rng(7).choice(args.size, size=args.sample, replace=False)
    start = time.perf_counter()
    reference = exact_on_sample(target, weights, source, sample)
    exact_seconds = time.perf_counter() - start
    # Automatic nrn_N for this many sources in dimension 3.
    nrn_n = int(1.7320508075688772 * float(args.size) ** (1.0 / 6.0)) + 1

    print(f"nrnmm, dim 3, double, N = M = {args.size:,}, nrn_N = {nrn_n} (automatic), "
          f"OMP_NUM_THREADS = {os.environ.get('OMP_NUM_THREADS', 'unset')}")
    print(f"exact on {args.sample:,} sampled targets: {exact_seconds:.3f} s")
    print(f"{'poly_ord':>8} {'time [s]':>9} {'max rel. error':>15}")
    for poly_ord in args.poly_ord:
        ans, seconds = run_nrnmm(target, weights, source, poly_ord)
        error = np.max(np.abs(ans[sample] - reference) / np.abs(reference))
        print(f"{poly_ord:>8} {seconds:>9.3f} {error:>15.3e}")


if __name__ == "__main__":
    main()
