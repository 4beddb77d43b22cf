"""Compressed M2L tables (set_m2l_compression) against the full offset tables.

3-D 1/r, random targets and independently drawn sources in the unit cube
(double), trans_sym_flag 1; Depth is the tolerance model's cheapest for the
poly_ord (vornd3._cheapest_depth) unless --depth sets it. For each poly_ord,
the full tables (eps "off") and each --eps:

  solve CPU   CPU seconds of one one-shot weighted solve (factorisation included)
  M2L         the solve's "M2L" entry of the timing table (wall ms; with
              OMP_NUM_THREADS=1 it is CPU time)
  build CPU   CPU seconds of building a plan (tables kept); the difference to
              the "off" row is the cost of the factorisation
  eval CPU    CPU seconds of one evaluation of that plan
  error       largest relative difference from "exact" on --sample targets
  ranks       the rank of the compressed table of each level 2 .. finest

    OMP_NUM_THREADS=1 nice .venv/bin/python benchmarks/bench_m2l_compression.py \\
        [--size 200000] [--poly-ord 4 6 8] [--eps 1e-5 1e-7] [--sample 300] [--depth 0]
"""
import argparse

import numpy as np
import pyvorn

from common import SampledExact, cpu_timed, problem, threads_note


def engine_for(poly_ord, depth, eps):
    engine = pyvorn.vornd3()
    engine.set_solver_type("fmm")
    engine.set_poly_ord(poly_ord)
    engine.set_Depth(depth)
    engine.set_trans_sym_flag(1)
    engine.set_m2l_compression(eps)
    return engine


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--size", type=int, default=200_000)
    parser.add_argument("--poly-ord", type=int, nargs="+", default=[4, 6, 8])
    parser.add_argument("--eps", type=float, nargs="+", default=[1e-5, 1e-7])
    parser.add_argument("--sample", type=int, default=300)
    parser.add_argument("--depth", type=int, default=0)
    args = parser.parse_args()

    targets, weights, sources = problem(args.size)
    exact = SampledExact(targets, weights, sources, args.sample)
    print(f"3-D 1/r, N = M = {args.size:,}, trans_sym_flag 1, {threads_note()}, "
          f"instruction set {pyvorn._core._instruction_set()}")
    header = (f"{'poly_ord':>8} {'Depth':>5} {'eps':>7} {'solve CPU':>9} {'M2L [ms]':>9} "
              f"{'build CPU':>9} {'eval CPU':>8} {'error':>9}  ranks")
    print(header)
    for poly_ord in args.poly_ord:
        depth = args.depth or pyvorn.vornd3._cheapest_depth(poly_ord, args.size, args.size)
        for eps in [None] + args.eps:
            engine = engine_for(poly_ord, depth, eps)
            ans = np.zeros(args.size)
            _, solve_cpu = cpu_timed(lambda: engine.solve(targets, weights, sources, ans))
            m2l_ms = engine.timings.get("M2L", float("nan"))
            error = exact.error(ans)
            del engine
            engine = engine_for(poly_ord, depth, eps)
            plan, build_cpu = cpu_timed(lambda: engine.plan(targets, sources))
            again, eval_cpu = cpu_timed(lambda: plan(weights))
            assert np.array_equal(again, ans)  # a plan gives the one-shot bits
            ranks = plan.m2l_ranks[2:]
            del plan
            label = "off" if eps is None else f"{eps:.0e}"
            print(f"{poly_ord:>8} {depth:>5} {label:>7} {solve_cpu:>9.2f} {m2l_ms:>9.0f} "
                  f"{build_cpu:>9.2f} {eval_cpu:>8.2f} {error:>9.2e}  {ranks}", flush=True)


if __name__ == "__main__":
    main()
