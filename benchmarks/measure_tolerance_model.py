"""Measures the cost constants of the "fmm" tolerance model.

For each dimension: N = M = --size uniform random points in the unit cube
(targets and sources drawn apart, float64, laplace, trans_sym_flag 1, one
thread: run with OMP_NUM_THREADS=1), CPU seconds (process time) of one solve
for every poly_ord in --orders, with full offset tables from Depth
--min-depth and, where the model pairs an eps with the poly_ord
(_paired_m2l_compression), compressed at that eps from Depth 3, up to finest
boxes > 4N (a row stops after a solve above --cap CPU s or above 3x the
fastest of its row).

The terms are those of modelled_fmm_cost in src/fmm_core/tolerance_model.cpp
(where the printed constants go), counted on the boxes the points occupy as
the solve's Depth choice counts them (src/fmm_core/occupancy.cpp): near-field
pairs of the finest level; M2L multiply-adds (full: pairs x nodes^2;
compressed: pairs x rank^2 + boxes holding targets x 2 nodes x rank, the
rank of the level-2 table at the paired eps); the pairs' multiply-adds times
the rows of their matrices (nodes or rank: larger matrices leave the caches,
their multiply-adds cost more); boxes of all levels; boxes holding targets
of levels 2 and finer (an empty box costs less than one in use); point-node
products of P2M and L2P. A compressed solve's factorisation (one
for 1/r) is measured apart (_m2l_factorisation) and taken off its seconds.
The rows within 3x of the fastest of their poly_ord are fitted by
non-negative least squares on the relative error. Also printed: for each
poly_ord and table, the fastest Depth measured and the one the fitted
constants pick, and the model's relative error on every row.

    OMP_NUM_THREADS=1 PYTHONPATH=build/dev nice .venv/bin/python \\
        benchmarks/measure_tolerance_model.py --dim 3 --orders 1,2,3,4,5,6,7,8 --min-depth 2
"""
import argparse
import itertools
import re

import numpy as np
from scipy.optimize import nnls

from bench_tolerance import CLASSES, hand_picked, run

TERMS = ["near_pair", "m2l_product", "m2l_product_row", "box", "occupied_box", "point_node"]


def block_sums(per_box, lo, hi):
    """Sums of per_box (a dim-dimensional array) over the blocks lo <= i < hi
    (arrays of shape (dim, blocks), clipped to the grid)."""
    dim, side = per_box.ndim, per_box.shape[0]
    sums = np.zeros((side + 1,) * dim)
    sums[(slice(1, None),) * dim] = per_box
    for axis in range(dim):
        sums = np.cumsum(sums, axis=axis)
    lo, hi = np.clip(lo, 0, side), np.clip(hi, 0, side)
    total = np.zeros(lo.shape[1])
    for corner in itertools.product((0, 1), repeat=dim):
        index = tuple(lo[k] if low else hi[k] for k, low in enumerate(corner))
        total += (-1) ** sum(corner) * sums[index]
    return np.where(np.all(hi > lo, axis=0), total, 0)


def occupancy(x, y, origin, length, depth):
    """(near-field pairs of the finest level, M2L pairs, M2L boxes holding
    targets, boxes of all levels) of a grid of this Depth on these points."""
    dim = x.shape[1]
    m2l_pairs = m2l_boxes = boxes = near = 0.0
    for level in range(depth):
        side = 2 ** level
        boxes += side ** dim

        def per_box(points):
            at = np.clip(((points - origin) / (length / side)).astype(np.int64), 0, side - 1)
            flat = np.ravel_multi_index(tuple(at.T), (side,) * dim)
            return np.bincount(flat, minlength=side ** dim).reshape((side,) * dim)

        targets, sources = per_box(x), per_box(y)
        where = np.array(np.nonzero(targets))
        near_lo, near_hi = where - 1, where + 2
        far_lo, far_hi = 2 * ((where >> 1) - 1), 2 * ((where >> 1) + 2)
        if level == depth - 1:
            near = float(np.dot(targets[tuple(where)], block_sums(sources, near_lo, near_hi)))
        if level >= 2:
            occupied = (sources > 0).astype(float)
            m2l_pairs += float(np.sum(block_sums(occupied, far_lo, far_hi)
                                      - block_sums(occupied, near_lo, near_hi)))
            m2l_boxes += where.shape[1]
    return near, m2l_pairs, m2l_boxes, boxes


# The share of a compressed pair's rank^2 multiply-adds its thin factors
# take in 3-D, by poly_ord (factored_pair_share in tolerance_model.cpp,
# which multiplies the pairs' products by it as here).
FACTORED_PAIR_SHARE_3D = [1.0, 1.0, 0.53, 0.39, 0.36, 0.32, 0.30, 0.31]


def features(counts, n, m, nodes, rank, dim=3, poly_ord=None):
    """The model's terms for one solve (rank 0: full tables)."""
    near, m2l_pairs, m2l_boxes, boxes = counts
    side = rank if rank else nodes  # the rows of the pairs' matrices
    share = 1.0
    if rank and dim == 3 and poly_ord is not None and 1 <= poly_ord <= len(FACTORED_PAIR_SHARE_3D):
        share = FACTORED_PAIR_SHARE_3D[poly_ord - 1]
    pairs = m2l_pairs * share
    products = pairs * side * side + (m2l_boxes * 2 * nodes * rank if rank else 0)
    return [near, products, pairs * side ** 3, boxes, m2l_boxes, (n + m) * nodes]


def scan(dim, size, orders, min_depth, cap):
    """Rows (poly_ord, Depth, rank, CPU s net of the factorisation, features)."""
    cls = CLASSES[dim]
    x, y, w, of = counted(dim, size)
    rows = []
    for poly_ord in orders:
        nodes = (poly_ord + 1) ** dim
        paired = cls._paired_m2l_compression(poly_ord)
        for eps in [None] + ([paired] if paired is not None else []):
            rank, factorisation = 0, 0.0
            if eps is not None:
                engine = cls()
                engine.set_poly_ord(poly_ord)
                steps = engine._m2l_factorisation(eps)
                rank, factorisation = steps["rank"], steps["total"]
                if rank >= nodes:
                    continue
            fastest = np.inf
            for depth in range(min_depth if eps is None else 3, 32):
                if (2 ** (depth - 1)) ** dim > 4 * size:
                    break
                seconds = run(hand_picked(cls, poly_ord, depth, eps), x, w, y)[1]
                rows.append((poly_ord, depth, rank, seconds - factorisation,
                             features(of(depth), size, size, nodes, rank, dim, poly_ord)))
                print(f"dim {dim} N {size} poly_ord {poly_ord} Depth {depth} m2l_compression "
                      f"{eps} (rank {rank}, factorisation {factorisation:.3f} s): "
                      f"{seconds:.3f} CPU s", flush=True)
                fastest = min(fastest, seconds)
                if seconds > cap or seconds > 3 * fastest:
                    break
    return rows


def counted(dim, size):
    """The random points of a scan and the occupancy of each Depth, counted once."""
    rng = np.random.default_rng(1)
    x, y, w = rng.random((size, dim)), rng.random((size, dim)), rng.random(size)
    origin, length = CLASSES[dim]._cube_around(np.concatenate([x, y]))
    counts = {}

    def of(depth):
        if depth not in counts:
            counts[depth] = occupancy(x, y, np.array(origin), length, depth)
        return counts[depth]
    return x, y, w, of


def from_log(path, dim, size):
    """The rows of scan() from the lines an earlier run printed."""
    pattern = re.compile(r"dim (\d+) N (\d+) poly_ord (\d+) Depth (\d+) m2l_compression \S+ "
                         r"\(rank (\d+), factorisation ([\d.]+) s\): ([\d.]+) CPU s")
    *_, of = counted(dim, size)
    rows = []
    with open(path) as log:
        for line in log:
            match = pattern.match(line)
            if not match or (int(match[1]), int(match[2])) != (dim, size):
                continue
            poly_ord, depth, rank = int(match[3]), int(match[4]), int(match[5])
            rows.append((poly_ord, depth, rank, float(match[7]) - float(match[6]),
                         features(of(depth), size, size, (poly_ord + 1) ** dim, rank, dim, poly_ord)))
    return rows


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--dim", type=int, default=3)
    parser.add_argument("--size", type=int, default=100_000)
    parser.add_argument("--orders", default="1,2,3,4,5,6,7,8")
    parser.add_argument("--min-depth", type=int, default=2)
    parser.add_argument("--cap", type=float, default=20.0)
    parser.add_argument("--from-log", default=None,
                        help="fit the solves printed by an earlier run (its output) instead "
                             "of solving again")
    args = parser.parse_args()
    orders = [int(p) for p in args.orders.split(",")]
    rows = (from_log(args.from_log, args.dim, args.size) if args.from_log
            else scan(args.dim, args.size, orders, args.min_depth, args.cap))

    best = {}
    for poly_ord, _, rank, seconds, _ in rows:
        best[poly_ord, rank] = min(best.get((poly_ord, rank), np.inf), seconds)
    used = [r for r in rows if r[3] < 3 * best[r[0], r[2]]]
    matrix = np.array([r[4] for r in used])
    seconds = np.array([r[3] for r in used])
    coefficients, _ = nnls(matrix / seconds[:, None], np.ones(len(used)))
    print("cost terms {" + ", ".join(TERMS) + "} = {" +
          ", ".join(f"{c:.4g}" for c in coefficients) + "}")
    for poly_ord, depth, rank, measured, row in rows:
        modelled = float(np.dot(row, coefficients))
        print(f"poly_ord {poly_ord} Depth {depth} rank {rank}: {measured:.3f} s measured, "
              f"{modelled:.3f} s modelled ({modelled / measured - 1:+.0%})")
    for (poly_ord, rank), fastest_seconds in best.items():
        measured = [(d, s, f) for p, d, r, s, f in rows if p == poly_ord and r == rank]
        fastest = min(measured, key=lambda r: r[1])
        picked = min(measured, key=lambda r: np.dot(r[2], coefficients))
        print(f"poly_ord {poly_ord} rank {rank}: fastest Depth {fastest[0]} ({fastest[1]:.3f} s), "
              f"model's Depth {picked[0]} ({picked[1]:.3f} s, {picked[1] / fastest[1]:.2f}x)")


if __name__ == "__main__":
    main()
