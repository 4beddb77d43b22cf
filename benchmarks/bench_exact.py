"""Throughput of the "exact" solver against a vectorised NumPy direct sum.

Built-in kernel 1/|x - y|, dimension 3, double precision, N = M = 20,000,
weighted. Both are measured in the same run on one thread; the 2-thread
figure for pyvorn comes from a child process, because the OpenMP runtime
reads OMP_NUM_THREADS only once.

    .venv/bin/python benchmarks/bench_exact.py [--size 20000] [--repeat 3]
"""
import argparse
import os
import subprocess
import sys
import time

if "--child" not in sys.argv:
    os.environ["OMP_NUM_THREADS"] = "1"

import numpy as np  # noqa: E402
import pyvorn  # noqa: E402

from common import best_time, problem  # noqa: E402


def pyvorn_exact(target, weights, source, ans):
    engine = pyvorn.vornd3()
    engine.solve(target, weights, source, ans)


def numpy_direct_sum(target, weights, source, chunk=256):
    """sum_j w_j / |x_i - y_j|, a chunk of targets at a time (about 40 MB of
    temporaries for 20,000 sources)."""
    ans = np.empty(len(target))
    sx, sy, sz = (np.ascontiguousarray(source[:, k]) for k in range(3))
    for start in range(0, len(target), chunk):
        t = target[start:start + chunk]
        r2 = np.subtract.outer(t[:, 0], sx)
        r2 *= r2
        for axis, s in ((1, sy), (2, sz)):
            d = np.subtract.outer(t[:, axis], s)
            d *= d
            r2 += d
        np.sqrt(r2, out=r2)
        np.divide(1.0, r2, out=r2)
        ans[start:start + chunk] = r2 @ weights
    return ans


def measure_pyvorn(size, repeat):
    target, weights, source = problem(size)
    ans = np.zeros(size)
    seconds = best_time(lambda: pyvorn_exact(target, weights, source, ans), repeat)
    return size * size / seconds, seconds, ans


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--size", type=int, default=20_000)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--child", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()

    if args.child:
        rate, seconds, _ = measure_pyvorn(args.size, args.repeat)
        print(f"{rate} {seconds}")
        return

    size = args.size
    pairs = size * size
    print(f"exact, built-in kernel, dim 3, double, weighted, N = M = {size:,} ({pairs:,} pairs)")

    rate_1, seconds_1, ans = measure_pyvorn(size, args.repeat)
    target, weights, source = problem(size)
    start = time.perf_counter()
    reference = numpy_direct_sum(target, weights, source)
    seconds_np = time.perf_counter() - start
    rate_np = pairs / seconds_np
    difference = np.max(np.abs(ans - reference) / np.abs(reference))

    child = subprocess.run(
        [sys.executable, __file__, "--child", "--size", str(size), "--repeat", str(args.repeat)],
        env=dict(os.environ, OMP_NUM_THREADS="2"), capture_output=True, text=True, check=True)
    rate_2, seconds_2 = (float(v) for v in child.stdout.split())

    print(f"pyvorn exact, 1 thread : {seconds_1:8.3f} s  {rate_1:11.4g} pairs/s  (best of {args.repeat})")
    print(f"NumPy direct sum       : {seconds_np:8.3f} s  {rate_np:11.4g} pairs/s  (chunks of 256 targets)")
    print(f"ratio pyvorn / NumPy   : {rate_1 / rate_np:8.2f}")
    print(f"pyvorn exact, 2 threads: {seconds_2:8.3f} s  {rate_2:11.4g} pairs/s  "
          f"(x{rate_2 / rate_1:.2f} over 1 thread)")
    print(f"largest relative difference pyvorn vs NumPy: {difference:.3g}")


if __name__ == "__main__":
    main()
