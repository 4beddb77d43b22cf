"""CPU seconds of one M2L factorisation: every slot's own products (the
literal path) against the orbit representatives' (the symmetries of the
offsets, what solves use).

3-D, float64, the level-2 offset table of the unit cube, for each --poly-ord
and kernel (laplace = 1/r, gaussian with scale 0.5) at --eps. Columns: the
CPU seconds of making every slot's kernel matrix (table), of the Gram matrix,
of its eigen-decomposition, of the small matrices, and the total a solve pays
(literal: table + the three steps; symmetric: the engine's own table of the
representatives' matrices and the factorisation), with the rank and the
number of slots whose products were formed. 1/r pays this once per solve or
plan, other kernels at every M2L level.

    OMP_NUM_THREADS=1 PYTHONPATH=build/dev nice .venv/bin/python \\
        benchmarks/bench_m2l_factorisation.py [--poly-ord 6 8] [--eps 1e-7]
"""
import argparse

import pyvorn

from common import threads_note

KERNELS = [("laplace", {}), ("gaussian", {"scale": 0.5})]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--poly-ord", type=int, nargs="+", default=[6, 8])
    parser.add_argument("--eps", type=float, default=1e-7)
    args = parser.parse_args()
    print(f"3-D float64, level 2, eps {args.eps:g}, {threads_note()}, "
          f"instruction set {pyvorn._core._instruction_set()}")
    print(f"{'poly_ord':>8} {'kernel':>9} {'path':>9} {'table':>7} {'gram':>7} {'eigen':>7} "
          f"{'small':>7} {'total':>7} {'rank':>5} {'slots':>5}")
    for poly_ord in args.poly_ord:
        for kernel, params in KERNELS:
            totals = {}
            for symmetric in (False, True):
                engine = pyvorn.vornd3()
                engine.set_poly_ord(poly_ord)
                engine.set_kernel(kernel, **params)
                steps = engine._m2l_factorisation(args.eps, symmetric)
                path = "symmetric" if symmetric else "literal"
                totals[path] = steps["total"]
                print(f"{poly_ord:>8} {kernel:>9} {path:>9} {steps['table']:>7.2f} "
                      f"{steps['gram']:>7.2f} {steps['eigen']:>7.2f} {steps['small']:>7.2f} "
                      f"{steps['total']:>7.2f} {steps['rank']:>5} {steps['orbits']:>5}",
                      flush=True)
            print(f"{'':>8} {kernel:>9} literal / symmetric total: "
                  f"{totals['literal'] / totals['symmetric']:.1f}x", flush=True)


if __name__ == "__main__":
    main()
