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

- scan (--scan): hand-picked settings, trans_sym_flag 1: for every poly_ord
  of the error table, full tables and (where a paired eps exists) the
  compression the model pairs with that poly_ord, the Depth walked from the
  model's cheapest Depth for the counts down and up while the CPU seconds
  fall (at least one step each way, within --scan-depths; a walk stops
  after a solve above --scan-cap CPU s). The scan does not depend on the
  tolerance: one scan per dimension and size serves every tolerance. For each
  tolerance, the fastest scanned setting whose error is at most the model's
  achieved error (the best hand-picked one at the same error) and the fastest
  within tol, and the model's CPU over theirs.

Reported: CPU seconds (process time) of one solve, set-up included (the
factorisation of compressed tables too), CPU microseconds per point (N + M),
the settings used, and the achieved error max_i |ans_i - ref_i| / max_i
|ref_i| over 300 sampled targets against a float64 "exact" sum. Run with
OMP_NUM_THREADS=1 for single-threaded figures.

    PYTHONPATH=build/dev .venv/bin/python benchmarks/bench_tolerance.py [--dims 3] \
        [--sizes 100000] [--tols 1e-3,1e-6] [--full-tables] [--no-rule] [--scan] \
        [--scan-orders 1,2,...] \
        [--scan-depths 1,31] [--scan-cap 60]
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


def hand_picked(cls, poly_ord, depth, eps):
    engine = cls()
    engine.set_solver_type("fmm")
    engine.set_trans_sym_flag(1)
    engine.set_poly_ord(poly_ord)
    engine.set_Depth(depth)
    if eps is not None:
        engine.set_m2l_compression(eps)
    return engine


def scan(cls, x, w, y, rows, ref, orders, depths, cap):
    """[(poly_ord, Depth, eps or None, CPU s, error)] of the hand-picked settings."""
    size = len(x)
    measured = {}

    def measure(poly_ord, depth, eps):
        key = (poly_ord, depth, eps)
        if key not in measured:
            got, cpu = run(hand_picked(cls, poly_ord, depth, eps), x, w, y)
            error = np.max(np.abs(got[rows] - ref)) / np.max(np.abs(ref))
            measured[key] = (cpu, error)
            print(f"    scan poly_ord {poly_ord} Depth {depth} m2l_compression {eps}: "
                  f"{cpu:7.2f} CPU s error {error:.1e}", flush=True)
        return measured[key][0]

    for poly_ord in orders:
        paired = cls._paired_m2l_compression(poly_ord)
        for eps in [None] + ([paired] if paired is not None else []):
            lowest = max(3 if eps is not None else 1, depths[0])
            deepest = depths[1]
            start = min(max(lowest, cls._cheapest_depth(poly_ord, size, size)), deepest)
            for step in (-1, 1):
                depth, previous = start, measure(poly_ord, start, eps)
                while (lowest <= depth + step <= deepest
                       and (2 ** (depth + step - 1)) ** x.shape[1] <= 8 * size):
                    seconds = measure(poly_ord, depth + step, eps)
                    depth += step
                    if seconds > previous or seconds > cap:
                        break
                    previous = seconds
    return [(p, d, e, cpu, error) for (p, d, e), (cpu, error) in measured.items()]


def fastest(scanned, bound):
    within = [row for row in scanned if row[4] <= bound]
    return min(within, key=lambda row: row[3]) if within else None


def describe(row):
    poly_ord, depth, eps, cpu, error = row
    return (f"poly_ord {poly_ord} Depth {depth} m2l_compression {eps}: {cpu:7.2f} CPU s "
            f"error {error:.1e}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--dims", default="1,2,3")
    parser.add_argument("--sizes", default="100000")
    parser.add_argument("--tols", default="1e-3,1e-6")
    parser.add_argument("--full-tables", action="store_true")
    parser.add_argument("--no-rule", action="store_true")
    parser.add_argument("--scan", action="store_true")
    parser.add_argument("--scan-orders", default=None,
                        help="poly_ords of the scan (default: every one of the error table)")
    parser.add_argument("--scan-depths", default="1,31",
                        help="lowest,deepest Depth of the scan")
    parser.add_argument("--scan-cap", type=float, default=60.0,
                        help="a Depth walk stops after a solve above this many CPU s")
    args = parser.parse_args()
    for dim in [int(d) for d in args.dims.split(",")]:
        cls = CLASSES[dim]
        for size in [int(s) for s in args.sizes.split(",")]:
            rng = np.random.default_rng(3)
            x, y, w = rng.random((size, dim)), rng.random((size, dim)), rng.random(size)
            rows = rng.choice(size, min(size, 300), replace=False)
            ref = np.zeros(len(rows))
            cls().solve(x[rows], w, y, ref)
            scanned = None
            if args.scan:
                orders = ([int(p) for p in args.scan_orders.split(",")] if args.scan_orders
                          else range(1, len(cls._fmm_error_table()) + 1))
                depths = [int(d) for d in args.scan_depths.split(",")]
                scanned = scan(cls, x, w, y, rows, ref, orders, depths, args.scan_cap)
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
                if scanned is not None:
                    for name, bound in (("at the model's error", error), ("within tol", tol)):
                        best = fastest(scanned, bound)
                        if best is None:
                            print(f"    best hand-picked {name}: none scanned", flush=True)
                            continue
                        print(f"    best hand-picked {name}: {describe(best)} | model / best "
                              f"{model_cpu / best[3]:.2f}", flush=True)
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
