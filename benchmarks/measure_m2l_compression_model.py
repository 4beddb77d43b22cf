"""The constants of the tolerance model's M2L compression
(src/fmm_core/tolerance_model.cpp): what it prints is compiled in there.

--part errors: the error of compressed sums against the full tables per unit
    of eps, max_i |compressed_i - full_i| / max_i |full_i| / eps, N = M =
    --size uniform random points in the unit cube (targets and sources drawn
    apart), weights uniform in [0, 1), float64, trans_sym_flag 1, Depth the
    model's cheapest for the poly_ord, eps in 1e-7 .. 1e-4, the kernels of the
    error table (laplace, log, gaussian and matern32 with scale 0.5); the
    worst ratio is kCompressionErrorPerEps.
--part ranks: the rank of the level-2 table of 1/r at the eps the model pairs
    with each poly_ord (_paired_m2l_compression), per class.
--part factorisation: CPU seconds of one factorisation (the engine's table
    of the orbits' representatives, Gram matrix, eigen-decomposition, small
    matrices) of 1/r at level 2 in 3-D for poly_ord 3 .. 8 at the paired eps,
    single-threaded, and the least-squares fit of seconds = cube * N^3 +
    product * (multiply-adds of the products; the formula of
    modelled_factorisation_cost).

    OMP_NUM_THREADS=1 PYTHONPATH=build/dev nice .venv/bin/python \\
        benchmarks/measure_m2l_compression_model.py --part errors|ranks|factorisation
"""
import argparse

import numpy as np
import pyvorn

CLASSES = {("float64", 1): pyvorn.vornd1, ("float64", 2): pyvorn.vornd2,
           ("float64", 3): pyvorn.vornd3, ("float32", 1): pyvorn.vornf1,
           ("float32", 2): pyvorn.vornf2, ("float32", 3): pyvorn.vornf3}
KERNELS = [("laplace", {}), ("log", {}), ("gaussian", {"scale": 0.5}),
           ("matern32", {"scale": 0.5})]
# Far-offset slots, their orbits under the cube's symmetries and the
# symmetries, per dimension (as in tolerance_model.cpp).
SLOTS = {1: 4, 2: 40, 3: 316}
ORBITS = {1: 2, 2: 7, 3: 16}
SYMMETRIES = {1: 2, 2: 8, 3: 48}


def errors(size, dims, poly_ords):
    worst = 0.0
    for dim in dims:
        rng = np.random.default_rng(1)
        x, y, w = rng.random((size, dim)), rng.random((size, dim)), rng.random(size)
        cls = CLASSES[("float64", dim)]
        for kernel, params in KERNELS:
            for poly_ord in poly_ords:
                depth = cls._cheapest_depth(poly_ord, size, size)
                if depth < 3:
                    continue

                def run(eps):
                    engine = cls()
                    engine.set_kernel(kernel, **params)
                    engine.set_solver_type("fmm")
                    engine.set_poly_ord(poly_ord)
                    engine.set_Depth(depth)
                    engine.set_trans_sym_flag(1)
                    engine.set_m2l_compression(eps)
                    ans = np.zeros(size)
                    engine.solve(x, w, y, ans)
                    return ans

                full = run(None)
                scale = np.max(np.abs(full))
                line = f"dim {dim} {kernel:9} poly_ord {poly_ord} Depth {depth}:"
                for eps in (1e-7, 1e-6, 1e-5, 1e-4):
                    ratio = np.max(np.abs(run(eps) - full)) / scale / eps
                    worst = max(worst, ratio)
                    line += f"  {eps:.0e}: {ratio:.2e}"
                print(line, flush=True)
    print(f"worst error per eps: {worst:.3g}")


def ranks():
    for (precision, dim), cls in CLASSES.items():
        row = []
        for poly_ord in range(1, len(cls._fmm_error_table()) + 1):
            eps = cls._paired_m2l_compression(poly_ord)
            if eps is None:
                row.append(0)
                continue
            engine = cls()
            engine.set_poly_ord(poly_ord)
            row.append(engine._m2l_factorisation(eps)["rank"])
        print(f"{precision} dim {dim}: ranks at the paired eps {row}", flush=True)


def factorisation(poly_ords):
    dim = 3
    rows, seconds = [], []
    for poly_ord in poly_ords:
        eps = pyvorn.vornd3._paired_m2l_compression(poly_ord) or 1e-7
        engine = pyvorn.vornd3()
        engine.set_poly_ord(poly_ord)
        steps = engine._m2l_factorisation(eps)
        N, r = (poly_ord + 1) ** dim, steps["rank"]
        products = (ORBITS[dim] * N ** 3 / 2 + ORBITS[dim] * (N * N * r + N * r * r)
                    + min(SYMMETRIES[dim], SLOTS[dim]) * N * r * r
                    + (SLOTS[dim] - ORBITS[dim]) * r ** 3 + SLOTS[dim] * N * N)
        rows.append([N ** 3, products])
        seconds.append(steps["total"])
        print(f"poly_ord {poly_ord} eps {eps:.0e} rank {r}: total {steps['total']:.3f} CPU s "
              f"(gram {steps['gram']:.3f}, eigen {steps['eigen']:.3f}, small "
              f"{steps['small']:.3f})", flush=True)
    a, b = np.linalg.lstsq(np.array(rows) / np.array(seconds)[:, None],
                           np.ones(len(seconds)), rcond=None)[0]
    print(f"fit (relative error): cube {a:.3e} s per N^3, product {b:.3e} s per multiply-add")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--part", choices=["errors", "ranks", "factorisation"], required=True)
    parser.add_argument("--size", type=int, default=20000)
    parser.add_argument("--dims", type=int, nargs="+", default=[2, 3])
    parser.add_argument("--poly-ord", type=int, nargs="+", default=[3, 4, 5, 6, 7, 8])
    args = parser.parse_args()
    if args.part == "errors":
        errors(args.size, args.dims, args.poly_ord)
    elif args.part == "ranks":
        ranks()
    else:
        factorisation(args.poly_ord)


if __name__ == "__main__":
    main()
