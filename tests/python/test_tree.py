"""The "tree" solver through Python: accuracy against the direct sum, shallow
trees, the automatic Depth, guards, Python kernels and thread-count
independence."""
import time

import numpy as np
import pytest

from reference import (VARIANTS, cloud, configured, digest_script, max_relative_error,
                       outputs_for_thread_counts, python_inverse_distance, solve,
                       without_sources)


def tree_solver(variant, poly_ord=None, depth=None):
    return configured(variant, "tree", poly_ord=poly_ord, Depth=depth)


def test_error_shrinks_as_poly_ord_grows(variant, direct_sum):
    rng = np.random.default_rng(1)
    source = cloud(rng, 1500, variant)
    target = without_sources(cloud(rng, 1500, variant), source)
    w = rng.random(1500).astype(variant.dtype)
    exact = direct_sum(target, source, w)
    errors = [
        max_relative_error(solve(tree_solver(variant, p, 4), target, source, w), exact)
        for p in (1, 2, 3)
    ]
    assert errors[0] < 2e-2
    assert errors[1] < 0.5 * errors[0]
    assert errors[2] < 0.5 * errors[1]
    assert errors[2] < 1e-4
    if variant.dtype == np.float64:
        assert max_relative_error(solve(tree_solver(variant, 5, 4), target, source, w),
                                  exact) < 3e-6


@pytest.mark.parametrize("depth", [1, 2])
def test_shallow_trees_are_the_direct_sum(variant, direct_sum, depth):
    rng = np.random.default_rng(2)
    source = cloud(rng, 200, variant, 5.0)
    target = without_sources(cloud(rng, 300, variant, 5.0), source)
    w = (rng.random(200) - 0.5).astype(variant.dtype)
    ans = solve(tree_solver(variant, 1, depth), target, source, w)
    scale = direct_sum(target, source, np.abs(w))
    tolerance = 1e-13 if variant.dtype == np.float64 else 1e-5
    assert np.all(np.abs(ans - direct_sum(target, source, w)) <= tolerance * scale)


def test_unweighted_equals_weighted_with_ones(variant):
    rng = np.random.default_rng(3)
    target, source = cloud(rng, 400, variant), cloud(rng, 300, variant)
    obj = tree_solver(variant, 2, 3)
    ones = np.ones(300, variant.dtype)
    assert np.array_equal(solve(obj, target, source), solve(obj, target, source, ones))


def test_first_solve_fixes_the_depth(variant):
    """1000 targets choose a Depth (3, 4 or 7 levels by dimension); a later
    solve of another size keeps it, exactly as an explicit setting would."""
    chosen = {1: 7, 2: 4, 3: 3}[variant.dim]
    rng = np.random.default_rng(4)
    first = cloud(rng, 1000, variant)
    target, source = cloud(rng, 50, variant), cloud(rng, 60, variant)
    automatic = tree_solver(variant)
    solve(automatic, first, first)
    explicit = tree_solver(variant, depth=chosen)
    other = tree_solver(variant, depth=chosen + 1)
    result = solve(automatic, target, source)
    assert np.array_equal(result, solve(explicit, target, source))
    assert not np.array_equal(result, solve(other, target, source))


def test_python_kernel_matches_the_built_in_bit_for_bit(variant):
    """The same 1/|d| written in Python runs through the stored-kernel path
    and gives identical bits."""
    rng = np.random.default_rng(5)
    target, source = cloud(rng, 150, variant), cloud(rng, 120, variant)
    w = rng.random(120).astype(variant.dtype)
    builtin = solve(tree_solver(variant, 1, 3), target, source, w)

    obj = tree_solver(variant, 1, 3)
    obj.set_fn1(python_inverse_distance)
    assert np.array_equal(solve(obj, target, source, w), builtin)


def test_python_kernel_exception_propagates():
    obj = tree_solver(VARIANTS[4], 1, 3)

    def failing(x, y):
        raise KeyError("from the kernel")

    obj.set_fn2(failing)
    points = np.random.default_rng(6).random((20, 3))
    with pytest.raises(KeyError, match="from the kernel"):
        solve(obj, points, points)


def test_coincident_points_sum_directly(variant):
    obj = tree_solver(variant, 2, 5)
    obj.set_fn1(lambda d: 2.0 + sum(d))
    point = np.full((4, variant.dim), 0.75, variant.dtype)
    w = np.array([1, 2, 3, 4], variant.dtype)
    assert np.array_equal(solve(obj, point, point, w), np.full(4, 20.0, variant.dtype))
    # With the built-in kernel a target on a source is infinite.
    assert np.all(np.isinf(solve(tree_solver(variant, 1, 3), point, point)))


def test_huge_depth_is_refused_at_once(variant):
    rng = np.random.default_rng(7)
    points = cloud(rng, 10, variant)
    for depth in (32, 1000, 2**31 - 1):
        started = time.perf_counter()
        with pytest.raises(ValueError, match="Depth"):
            solve(tree_solver(variant, 1, depth), points, points)
        assert time.perf_counter() - started < 1.0
    # 2^30 boxes per side fit in an int; in one dimension the grid can be
    # counted but no memory holds it, in more its box count overflows.
    with pytest.raises(MemoryError if variant.dim == 1 else ValueError, match="^Depth = 31"):
        solve(tree_solver(variant, 1, 31), points, points)


@pytest.mark.parametrize("bad", [np.nan, np.inf, -np.inf])
def test_non_finite_points_are_refused(variant, bad):
    rng = np.random.default_rng(8)
    points = cloud(rng, 10, variant)
    broken = points.copy()
    broken[3, variant.dim - 1] = bad
    with pytest.raises(ValueError, match="target"):
        solve(tree_solver(variant, 1, 3), broken, points)
    with pytest.raises(ValueError, match="source"):
        solve(tree_solver(variant, 1, 3), points, broken)


def test_negative_poly_ord_is_refused(variant):
    points = cloud(np.random.default_rng(9), 10, variant)
    with pytest.raises(ValueError, match="poly_ord"):
        solve(tree_solver(variant, -1, 3), points, points)


def test_empty_inputs_give_zeros(variant):
    rng = np.random.default_rng(10)
    points = cloud(rng, 5, variant)
    empty = np.zeros((0, variant.dim), variant.dtype)
    assert np.array_equal(solve(tree_solver(variant), points, empty), np.zeros(5))
    assert solve(tree_solver(variant), empty, points).shape == (0,)


# Depth by dimension: boxes of about the same size in every class.
THREAD_SETTINGS = {dim: [{"poly_ord": 2, "Depth": depth}]
                   for dim, depth in {1: 7, 2: 5, 3: 4}.items()}


def test_results_do_not_depend_on_the_thread_count():
    one, two = outputs_for_thread_counts(digest_script("tree", THREAD_SETTINGS))
    assert one == two
