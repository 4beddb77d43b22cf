"""The "fmm" solver through Python: accuracy against the direct sum for both
ways of translating, shallow hierarchies, Python kernels (translation
invariant or not), guards and thread-count independence."""
import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest

from conftest import VARIANTS


def fmm_solver(variant, poly_ord=None, depth=None, flag=None):
    obj = variant.new()
    obj.set_solver_type("fmm")
    if poly_ord is not None:
        obj.set_poly_ord(poly_ord)
    if depth is not None:
        obj.set_Depth(depth)
    if flag is not None:
        obj.set_trans_sym_flag(flag)
    return obj


def solve(obj, target, source, weights=None):
    ans = np.zeros(len(target), target.dtype)
    if weights is None:
        obj.solve(target, source, ans)
    else:
        obj.solve(target, weights, source, ans)
    return ans


def cloud(rng, count, variant, scale=1.0):
    return (rng.random((count, variant.dim)) * scale).astype(variant.dtype)


def without_sources(target, source):
    """Targets that sit on no source (float32 clouds collide now and then)."""
    taken = {row.tobytes() for row in source}
    return target[[row.tobytes() not in taken for row in target]]


def max_relative_error(ans, reference):
    return float(np.max(np.abs(ans.astype(np.float64) - reference) / np.abs(reference)))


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

    def inverse_distance(d):
        r2 = 0.0
        for component in d:
            r2 = r2 + component * component
        return 1.0 / np.sqrt(r2)

    obj = fmm_solver(variant, 1, 4, flag)
    obj.set_fn1(inverse_distance)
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


THREAD_SCRIPT = textwrap.dedent("""
    import hashlib
    import numpy as np
    import pyvorn
    digest = hashlib.sha256()
    rng = np.random.default_rng(11)
    for name, dtype, dim in [("vornd1", np.float64, 1), ("vornf1", np.float32, 1),
                             ("vornd2", np.float64, 2), ("vornf2", np.float32, 2),
                             ("vornd3", np.float64, 3), ("vornf3", np.float32, 3)]:
        target = rng.random((4000, dim)).astype(dtype)
        source = rng.random((3000, dim)).astype(dtype)
        w = (rng.random(3000) - 0.2).astype(dtype)
        for flag in (0, 1):
            obj = getattr(pyvorn, name)()
            obj.set_solver_type("fmm")
            obj.set_poly_ord(2)
            obj.set_trans_sym_flag(flag)
            obj.set_Depth({1: 7, 2: 5, 3: 4}[dim])
            ans = np.zeros(4000, dtype)
            obj.solve(target, w, source, ans)
            digest.update(ans.tobytes())
    print(digest.hexdigest())
""")


def test_results_do_not_depend_on_the_thread_count():
    digests = []
    for threads in ("1", "2"):
        env = dict(os.environ, OMP_NUM_THREADS=threads)
        run = subprocess.run([sys.executable, "-c", THREAD_SCRIPT], env=env,
                             capture_output=True, text=True, timeout=300)
        assert run.returncode == 0, run.stderr
        digests.append(run.stdout.strip())
    assert digests[0] == digests[1]
