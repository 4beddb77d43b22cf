"""pyvorn.kernel_sum: the class from the arrays, the solver from the
tolerance, results against a NumPy direct sum, and its argument checks."""
import numpy as np
import pytest
import pyvorn
from pyvorn import _kernel_sum

RADIAL = {
    "laplace": lambda r, p: 1.0 / r,
    "gaussian": lambda r, p: np.exp(-(r / p["scale"]) ** 2),
    "matern32": lambda r, p: (1 + np.sqrt(3) * r / p["scale"]) * np.exp(-np.sqrt(3) * r / p["scale"]),
}


def direct(targets, sources, weights=None, kernel="laplace", exclude_self=False, **parameters):
    x = np.asarray(targets, np.float64).reshape(len(targets), -1)
    y = np.asarray(sources, np.float64).reshape(len(sources), -1)
    w = np.ones(len(y)) if weights is None else np.asarray(weights, np.float64)
    r = np.sqrt(((x[:, None, :] - y[None, :, :]) ** 2).sum(axis=2))
    with np.errstate(divide="ignore"):
        k = RADIAL[kernel](r, parameters)
    if exclude_self:
        k[r == 0] = 0.0
    return k @ w


def normwise_error(ans, reference):
    ans = np.asarray(ans, np.float64)
    return float(np.max(np.abs(ans - reference)) / np.max(np.abs(reference)))


@pytest.mark.parametrize("target_dtype, source_dtype, weighted, expected", [
    (np.float32, np.float32, True, np.float32),
    (np.float32, np.float32, False, np.float32),
    (np.float64, np.float32, True, np.float64),
    (np.float32, np.float64, False, np.float64),
    (np.int64, np.int64, True, np.float64),
])
@pytest.mark.parametrize("dim", [1, 2, 3])
def test_small_problems_are_summed_directly_in_the_arrays_precision(
        target_dtype, source_dtype, weighted, expected, dim):
    rng = np.random.default_rng(dim)
    x = (rng.random((40, dim)) * 10).astype(target_dtype)
    y = (rng.random((30, dim)) * 10 + 20).astype(source_dtype)
    w = (rng.random(30) * 10).astype(source_dtype) if weighted else None
    ans = pyvorn.kernel_sum(x, y, w)
    assert ans.dtype == expected and ans.shape == (40,)
    e = {np.float32: 1e-6, np.float64: 1e-14}[expected]
    assert normwise_error(ans, direct(x, y, w)) < e


def test_one_dimensional_points_may_be_a_flat_list():
    ans = pyvorn.kernel_sum([0.0, 1.0, 3.0], [2.0, 5.0], [1.0, 2.0])
    np.testing.assert_allclose(ans, [1 / 2 + 2 / 5, 1 + 2 / 4, 1 + 2 / 2], rtol=1e-15)


# Large enough for "fmm" in 3-D at the larger tolerances; tol 1e-10 is
# beyond the fmm table and goes to "exact".
@pytest.mark.parametrize("kernel, parameters", [
    ("laplace", {}), ("matern32", {"scale": 0.4}),
    # far sharper than the boxes: the table's poly_ord misses tol, the sampled
    # check notices and the sum is formed more accurately
    ("gaussian", {"scale": 0.02}),
])
@pytest.mark.parametrize("tol", [1e-3, 1e-6, 1e-10])
def test_large_problems_meet_the_tolerance(kernel, parameters, tol):
    rng = np.random.default_rng(4)
    n = 5000
    x, y, w = rng.random((n, 3)), rng.random((n, 3)), rng.random(n)
    assert bool(_kernel_sum._fmm_orders("float64", 3, n, n, tol)) == (tol == 1e-3)
    ans = pyvorn.kernel_sum(x, y, w, kernel=kernel, tol=tol, **parameters)
    rows = rng.choice(n, 300, replace=False)
    assert normwise_error(ans[rows], direct(x[rows], y, w, kernel, **parameters)) <= tol


@pytest.mark.parametrize("precision", ["float64", "float32"])
@pytest.mark.parametrize("dim", [1, 2, 3])
def test_fmm_takes_over_from_exact_as_problems_grow(precision, dim):
    tol = _kernel_sum.DEFAULT_TOL[precision]
    sizes = [10, 100, 1000, 10**4, 10**5, 10**6, 10**7]
    uses_fmm = [bool(_kernel_sum._fmm_orders(precision, dim, n, n, tol)) for n in sizes]
    assert uses_fmm[0] is False and uses_fmm[-1] is True
    assert uses_fmm == sorted(uses_fmm)          # never back to exact for larger problems
    for n in sizes:                              # looser tolerances never need more
        looser = _kernel_sum._fmm_orders(precision, dim, n, n, tol * 100)
        tighter = _kernel_sum._fmm_orders(precision, dim, n, n, tol)
        if looser and tighter:
            assert looser[0] <= tighter[0]


def test_float32_default_tolerance_is_met():
    rng = np.random.default_rng(5)
    n = 6000
    x, y, w = (rng.random((n, 3)).astype(np.float32), rng.random((n, 3)).astype(np.float32),
               rng.random(n).astype(np.float32))
    ans = pyvorn.kernel_sum(x, y, w)
    assert ans.dtype == np.float32
    rows = rng.choice(n, 300, replace=False)
    assert normwise_error(ans[rows], direct(x[rows], y, w)) <= _kernel_sum.DEFAULT_TOL["float32"]


@pytest.mark.parametrize("n", [50, 5000])
def test_exclude_self_gives_the_n_body_potential(n):
    rng = np.random.default_rng(6)
    x, m = rng.random((n, 3)), rng.random(n)
    ans = pyvorn.kernel_sum(x, x, m, exclude_self=True, tol=1e-8, nthreads=1)
    assert np.all(np.isfinite(ans))
    rows = rng.choice(n, 40, replace=False)
    assert normwise_error(ans[rows], direct(x[rows], x, m, exclude_self=True)) <= 1e-8


@pytest.mark.parametrize("out_dtype", [np.float64, np.float32])
def test_out_receives_the_result_and_is_returned(out_dtype):
    rng = np.random.default_rng(7)
    x, y = rng.random((20, 2)), rng.random((25, 2)) + 2
    out = np.full(40, np.nan, out_dtype)[::2]
    returned = pyvorn.kernel_sum(x, y, kernel="gaussian", scale=0.5, out=out)
    assert returned is out
    np.testing.assert_allclose(out, direct(x, y, None, "gaussian", scale=0.5),
                               rtol={np.float64: 1e-14, np.float32: 1e-6}[out_dtype])


@pytest.mark.parametrize("call, error, message", [
    (lambda x, y: pyvorn.kernel_sum(x, y, tol=0.0), ValueError, "finite and positive"),
    (lambda x, y: pyvorn.kernel_sum(x, y, tol=float("nan")), ValueError, "finite and positive"),
    (lambda x, y: pyvorn.kernel_sum(x, y, tol=1e-16), ValueError, "cannot be reached in float64"),
    (lambda x, y: pyvorn.kernel_sum(x.astype(np.float32), y.astype(np.float32), tol=1e-7),
     ValueError, "cannot be reached in float32"),
    (lambda x, y: pyvorn.kernel_sum(x, y[:, :2]), ValueError, "dimension 3 but sources 2"),
    (lambda x, y: pyvorn.kernel_sum(x, y, np.ones(3)), ValueError, "weights must have shape"),
    (lambda x, y: pyvorn.kernel_sum(x[:, :, None], y), ValueError, "targets must have shape"),
    (lambda x, y: pyvorn.kernel_sum(np.ones((4, 5)), y), ValueError, "dim 1, 2 or 3"),
    (lambda x, y: pyvorn.kernel_sum(x, y, out=np.empty(9)), ValueError, "out must have shape"),
    (lambda x, y: pyvorn.kernel_sum(x, y, out=[0.0] * 10), TypeError, "out must be"),
    (lambda x, y: pyvorn.kernel_sum(x, y, out=np.zeros(10, int)), TypeError, "out must be"),
    (lambda x, y: pyvorn.kernel_sum(x, y, kernel=abs), TypeError, "kernel name"),
    (lambda x, y: pyvorn.kernel_sum(x, y, kernel="gausian"), ValueError, "unknown kernel"),
    (lambda x, y: pyvorn.kernel_sum(x, y, kernel="gaussian", width=1.0), ValueError,
     "no parameter"),
    (lambda x, y: pyvorn.kernel_sum(x, y, np.array(["a"] * 12)), TypeError, "real numbers"),
    (lambda x, y: pyvorn.kernel_sum(x.astype(complex), y), TypeError, "real numbers"),
])
def test_bad_arguments_raise(call, error, message):
    rng = np.random.default_rng(8)
    x, y = rng.random((10, 3)), rng.random((12, 3))
    with pytest.raises(error) as info:
        call(x, y)
    if message:
        assert message in str(info.value)


def test_read_only_out_is_refused_and_left_alone():
    out = np.zeros(10)
    out.setflags(write=False)
    with pytest.raises(ValueError, match="read-only"):
        pyvorn.kernel_sum(np.ones((10, 2)), np.zeros((3, 2)), out=out)
    assert not out.any()


def test_the_models_compression_is_used_with_the_bits_of_those_settings():
    # tol 1e-3 at 10^4 points in 3-D: poly_ord 3 with compressed M2L tables.
    rng = np.random.default_rng(21)
    x, y, w = rng.random((10000, 3)), rng.random((10000, 3)), rng.random(10000)
    got = pyvorn.kernel_sum(x, y, w, tol=1e-3)
    depth, eps = pyvorn.vornd3._cheapest_settings(3, 1e-3, 10000, 10000, "laplace")
    assert eps is not None
    assert pyvorn.vornd3._cheapest_settings(3, 1e-3, 10000, 10000)[1] is None
    engine = pyvorn.vornd3()
    engine.set_solver_type("fmm")
    engine.set_trans_sym_flag(1)
    engine.set_poly_ord(3)
    engine.set_Depth(depth)
    engine.set_m2l_compression(eps)
    expected = np.zeros(10000)
    engine.solve(x, w, y, expected)
    np.testing.assert_array_equal(got, expected)
    rows = np.arange(0, 10000, 50)
    assert normwise_error(got[rows], direct(x[rows], y, w)) <= 1e-3
