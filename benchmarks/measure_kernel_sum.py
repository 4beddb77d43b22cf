"""The measurements behind pyvorn.kernel_sum's choices (python/pyvorn/_kernel_sum.py):

  1. error of "fmm" (trans_sym_flag 1, automatic Depth) against poly_ord, per
     precision and dimension: N = M uniform random points in the unit cube
     (targets and sources drawn apart), positive weights, the worst over the
     kernels laplace, log, gaussian (scale 0.5) and matern32 (scale 0.5) of
     the normwise error max_i |ans_i - exact_i| / max_i |exact_i| over a
     sample of targets;
  2. the cost of "exact" per pair (N = M = 4,000) and of "fmm" per point
     (N + M, N = M = 20,000) at each poly_ord, per dimension (float64,
     laplace): kernel_sum takes "exact" when N * M times the first is below
     (N + M) times the second.

    PYTHONPATH=build/dev .venv/bin/python benchmarks/measure_kernel_sum.py [--part errors|crossover]

Prints the tables as Python literals to paste into _kernel_sum.py."""
import argparse
import time

import numpy as np
import pyvorn

KERNELS = [("laplace", {}), ("log", {}), ("gaussian", {"scale": 0.5}),
           ("matern32", {"scale": 0.5})]
CLASSES = {(np.float64, 1): pyvorn.vornd1, (np.float64, 2): pyvorn.vornd2,
           (np.float64, 3): pyvorn.vornd3, (np.float32, 1): pyvorn.vornf1,
           (np.float32, 2): pyvorn.vornf2, (np.float32, 3): pyvorn.vornf3}
MAX_POLY_ORD = {np.float64: 8, np.float32: 5}


def engine(dtype, dim, solver, kernel, parameters, poly_ord=1):
    e = CLASSES[(dtype, dim)]()
    e.set_solver_type(solver)
    e.set_kernel(kernel, **parameters)
    e.set_poly_ord(poly_ord)
    e.set_trans_sym_flag(1)
    return e


def errors(size, sample):
    table = {}
    for dtype in (np.float64, np.float32):
        for dim in (1, 2, 3):
            rng = np.random.default_rng(7)
            t = rng.random((size, dim)).astype(dtype)
            s = rng.random((size, dim)).astype(dtype)
            w = rng.random(size).astype(dtype)
            rows = rng.choice(size, sample, replace=False)
            worst = []
            for p in range(1, MAX_POLY_ORD[dtype] + 1):
                err = 0.0
                for kernel, parameters in KERNELS:
                    ref = np.zeros(sample, dtype)
                    engine(dtype, dim, "exact", kernel, parameters).solve(t[rows], w, s, ref)
                    ans = np.zeros(size, dtype)
                    engine(dtype, dim, "fmm", kernel, parameters, p).solve(t, w, s, ans)
                    ref = ref.astype(np.float64)
                    err = max(err, float(np.max(np.abs(ans[rows] - ref)) / np.max(np.abs(ref))))
                worst.append(float(f"{err:.1e}"))
                print(f"{np.dtype(dtype).name} dim {dim} poly_ord {p}: {err:.1e}", flush=True)
            table[(np.dtype(dtype).name, dim)] = worst
    print("error tables for fmm_error_table in src/fmm_core/tolerance_model.cpp:")
    for key, values in table.items():
        print(f"    {key!r}: {{" + ", ".join(f"{v:.1e}" for v in values) + "}")


def best_of(function, repeat):
    best = float("inf")
    for _ in range(repeat):
        start = time.perf_counter()
        function()
        best = min(best, time.perf_counter() - start)
    return best


def costs(size, exact_size, repeat):
    """Seconds per pair of "exact" and seconds per point (N + M) of "fmm" at
    each poly_ord, per dimension (float64, laplace, N = M)."""
    exact_cost, fmm_cost = {}, {}
    for dim in (1, 2, 3):
        rng = np.random.default_rng(3)
        t, s, w = rng.random((size, dim)), rng.random((size, dim)), rng.random(size)
        n = exact_size
        ans = np.zeros(size)
        seconds = best_of(lambda: engine(np.float64, dim, "exact", "laplace", {}).solve(
            t[:n], w[:n], s[:n], ans[:n]), repeat)
        exact_cost[dim] = float(f"{seconds / (n * n):.2e}")
        fmm_cost[dim] = []
        for p in range(1, MAX_POLY_ORD[np.float64] + 1):
            seconds = best_of(lambda: engine(np.float64, dim, "fmm", "laplace", {}, p).solve(
                t, w, s, ans), repeat)
            fmm_cost[dim].append(float(f"{seconds / (2 * size):.2e}"))
            print(f"dim {dim} poly_ord {p}: fmm {seconds:.3f} s", flush=True)
    print(f"EXACT_COST = {exact_cost!r}")
    print(f"FMM_COST = {fmm_cost!r}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--part", choices=["errors", "costs", "all"], default="all")
    parser.add_argument("--size", type=int, default=10000)
    parser.add_argument("--sample", type=int, default=400)
    parser.add_argument("--cost-size", type=int, default=20000)
    parser.add_argument("--exact-size", type=int, default=4000)
    parser.add_argument("--repeat", type=int, default=2)
    args = parser.parse_args()
    if args.part in ("errors", "all"):
        errors(args.size, args.sample)
    if args.part in ("costs", "all"):
        costs(args.cost_size, args.exact_size, args.repeat)


if __name__ == "__main__":
    main()
