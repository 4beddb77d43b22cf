"""Throughput of every compiled kernel with the "exact" solver.

Dimension 3, double precision (vornd3), N = M = 20,000 targets and sources
drawn apart in the unit cube, weighted, exclude_self off, one OpenMP thread
(OMP_NUM_THREADS=1, set below before pyvorn is imported), catalogue
parameters at their defaults (scale = c = kappa = 1). Reported: pairs (N * M)
per CPU-second of the fastest of --repeat solves, CPU time being the
process time (user + system) of the solve.

pykeops, a separate system (an optional install for this benchmark only), is
timed on the same problem with the same formula for every kernel when it is
importable (CPU mode, its formulas compiled before the timing), with the
ratio of the rates and the largest difference of its sums from pyvorn's
relative to the largest sum; otherwise it is skipped.

    .venv/bin/python benchmarks/bench_kernels.py [--size 20000] [--repeat 2]
"""
import argparse
import os
import time

os.environ.setdefault("OMP_NUM_THREADS", "1")

import numpy as np  # noqa: E402
import pyvorn  # noqa: E402

from common import best_time, problem, threads_note  # noqa: E402

KERNELS = ["laplace", "log", "gaussian", "exponential", "matern32", "matern52", "cauchy",
           "multiquadric", "inverse_multiquadric", "yukawa", "thin_plate"]


def cpu_seconds(function, repeat):
    """The least process time (user + system) of `repeat` runs."""
    return best_time(function, repeat, clock=time.process_time)


def pyvorn_rate(name, target, weights, source, repeat):
    """(pairs per CPU-second, the sums)."""
    engine = pyvorn.vornd3()
    engine.set_kernel(name)
    ans = np.zeros(len(target))
    seconds = cpu_seconds(lambda: engine.solve(target, weights, source, ans), repeat)
    return len(target) * len(source) / seconds, ans


# The same kernels as LazyTensor formulas of D2 = |x - y|^2 (defaults of 1).
KEOPS_FORMULAS = {
    "laplace": lambda D2: D2.rsqrt(),
    "gaussian": lambda D2: (-D2).exp(),
    "exponential": lambda D2: (-D2.sqrt()).exp(),
    "cauchy": lambda D2: 1 / (1 + D2),
    "multiquadric": lambda D2: (D2 + 1).sqrt(),
    "inverse_multiquadric": lambda D2: (D2 + 1).rsqrt(),
    "log": lambda D2: 0.5 * D2.log(),
    "matern32": lambda D2: (1 + SQRT3 * D2.sqrt()) * (-SQRT3 * D2.sqrt()).exp(),
    "matern52": lambda D2: ((1 + SQRT5 * D2.sqrt() + (5.0 / 3.0) * D2)
                            * (-SQRT5 * D2.sqrt()).exp()),
    "yukawa": lambda D2: (-D2.sqrt()).exp() * D2.rsqrt(),
    "thin_plate": lambda D2: 0.5 * D2 * D2.log(),
}
SQRT3, SQRT5 = 3.0 ** 0.5, 5.0 ** 0.5


def keops_rates(target, weights, source, repeat):
    try:
        from pykeops.numpy import LazyTensor
    except ImportError:
        return None
    x = LazyTensor(target[:, None, :])
    y = LazyTensor(source[None, :, :])
    w = LazyTensor(weights[None, :, None])
    rates = {}
    for name, formula in KEOPS_FORMULAS.items():
        D2 = ((x - y) ** 2).sum(-1)
        reduction = formula(D2) * w
        sums = reduction.sum(axis=1)[:, 0]  # compiles the formula outside the timing
        seconds = cpu_seconds(lambda: reduction.sum(axis=1), repeat)
        rates[name] = (len(target) * len(source) / seconds, sums)
    return rates


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--size", type=int, default=20_000)
    parser.add_argument("--repeat", type=int, default=2)
    args = parser.parse_args()

    target, weights, source = problem(args.size)
    print(f'"exact", vornd3, N = M = {args.size:,}, weighted, exclude_self off, '
          f"default parameters, {threads_note()}, best of {args.repeat}")
    keops = keops_rates(target, weights, source, args.repeat)
    header = f"{'kernel':<22} {'pyvorn pairs/CPU-s':>19}"
    if keops is not None:
        header += f" {'pykeops pairs/CPU-s':>20} {'ratio':>6} {'max rel. difference':>20}"
    print(header)
    for name in KERNELS:
        rate, ans = pyvorn_rate(name, target, weights, source, args.repeat)
        line = f"{name:<22} {rate:>19.3e}"
        if keops is not None and name in keops:
            keops_rate, keops_sums = keops[name]
            difference = np.max(np.abs(keops_sums - ans)) / np.max(np.abs(ans))
            line += f" {keops_rate:>20.3e} {rate / keops_rate:>6.1f} {difference:>20.1e}"
        print(line)
    if keops is None:
        print("pykeops is not importable: skipped")


if __name__ == "__main__":
    main()
