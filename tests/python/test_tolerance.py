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
    assert (engine.poly_ord_used, engine.Depth_used, engine.m2l_compression_used) == \
        type(engine)._fmm_settings(tol, len(x), len(y), kernel[0])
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
    assert engine.poly_ord_used == type(engine)._fmm_settings(1e-6, 3000, 3000)[0] != 2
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
    (pyvorn.vornd3, 1e-12), (pyvorn.vornf3, 1e-7), (pyvorn.vornf1, 1e-6),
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
