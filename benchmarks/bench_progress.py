"""What progress reports cost: one "fmm" solve with progress off, with a
callable that only counts its calls, and with tqdm bars (progress=True).

    .venv/bin/python benchmarks/bench_progress.py [--size N] [--runs R] 2>/dev/null

3-D double, N = M = --size (default 10^6) uniform random points, weighted,
the built-in 1/r, poly_ord 4, trans_sym_flag 1, automatic Depth. The three
settings run in turn, --runs times each (default 5, alternating: off,
callable, bars, off, ...); the table gives the median wall seconds of each
and its difference from "off", then the same for the CPU seconds of the
process (user + system, all threads), which a shared machine disturbs
less. Every result is checked bit for bit against
the first. The bars go to stderr (redirect it to keep the table readable).
"""
import argparse
import resource
import statistics
import time

import numpy as np

import common
import pyvorn


def cpu_seconds():
    usage = resource.getrusage(resource.RUSAGE_SELF)
    return usage.ru_utime + usage.ru_stime


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--size", type=int, default=1_000_000)
    parser.add_argument("--runs", type=int, default=5)
    args = parser.parse_args()
    targets, weights, sources = common.problem(args.size)
    engine = pyvorn.vornd3()
    engine.set_solver_type("fmm")
    engine.set_poly_ord(4)
    engine.set_trans_sym_flag(1)

    calls = [0]

    def count(phase, done, total):
        calls[0] += 1

    settings = {"off": False, "callable": count, "bars": True}
    times = {name: [] for name in settings}
    cpu = {name: [] for name in settings}
    reference = None
    for _ in range(args.runs):
        for name, value in settings.items():
            engine.set_progress(value)
            ans = np.zeros(args.size)
            start, start_cpu = time.perf_counter(), cpu_seconds()
            engine.solve(targets, weights, sources, ans)
            times[name].append(time.perf_counter() - start)
            cpu[name].append(cpu_seconds() - start_cpu)
            if reference is None:
                reference = ans
            elif not np.array_equal(ans, reference):
                raise SystemExit(f"progress {name}: result differs from the first solve")
    print(common.threads_note())
    print(f"fmm, N = M = {args.size}, poly_ord 4, trans_sym_flag 1, Depth {engine.Depth_used}; "
          f"median of {args.runs} alternating runs")
    for title, table in (("wall", times), ("CPU", cpu)):
        base = statistics.median(table["off"])
        for name, values in table.items():
            median = statistics.median(values)
            print(f"  {title:4s} {name:9s} {median:8.3f} s   {100 * (median / base - 1):+6.2f}%   "
                  f"(runs: {', '.join(f'{v:.3f}' for v in values)})")
    print(f"  callable calls per solve: {calls[0] / args.runs:.0f}")


if __name__ == "__main__":
    main()
