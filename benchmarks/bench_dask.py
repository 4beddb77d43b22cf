"""pyvorn.dask on a LocalCluster against one process with two threads.

3-D double, built-in 1/r, N = M = --size uniform random points in the unit
cube (targets and sources drawn apart), weights uniform in [0, 1), "fmm" with
poly_ord --poly-ord, trans_sym_flag 1, Depth the tolerance model finds cheapest (the same in
both runs). Reported:

- one process: a child interpreter running vornd3.solve with OMP_NUM_THREADS
  = 2; its wall seconds, CPU seconds and peak resident memory (VmHWM: inputs,
  interpreter and solve);
- dask: a LocalCluster of 2 worker processes x 1 thread (started before the
  clock), the targets, sources and weights scattered to the workers in
  chunks of --chunk rows (spread over them; --hand-over graph: embedded in
  the graph by da.from_array instead), kernel_sum(...).compute(): wall
  seconds including the hand-over, the set-up passes and the gather, CPU seconds summed over the
  workers' own process times, the peak resident memory of each worker
  process during the computation (VmHWM reset just before it; a new cluster
  per run; ru_maxrss would report at least the launching process's peak, as
  a spawned process inherits it), the workers' resident memory just before,
  and whether the result is bit-identical;
- scale-out by simulation: the same with --parts target parts (default
  2, 8, 32), summed worker CPU seconds against 2 parts.

--repeat R runs the one process and the dask runs R times, alternating, and
reports the median wall ratio of each --parts: the machine's speed can drift
between the two halves of one round.

    PYTHONPATH=build/dev .venv/bin/python benchmarks/bench_dask.py [--size 10000000]
"""
import argparse
import json
import os
import subprocess
import sys
import time

import cloudpickle
import numpy as np

import rss

# The workers run rss's functions without importing this directory.
cloudpickle.register_pickle_by_value(rss)

SINGLE = r"""
import json, sys, time
import numpy as np, pyvorn
sys.path.insert(0, sys.argv[4])
from rss import peak_rss_mb
size, poly_ord = int(sys.argv[1]), int(sys.argv[2])
rng = np.random.default_rng(7)
x, y, w = rng.random((size, 3)), rng.random((size, 3)), rng.random(size)
engine = pyvorn.vornd3()
engine.set_solver_type("fmm"); engine.set_trans_sym_flag(1)
engine.set_poly_ord(poly_ord); engine.set_Depth(pyvorn.vornd3._cheapest_depth(poly_ord, size, size))
ans = np.zeros(size)
wall, cpu = time.perf_counter(), time.process_time()
engine.solve(x, w, y, ans)
wall, cpu = time.perf_counter() - wall, time.process_time() - cpu
np.save(sys.argv[3], ans)
print(json.dumps({"wall": wall, "cpu": cpu, "Depth": engine.Depth,
                  "peak_mb": peak_rss_mb()}))
"""


def single_process(size, poly_ord, path):
    env = dict(os.environ, OMP_NUM_THREADS="2")
    here = os.path.dirname(os.path.abspath(__file__))
    out = subprocess.run([sys.executable, "-c", SINGLE, str(size), str(poly_ord), path, here],
                         env=env, capture_output=True, text=True, check=True)
    return json.loads(out.stdout.strip().splitlines()[-1])


def worker_cpu():
    return time.process_time()


def scattered(client, array, chunk):
    """A dask array of `array`'s row chunks, each scattered to a worker (spread
    over the workers, as a user's data loaded chunk by chunk would lie)
    rather than embedded in the graph, where one task would hold the whole
    array and every chunk would be a view keeping it alive."""
    import dask
    import dask.array as da

    pieces = [array[i:i + chunk] for i in range(0, len(array), chunk)]
    futures = client.scatter(pieces)
    # The futures are returned too: the scattered data lives while they do.
    return da.concatenate([da.from_delayed(dask.delayed(f), shape=p.shape, dtype=p.dtype)
                           for f, p in zip(futures, pieces)]), futures


def dask_run(size, poly_ord, chunk, parts, hand_over):
    import dask.array as da
    import distributed
    import pyvorn.dask as pvd

    rng = np.random.default_rng(7)
    x, y, w = rng.random((size, 3)), rng.random((size, 3)), rng.random(size)
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                  dashboard_address=None, memory_limit=0) as cluster, \
            distributed.Client(cluster) as client:
        before = client.run(worker_cpu)
        baseline = client.run(rss.current_rss_mb)
        client.run(rss.reset_peak_rss)
        start = time.perf_counter()
        if hand_over == "scatter":
            (xs, xf), (ys, yf), (ws, wf) = (scattered(client, a, chunk) for a in (x, y, w))
        else:
            xs, ys, ws = (da.from_array(a, chunks=(chunk,) + a.shape[1:]) for a in (x, y, w))
        result = pvd.kernel_sum(xs, ys, ws, poly_ord=poly_ord, parts=parts).compute()
        if hand_over == "scatter":
            del xf, yf, wf
        wall = time.perf_counter() - start
        after = client.run(worker_cpu)
        peaks = client.run(rss.peak_rss_mb)
    cpu = sum(after[k] - before[k] for k in after)
    return result, {"wall": wall, "cpu": cpu, "peak_mb": sorted(peaks.values()),
                    "baseline_mb": sorted(baseline.values())}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--size", type=int, default=10_000_000)
    parser.add_argument("--poly-ord", type=int, default=4)
    parser.add_argument("--chunk", type=int, default=1_000_000)
    parser.add_argument("--parts", type=int, nargs="*", default=[2, 8, 32])
    parser.add_argument("--repeat", type=int, default=1,
                        help="rounds of one process and dask runs, alternating")
    parser.add_argument("--hand-over", choices=["scatter", "graph"], default="scatter",
                        help="scatter the chunks to the workers, or embed the arrays in "
                             "the graph (da.from_array of NumPy arrays)")
    args = parser.parse_args()

    path = f"/tmp/bench_dask_single_{os.getpid()}.npy"
    ratios = {parts: [] for parts in args.parts}
    for round_ in range(args.repeat):
        single = single_process(args.size, args.poly_ord, path)
        reference = np.load(path)
        os.remove(path)
        if round_ == 0:
            print(f"N = M = {args.size:,}, poly_ord {args.poly_ord}, Depth {single['Depth']}, "
                  f"trans_sym_flag 1, chunks of {args.chunk:,} rows, hand-over: {args.hand_over}")
        print(f"one process, 2 threads : wall {single['wall']:7.1f} s  CPU {single['cpu']:7.1f} s  "
              f"peak {single['peak_mb']:7.0f} MB")
        first = None
        for parts in args.parts:
            result, figures = dask_run(args.size, args.poly_ord, args.chunk, parts,
                                       args.hand_over)
            first = first or figures
            same = np.array_equal(result, reference)
            ratios[parts].append(figures["wall"] / single["wall"])
            print(f"dask, 2 workers x 1 thread, {parts:3d} parts: wall {figures['wall']:7.1f} s "
                  f"({figures['wall'] / single['wall']:.2f}x)  worker CPU {figures['cpu']:7.1f} s "
                  f"({figures['cpu'] / first['cpu']:.2f}x of {args.parts[0]} parts, "
                  f"{figures['cpu'] / single['cpu']:.2f}x of one process)  worker peaks "
                  + ", ".join(f"{p:.0f} MB ({p / single['peak_mb']:.2f}x)"
                              for p in figures["peak_mb"])
                  + " (before: " + ", ".join(f"{p:.0f}" for p in figures["baseline_mb"]) + " MB)"
                  + f"  bit-identical: {same}")
    if args.repeat > 1:
        for parts, values in ratios.items():
            print(f"{parts:3d} parts: median wall ratio {np.median(values):.2f}x over "
                  f"{args.repeat} rounds (" + ", ".join(f"{v:.2f}" for v in values) + ")")


if __name__ == "__main__":
    main()
