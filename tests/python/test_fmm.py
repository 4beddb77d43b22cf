"""The "fmm" solver through Python: accuracy against the direct sum for both
ways of translating, shallow hierarchies, Python kernels (translation
invariant or not), guards and thread-count independence."""
import numpy as np
import pytest

from reference import (VARIANTS, cloud, configured, digest_script, max_relative_error,
                       outputs_for_thread_counts, python_inverse_distance, solve,
                       without_sources)


def fmm_solver(variant, poly_ord=None, depth=None, flag=None):
    return configured(variant, "fmm", poly_ord=poly_ord, Depth=depth, trans_sym_flag=flag)


@pytest.mark.parametrize("flag", [0, 1])
def test_error_shrinks_as_poly_ord_grows(variant, direct_sum, flag):
    rng = np.random.default_rng(1)
    source = cloud(rng, 1500, variant)
    target = without_sources(cloud(rng, 1500, variant), source)
    w = rng.random(1500).astype(variant.dtype)
    exact = direct_sum(target, source, w)
    errors = [
        max_relative_error(solve(fmm_solver(variant, p, 4, flag), target, source, w), exact)
        for p in (1, 2, 3)
    ]
    assert errors[0] < 2e-2
    assert errors[1] < 0.5 * errors[0]
    assert errors[2] < 0.5 * errors[1]
    assert errors[2] < 3e-4
    if variant.dtype == np.float64 and flag == 1:
        assert max_relative_error(solve(fmm_solver(variant, 5, 4, 1), target, source, w),
                                  exact) < 3e-6


@pytest.mark.parametrize("depth", [1, 2])
def test_shallow_hierarchies_are_the_direct_sum(variant, direct_sum, depth):
    rng = np.random.default_rng(2)
    source = cloud(rng, 200, variant, 5.0)
    target = without_sources(cloud(rng, 300, variant, 5.0), source)
    w = (rng.random(200) - 0.5).astype(variant.dtype)
    ans = solve(fmm_solver(variant, 1, depth), target, source, w)
    scale = direct_sum(target, source, np.abs(w))
    tolerance = 1e-13 if variant.dtype == np.float64 else 1e-5
    assert np.all(np.abs(ans - direct_sum(target, source, w)) <= tolerance * scale)


def test_unweighted_equals_weighted_with_ones(variant):
    rng = np.random.default_rng(3)
    target, source = cloud(rng, 400, variant), cloud(rng, 300, variant)
    obj = fmm_solver(variant, 2, 4)
    ones = np.ones(300, variant.dtype)
    assert np.array_equal(solve(obj, target, source), solve(obj, target, source, ones))


@pytest.mark.parametrize("flag", [0, 1])
def test_python_kernel_matches_the_built_in_bit_for_bit(variant, flag):
    """The same 1/|d| written in Python takes the stored-kernel paths (full
    matrices, targets in input order) and must give identical bits."""
    rng = np.random.default_rng(5)
    target, source = cloud(rng, 150, variant), cloud(rng, 120, variant)
    w = rng.random(120).astype(variant.dtype)
    builtin = solve(fmm_solver(variant, 1, 4, flag), target, source, w)

    obj = fmm_solver(variant, 1, 4, flag)
    obj.set_fn1(python_inverse_distance)
    assert np.array_equal(solve(obj, target, source, w), builtin)


def test_offset_table_needs_a_translation_invariant_kernel():
    """A kernel of (x, y) that is not one of x - y: the per-pair matrices
    still approximate the sum, the offset table does not."""
    variant = VARIANTS[2]
    rng = np.random.default_rng(6)
    target, source = cloud(rng, 200, variant), cloud(rng, 250, variant)
    w = rng.random(250)

    def anchored(x, y):
        return 1.0 / (1.0 + x[0] * x[0] + x[1] * x[1] + 2.0 * (y[0] * y[0] + y[1] * y[1]))

    tx, sy = (target ** 2).sum(axis=1), (source ** 2).sum(axis=1)
    exact = (1.0 / (1.0 + tx[:, None] + 2.0 * sy[None, :])) @ w
    errors = []
    for flag in (0, 1):
        obj = fmm_solver(variant, 3, 4, flag)
        obj.set_fn2(anchored)
        errors.append(max_relative_error(solve(obj, target, source, w), exact))
    assert errors[0] < 1e-4
    assert errors[1] > 1e-2


def test_python_kernel_exception_propagates():
    obj = fmm_solver(VARIANTS[4], 1, 3)

    def failing(x, y):
        raise KeyError("from the kernel")

    obj.set_fn2(failing)
    points = np.random.default_rng(7).random((20, 3))
    with pytest.raises(KeyError, match="from the kernel"):
        solve(obj, points, points)


def test_coincident_points_sum_directly(variant):
    # A Python kernel costs N^2 calls per listed pair in M2L whatever the
    # coefficients: one node per box and three levels keep that small.
    obj = fmm_solver(variant, 0, 3)
    obj.set_fn1(lambda d: 2.0 + sum(d))
    point = np.full((4, variant.dim), 0.75, variant.dtype)
    w = np.array([1, 2, 3, 4], variant.dtype)
    assert np.array_equal(solve(obj, point, point, w), np.full(4, 20.0, variant.dtype))


@pytest.mark.parametrize("setting, value, match", [
    ("set_Depth", 32, "Depth"),
    ("set_Depth", 2**31 - 1, "Depth"),
    ("set_poly_ord", -1, "poly_ord"),
])
def test_unusable_settings_are_refused(variant, setting, value, match):
    points = cloud(np.random.default_rng(8), 10, variant)
    obj = fmm_solver(variant, 1, 3)
    getattr(obj, setting)(value)
    with pytest.raises(ValueError, match=match):
        solve(obj, points, points)


@pytest.mark.parametrize("bad", [np.nan, np.inf])
def test_non_finite_points_are_refused(variant, bad):
    points = cloud(np.random.default_rng(9), 10, variant)
    broken = points.copy()
    broken[3, variant.dim - 1] = bad
    with pytest.raises(ValueError, match="target"):
        solve(fmm_solver(variant, 1, 3), broken, points)
    with pytest.raises(ValueError, match="source"):
        solve(fmm_solver(variant, 1, 3), points, broken)


def test_empty_inputs_give_zeros(variant):
    points = cloud(np.random.default_rng(10), 5, variant)
    empty = np.zeros((0, variant.dim), variant.dtype)
    assert np.array_equal(solve(fmm_solver(variant), points, empty), np.zeros(5))
    assert solve(fmm_solver(variant), empty, points).shape == (0,)


# Depth by dimension: boxes of about the same size in every class.
THREAD_SETTINGS = {dim: [{"poly_ord": 2, "trans_sym_flag": flag, "Depth": depth} for flag in (0, 1)]
                   for dim, depth in {1: 7, 2: 5, 3: 4}.items()}


def test_results_do_not_depend_on_the_thread_count():
    one, two = outputs_for_thread_counts(digest_script("fmm", THREAD_SETTINGS))
    assert one == two
