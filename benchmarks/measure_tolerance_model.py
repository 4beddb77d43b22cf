"""Measures the cost constants of the "fmm" tolerance model.

For each dimension: N = M = --size uniform random points in the unit cube
(float64, laplace, trans_sym_flag 1, one thread: run with
OMP_NUM_THREADS=1), CPU seconds of one solve for every poly_ord in --orders
and every Depth from --min-depth up to finest boxes > 4N (a row stops after
a solve above 20 s). The rows within 30x of the best Depth of their poly_ord
are fitted by non-negative least squares on the relative error with four
terms: near-field pairs, M2L multiply-adds, boxes, point-node products (the
same terms as modelled_fmm_cost in src/fmm_core/tolerance_model.cpp, where
the printed constants go). Also printed: for each poly_ord, the best Depth
measured and the Depth the fitted model picks.

    OMP_NUM_THREADS=1 PYTHONPATH=build/dev .venv/bin/python benchmarks/measure_tolerance_model.py \\
        --dim 3 --orders 1,2,3,4,5,6 --min-depth 2
"""
import argparse
import time

import numpy as np
import pyvorn
from scipy.optimize import nnls

CLASSES = {1: pyvorn.vornd1, 2: pyvorn.vornd2, 3: pyvorn.vornd3}


def features(dim, n, m, poly_ord, depth):
    """The model's four terms for one solve."""
    nodes = (poly_ord + 1) ** dim
    finest = (2 ** (depth - 1)) ** dim
    near = n * m * min(3 ** dim, finest) / finest
    interactions = 6 ** dim - 3 ** dim
    m2l = sum((2 ** level) ** dim for level in range(2, depth)) * interactions * nodes * nodes
    boxes = sum((2 ** level) ** dim for level in range(depth))
    return [near, m2l, boxes, (n + m) * nodes]


def scan(dim, size, orders, min_depth):
    rng = np.random.default_rng(1)
    x, y, w = rng.random((size, dim)), rng.random((size, dim)), rng.random(size)
    rows = []
    for poly_ord in orders:
        for depth in range(min_depth, 32):
            if (2 ** (depth - 1)) ** dim > 4 * size:
                break
            engine = CLASSES[dim]()
            engine.set_solver_type("fmm")
            engine.set_trans_sym_flag(1)
            engine.set_poly_ord(poly_ord)
            engine.set_Depth(depth)
            ans = np.zeros(size)
            start = time.process_time()
            engine.solve(x, w, y, ans)
            seconds = time.process_time() - start
            rows.append((poly_ord, depth, seconds))
            print(f"dim {dim} N {size} poly_ord {poly_ord} Depth {depth}: {seconds:.3f} CPU s",
                  flush=True)
            if seconds > 20:
                break
    return rows


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--dim", type=int, default=3)
    parser.add_argument("--size", type=int, default=100_000)
    parser.add_argument("--orders", default="1,2,3,4,5,6")
    parser.add_argument("--min-depth", type=int, default=2)
    args = parser.parse_args()
    orders = [int(p) for p in args.orders.split(",")]
    rows = scan(args.dim, args.size, orders, args.min_depth)

    best = {}
    for poly_ord, depth, seconds in rows:
        best[poly_ord] = min(best.get(poly_ord, np.inf), seconds)
    used = [r for r in rows if r[2] < 30 * best[r[0]]]
    matrix = np.array([features(args.dim, args.size, args.size, p, d) for p, d, _ in used])
    coefficients, _ = nnls(matrix / np.array([s for *_, s in used])[:, None], np.ones(len(used)))
    print("cost terms {near_pair, m2l_product, box, point_node} = {" +
          ", ".join(f"{c:.4g}" for c in coefficients) + "}")
    for poly_ord in orders:
        measured = [(d, s) for p, d, s in rows if p == poly_ord]
        fastest = min(measured, key=lambda r: r[1])
        picked = min(measured, key=lambda r: np.dot(
            features(args.dim, args.size, args.size, poly_ord, r[0]), coefficients))
        print(f"poly_ord {poly_ord}: fastest Depth {fastest[0]} ({fastest[1]:.3f} s), "
              f"model's Depth {picked[0]} ({picked[1]:.3f} s, {picked[1] / fastest[1]:.2f}x)")


if __name__ == "__main__":
    main()
