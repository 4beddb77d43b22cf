"""Cost of the gradient: "exact" sums with their gradient against the sums
alone, and against pykeops's CPU reduction of the same two formulas.

An "exact" plan of each kernel, dimension 3, double precision, weighted,
N = M = --size uniform random points in the unit cube (targets and sources
drawn apart): plan(w) (sums only) and plan(w, gradient=True) (sums and
gradients in one pass). Reported: pairs per CPU second (user + system of
this process, so the figure does not depend on how many threads share the
work), wall seconds, and the ratio sums+gradient / sums. Threads:
--threads (plan.set_nthreads).

With --catalogue: every catalogue kernel at its default parameters (scale
= c = kappa = 1), and at the end each one's sums + gradient CPU time per
pair over 1/r's sums alone: the near-field pair costs of gradient solves in
the "fmm" tolerance model (src/fmm_core/tolerance_model.cpp).

With --keops (pykeops installed, in a separate environment): the same sums
and gradients by a pykeops LazyTensor reduction on the CPU, one reduction of
the dim + 1 outputs, compiled once before timing; its largest relative
difference from pyvorn is printed.

    PYTHONPATH=build/dev .venv/bin/python benchmarks/bench_gradients.py [--size 20000]
    PYTHONPATH=build/dev /tmp/benchvenv/bin/python benchmarks/bench_gradients.py --keops
    PYTHONPATH=build/dev .venv/bin/python benchmarks/bench_gradients.py --size 10000 --catalogue
"""
import argparse
import resource
import time

import numpy as np
import pyvorn

KERNELS = [("laplace", {}), ("gaussian", {"scale": 0.3}), ("matern52", {"scale": 0.3})]
CATALOGUE = ["laplace", "log", "gaussian", "exponential", "matern32", "matern52", "cauchy",
             "multiquadric", "inverse_multiquadric", "yukawa", "thin_plate"]


def cpu_seconds():
    usage = resource.getrusage(resource.RUSAGE_SELF)
    return usage.ru_utime + usage.ru_stime


def timed(function, repeat):
    """The run with the fewest CPU seconds: (cpu, wall, result)."""
    best = None
    for _ in range(repeat):
        c0, w0 = cpu_seconds(), time.perf_counter()
        result = function()
        cpu, wall = cpu_seconds() - c0, time.perf_counter() - w0
        if best is None or cpu < best[0]:
            best = (cpu, wall, result)
    return best


def keops_reduction(name, parameters):
    """sums and gradients of one kernel as a pykeops function of (x, y, w)."""
    from pykeops.numpy import LazyTensor

    def run(x, y, w):
        xi, yj, wj = LazyTensor(x[:, None, :]), LazyTensor(y[None, :, :]), LazyTensor(w[None, :, None])
        d = xi - yj
        r2 = (d ** 2).sum(-1)
        if name == "laplace":
            k = r2.rsqrt()
            g = -(k * k * k) * d
        elif name == "gaussian":
            s2 = parameters["scale"] ** 2
            k = (-r2 / s2).exp()
            g = (-2.0 / s2) * k * d
        else:
            scale = parameters["scale"]
            t = (5.0 ** 0.5 / scale) * r2.sqrt()
            e = (-t).exp()
            k = (1.0 + t + t * t / 3.0) * e
            g = (-5.0 / (3.0 * scale * scale)) * (1.0 + t) * e * d
        out = (k.concat(g) * wj).sum(axis=1, backend="CPU")
        return out[:, 0], out[:, 1:]

    return run


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--size", type=int, default=20_000)
    parser.add_argument("--threads", type=int, default=1)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--keops", action="store_true")
    parser.add_argument("--catalogue", action="store_true")
    args = parser.parse_args()
    kernels = [(name, {}) for name in CATALOGUE] if args.catalogue else KERNELS

    rng = np.random.default_rng(2024)
    n = args.size
    x, y, w = rng.random((n, 3)), rng.random((n, 3)), rng.random(n)
    pairs = n * n
    print(f"exact, dim 3, float64, weighted, N = M = {n:,}, threads = {args.threads}, "
          f"best of {args.repeat} by CPU seconds ({pyvorn._core._instruction_set()})")
    print(f"{'kernel':<10} {'what':<22} {'pairs/CPU-s':>12} {'wall s':>8} {'ratio':>6}")
    gradient_cpu = {}
    for name, parameters in kernels:
        engine = pyvorn.vornd3()
        engine.set_kernel(name, **parameters)
        plan = engine.plan(x, y)
        plan.set_nthreads(args.threads)
        sums_cpu, sums_wall, sums = timed(lambda: plan(w), args.repeat)
        both_cpu, both_wall, (sums_g, grad) = timed(lambda: plan(w, gradient=True), args.repeat)
        assert np.array_equal(sums, sums_g)
        print(f"{name:<10} {'sums':<22} {pairs / sums_cpu:12.3e} {sums_wall:8.3f}")
        print(f"{name:<10} {'sums + gradient':<22} {pairs / both_cpu:12.3e} {both_wall:8.3f} "
              f"{both_cpu / sums_cpu:6.2f}")
        gradient_cpu[name] = both_cpu
        if name == "laplace":
            laplace_sums_cpu = sums_cpu
        if args.keops:
            run = keops_reduction(name, parameters)
            run(x[:100], y[:100], w[:100])  # compiles the formula
            k_cpu, k_wall, (k_sums, k_grad) = timed(lambda: run(x, y, w), args.repeat)
            difference = max(np.max(np.abs(k_sums - sums)) / np.max(np.abs(sums)),
                             np.max(np.abs(k_grad - grad)) / np.max(np.abs(grad)))
            print(f"{name:<10} {'pykeops sums+gradient':<22} {pairs / k_cpu:12.3e} "
                  f"{k_wall:8.3f} {k_cpu / sums_cpu:6.2f}  (max rel. difference {difference:.1e})")
    if args.catalogue:
        print("sums + gradient per pair over 1/r's sums, in catalogue order:")
        print(", ".join(f"{gradient_cpu[name] / laplace_sums_cpu:.2f}" for name in CATALOGUE))


if __name__ == "__main__":
    main()
