"""Is a plan's gradient held to its engine's tolerance? For each tolerance,
an "fmm" plan built for the sums and one built with gradient=True, their
settings, gradient error max_i |g_i - g_ref,i| / max_i |g_ref,i| and sums
error max_i |ans_i - ref_i| / max_i |ref_i| against "exact" (float64, the
whole point set), and CPU seconds of build + evaluation (this process).

3-D double, built-in 1/r, N = M = --size uniform points in the unit cube,
targets and sources drawn apart, weights uniform in [-0.3, 0.7).

    PYTHONPATH=build/dev .venv/bin/python benchmarks/bench_gradient_tolerance.py \
        [--size 20000] [--tols 1e-3,1e-4,1e-5,1e-6]
"""
import argparse
import time
import warnings

import numpy as np

import pyvorn


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--size", type=int, default=20_000)
    parser.add_argument("--tols", default="1e-3,1e-4,1e-5,1e-6")
    args = parser.parse_args()
    rng = np.random.default_rng(4)
    n = args.size
    x, y, w = rng.random((n, 3)), rng.random((n, 3)), rng.random(n) - 0.3
    ref_sums, ref_grad = pyvorn.vornd3().plan(x, y)(w, gradient=True)
    grad_scale = np.max(np.linalg.norm(ref_grad, axis=1))
    sums_scale = np.max(np.abs(ref_sums))
    print(f"N = M = {n:,}, 3-D double, 1/r, fmm with set_tolerance")
    print("tol      plan          poly_ord Depth eps      gradient err  sums err   CPU s")
    for tol in (float(t) for t in args.tols.split(",")):
        engine = pyvorn.vornd3()
        engine.set_solver_type("fmm")
        engine.set_tolerance(tol)
        for for_gradient in (False, True):
            start = time.process_time()
            plan = engine.plan(x, y, gradient=for_gradient)
            with warnings.catch_warnings():
                warnings.simplefilter("ignore", RuntimeWarning)
                sums, grad = plan(w, gradient=True)
            cpu = time.process_time() - start
            grad_error = np.max(np.linalg.norm(grad - ref_grad, axis=1)) / grad_scale
            sums_error = np.max(np.abs(sums - ref_sums)) / sums_scale
            print(f"{tol:<8.0e} {'gradient=True' if for_gradient else 'sums':13s} "
                  f"{plan.poly_ord:8d} {plan.Depth:5d} {str(plan.m2l_compression or '-'):8s} "
                  f"{grad_error:12.1e}  {sums_error:9.1e}  {cpu:6.2f}")


if __name__ == "__main__":
    main()
