"""set_tolerance: "fmm" picks poly_ord and Depth from the tolerance model."""
import numpy as np
import pytest

import pyvorn
from reference import VARIANTS


def uniform(variant, n, seed):
    rng = np.random.default_rng(seed)
    return rng.random((n, variant.dim)).astype(variant.dtype)


def fmm(variant, tol=None):
    engine = variant.new()
    engine.set_solver_type("fmm")
    if tol is not None:
        engine.set_tolerance(tol)
    return engine


def solve(engine, x, w, y):
    ans = np.zeros(len(x), x.dtype)
    engine.solve(x, w, y, ans)
    return ans


CASES = [(v, tol, kernel) for v in VARIANTS
         for tol in ([1e-3, 1e-6] if v.dtype == np.float64 else [1e-3, 1e-4])
         for kernel in [("laplace", {}), ("gaussian", {"scale": 0.5})]]


@pytest.mark.parametrize("variant, tol, kernel", CASES,
                         ids=[f"{v}-{t:g}-{k[0]}" for v, t, k in CASES])
def test_the_tolerance_is_met_with_the_models_settings(variant, tol, kernel, direct_sum):
    x, y = uniform(variant, 6000, 1), uniform(variant, 5000, 2)
    w = uniform(variant, 5000, 3)[:, 0]
    engine = fmm(variant, tol)
    engine.set_kernel(kernel[0], **kernel[1])
    got = solve(engine, x, w, y).astype(np.float64)
    if engine._error_grows_with_depth():
        chosen = engine._settings_on_points(tol, x, y)
    else:
        errors = engine._model_errors(x, y)
        poly_ord, _, eps = type(engine)._fmm_settings(tol, len(x), len(y), kernel[0], errors)
        chosen = (poly_ord, type(engine)._cheapest_depth_for(poly_ord, x, y, eps, kernel[0]), eps)
    assert (engine.poly_ord_used, engine.Depth_used, engine.m2l_compression_used) == chosen
    rows = np.arange(0, len(x), 23)
    reference = np.zeros(len(rows), variant.dtype)
    exact = variant.new()
    exact.set_kernel(kernel[0], **kernel[1])
    exact.solve(x[rows], w, y, reference)
    reference = reference.astype(np.float64)
    # Random float32 points in 1-D can coincide: their sums are infinite.
    finite = np.isfinite(reference)
    assert finite.mean() > 0.9
    reference, got = reference[finite], got[rows][finite]
    assert np.max(np.abs(got - reference)) <= tol * np.max(np.abs(reference))


def test_the_settings_stay_and_come_back_when_it_is_switched_off():
    variant = VARIANTS[4]
    x, y = uniform(variant, 3000, 1), uniform(variant, 3000, 2)
    w = uniform(variant, 3000, 3)[:, 0]
    engine = fmm(variant)
    engine.set_poly_ord(2)
    engine.set_tolerance(1e-6)
    assert engine.tolerance == 1e-6 and "tolerance=1e-06" in repr(engine)
    with_model = solve(engine, x, w, y)
    assert (engine.poly_ord, engine.Depth, engine.trans_sym_flag) == (2, -1, 0)
    assert engine.poly_ord_used == type(engine)._fmm_settings(
        1e-6, 3000, 3000, None, engine._model_errors(x, y))[0] != 2
    # The same settings given by hand (the model uses the offset tables).
    by_hand = fmm(variant)
    by_hand.set_poly_ord(engine.poly_ord_used)
    by_hand.set_Depth(engine.Depth_used)
    by_hand.set_trans_sym_flag(1)
    np.testing.assert_array_equal(with_model, solve(by_hand, x, w, y))
    # A plan built with the tolerance gives the same bits.
    np.testing.assert_array_equal(engine.plan(x, y)(w), with_model)
    engine.set_tolerance(None)
    assert engine.tolerance is None and "tolerance" not in repr(engine)
    solve(engine, x, w, y)
    assert (engine.poly_ord_used, engine.Depth) == (2, type(engine)._depth_rule(3000))


@pytest.mark.parametrize("cls, tol", [
    (pyvorn.vornd3, -1e-3), (pyvorn.vornd3, float("nan")), (pyvorn.vornd3, float("inf")),
    (pyvorn.vornd3, 1e-14), (pyvorn.vornf3, 1e-7), (pyvorn.vornf1, 1e-6),
])
def test_unreachable_or_invalid_tolerances_are_refused(cls, tol):
    engine = cls()
    with pytest.raises(ValueError):
        engine.set_tolerance(tol)
    assert engine.tolerance is None


def test_the_models_depth_grows_with_the_points_and_shrinks_with_poly_ord():
    for cls in (pyvorn.vornd1, pyvorn.vornd2, pyvorn.vornd3):
        for p in range(1, 9):
            depths = [cls._cheapest_depth(p, n, n) for n in (10, 10**3, 10**5, 10**7)]
            assert depths == sorted(depths), (cls, p, depths)
        n = 10**6
        by_order = [cls._cheapest_depth(p, n, n) for p in range(1, 9)]
        assert by_order == sorted(by_order, reverse=True), (cls, by_order)


def blobs(variant, n, seed):
    """n points in two tight clusters of the unit cube (most boxes of a fine
    grid empty)."""
    rng = np.random.default_rng(seed)
    centre = np.where(np.arange(n) < n // 2, 0.3, 0.7)[:, None]
    return (centre + 0.01 * rng.standard_normal((n, variant.dim))).astype(variant.dtype)


CLUSTERED = [(v, n, tol) for v in VARIANTS if v.dtype == np.float64 and v.dim > 1
             for n, tol in ([(20000, 1e-6)] if v.dim == 2 else [(40000, 1e-3)])]


@pytest.mark.parametrize("variant, n, tol", CLUSTERED, ids=[str(c[0]) for c in CLUSTERED])
def test_clustered_points_get_a_deeper_grid_and_still_meet_the_tolerance(variant, n, tol):
    """The Depth is counted on the boxes the points occupy: clustered points
    fill few boxes of a fine grid, so they get more levels than uniform ones
    of the same count, and the tolerance still holds."""
    x, y = blobs(variant, n, 1), blobs(variant, n, 2)
    w = uniform(variant, n, 3)[:, 0]
    cls = type(variant.new())
    clustered = fmm(variant, tol)
    # Without near regions, whose solves would take the clusters' near field
    # (test_near_regions.py).
    clustered.set_near_regions(False)
    got = solve(clustered, x, w, y)
    chosen = (clustered.poly_ord_used, clustered.m2l_compression_used)
    uniform_depth = cls._cheapest_depth_for(chosen[0], uniform(variant, n, 4),
                                            uniform(variant, n, 5), chosen[1], "laplace")
    assert clustered.Depth_used > uniform_depth
    assert clustered.Depth_used == cls._cheapest_depth_for(chosen[0], x, y, chosen[1], "laplace",
                                                           near_regions=False)
    rows = np.arange(0, n, 97)
    reference = variant.new()
    reference.set_solver_type("exact")
    expected = solve(reference, x[rows], w, y)
    assert np.max(np.abs(got[rows] - expected)) <= tol * np.max(np.abs(expected))


SELF_CASES = [(v, 1e-6 if v.dtype == np.float64 else 1e-3) for v in VARIANTS]


@pytest.mark.parametrize("variant, tol", SELF_CASES, ids=[str(c[0]) for c in SELF_CASES])
def test_points_on_themselves_pair_their_near_field_with_the_same_bits_everywhere(variant, tol):
    """With a tolerance, the near field of points that are their own sources
    evaluates each pair of neighbouring boxes once for both: the sums meet
    the tolerance, and any part of the targets (the one-way loops, in the
    pairing's order), a plan, two threads and k columns give their bits."""
    x = blobs(variant, 12000, 7)
    x[:40] = x[40:80]  # coinciding points, left out of each other's sums
    w = uniform(variant, len(x), 8)[:, 0] - 0.25
    engine = fmm(variant, tol)
    engine.set_exclude_self(True)
    engine.set_near_regions(False)
    one_shot = solve(engine, x, w, x)
    rows = np.arange(0, len(x), 53)
    reference = variant.new()
    reference.set_solver_type("exact")
    reference.set_exclude_self(True)
    expected = solve(reference, x[rows], w, x).astype(np.float64)
    error = np.max(np.abs(one_shot[rows] - expected)) / np.max(np.abs(expected))
    assert error <= tol
    engine.set_nthreads(2)
    np.testing.assert_array_equal(solve(engine, x, w, x), one_shot)
    plan = engine.plan(x, x)
    np.testing.assert_array_equal(plan(w), one_shot)
    columns = plan(np.stack([w, 2 * w], axis=1))
    np.testing.assert_array_equal(columns[:, 0], one_shot)
    chosen = np.arange(1, len(x), 5)
    np.testing.assert_array_equal(plan.evaluate_targets(plan.upward(w), w, chosen),
                                  one_shot[chosen])


def three_blobs_1d(n, seed):
    """n points in each of three 1-D Gaussian blobs of widths 10^-4, 10^-3
    and 10^-2, their coordinates rounded to float32 (many coincide)."""
    rng = np.random.default_rng(seed)
    x = np.concatenate([c + s * rng.standard_normal(n)
                        for c, s in [(0.2, 1e-4), (0.5, 1e-3), (0.8, 1e-2)]])
    return x.astype(np.float32).astype(np.float64)[:, None]


@pytest.mark.parametrize("tol", [1e-3, 1e-6, 1e-8])
def test_deep_grids_in_1d_meet_the_tolerance(tol):
    """In 1-D every M2L level adds about as much of 1/r's error as the last:
    on these points, which take a grid of 15 levels, the poly_ord of
    uniform points was 2 to 9 times over each tolerance. The model chooses
    poly_ord with the Depth (_settings_on_points), for sums and gradients,
    and a plan keeps the one-shot solve's bits."""
    x = three_blobs_1d(5000, 5)
    w = np.random.default_rng(6).random(len(x)) + 0.5
    engine = fmm(VARIANTS[0], tol)
    assert isinstance(engine, pyvorn.vornd1)
    engine.set_exclude_self(True)
    got = solve(engine, x, w, x)
    assert engine._error_grows_with_depth()
    assert (engine.poly_ord_used, engine.Depth_used, engine.m2l_compression_used) == \
        engine._settings_on_points(tol, x, x)
    assert engine.Depth_used >= 12
    rows = np.arange(0, len(x), 37)
    exact = pyvorn.vornd1()
    exact.set_exclude_self(True)
    reference = solve(exact, x[rows], w, x)
    assert np.max(np.abs(got[rows] - reference)) <= tol * np.max(np.abs(reference))
    assert np.array_equal(engine.plan(x, x)(w), got)
    if tol == 1e-3:
        _, gradient = engine.plan(x, x, gradient=True)(w, gradient=True)
        assert (engine.poly_ord_used, engine.Depth_used) == \
            engine._settings_on_points(tol, x, x, gradient=True)[:2]
        _, expected = exact.plan(x[rows], x)(w, gradient=True)
        assert np.max(np.abs(gradient[rows] - expected)) <= tol * np.max(np.abs(expected))


def test_the_error_grows_with_the_depth_in_1d_for_kernels_like_1_over_r():
    """And for a user kernel (modelled as 1/r); 2-D and 3-D errors level off
    with the Depth, and so do those of 1-D kernels smooth at the origin."""
    for variant in VARIANTS:
        for kernel, parameters, grows in [("laplace", {}, True), ("yukawa", {"kappa": 2.0}, True),
                                          ("log", {}, False),
                                          ("gaussian", {"scale": 0.1}, False)]:
            engine = variant.new()
            engine.set_kernel(kernel, **parameters)
            assert engine._error_grows_with_depth() == (grows and variant.dim == 1), \
                (variant, kernel)
        # A user kernel is modelled as 1/r.
        user = variant.new()
        user.set_fn1(lambda d: 1.0)
        assert user._error_grows_with_depth() == (variant.dim == 1)


def test_the_depth_for_points_refuses_what_a_solve_refuses():
    x = np.zeros((10, 3))
    x[3, 1] = np.nan
    with pytest.raises(ValueError, match="finite"):
        pyvorn.vornd3._cheapest_depth_for(2, x, np.zeros((5, 3)))
    with pytest.raises(RuntimeError, match="dimension must be 3"):  # as solve says it
        pyvorn.vornd3._cheapest_depth_for(2, np.zeros((10, 2)), np.zeros((5, 3)))


# Kernels with a length, sharp ones near the ratio of length to cube edge
# where they are hardest to interpolate: settings chosen from the table of
# user kernels (measured at scale 0.5) missed tol 1e-4 with the first three
# (1.0e-4 to 1.5e-4 at poly_ord 4). Smooth ones have errors far below that
# table's, and leave little room for the compression paired with it.
LENGTHS = [("gaussian", {"scale": 0.12}, 1e-4), ("exponential", {"scale": 0.05}, 1e-4),
           ("matern32", {"scale": 0.07}, 1e-4), ("yukawa", {"kappa": 12.0}, 1e-4),
           ("gaussian", {"scale": 2.0}, 1e-4), ("multiquadric", {"c": 2.0}, 1e-6)]


@pytest.mark.parametrize("kernel, parameters, tol", LENGTHS,
                         ids=[f"{k}-{list(p.values())[0]}" for k, p, _ in LENGTHS])
def test_kernels_sharp_or_smooth_on_the_boxes_meet_the_tolerance(kernel, parameters, tol):
    variant = VARIANTS[4]  # float64, 3-D
    kernel = (kernel, parameters)
    x, y = uniform(variant, 20000, 1), uniform(variant, 20000, 2)
    w = uniform(variant, 20000, 3)[:, 0]
    engine = fmm(variant, tol)
    engine.set_kernel(kernel[0], **kernel[1])
    got = solve(engine, x, w, y)
    assert engine.Depth_used >= 3  # M2L ran
    rows = np.arange(0, len(x), 37)
    exact = variant.new()
    exact.set_kernel(kernel[0], **kernel[1])
    reference = solve(exact, x[rows], w, y)
    assert np.max(np.abs(got[rows] - reference)) <= tol * np.max(np.abs(reference))


def test_a_kernels_errors_are_read_at_its_length_over_the_cube():
    """Each kernel has its own table; a kernel with a length reads it at the
    length over the bounding cube's edge, worst at the sharpest ratios."""
    cls = pyvorn.vornd3
    user = cls()
    user.set_fn2(lambda x, y: 1.0)
    assert user._model_errors_for_edge(1.0) == list(cls._fmm_error_table())
    for name, parameter in [("laplace", {}), ("log", {}), ("thin_plate", {})]:
        engine = cls()
        engine.set_kernel(name, **parameter)
        tables = [engine._model_errors_for_edge(edge) for edge in (0.01, 1.0, 100.0)]
        assert tables[0] == tables[1] == tables[2], name
    for name, parameter in [("gaussian", "scale"), ("exponential", "scale"),
                            ("multiquadric", "c"), ("yukawa", "kappa")]:
        engine = cls()
        engine.set_kernel(name, **{parameter: 1.0})
        # Edges from 1/4 to 1000 of the length (for yukawa, of 1 / kappa).
        edges = np.geomspace(0.25, 1000, 25)
        tables = np.array([engine._model_errors_for_edge(edge) for edge in edges])
        # A larger edge makes the kernel sharper on the boxes: never a smaller error.
        assert np.all(np.diff(tables, axis=0) >= 0), name
        assert np.any(tables[-1] > tables[0]), name
        # An edge that is not finite reads every row.
        np.testing.assert_array_equal(engine._model_errors_for_edge(float("nan")), tables[-1])
    x = uniform(VARIANTS[4], 100, 1)
    engine = cls()
    engine.set_kernel("gaussian", scale=0.1)
    edge = cls._cube_around(x)[1]
    assert engine._model_errors(x, x) == engine._model_errors_for_edge(edge)
    engine.set_bounding_cube([0, 0, 0], 10.0)
    assert engine._model_errors(x, x) == engine._model_errors_for_edge(10.0)


def test_a_tolerance_the_kernel_cannot_reach_is_refused_by_the_solve():
    variant = VARIANTS[4]
    x = uniform(variant, 200, 1)
    w = uniform(variant, 200, 2)[:, 0]
    engine = fmm(variant, 1e-8)  # the class reaches it ...
    engine.set_kernel("gaussian", scale=0.1)  # ... but not this kernel on these points
    with pytest.raises(ValueError, match="for this kernel"):
        solve(engine, x, w, x)
    engine.set_kernel("gaussian", scale=10.0)
    solve(engine, x, w, x)


def test_kernels_with_dearer_near_field_pairs_get_deeper_grids():
    """The cost terms were fitted on 1/r; a Matern 5/2 pair costs about four
    times as much, a multiquadric's about two thirds: with full tables at the
    same poly_ord and counts the model goes no shallower for the first and
    no deeper for the second."""
    deeper = cheaper = False
    for n in (10**4, 2 * 10**4, 10**5, 10**6):
        for p in (2, 4, 6):
            depth = {kernel: pyvorn.vornd3._cheapest_settings(p, 1e-30, n, n, kernel)[0]
                     for kernel in ("multiquadric", "laplace", "matern52")}
            assert depth["multiquadric"] <= depth["laplace"] <= depth["matern52"], (n, p, depth)
            assert depth["laplace"] == pyvorn.vornd3._cheapest_depth(p, n, n)
            deeper |= depth["matern52"] > depth["laplace"]
            cheaper |= depth["multiquadric"] < depth["laplace"]
    assert deeper and cheaper
