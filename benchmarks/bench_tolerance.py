"""The tolerance model against the documented automatic Depth.

For each dimension in --dims and size in --sizes: N = M uniform random points
in the unit cube (targets and sources drawn apart), weights uniform in
[0, 1), float64, built-in 1/r, "fmm". For each tolerance in --tols:

- model: set_tolerance(tol) (poly_ord, Depth, trans_sym_flag 1 and the M2L
  compression chosen);
- full (--full-tables): the model's choice without compression
  (_fmm_settings without a kernel: what set_tolerance chose before the model
  chose compression), set by hand;
- rule: the same poly_ord, trans_sym_flag 1, Depth from the documented rule.

Reported: CPU seconds (process time) of one solve, set-up included (the
factorisation of compressed tables too), CPU microseconds per point (N + M),
the settings used, and the achieved error max_i |ans_i - ref_i| / max_i
|ref_i| over 300 sampled targets against a float64 "exact" sum.

    PYTHONPATH=build/dev .venv/bin/python benchmarks/bench_tolerance.py [--dims 3] \
        [--sizes 100000] [--tols 1e-3,1e-6] [--full-tables] [--no-rule]
"""
import argparse
import time

import numpy as np
import pyvorn

CLASSES = {1: pyvorn.vornd1, 2: pyvorn.vornd2, 3: pyvorn.vornd3}


def run(engine, x, w, y):
    ans = np.zeros(len(x))
    start = time.process_time()
    engine.solve(x, w, y, ans)
    return ans, time.process_time() - start


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--dims", default="1,2,3")
    parser.add_argument("--sizes", default="100000")
    parser.add_argument("--tols", default="1e-3,1e-6")
    parser.add_argument("--full-tables", action="store_true")
    parser.add_argument("--no-rule", action="store_true")
    args = parser.parse_args()
    for dim in [int(d) for d in args.dims.split(",")]:
        cls = CLASSES[dim]
        for size in [int(s) for s in args.sizes.split(",")]:
            rng = np.random.default_rng(3)
            x, y, w = rng.random((size, dim)), rng.random((size, dim)), rng.random(size)
            rows = rng.choice(size, min(size, 300), replace=False)
            ref = np.zeros(len(rows))
            cls().solve(x[rows], w, y, ref)
            for tol in [float(t) for t in args.tols.split(",")]:
                model = cls()
                model.set_solver_type("fmm")
                model.set_tolerance(tol)
                got, model_cpu = run(model, x, w, y)
                error = np.max(np.abs(got[rows] - ref)) / np.max(np.abs(ref))
                eps = model.m2l_compression_used
                print(f"dim {dim} N = M = {size:>9,} tol {tol:.0e}: model poly_ord "
                      f"{model.poly_ord_used} Depth {model.Depth_used} m2l_compression "
                      f"{eps}: {model_cpu:7.2f} CPU s error {error:.1e}", flush=True)
                if args.full_tables:
                    poly_ord, depth, _ = cls._fmm_settings(tol, size, size)
                    full = cls()
                    full.set_solver_type("fmm")
                    full.set_trans_sym_flag(1)
                    full.set_poly_ord(poly_ord)
                    full.set_Depth(depth)
                    full_got, full_cpu = run(full, x, w, y)
                    full_error = np.max(np.abs(full_got[rows] - ref)) / np.max(np.abs(ref))
                    print(f"    full tables poly_ord {poly_ord} Depth {full.Depth_used}: "
                          f"{full_cpu:7.2f} CPU s error {full_error:.1e} | full / model "
                          f"{full_cpu / model_cpu:.2f}", flush=True)
                if args.no_rule:
                    continue
                rule = cls()
                rule.set_solver_type("fmm")
                rule.set_trans_sym_flag(1)
                rule.set_poly_ord(model.poly_ord_used)
                expected, rule_cpu = run(rule, x, w, y)
                rule_error = np.max(np.abs(expected[rows] - ref)) / np.max(np.abs(ref))
                per_point = 1e6 / (2 * size)
                print(f"dim {dim} N = M = {size:>9,} tol {tol:.0e}: model poly_ord "
                      f"{model.poly_ord_used} Depth {model.Depth_used}: {model_cpu:7.2f} CPU s "
                      f"({model_cpu * per_point:.2f} us/point) error {error:.1e} | rule Depth "
                      f"{rule.Depth_used}: {rule_cpu:7.2f} CPU s error {rule_error:.1e} | "
                      f"rule / model {rule_cpu / model_cpu:.2f}", flush=True)


if __name__ == "__main__":
    main()
