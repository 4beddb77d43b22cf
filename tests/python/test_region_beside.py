"""Around a near region: targets beside it (the uniform points of the boxes
around a blob, the blob's own outermost points, outside its core) take the
blob from the region's multipoles, walking its grid, and the region's
targets take the sources around it (the light neighbours of their box, the
points outside the core) through its local expansions, each instead of a
direct sum."""

import numpy as np
import pytest

import pyvorn
from test_near_regions import blob_mixture, engine, relative_error, sample_rows, solve

TOL = 1e-6
SLOW = pytest.mark.not_under_sanitizer("slow when instrumented")
CENTRE = np.array([0.31, 0.62, 0.43])
N_BLOB = 40000


def rows_beside_the_blob(x, dim):
    """The uniform points within 0.15 of the blob's centre and the blob's
    300 points farthest from it."""
    distance = np.max(np.abs(x - CENTRE[:dim]), axis=1)
    uniform = np.arange(N_BLOB, len(x))
    near = uniform[distance[uniform] < 0.15]
    outermost = np.argsort(distance[:N_BLOB])[-300:]
    return np.unique(np.concatenate([near, outermost]))


def exact(cls, x, rows, w, y, kernel, gradient=False):
    e = cls()
    e.set_exclude_self(True)
    e.set_kernel(kernel[0], **kernel[1])
    if gradient:
        return e.plan(x[rows], y)(w, gradient=True)
    ref = np.zeros(len(rows), x.dtype)
    e.solve(x[rows], w, y, ref)
    return ref


CASES = {
    "laplace": (pyvorn.vornd3, ("laplace", {}), TOL),
    "float32": (pyvorn.vornf3, ("laplace", {}), 1e-4),
    "2-D": (pyvorn.vornd2, ("laplace", {}), TOL),
    # A kernel with a length: the region's tables are its own.
    "gaussian": (pyvorn.vornd3, ("gaussian", {"scale": 1.0}), TOL),
}


@pytest.mark.parametrize("case", [pytest.param(c, marks=[] if c == "laplace" else [SLOW])
                                  for c in CASES])
def test_around_a_blob_within_the_tolerance(case):
    cls, kernel, tol = CASES[case]
    dim = int(cls.__name__[-1])
    dtype = np.float32 if cls.__name__.startswith("vornf") else np.float64
    x = np.ascontiguousarray(blob_mixture(N_BLOB, 4000, 21)[:, :dim], dtype=dtype)
    w = (np.random.default_rng(22).random(len(x)) + 0.5).astype(dtype)
    e = engine(kernel, cls=cls, tol=tol)
    got = np.zeros(len(x), dtype)
    e.solve(x, w, x, got)
    assert e.near_regions_used >= 1 and e.targets_beside_regions_used > 0
    assert e.near_regions_with_surroundings_used >= 1
    # In 2-D the blob lies near a face of its box, which its cube crosses.
    assert e.near_regions_with_far_field_used == (1 if dim == 3 else 0)
    rows = np.unique(np.concatenate([sample_rows(len(x), N_BLOB), rows_beside_the_blob(x, dim)]))
    reference = exact(cls, x, rows, w, x, kernel)
    assert relative_error(got[rows].astype(np.float64), reference.astype(np.float64)) <= tol


def test_targets_apart_from_the_sources_beside_the_blob():
    # Targets of their own around the blob, none of them a source.
    x = blob_mixture(N_BLOB, 4000, 23)
    w = np.random.default_rng(24).random(len(x)) + 0.5
    rng = np.random.default_rng(25)
    targets = np.concatenate([CENTRE + 0.05 * (rng.random((3000, 3)) - 0.5),
                              CENTRE + 4.5e-3 * rng.standard_normal((500, 3))])
    e = engine()
    got = np.zeros(len(targets))
    e.solve(targets, w, x, got)
    assert e.targets_beside_regions_used > 0
    rows = np.arange(len(targets))
    reference = exact(pyvorn.vornd3, targets, rows, w, x, ("laplace", {}))
    assert relative_error(got, reference) <= TOL


def test_a_crowd_around_the_blob_and_inside_its_cube():
    # Uniform points as dense as the blob's rim all around it: the region's
    # targets take thousands of sources around the core, some inside the
    # region's cube, through its expansions and, close by, directly.
    rng = np.random.default_rng(28)
    x = np.concatenate([blob_mixture(N_BLOB, 2000, 29),
                        CENTRE + 0.012 * (rng.random((6000, 3)) - 0.5)])
    w = rng.random(len(x)) + 0.5
    e = engine()
    got = np.zeros(len(x))
    e.solve(x, w, x, got)
    assert e.near_regions_with_surroundings_used >= 1
    rows = np.unique(np.concatenate([np.arange(0, N_BLOB, 97), rows_beside_the_blob(x, 3),
                                     np.arange(N_BLOB + 2000, len(x), 29)]))
    reference = exact(pyvorn.vornd3, x, rows, w, x, ("laplace", {}))
    assert relative_error(got[rows], reference) <= TOL


@SLOW
def test_gradients_around_the_blob():
    x = blob_mixture(N_BLOB, 4000, 26)
    w = np.random.default_rng(27).random(len(x)) + 0.5
    plan = engine().plan(x, x, gradient=True)
    sums, grad = plan(w, gradient=True)
    np.testing.assert_array_equal(sums, plan(w))
    # The error over a sample of all the targets (the blob's steepest
    # gradients lie inside it) and those beside the blob.
    rows = np.unique(np.concatenate([sample_rows(len(x), N_BLOB), rows_beside_the_blob(x, 3)]))
    ref_sums, ref_grad = exact(pyvorn.vornd3, x, rows, w, x, ("laplace", {}), gradient=True)
    assert relative_error(sums[rows], ref_sums) <= TOL
    assert relative_error(grad[rows], ref_grad) <= TOL


def test_a_region_on_a_grid_of_three_levels():
    # A lone blob of 2·10^4 points: its region's grid has the fewest levels a
    # region takes (three), below the passes' M2M and L2L, and the targets
    # beside it (its outermost points) still read its whole cube: the sums,
    # weight columns and gradients.
    x = blob_mixture(20000, 0, 5)
    w = np.random.default_rng(28).random(len(x)) + 0.5
    e = engine()
    got = solve(e, x, w, x)
    assert e.near_regions_used == 1 and e.targets_beside_regions_used > 0
    distance = np.max(np.abs(x - CENTRE), axis=1)
    rows = np.unique(np.concatenate([np.arange(0, len(x), 97), np.argsort(distance)[-300:]]))
    assert relative_error(got[rows], exact(pyvorn.vornd3, x, rows, w, x, ("laplace", {}))) <= TOL
    columns = engine().plan(x, x)(np.stack([w, 2 * w], axis=1))
    np.testing.assert_array_equal(columns[:, 0], got)
    sums, grad = engine().plan(x, x, gradient=True)(w, gradient=True)
    ref_sums, ref_grad = exact(pyvorn.vornd3, x, rows, w, x, ("laplace", {}), gradient=True)
    assert relative_error(sums[rows], ref_sums) <= TOL
    assert relative_error(grad[rows], ref_grad) <= TOL
