"""The "nrnmm" solver through Python: accuracy against "exact", the direct
sum on grids of one or two boxes per side, the automatic nrn_N, the checks
before any work, Python kernels and thread-count independence."""
import textwrap
import time

import numpy as np
import pytest

from reference import (VARIANTS, cloud, configured, max_relative_error,
                       outputs_for_thread_counts, python_inverse_distance, solve,
                       without_sources)


def nrnmm_solver(variant, poly_ord=None, nrn_n=None):
    return configured(variant, "nrnmm", poly_ord=poly_ord, nrn_N=nrn_n)


def exact(variant, target, source, weights=None):
    return solve(configured(variant, "exact"), target, source, weights)


def test_error_against_exact_shrinks_as_poly_ord_grows(variant):
    rng = np.random.default_rng(1)
    source = cloud(rng, 2000, variant)
    target = without_sources(cloud(rng, 2000, variant), source)
    w = rng.random(2000).astype(variant.dtype)
    reference = exact(variant, target, source, w)
    errors = [
        max_relative_error(solve(nrnmm_solver(variant, p), target, source, w), reference)
        for p in (0, 1, 2, 3)
    ]
    assert errors[0] < 0.1
    for coarse, fine in zip(errors, errors[1:]):
        assert fine < coarse, errors
    assert errors[-1] < 1e-4, errors


@pytest.mark.parametrize("nrn_n", [1, 2])
def test_one_or_two_boxes_per_side_is_the_direct_sum(variant, direct_sum, nrn_n):
    rng = np.random.default_rng(2)
    source = cloud(rng, 300, variant, scale=4.0)
    target = without_sources(cloud(rng, 250, variant, scale=4.0), source)
    w = (rng.random(300) - 0.3).astype(variant.dtype)
    rounding = 1e-4 if variant.dtype == np.float32 else 1e-11
    weighted = solve(nrnmm_solver(variant, 3, nrn_n), target, source, w)
    reference = direct_sum(target, source, w)
    assert np.max(np.abs(weighted - reference)) < rounding * np.max(np.abs(reference))
    unweighted = solve(nrnmm_solver(variant, 3, nrn_n), target, source)
    assert max_relative_error(unweighted, direct_sum(target, source)) < rounding


def test_unweighted_equals_weights_of_one(variant):
    rng = np.random.default_rng(3)
    source = cloud(rng, 500, variant)
    target = without_sources(cloud(rng, 400, variant), source)
    ones = np.ones(len(source), variant.dtype)
    assert np.array_equal(solve(nrnmm_solver(variant, 2), target, source),
                          solve(nrnmm_solver(variant, 2), target, source, ones))


@pytest.mark.parametrize("variant", [v for v in VARIANTS if v.dim == 3], ids=str)
def test_automatic_nrn_n_is_kept_for_later_solves(variant):
    rng = np.random.default_rng(4)
    small = cloud(rng, 1000, variant)   # automatic nrn_N: 6
    large = cloud(rng, 8000, variant)   # automatic nrn_N: 8
    target = without_sources(without_sources(cloud(rng, 300, variant), small), large)
    obj = nrnmm_solver(variant)
    first = solve(obj, target, small)
    assert np.array_equal(first, solve(nrnmm_solver(variant, nrn_n=6), target, small))
    second = solve(obj, target, large)
    assert np.array_equal(second, solve(nrnmm_solver(variant, nrn_n=6), target, large))
    assert not np.array_equal(second, solve(nrnmm_solver(variant), target, large))
    # An explicit 0 asks for a new choice.
    obj.set_nrn_N(0)
    assert np.array_equal(solve(obj, target, large), solve(nrnmm_solver(variant, nrn_n=8), target, large))


def test_coincident_points_give_exact(variant):
    point = np.full((3, variant.dim), 0.75, variant.dtype)
    w = np.array([1.0, 2.0, 0.5], variant.dtype)
    obj = nrnmm_solver(variant, nrn_n=7)
    obj.set_fn1(lambda d: 2.0 + sum(d))
    assert np.array_equal(solve(obj, point, point, w), np.full(3, 7.0, variant.dtype))
    default = nrnmm_solver(variant, nrn_n=7)
    assert np.array_equal(solve(default, point, point, w), exact(variant, point, point, w))
    assert np.all(np.isinf(solve(default, point, point, w)))


@pytest.mark.parametrize("name", ["target", "source"])
@pytest.mark.parametrize("bad", [np.nan, np.inf, -np.inf])
def test_non_finite_points_are_refused_by_name(variant, name, bad):
    rng = np.random.default_rng(5)
    points = {"target": cloud(rng, 20, variant), "source": cloud(rng, 30, variant)}
    points[name][7, variant.dim - 1] = bad
    with pytest.raises(ValueError, match=f"^{name}"):
        solve(nrnmm_solver(variant), points["target"], points["source"])


def test_negative_poly_ord_is_refused(variant):
    rng = np.random.default_rng(6)
    points = cloud(rng, 10, variant)
    with pytest.raises(ValueError, match=r"^poly_ord must be >= 0 but -1$"):
        solve(nrnmm_solver(variant, poly_ord=-1), points, points)


def test_huge_grid_is_refused_at_once(variant):
    rng = np.random.default_rng(7)
    points = cloud(rng, 10, variant)
    start = time.perf_counter()
    with pytest.raises((ValueError, MemoryError), match="nrn_N"):
        solve(nrnmm_solver(variant, nrn_n=2**31 - 1), points, points)
    assert time.perf_counter() - start < 1.0


def test_no_sources_or_no_targets_give_zeros(variant):
    rng = np.random.default_rng(8)
    points = cloud(rng, 5, variant)
    none = np.empty((0, variant.dim), variant.dtype)
    assert np.array_equal(solve(nrnmm_solver(variant), points, none), np.zeros(5))
    assert solve(nrnmm_solver(variant), none, points).shape == (0,)


# A Python callable that computes 1/|d| with the very operations of the
# built-in kernel takes the one-target-at-a-time path and must reproduce the
# vectorised path bit for bit.
def test_python_kernel_matches_the_built_in_kernel_bit_for_bit(variant):
    rng = np.random.default_rng(9)
    source = cloud(rng, 150, variant)
    target = without_sources(cloud(rng, 120, variant), source)
    w = rng.random(150).astype(variant.dtype)
    nrn_n = {1: 9, 2: 5, 3: 4}[variant.dim]
    python = nrnmm_solver(variant, 2, nrn_n)
    python.set_fn1(python_inverse_distance)
    built_in = solve(nrnmm_solver(variant, 2, nrn_n), target, source, w)
    assert np.array_equal(solve(python, target, source, w), built_in)


def test_python_kernel_errors_pass_through(variant):
    rng = np.random.default_rng(10)
    points = cloud(rng, 40, variant)
    obj = nrnmm_solver(variant, 1, 4)
    calls = []

    def failing(x, y):
        calls.append(1)
        if len(calls) == 50:
            raise KeyError("kernel gave up")
        return 1.0

    obj.set_fn2(failing)
    with pytest.raises(KeyError, match="kernel gave up"):
        solve(obj, points, points)
    obj.set_fn2(lambda x, y: 1.0)
    obj.set_nrn_N(2)
    assert np.array_equal(solve(obj, points[:3], points[:5]), np.full(3, 5.0))


THREADS_SCRIPT = textwrap.dedent("""
    import hashlib, sys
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


def test_results_do_not_depend_on_the_thread_count():
    one, two = outputs_for_thread_counts(THREADS_SCRIPT)
    assert one == two
