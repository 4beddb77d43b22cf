"""Far pairs of "fmm" with a tolerance: two well-separated finest boxes that
hold only a few points between them have their pair summed directly instead
of through an M2L product (the sparse rim of a cluster, scattered points)."""

import numpy as np
import pytest

import pyvorn
from test_near_regions import (assert_bits_hold_for_threads_plans_columns_pickling_and_parts,
                               engine, relative_error, solve)

TOL = 1e-6
SLOW = pytest.mark.not_under_sanitizer("slow when instrumented")


def wide_blob(n, dim, seed, sigma=0.08):
    """A Gaussian blob filling the middle of the cube: its boxes hold from
    hundreds of points at the centre to one or two at the rim, and none is
    heavy enough for a near region."""
    rng = np.random.default_rng(seed)
    return np.clip(0.5 + sigma * rng.standard_normal((n, dim)), 0.0, 1.0)


def exact_rows(cls, x, rows, w, y, kernel=("laplace", {})):
    e = cls()
    e.set_exclude_self(True)
    e.set_kernel(kernel[0], **kernel[1])
    ref = np.zeros(len(rows), x.dtype)
    e.solve(x[rows], w, y, ref)
    return ref.astype(np.float64)


@pytest.fixture(scope="module")
def blob():
    x = wide_blob(30000, 3, 1)
    w = np.random.default_rng(2).random(len(x)) + 0.5
    return x, w


CASES = {
    "laplace 3-D": (pyvorn.vornd3, ("laplace", {}), TOL),
    "float32": (pyvorn.vornf3, ("laplace", {}), 1e-4),
    # 2-D: compressed tables at this tolerance, far pairs from poly_ord 4.
    "2-D": (pyvorn.vornd2, ("laplace", {}), 1e-5),
    # A kernel with a length: tables of its own on every level, and dearer
    # near-field pairs.
    "yukawa": (pyvorn.vornd3, ("yukawa", {"kappa": 5.0}), TOL),
    "tolerance 1e-4": (pyvorn.vornd3, ("laplace", {}), 1e-4),
}


@pytest.mark.parametrize("case", [pytest.param(c, marks=[] if c == "laplace 3-D" else [SLOW])
                                  for c in CASES])
def test_sparse_far_pairs_are_summed_directly_within_the_tolerance(case):
    cls, kernel, tol = CASES[case]
    dim = int(cls.__name__[-1])
    dtype = np.float32 if cls.__name__.startswith("vornf") else np.float64
    x = np.ascontiguousarray(wide_blob(30000, dim, 3), dtype=dtype)
    w = (np.random.default_rng(4).random(len(x)) + 0.5).astype(dtype)
    e = engine(kernel, cls=cls, tol=tol)
    got = solve(e, x, w, x)
    assert e.far_pairs_used > 0
    assert e.near_regions_used == 0
    # The rim (targets farthest from the centre) and the rest.
    order = np.argsort(np.linalg.norm(x.astype(np.float64) - 0.5, axis=1))
    rows = np.unique(np.concatenate([order[-300:], order[::200]]))
    reference = exact_rows(cls, x, rows, w, x, kernel)
    assert relative_error(got[rows].astype(np.float64), reference) <= tol


def test_the_direct_sums_stay_within_the_tolerance_of_the_m2l_they_replace(blob):
    x, w = blob
    e = engine()
    with_pairs = solve(e, x, w, x)
    assert e.far_pairs_used > 0
    # The same settings chosen by hand: every pair through M2L.
    literal = pyvorn.vornd3()
    literal.set_solver_type("fmm")
    literal.set_trans_sym_flag(1)
    literal.set_exclude_self(True)
    literal.set_poly_ord(e.poly_ord_used)
    literal.set_Depth(e.Depth_used)
    literal.set_m2l_compression(e.m2l_compression_used)
    without_pairs = solve(literal, x, w, x)
    assert literal.far_pairs_used == 0 and literal.Depth_used == e.Depth_used
    assert not np.array_equal(with_pairs, without_pairs)
    assert relative_error(with_pairs, without_pairs) <= TOL


def test_dense_uniform_points_keep_their_m2l():
    # Boxes of a uniform cloud hold about as many points as the Depth model
    # puts there: too many for a direct sum to pay.
    x = np.random.default_rng(5).random((40000, 3))
    e = engine()
    solve(e, x, np.ones(len(x)), x)
    assert e.far_pairs_used < 0.001 * 189 * 8 ** (e.Depth_used - 1)


def test_bits_hold_for_threads_plans_columns_pickling_and_parts(blob):
    # The parts take targets of the dense centre and of the sparse rim.
    x, w = blob
    assert_bits_hold_for_threads_plans_columns_pickling_and_parts(x, w)


def test_targets_apart_from_the_sources(blob):
    # The pairs follow the solve's targets: a wider blob of targets over
    # the blob's sources.
    x, w = blob
    targets = wide_blob(30000, 3, 6, sigma=0.12)
    e = engine()
    got = solve(e, targets, w, x)
    assert e.far_pairs_used > 0
    rows = np.arange(0, len(targets), 29)
    assert relative_error(got[rows], exact_rows(pyvorn.vornd3, targets, rows, w, x)) <= TOL


def test_far_pairs_inside_near_regions():
    # A tight blob among uniform points: its region's grid has a sparse rim
    # of its own.
    rng = np.random.default_rng(7)
    x = np.concatenate([0.43 + 1e-3 * rng.standard_normal((40000, 3)), rng.random((4000, 3))])
    w = rng.random(len(x)) + 0.5
    e = engine()
    got = solve(e, x, w, x)
    assert e.near_regions_used >= 1 and e.far_pairs_used > 0
    rows = np.unique(np.concatenate([np.arange(0, 40000, 97), np.arange(40000, len(x), 13)]))
    assert relative_error(got[rows], exact_rows(pyvorn.vornd3, x, rows, w, x)) <= TOL
    np.testing.assert_array_equal(solve(engine(threads=1), x, w, x), got)
    np.testing.assert_array_equal(engine(threads=2).plan(x, x)(w), got)


@SLOW
def test_gradients_take_the_same_pairs(blob):
    x, w = blob
    plan = engine().plan(x, x, gradient=True)
    sums, grad = plan(w, gradient=True)
    np.testing.assert_array_equal(sums, plan(w))
    rows = np.arange(0, len(x), 101)
    checker = pyvorn.vornd3()
    checker.set_exclude_self(True)
    ref_sums, ref_grad = checker.plan(x[rows], x)(w, gradient=True)
    assert relative_error(sums[rows], ref_sums) <= TOL
    assert relative_error(grad[rows], ref_grad) <= TOL
    one_thread = engine(threads=1).plan(x, x, gradient=True)
    np.testing.assert_array_equal(one_thread(w, gradient=True)[1], grad)
