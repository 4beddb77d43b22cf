"""Near regions of "fmm" with a tolerance: a blob of points much smaller than
the finest boxes has its near field summed by a solve of its own, on a grid
fitted to the blob, instead of directly."""
import pickle

import numpy as np
import pytest

import pyvorn
from test_progress import Recorder

TOL = 1e-6
# The instrumented engine is many times slower; the laplace case, the bit
# checks and the progress test run the same paths there.
SLOW = pytest.mark.not_under_sanitizer("slow when instrumented")


def blob_mixture(n_blob, n_uniform, seed, sigma=1e-3, centre=(0.31, 0.62, 0.43), clump=0):
    """A Gaussian blob of n_blob points (and, inside it, a far smaller clump
    of `clump` points) among n_uniform uniform points of the unit cube."""
    rng = np.random.default_rng(seed)
    parts = [np.asarray(centre) + sigma * rng.standard_normal((n_blob, 3)),
             rng.random((n_uniform, 3))]
    if clump:
        parts.append(np.asarray(centre) + 1e-3 * sigma * rng.standard_normal((clump, 3)))
    return np.concatenate(parts)


@pytest.fixture(scope="module")
def mixture():
    x = blob_mixture(40000, 4000, 1)
    w = np.random.default_rng(2).random(len(x)) + 0.5
    return x, w


def engine(kernel=("laplace", {}), threads=None, cls=pyvorn.vornd3, tol=TOL):
    e = cls()
    e.set_solver_type("fmm")
    e.set_trans_sym_flag(1)
    e.set_exclude_self(True)
    e.set_kernel(kernel[0], **kernel[1])
    e.set_tolerance(tol)
    if threads is not None:
        e.set_nthreads(threads)
    return e


def solve(e, x, w, y):
    ans = np.zeros(len(x))
    e.solve(x, w, y, ans)
    return ans


def exact_rows(x, rows, w, y, kernel=("laplace", {})):
    e = pyvorn.vornd3()
    e.set_exclude_self(True)
    e.set_kernel(kernel[0], **kernel[1])
    ref = np.zeros(len(rows))
    e.solve(x[rows], w, y, ref)
    return ref


def relative_error(got, ref):
    return np.max(np.abs(got - ref)) / np.max(np.abs(ref))


def sample_rows(n, blob_first):
    """Targets of the blob and of the uniform rest."""
    return np.unique(np.concatenate([np.arange(0, blob_first, 197),
                                     np.arange(blob_first, n, 41)]))


CASES = {
    # 1/r: the regions' compressed tables are the solve's own, scaled.
    "laplace": (pyvorn.vornd3, ("laplace", {}), 40000, 0, 1),
    # A kernel with a length makes its tables on each region's grid.
    "gaussian": (pyvorn.vornd3, ("gaussian", {"scale": 1.0}), 40000, 0, 1),
    # A clump far smaller still inside the blob: a region inside the region.
    "clump inside the blob": (pyvorn.vornd3, ("laplace", {}), 10000, 50000, 2),
    "float32": (pyvorn.vornf3, ("laplace", {}), 40000, 0, 1),
    "2-D": (pyvorn.vornd2, ("laplace", {}), 40000, 0, 1),
}


@pytest.mark.parametrize("case", [pytest.param(c, marks=[] if c == "laplace" else [SLOW])
                                  for c in CASES])
def test_blobs_take_near_regions_and_meet_the_tolerance(case):
    cls, kernel, n_blob, clump, regions = CASES[case]
    x = blob_mixture(n_blob, 3000, 3, clump=clump)
    dim = int(cls.__name__[-1])
    dtype = np.float32 if cls.__name__.startswith("vornf") else np.float64
    tol = 1e-4 if dtype == np.float32 else TOL
    x = np.ascontiguousarray(x[:, :dim], dtype=dtype)
    w = (np.random.default_rng(4).random(len(x)) + 0.5).astype(dtype)
    e = engine(kernel, cls=cls, tol=tol)
    got = np.zeros(len(x), dtype)
    e.solve(x, w, x, got)
    assert e.near_regions_used >= regions
    rows = np.unique(np.concatenate([sample_rows(n_blob + 3000, n_blob),
                                     np.arange(n_blob + 3000, len(x), 211)]))
    reference = np.zeros(len(rows), dtype)
    exact = cls()
    exact.set_exclude_self(True)
    exact.set_kernel(kernel[0], **kernel[1])
    exact.solve(x[rows], w, x, reference)
    assert relative_error(got[rows].astype(np.float64), reference.astype(np.float64)) <= tol


def test_a_blob_across_a_face_of_the_boxes_takes_one_region():
    # The cube's middle plane is a face of every level's boxes.
    x = blob_mixture(40000, 4000, 7, centre=(0.5, 0.62, 0.43))
    w = np.random.default_rng(8).random(len(x)) + 0.5
    e = engine()
    got = solve(e, x, w, x)
    assert e.near_regions_used == 1
    # Its targets lie in two boxes with neighbours of their own.
    assert e.near_regions_with_surroundings_used == 0
    rows = sample_rows(len(x), 40000)
    assert relative_error(got[rows], exact_rows(x, rows, w, x)) <= TOL


@pytest.fixture(scope="module")
def two_blobs():
    """Two blobs 0.04 apart across the cube's middle plane (a face of every
    level's boxes), each in a box of its own, among uniform points."""
    rng = np.random.default_rng(11)
    a = blob_mixture(20000, 4000, 12, centre=(0.48, 0.62, 0.43))
    b = np.array([0.52, 0.62, 0.43]) + 1e-3 * rng.standard_normal((20000, 3))
    x = np.concatenate([a, b])
    return x, rng.random(len(x)) + 0.5


def test_blobs_apart_in_neighbouring_boxes_take_regions_of_their_own(two_blobs):
    # Each blob's targets: one region for their own blob, one for the other
    # (a region over both would resolve neither); with those regions
    # counted, the box grid need not resolve the gap between the blobs.
    # About half of each far blob's tails lie in the pair's cube and join
    # its solve (a tail counted twice or lost is an error of about 1e-4).
    x, w = two_blobs
    e = engine()
    got = solve(e, x, w, x)
    assert e.near_regions_used == 4
    without_regions = pyvorn.vornd3._cheapest_depth_for(
        e.poly_ord_used, x, x, e.m2l_compression_used, "laplace", near_regions=False)
    assert e.Depth_used == pyvorn.vornd3._cheapest_depth_for(
        e.poly_ord_used, x, x, e.m2l_compression_used, "laplace")
    assert e.Depth_used < without_regions
    # The uniform points around the pair read both blobs' regions.
    assert e.targets_beside_regions_used > 0
    around = 20000 + np.nonzero(np.max(np.abs(x[20000:24000] - [0.5, 0.62, 0.43]), axis=1) < 0.1)[0]
    rows = np.unique(np.concatenate([np.arange(0, len(x), 53), [0, 20000, 24000], around]))
    assert relative_error(got[rows], exact_rows(x, rows, w, x)) <= TOL
    np.testing.assert_array_equal(solve(engine(threads=1), x, w, x), got)
    np.testing.assert_array_equal(solve(engine(threads=2), x, w, x), got)
    plan = engine().plan(x, x)
    assert plan.near_regions == 4
    np.testing.assert_array_equal(plan(w), got)


# The large blobs' cores leave out a count of points, not a share, at
# either end.
@pytest.mark.parametrize("n, sigma, counted", [
    (40000, 1e-3, True), (40000, 1e-2, False),
    pytest.param(400000, 1e-3, True, marks=SLOW)])
def test_the_2d_depth_counts_regions_only_for_blobs_its_grid_cannot_resolve(n, sigma, counted):
    rng = np.random.default_rng(16)
    x = np.where(np.arange(n) < n // 2, 0.3, 0.7)[:, None] + sigma * rng.standard_normal((n, 2))
    w = rng.random(n) + 0.5
    e = engine(cls=pyvorn.vornd2)
    got = solve(e, x, w, x)
    settings = (e.poly_ord_used, x, x, e.m2l_compression_used, "laplace")
    without_regions = pyvorn.vornd2._cheapest_depth_for(*settings, near_regions=False)
    assert e.Depth_used == pyvorn.vornd2._cheapest_depth_for(*settings)
    assert (e.Depth_used < without_regions) == counted
    rows = np.arange(0, n, n // 1000)
    reference = np.zeros(len(rows))
    exact = pyvorn.vornd2()
    exact.set_exclude_self(True)
    exact.solve(x[rows], w, x, reference)
    assert relative_error(got[rows], reference) <= TOL


def test_blobs_closer_than_their_extent_share_one_region():
    x = np.concatenate([blob_mixture(20000, 4000, 13, centre=(0.497, 0.62, 0.43)),
                        blob_mixture(20000, 0, 14, centre=(0.503, 0.62, 0.43))])
    w = np.random.default_rng(15).random(len(x)) + 0.5
    e = engine()
    got = solve(e, x, w, x)
    assert e.near_regions_used == 1
    rows = np.arange(0, len(x), 61)
    assert relative_error(got[rows], exact_rows(x, rows, w, x)) <= TOL


def test_coincident_points_take_no_region_and_are_summed_directly():
    # A cluster with no extent has no grid of its own.
    x = np.concatenate([np.full((20000, 3), 0.3), np.random.default_rng(1).random((3000, 3))])
    w = np.ones(len(x))
    e = engine()
    got = solve(e, x, w, x)
    assert e.near_regions_used == 0
    rows = np.arange(0, len(x), 37)
    assert relative_error(got[rows], exact_rows(x, rows, w, x)) <= TOL


def test_targets_apart_from_the_sources(mixture):
    x, w = mixture
    targets = blob_mixture(30000, 3000, 5)
    e = engine()
    got = solve(e, targets, w, x)
    assert e.near_regions_used >= 1
    rows = sample_rows(len(targets), 30000)
    assert relative_error(got[rows], exact_rows(targets, rows, w, x)) <= TOL


@SLOW
def test_the_setting_decides_where_regions_are_looked_for(mixture):
    x, w = mixture
    e = engine()
    assert e.near_regions is None
    e.set_tolerance(None)
    e.set_poly_ord(5)
    e.set_Depth(4)
    e.set_m2l_compression(1e-6)
    without = solve(e, x, w, x)
    assert e.near_regions_used == 0
    e.set_near_regions(True)
    assert e.near_regions is True and "near_regions=True" in repr(e)
    with_regions = solve(e, x, w, x)
    assert e.near_regions_used >= 1
    rows = sample_rows(len(x), 40000)
    reference = exact_rows(x, rows, w, x)
    assert relative_error(with_regions[rows], reference) <= 1e-5
    assert relative_error(without[rows], reference) <= 1e-5
    plan = e.plan(x, x)
    np.testing.assert_array_equal(pickle.loads(pickle.dumps(plan))(w), with_regions)
    e = engine()
    e.set_near_regions(False)
    solve(e, x, w, x)
    assert e.near_regions_used == 0
    e.set_near_regions(None)
    assert e.near_regions is None
    # Uniform points hold no box heavy enough.
    e = engine()
    solve(e, np.random.default_rng(6).random((44000, 3)), w, x[:44000])
    assert e.near_regions_used == 0


def assert_bits_hold_for_threads_plans_columns_pickling_and_parts(x, w):
    """A tolerance's solve of x on itself: the same bits on one and two
    threads, from a plan (twice, k columns, pickled) and in parts."""
    one_shot = solve(engine(threads=1), x, w, x)
    np.testing.assert_array_equal(solve(engine(threads=2), x, w, x), one_shot)
    plan = engine().plan(x, x)
    for _ in range(2):
        np.testing.assert_array_equal(plan(w), one_shot)
    w2 = np.stack([w, w[::-1].copy()], axis=1)
    columns = plan(w2)
    np.testing.assert_array_equal(columns[:, 0], one_shot)
    np.testing.assert_array_equal(columns[:, 1], solve(engine(), x, w2[:, 1], x))
    np.testing.assert_array_equal(pickle.loads(pickle.dumps(plan))(w), one_shot)
    # Evaluated in parts: some targets of the blob, some of the rest.
    indices = np.arange(0, len(x), 7)
    parts = plan.evaluate_targets(plan.upward(w), w, indices)
    np.testing.assert_array_equal(parts, one_shot[indices])
    return plan


def test_bits_hold_for_threads_plans_columns_pickling_and_parts(mixture):
    x, w = mixture
    plan = assert_bits_hold_for_threads_plans_columns_pickling_and_parts(x, w)
    assert plan.near_regions >= 1
    # Targets beside the blob read its region's multipoles, and the blob's
    # targets take the sources around it through the region: theirs too.
    e = engine()
    solve(e, x, w, x)
    assert e.targets_beside_regions_used > 0
    assert e.near_regions_with_surroundings_used > 0
    assert e.near_regions_with_far_field_used > 0


@SLOW
def test_gradients_with_regions(mixture):
    x, w = mixture
    plan = engine().plan(x, x, gradient=True)
    assert plan.near_regions >= 1
    sums, grad = plan(w, gradient=True)
    np.testing.assert_array_equal(sums, plan(w))
    rows = sample_rows(len(x), 40000)
    checker = pyvorn.vornd3()
    checker.set_exclude_self(True)
    ref_sums, ref_grad = checker.plan(x[rows], x)(w, gradient=True)
    assert relative_error(sums[rows], ref_sums) <= TOL
    assert relative_error(grad[rows], ref_grad) <= TOL


def test_progress_reports_the_phases_of_one_solve(mixture):
    x, w = mixture
    e = engine()
    recorder = Recorder()
    e.set_progress(recorder)
    quiet = solve(engine(), x, w, x)
    np.testing.assert_array_equal(solve(e, x, w, x), quiet)
    assert e.near_regions_used >= 1
    assert recorder.names() == ["locate", "P2M", "M2M", "M2L", "L2L", "L2P", "P2P"]
    for phase, counts in recorder.phases():
        assert all(done <= total for done, total in counts if total), phase
