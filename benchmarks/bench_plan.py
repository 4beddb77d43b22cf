"""What a plan saves: one-shot solves against a plan's build and its
evaluations, 3-D double, uniform points in the unit cube.

    .venv/bin/python benchmarks/bench_plan.py [--size N] [--python-size N] [--repeat R]

Three tables (CPU seconds of this process, user + system; wall seconds in
brackets; best of --repeat runs):
1. set-up share, built-in 1/r: one-shot solve, plan build, plan.solve,
   and the share of the one-shot time a reused plan saves;
2. a per-pair Python kernel, fmm with trans_sym_flag 1 (kernel tables kept):
   one-shot solve against a second plan.solve with new weights;
3. k = 8 right-hand sides against k = 1 on a plan, built-in 1/r, fmm:
   time per right-hand side.
Every plan result is checked bit for bit against the one-shot solve."""
import argparse
import math
import resource
import time

import numpy as np

import common
import pyvorn


def cpu_seconds():
    usage = resource.getrusage(resource.RUSAGE_SELF)
    return usage.ru_utime + usage.ru_stime


def measure(function, repeat):
    """(cpu, wall, result) of the run with the least CPU time."""
    best = None
    for _ in range(repeat):
        c0, w0 = cpu_seconds(), time.perf_counter()
        result = function()
        c1, w1 = cpu_seconds(), time.perf_counter()
        if best is None or c1 - c0 < best[0]:
            best = (c1 - c0, w1 - w0, result)
    return best


def engine(solver, **settings):
    e = pyvorn.vornd3()
    e.set_solver_type(solver)
    for key, value in settings.items():
        getattr(e, "set_" + key)(value)
    return e


def one_shot(e, t, w, s):
    ans = np.zeros(len(t))
    e.solve(t, w, s, ans)
    return ans


def fmt(cpu_wall):
    return f"{cpu_wall[0]:.3f} ({cpu_wall[1]:.3f})"


def setup_share(size, repeat):
    print(f"\n## 1. Set-up share, built-in 1/r, N = M = {size:,} ({common.threads_note()})")
    print("| solver | settings | one-shot CPU s (wall) | plan build | plan.solve | saved share "
          "| same bits |")
    print("|---|---|---:|---:|---:|---:|---|")
    t, w, s = common.problem(size)
    small = 20_000
    cases = [("exact", {}, small), ("exact_matvec", {}, 5_000),
             ("nrnmm", dict(poly_ord=2), min(size, 200_000)),
             ("tree", dict(poly_ord=2, Depth=common.automatic_depth(size)), size),
             ("fmm", dict(poly_ord=2, Depth=common.automatic_depth(size), trans_sym_flag=0), size),
             ("fmm", dict(poly_ord=4, Depth=common.automatic_depth(size), trans_sym_flag=1), size)]
    for solver, settings, n in cases:
        e = engine(solver, **settings)
        tt, ww, ss = t[:n], w[:n], s[:n]
        shot = measure(lambda: one_shot(e, tt, ww, ss), repeat)
        build = measure(lambda: e.plan(tt, ss), repeat)
        plan = build[2]
        evaluation = measure(lambda: plan(ww), repeat)
        saved = 1.0 - evaluation[0] / shot[0]
        same = np.array_equal(evaluation[2], shot[2])
        print(f"| {solver} (N = M = {n:,}) | {settings} | {fmt(shot)} | {fmt(build)} "
              f"| {fmt(evaluation)} | {saved:.0%} | {same} |", flush=True)


def python_kernel(size):
    print(f"\n## 2. Per-pair Python kernel, fmm, trans_sym_flag 1, N = M = {size:,}")
    depth = max(2, round(math.log(size / 25) / math.log(8)) + 1)  # about 25 sources per box
    settings = dict(poly_ord=2, Depth=depth, trans_sym_flag=1)
    print(f"settings: {settings}; kernel f(d) = 1 / sqrt(|d|^2 + 1e-4) in Python")
    t, w, s = common.problem(size)
    w2 = np.random.default_rng(1).random(size)
    e = engine("fmm", **settings)
    e.set_fn1(lambda d: 1.0 / math.sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2] + 1e-4))
    shot = measure(lambda: one_shot(e, t, w2, s), 1)
    build = measure(lambda: e.plan(t, s), 1)
    plan = build[2]
    plan(w)
    second = measure(lambda: plan(w2), 3)
    print("| one-shot CPU s (wall) | plan build | second plan.solve | one-shot / second "
          "| kept tables MB | same bits |")
    print("|---:|---:|---:|---:|---:|---|")
    print(f"| {fmt(shot)} | {fmt(build)} | {fmt(second)} | {shot[0] / second[0]:.1f} "
          f"| {plan.kept_table_bytes / 1e6:.0f} | {np.array_equal(second[2], shot[2])} |")


def columns(size, repeat):
    print(f"\n## 3. k right-hand sides on a plan, built-in 1/r, fmm, N = M = {size:,}")
    t, _, s = common.problem(size)
    rng = np.random.default_rng(3)
    print("| settings | k = 1 CPU s (wall) | k = 8 CPU s (wall) | per right-hand side, "
          "k = 8 / k = 1 | columns = single solves |")
    print("|---|---:|---:|---:|---|")
    for settings in [dict(poly_ord=2, trans_sym_flag=0), dict(poly_ord=4, trans_sym_flag=1),
                     dict(poly_ord=4, trans_sym_flag=1, m2l_compression=1e-6)]:
        settings["Depth"] = common.automatic_depth(size)
        e = engine("fmm", **settings)
        plan = e.plan(t, s)
        w8 = rng.random((size, 8))
        one = measure(lambda: plan(np.ascontiguousarray(w8[:, 0])), repeat)
        eight = measure(lambda: plan(w8), repeat)
        same = np.array_equal(eight[2][:, 0], one[2])
        print(f"| {settings} | {fmt(one)} | {fmt(eight)} | {eight[0] / 8 / one[0]:.2f} "
              f"| {same} |", flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--size", type=int, default=1_000_000)
    parser.add_argument("--python-size", type=int, default=100_000)
    parser.add_argument("--columns-size", type=int, default=200_000)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--only", choices=["setup", "python", "columns"])
    args = parser.parse_args()
    if args.only in (None, "setup"):
        setup_share(args.size, args.repeat)
    if args.only in (None, "columns"):
        columns(args.columns_size, args.repeat)
    if args.only in (None, "python"):
        python_kernel(args.python_size)


if __name__ == "__main__":
    main()
