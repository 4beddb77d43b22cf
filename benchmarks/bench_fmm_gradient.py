"""fmm: the sums with their gradients against the sums alone.

3-D double (vornd3), N = M = --size uniform random points in the unit cube
(targets and sources drawn apart), weights uniform in [0, 1), built-in 1/r,
"fmm" with the tolerance model's settings for --tol (set_tolerance; the
poly_ord and Depth used are printed). One plan; reported: CPU seconds
(process time, all threads) of the least of --repeat evaluations without and
with the gradient, their ratio, and the gradient's error
max_i |g_i - g_ref,i| / max_i |g_ref,i| over 200 sampled targets against
"exact".

    PYTHONPATH=build/dev .venv/bin/python benchmarks/bench_fmm_gradient.py [--size 1000000] [--tol 1e-6]
"""
import argparse
import time

import numpy as np
import pyvorn

from common import best_time


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--size", type=int, default=1_000_000)
    parser.add_argument("--tol", type=float, default=1e-6)
    parser.add_argument("--repeat", type=int, default=2)
    args = parser.parse_args()
    rng = np.random.default_rng(4)
    x, y, w = rng.random((args.size, 3)), rng.random((args.size, 3)), rng.random(args.size)
    engine = pyvorn.vornd3()
    engine.set_solver_type("fmm")
    engine.set_tolerance(args.tol)
    plan = engine.plan(x, y)
    sums_only = best_time(lambda: plan(w), args.repeat, clock=time.process_time)
    with_gradient = best_time(lambda: plan(w, gradient=True), args.repeat,
                              clock=time.process_time)
    _, grad = plan(w, gradient=True)
    rows = rng.choice(args.size, 200, replace=False)
    exact = pyvorn.vornd3()
    _, reference = exact.plan(x[rows], y)(w, gradient=True)
    error = np.max(np.linalg.norm(grad[rows] - reference, axis=1)) / \
        np.max(np.linalg.norm(reference, axis=1))
    print(f"N = M = {args.size:,}, tol {args.tol:g}: poly_ord {plan.poly_ord}, Depth "
          f"{plan.Depth}, trans_sym_flag {plan.trans_sym_flag}")
    print(f"sums {sums_only:.2f} CPU s, sums + gradient {with_gradient:.2f} CPU s, ratio "
          f"{with_gradient / sums_only:.2f}; gradient error {error:.1e}")


if __name__ == "__main__":
    main()
