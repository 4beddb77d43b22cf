"""Throughput of user kernels with the "exact" solver: a Gaussian exp(-|x - y|^2)
supplied as a numba cfunc (batch and one-value forms), as a vectorised NumPy
function (set_fn1_batch), as a per-pair Python function (set_fn1), and the
catalogue's compiled "gaussian" for comparison.

The batch cfunc comes twice: with math.exp (numba calls the C library once
per value; its SVML path needs an llvmlite built with SVML, which the PyPI
wheels are not: numba.config.USING_SVML is printed), and in the recommended
form, pyvorn.numba_math.exp with error_model="numpy", whose loop LLVM
vectorises; that one must give the catalogue's bits (checked).

Dimension 3, double precision (vornd3), N = M = 20,000 targets and sources
drawn apart in the unit cube, weighted. Reported for each: kernel evaluations
(N * M, or fewer targets for the per-pair form, see --python-targets) per
wall-second and per CPU-second (process time, user + system, of the fastest of
--repeat solves). The compiled kinds share the work between the OpenMP threads
(OMP_NUM_THREADS, unset: all cores); evaluations per CPU-second is then the
rate per core. The Python kinds run on the calling thread.

numba is needed for the cfunc rows (skipped without it).

    .venv/bin/python benchmarks/bench_user_kernels.py [--size 20000] [--repeat 2]
"""
import argparse
import math
import time

import numpy as np
import pyvorn

from common import best_time, problem, threads_note


def gaussian_numpy(d):
    return np.exp(-(d[:, 0] * d[:, 0] + d[:, 1] * d[:, 1] + d[:, 2] * d[:, 2]))


def gaussian_python(d):
    return math.exp(-(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]))


def numba_kernels():
    """The cfunc batch and one-value forms, or None without numba."""
    try:
        from numba import carray, cfunc, types
    except ImportError:
        return None

    @cfunc(types.void(types.CPointer(types.float64), types.int64, types.CPointer(types.float64)))
    def batch(d, k, out):
        rows = carray(d, (k, 3))
        values = carray(out, (k,))
        for i in range(k):
            values[i] = math.exp(-(rows[i, 0] * rows[i, 0] + rows[i, 1] * rows[i, 1] +
                                   rows[i, 2] * rows[i, 2]))

    @cfunc("float64(float64, float64, float64)")
    def one(d0, d1, d2):
        return math.exp(-(d0 * d0 + d1 * d1 + d2 * d2))

    from pyvorn.numba_math import exp

    @cfunc(types.void(types.CPointer(types.float64), types.int64, types.CPointer(types.float64)),
           error_model="numpy")
    def vectorised(d, k, out):
        for i in range(k):
            r2 = d[3 * i] * d[3 * i] + d[3 * i + 1] * d[3 * i + 1] + d[3 * i + 2] * d[3 * i + 2]
            out[i] = exp(-r2)

    return batch, one, vectorised


def measure(install, target, weights, source, repeat):
    """(evaluations per wall-second, per CPU-second, wall, CPU seconds, the sums) of
    "exact"."""
    engine = pyvorn.vornd3()
    install(engine)
    ans = np.zeros(len(target))
    run = lambda: engine.solve(target, weights, source, ans)  # noqa: E731
    wall = best_time(run, repeat)
    cpu = best_time(run, repeat, clock=time.process_time)
    pairs = len(target) * len(source)
    return pairs / wall, pairs / cpu, wall, cpu, ans


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--size", type=int, default=20_000)
    parser.add_argument("--repeat", type=int, default=2)
    parser.add_argument("--python-targets", type=int, default=200,
                        help="targets for the per-pair Python form (it is slow)")
    args = parser.parse_args()

    target, weights, source = problem(args.size)
    print(f'"exact", vornd3, N = M = {args.size:,}, weighted, Gaussian exp(-r^2), '
          f"{threads_note()}, best of {args.repeat}")
    rows = [("catalogue gaussian (compiled in)", lambda e: e.set_kernel("gaussian"), target)]
    kernels = numba_kernels()
    if kernels is not None:
        import numba
        print(f"numba {numba.__version__}, numba.config.USING_SVML = {numba.config.USING_SVML}")
        batch, one, vectorised = kernels
        rows.append(("numba cfunc, batch, numba_math.exp", lambda e: e.set_fn1_compiled(vectorised),
                     target))
        rows.append(("numba cfunc, batch form, math.exp", lambda e: e.set_fn1_compiled(batch),
                     target))
        rows.append(("numba cfunc, one value per call", lambda e: e.set_fn1_compiled(one), target))
    rows.append(("NumPy, set_fn1_batch", lambda e: e.set_fn1_batch(gaussian_numpy), target))
    rows.append((f"Python per pair, set_fn1 ({args.python_targets} targets)",
                 lambda e: e.set_fn1(gaussian_python), target[:args.python_targets]))
    print(f"{'kernel':<44} {'evals/wall-s':>13} {'evals/CPU-s':>12} {'wall [s]':>9} "
          f"{'CPU [s]':>8}")
    sums = {}
    for name, install, targets in rows:
        wall_rate, cpu_rate, wall, cpu, sums[name] = measure(install, targets, weights, source,
                                                             args.repeat)
        print(f"{name:<44} {wall_rate:>13.3e} {cpu_rate:>12.3e} {wall:>9.3f} {cpu:>8.3f}")
    if kernels is not None:
        same = np.array_equal(sums["numba cfunc, batch, numba_math.exp"],
                              sums["catalogue gaussian (compiled in)"])
        print(f"numba_math.exp cfunc gives the catalogue's bits: {same}")
    if kernels is None:
        print("numba is not importable: the cfunc rows were skipped")


if __name__ == "__main__":
    main()
