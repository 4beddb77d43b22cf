"""The contract every hierarchical solver ("fmm" with either way of
translating, "tree", "nrnmm") keeps, as one table of solvers x cases: the
coarsest grids are the direct sum, unit weights, Python kernels bit for bit,
kernel exceptions, coincident points, the checks before any work, empty
inputs and thread-count independence. What only one solver has (accuracy
against poly_ord, the automatic grid, translation invariance) stays in its
own file."""
import textwrap
import time
from dataclasses import dataclass

import numpy as np
import pytest

from reference import (VARIANTS, cloud, configured, digest_script, outputs_for_thread_counts,
                       python_inverse_distance, solve, without_sources)


@dataclass(frozen=True)
class Solver:
    name: str            # solver_type
    grid: str            # the setting that sets the grid: "Depth" or "nrn_N"
    extra: tuple = ()    # further (setting, value) pairs
    label: str = ""

    def __str__(self):
        return self.label or self.name

    def make(self, variant, poly_ord=None, grid=None):
        settings = dict(self.extra, poly_ord=poly_ord, **{self.grid: grid})
        return configured(variant, self.name, **settings)


SOLVERS = [
    Solver("fmm", "Depth", (("trans_sym_flag", 0),), "fmm-flag0"),
    Solver("fmm", "Depth", (("trans_sym_flag", 1),), "fmm-flag1"),
    Solver("tree", "Depth"),
    Solver("nrnmm", "nrn_N"),
]


@pytest.fixture(params=SOLVERS, ids=str)
def solver(request):
    return request.param


# The grids that sum everything directly (every box is a neighbour) and a
# small grid for the cases that only need some far field.
DIRECT_GRIDS = {"Depth": [1, 2], "nrn_N": [1, 2]}
SMALL_GRID = {"Depth": 3, "nrn_N": 4}


@pytest.mark.parametrize("which", [0, 1])
def test_coarsest_grids_are_the_direct_sum(variant, direct_sum, solver, which):
    rng = np.random.default_rng(2)
    source = cloud(rng, 200, variant, 5.0)
    target = without_sources(cloud(rng, 300, variant, 5.0), source)
    w = (rng.random(200) - 0.5).astype(variant.dtype)
    obj = solver.make(variant, 3 if solver.name == "nrnmm" else 1,
                      DIRECT_GRIDS[solver.grid][which])
    scale = direct_sum(target, source, np.abs(w))
    tolerance = 1e-11 if variant.dtype == np.float64 else 1e-5
    assert np.all(np.abs(solve(obj, target, source, w) - direct_sum(target, source, w))
                  <= tolerance * scale)


def test_unweighted_equals_weighted_with_ones(variant, solver):
    rng = np.random.default_rng(3)
    source = cloud(rng, 300, variant)
    target = without_sources(cloud(rng, 400, variant), source)
    obj = solver.make(variant, 2, 4 if solver.grid == "Depth" else None)
    ones = np.ones(300, variant.dtype)
    assert np.array_equal(solve(obj, target, source), solve(obj, target, source, ones))


def test_python_kernel_matches_the_built_in_bit_for_bit(variant, solver):
    """The same 1/|d| written in Python takes the stored-kernel paths (full
    matrices, targets one at a time, in input order) and must give the bits
    of the vectorised built-in paths."""
    rng = np.random.default_rng(5)
    source = cloud(rng, 120, variant)
    target = without_sources(cloud(rng, 150, variant), source)
    w = rng.random(120).astype(variant.dtype)
    if solver.name == "nrnmm":
        poly_ord, grid = 2, {1: 9, 2: 5, 3: 4}[variant.dim]
    else:
        poly_ord, grid = 1, 4 if solver.name == "fmm" else 3
    built_in = solve(solver.make(variant, poly_ord, grid), target, source, w)
    python = solver.make(variant, poly_ord, grid)
    python.set_fn1(python_inverse_distance)
    assert np.array_equal(solve(python, target, source, w), built_in)


@pytest.mark.parametrize("failing_call", [1, 50])
def test_python_kernel_exception_propagates_and_the_object_stays_usable(solver, failing_call):
    variant = VARIANTS[4]
    obj = solver.make(variant, 1, SMALL_GRID[solver.grid])
    calls = []

    def failing(x, y):
        calls.append(1)
        if len(calls) == failing_call:
            raise KeyError("from the kernel")
        return 1.0

    obj.set_fn2(failing)
    points = np.random.default_rng(7).random((40, 3))
    with pytest.raises(KeyError, match="from the kernel"):
        solve(obj, points, points)
    obj.set_fn2(lambda x, y: 1.0)
    getattr(obj, "set_" + solver.grid)(2)
    assert np.array_equal(solve(obj, points[:3], points[:5]), np.full(3, 5.0))


def test_coincident_points_sum_directly(variant, solver):
    point = np.full((4, variant.dim), 0.75, variant.dtype)
    w = np.array([1, 2, 3, 4], variant.dtype)
    # A Python kernel costs a call per node pair in M2L whatever the
    # coefficients: one node per box and three levels keep "fmm" small.
    grid = {"fmm": 3, "tree": 5, "nrnmm": 7}[solver.name]
    obj = solver.make(variant, 0 if solver.name == "fmm" else 2, grid)
    obj.set_fn1(lambda d: 2.0 + sum(d))
    assert np.array_equal(solve(obj, point, point, w), np.full(4, 20.0, variant.dtype))
    # With the built-in kernel a target on a source is infinite: the sum is
    # formed directly, with the bits of "exact".
    built_in = solve(solver.make(variant, 1, grid), point, point, w)
    assert np.all(np.isinf(built_in))
    assert np.array_equal(built_in, solve(configured(variant, "exact"), point, point, w))


def test_huge_grid_is_refused_at_once(variant, solver):
    points = cloud(np.random.default_rng(7), 10, variant)
    values = (32, 1000, 2**31 - 1) if solver.grid == "Depth" else (2**31 - 1,)
    for value in values:
        started = time.perf_counter()
        with pytest.raises((ValueError, MemoryError), match=solver.grid):
            solve(solver.make(variant, 1, value), points, points)
        assert time.perf_counter() - started < 1.0
    if solver.grid == "Depth":
        # 2^30 boxes per side fit in an int; in one dimension the grid can be
        # counted but no memory holds it, in more its box count overflows.
        with pytest.raises(MemoryError if variant.dim == 1 else ValueError, match="^Depth = 31"):
            solve(solver.make(variant, 1, 31), points, points)


@pytest.mark.parametrize("name", ["target", "source"])
@pytest.mark.parametrize("bad", [np.nan, np.inf, -np.inf])
def test_non_finite_points_are_refused_by_name(variant, solver, name, bad):
    rng = np.random.default_rng(5)
    points = {"target": cloud(rng, 20, variant), "source": cloud(rng, 30, variant)}
    points[name][7, variant.dim - 1] = bad
    with pytest.raises(ValueError, match=f"^{name}"):
        solve(solver.make(variant, 1, SMALL_GRID[solver.grid]), points["target"],
              points["source"])


def test_negative_poly_ord_is_refused(variant, solver):
    points = cloud(np.random.default_rng(6), 10, variant)
    with pytest.raises(ValueError, match=r"^poly_ord must be >= 0 but -1$"):
        solve(solver.make(variant, -1, SMALL_GRID[solver.grid]), points, points)


def test_empty_inputs_give_zeros(variant, solver):
    points = cloud(np.random.default_rng(10), 5, variant)
    empty = np.zeros((0, variant.dim), variant.dtype)
    assert np.array_equal(solve(solver.make(variant), points, empty), np.zeros(5))
    assert solve(solver.make(variant), empty, points).shape == (0,)


# Boxes of about the same size in every class (Depth by dimension).
DEPTH_BY_DIM = {1: 7, 2: 5, 3: 4}

NRNMM_THREADS_SCRIPT = textwrap.dedent("""
    import hashlib
    import numpy as np
    import pyvorn
    digest = hashlib.sha256()
    for name in ("vornd3", "vornf3", "vornd2", "vornf1"):
        obj = getattr(pyvorn, name)()
        dim = int(name[-1])
        dtype = np.float64 if name[4] == "d" else np.float32
        rng = np.random.default_rng(11)
        source = rng.random((3000, dim)).astype(dtype)
        target = (rng.random((2500, dim)) ** 3).astype(dtype)  # crowded and sparse boxes
        w = rng.random(3000).astype(dtype)
        obj.set_solver_type("nrnmm")
        obj.set_poly_ord(2)
        ans = np.zeros(len(target), dtype)
        obj.solve(target, w, source, ans)
        digest.update(ans.tobytes())
    print(digest.hexdigest())
""")

THREAD_SCRIPTS = {
    "fmm": digest_script("fmm", {dim: [{"poly_ord": 2, "trans_sym_flag": flag, "Depth": depth}
                                       for flag in (0, 1)]
                                 for dim, depth in DEPTH_BY_DIM.items()}),
    "tree": digest_script("tree", {dim: [{"poly_ord": 2, "Depth": depth}]
                                   for dim, depth in DEPTH_BY_DIM.items()}),
    "nrnmm": NRNMM_THREADS_SCRIPT,
}


@pytest.mark.parametrize("solver_type", list(THREAD_SCRIPTS))
def test_results_do_not_depend_on_the_thread_count(solver_type):
    one, two = outputs_for_thread_counts(THREAD_SCRIPTS[solver_type])
    assert one == two
