"""pyvorn.numba_math.exp, the engine's exp for numba kernels: within one ulp
of NumPy's exp with the engine's special values, and a batch cfunc built on
it gives the catalogue Gaussian's sums bit for bit (exact and fmm, both
tables of fmm, one and two threads, both classes' precision through double),
so the two carry the same formula."""
import numpy as np
import pytest

numba = pytest.importorskip("numba")
from numba import types  # noqa: E402

from pyvorn.numba_math import exp  # noqa: E402
import pyvorn  # noqa: E402

BATCH = types.void(types.CPointer(types.float64), types.int64, types.CPointer(types.float64))


@numba.njit(error_model="numpy")
def exp_of(values):
    out = np.empty_like(values)
    for i in range(values.size):
        out[i] = exp(values[i])
    return out


def test_exp_is_within_one_ulp_and_keeps_the_special_values():
    x = np.concatenate([np.linspace(-745.0, 709.7, 400_001),
                        np.random.default_rng(3).uniform(-1.0, 1.0, 100_000)])
    got, want = exp_of(x), np.exp(x)
    assert np.all(np.abs(got - want) <= np.spacing(want))
    special = np.array([0.0, -0.0, 710.0, 1e300, np.inf, -746.0, -1e300, -np.inf,
                        -745.1332191019411, -708.3964185322641, np.nan])
    with np.errstate(over="ignore"):
        expected = np.exp(special)
    np.testing.assert_array_equal(exp_of(special), expected)
    # Subnormal results are rounded once.
    tiny = np.linspace(-744.0, -708.5, 2001)
    assert np.all(np.abs(exp_of(tiny) - np.exp(tiny)) <= np.spacing(np.exp(tiny)))


def gaussian_cfunc(dim, scale):
    def body(d, k, out):
        for i in range(k):
            r2 = d[dim * i] * d[dim * i]
            for c in range(1, dim):
                r2 = r2 + d[dim * i + c] * d[dim * i + c]
            out[i] = exp(-(r2 / (scale * scale)))
    return numba.cfunc(BATCH, error_model="numpy")(body)


def test_the_batch_loop_is_vectorised():
    assert "x double>" in gaussian_cfunc(3, 0.1).inspect_llvm()


@pytest.mark.parametrize("cls, dim", [(pyvorn.vornd3, 3), (pyvorn.vornd2, 2),
                                      (pyvorn.vornf3, 3)])
@pytest.mark.parametrize("solver, settings", [
    ("exact", {}),
    ("fmm", dict(poly_ord=3, Depth=3, trans_sym_flag=1)),
    ("fmm", dict(poly_ord=3, Depth=3, trans_sym_flag=0)),
])
def test_a_cfunc_gaussian_gives_the_catalogue_bits(cls, dim, solver, settings):
    rng = np.random.default_rng(11)
    dtype = np.float32 if cls is pyvorn.vornf3 else np.float64
    x, y = rng.random((700, dim)).astype(dtype), rng.random((600, dim)).astype(dtype)
    w = rng.random(600).astype(dtype)
    f = gaussian_cfunc(dim, 0.1)
    results = []
    for install in (lambda e: e.set_kernel("gaussian", scale=0.1),
                    lambda e: e.set_fn1_compiled(f)):
        for threads in (1, 2):
            engine = cls()
            engine.set_solver_type(solver)
            for name, value in settings.items():
                getattr(engine, "set_" + name)(value)
            install(engine)
            engine.set_nthreads(threads)
            ans = np.zeros(len(x), dtype)
            engine.solve(x, w, y, ans)
            results.append(ans)
    for ans in results[1:]:
        np.testing.assert_array_equal(ans, results[0])
    d = x[:, None, :].astype(np.float64) - y[None, :, :]
    direct = np.exp(-(d * d).sum(-1) / 0.01) @ w
    assert np.max(np.abs(results[0] - direct)) <= 1e-3 * np.max(np.abs(direct))
