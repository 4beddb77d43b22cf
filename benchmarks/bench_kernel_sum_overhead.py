"""What kernel_sum adds to the class it runs: kernel_sum against the same
solve made by hand with the class (same solver and settings).

    .venv/bin/python benchmarks/bench_kernel_sum_overhead.py [--sizes 1000 1000000] [--tol T] [--runs R]

3-D double, N = M uniform random points, weighted, the built-in 1/r, tol
--tol (default 1e-3: "fmm" with poly_ord 3 from about 3,000 points; the
default of kernel_sum, 1e-6, needs poly_ord 6 and minutes per solve at 10^6). For each size, kernel_sum runs once first to learn what
it chooses (solver, poly_ord, trans_sym_flag, Depth). Then kernel_sum and the direct
call run in turn, --runs times each (default 5, alternating); the direct
call is a new object with those settings and one solve into a preallocated
array, as a user of the class would write it. A run of a small size times
as many calls as take about 0.2 s and gives the time per call. The table
gives the median wall seconds per call of each and the difference (kernel_sum's choice of solver, its
sample check against "exact" and its array handling). Results are checked
bit for bit.
"""
import argparse
import statistics
import time

import numpy as np

import common
import pyvorn


def chosen_settings(targets, weights, sources, tol):
    """The settings of the engine kernel_sum solved with (read after the
    call; the first engine it makes solves, a second one checks) and its
    answer."""
    from pyvorn import _kernel_sum
    key = ("float64", 3)
    cls = _kernel_sum._CLASSES[key]
    engines = []

    def make():
        engines.append(cls())
        return engines[-1]

    _kernel_sum._CLASSES[key] = make
    try:
        answer = pyvorn.kernel_sum(targets, sources, weights, tol=tol)
    finally:
        _kernel_sum._CLASSES[key] = cls
    engine = engines[0]
    return dict(solver=engine.solver_type, poly_ord=engine.poly_ord,
                trans_sym_flag=engine.trans_sym_flag, Depth=engine.Depth,
                Depth_used=engine.Depth_used), answer


def direct(settings, targets, weights, sources):
    engine = pyvorn.vornd3()
    engine.set_solver_type(settings["solver"])
    if settings["solver"] != "exact":
        engine.set_poly_ord(settings["poly_ord"])
        engine.set_trans_sym_flag(settings["trans_sym_flag"])
        engine.set_Depth(settings["Depth"])
    ans = np.zeros(len(targets))
    engine.solve(targets, weights, sources, ans)
    return ans


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sizes", type=int, nargs="+", default=[1000, 1_000_000])
    parser.add_argument("--tol", type=float, default=1e-3)
    parser.add_argument("--runs", type=int, default=5)
    args = parser.parse_args()
    print(common.threads_note())
    for size in args.sizes:
        targets, weights, sources = common.problem(size)
        settings, answer = chosen_settings(targets, weights, sources, args.tol)
        calls = {
            "kernel_sum": lambda: pyvorn.kernel_sum(targets, sources, weights, tol=args.tol),
            "class": lambda: direct(settings, targets, weights, sources),
        }
        start = time.perf_counter()
        calls["class"]()
        inner = max(1, round(0.2 / (time.perf_counter() - start)))
        times = {name: [] for name in calls}
        for _ in range(args.runs):
            for name, call in calls.items():
                start = time.perf_counter()
                for _ in range(inner):
                    result = call()
                times[name].append((time.perf_counter() - start) / inner)
                if not np.array_equal(result, answer):
                    raise SystemExit(f"N = {size}, {name}: result differs from kernel_sum's")
        described = (f"solver {settings['solver']}" if settings["solver"] == "exact" else
                     f"solver fmm, poly_ord {settings['poly_ord']}, trans_sym_flag "
                     f"{settings['trans_sym_flag']}, Depth {settings['Depth_used']}")
        print(f"N = M = {size}, tol {args.tol:g}: {described}; median of {args.runs} alternating runs "
              f"of {inner} call(s)")
        ks, cl = statistics.median(times["kernel_sum"]), statistics.median(times["class"])
        for name, values in times.items():
            print(f"  {name:10s} {statistics.median(values):10.5f} s   best {min(values):.5f} s   "
                  f"(runs: {', '.join(f'{v:.5f}' for v in values)})")
        print(f"  overhead   {ks - cl:+10.5f} s   {100 * (ks / cl - 1):+7.1f}%")


if __name__ == "__main__":
    main()
