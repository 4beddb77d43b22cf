"""What the benchmarks share: the random problem, the automatic Depth, timed
solves, and the error against "exact" on a sample of targets.

The benchmarks run as scripts (`python benchmarks/bench_x.py`), so Python
puts this folder first on sys.path and `import common` finds this file.
Importing it imports NumPy and pyvorn: set OMP_NUM_THREADS before."""
import math
import os
import time

import numpy as np
import pyvorn


def problem(size, seed=2024):
    """Targets, weights and sources in the unit cube (dimension 3, double).
    Targets and sources are drawn apart: a target on a source would make
    every solver infinite there (the kernel has no softening)."""
    rng = np.random.default_rng(seed)
    return rng.random((size, 3)), rng.random(size), rng.random((size, 3))


def automatic_depth(size):
    """The Depth the tree and fmm solvers choose for `size` targets in dimension 3."""
    return max(1, int(math.log(size) / 3.0) + 1)


def threads_note():
    return f"OMP_NUM_THREADS = {os.environ.get('OMP_NUM_THREADS', 'unset')}"


def best_time(function, repeat, clock=time.perf_counter):
    """The shortest of `repeat` runs, in seconds of `clock` (wall time by
    default, time.process_time for CPU seconds): the least disturbed one."""
    best = float("inf")
    for _ in range(repeat):
        start = clock()
        function()
        best = min(best, clock() - start)
    return best


def cpu_timed(function):
    """(result, CPU seconds of this process, all threads) of one call."""
    start = time.process_time()
    result = function()
    return result, time.process_time() - start


def timed_solve(solver_type, targets, weights, sources, **settings):
    """(answer, seconds) of one weighted solve by a new vornd3 object; each
    setting goes to its setter (poly_ord=2 calls set_poly_ord(2))."""
    engine = pyvorn.vornd3()
    engine.set_solver_type(solver_type)
    for name, value in settings.items():
        getattr(engine, "set_" + name)(value)
    ans = np.zeros(len(targets))
    start = time.perf_counter()
    engine.solve(targets, weights, sources, ans)
    return ans, time.perf_counter() - start


class SampledExact:
    """"exact" on a random sample of the targets against all sources: the
    reference for the error of an approximate solver at a fraction of the
    cost of the full direct sum."""

    def __init__(self, targets, weights, sources, count, seed=7):
        size = len(targets)
        self.sample = np.random.default_rng(seed).choice(size, size=min(count, size),
                                                         replace=False)
        self.reference, self.seconds = timed_solve("exact", targets[self.sample], weights,
                                                   sources)

    def error(self, ans):
        """The largest relative difference from "exact" over the sample."""
        return np.max(np.abs(ans[self.sample] - self.reference) / np.abs(self.reference))


def print_error_table(solver_type, targets, weights, sources, poly_ords, exact):
    """Time and sampled error of the solver for each poly_ord, one line each,
    after the cost of the reference."""
    print(f"exact on {len(exact.sample):,} sampled targets: {exact.seconds:.3f} s")
    print(f"{'poly_ord':>8} {'time [s]':>9} {'max rel. error':>15}")
    for poly_ord in poly_ords:
        ans, seconds = timed_solve(solver_type, targets, weights, sources, poly_ord=poly_ord)
        print(f"{poly_ord:>8} {seconds:>9.3f} {exact.error(ans):>15.3e}")
