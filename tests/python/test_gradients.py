"""Gradients with respect to the target: every catalogue kernel against a
NumPy float64 gradient, coincident pairs and exclude_self, k weight columns,
thread counts, kernel_sum(gradient=True), and the refusals (user kernels,
solvers without a gradient, a grad of the wrong shape or dtype)."""
import math
import os
import pickle
import warnings

import numpy as np
import pytest
import pyvorn

from reference import VARIANTS, configured, run_python, solve
from test_kernels import KERNELS

SQRT3, SQRT5 = math.sqrt(3), math.sqrt(5)

# name: K'(r) in float64 for r > 0, written from each kernel's definition with
# the parameters of test_kernels.KERNELS.
DERIVATIVES = {
    "laplace": lambda r: -1.0 / r**2,
    "log": lambda r: 1.0 / r,
    "gaussian": lambda r: -2.0 * r / 0.7**2 * np.exp(-(r / 0.7) ** 2),
    "exponential": lambda r: -np.exp(-r / 0.6) / 0.6,
    "matern32": lambda r: -3.0 * r / 0.8**2 * np.exp(-SQRT3 * r / 0.8),
    "matern52": lambda r: -5.0 * r / (3 * 0.9**2) * (1 + SQRT5 * r / 0.9)
                          * np.exp(-SQRT5 * r / 0.9),
    "cauchy": lambda r: -2.0 * r / 0.5**2 / (1 + (r / 0.5) ** 2) ** 2,
    "multiquadric": lambda r: r / np.sqrt(r * r + 0.09),
    "inverse_multiquadric": lambda r: -r / (r * r + 0.09) ** 1.5,
    "yukawa": lambda r: -np.exp(-2.0 * r) * (1 + 2.0 * r) / r**2,
    "thin_plate": lambda r: 2 * r * np.log(r) + r,
}
SMOOTH_AT_ZERO = {"gaussian", "matern32", "matern52", "cauchy", "multiquadric",
                  "inverse_multiquadric", "thin_plate"}
D1, F1, D3, F3 = VARIANTS[0], VARIANTS[1], VARIANTS[4], VARIANTS[5]


def gradient_terms(name, target, source, w, exclude_self=False):
    """grad_x K(x_i, y_j) w_j, shape (N, M, dim), in float64 from the
    differences rounded to the points' precision; left-out pairs give 0."""
    d = (target[:, None, :] - source[None, :, :]).astype(np.float64)
    r = np.sqrt((d * d).sum(axis=2))
    with np.errstate(divide="ignore", invalid="ignore", over="ignore"):
        factor = DERIVATIVES[name](np.where(r == 0, 1.0, r)) / np.where(r == 0, 1.0, r)
    terms = factor[:, :, None] * d * w.astype(np.float64)[None, :, None]
    if exclude_self:
        same = (target[:, None, :] == source[None, :, :]).all(axis=2)
        terms = np.where(same[:, :, None], 0.0, terms)
    return terms


def catalogue_plan(variant, name, target, source, exclude_self=False, solver="exact"):
    obj = configured(variant, solver, exclude_self=exclude_self or None)
    obj.set_kernel(name, **KERNELS[name][0])
    return obj, obj.plan(target, source)


def points(variant, n=160, m=190, seed=5):
    rng = np.random.default_rng(seed)
    target = rng.random((n, variant.dim)).astype(variant.dtype)
    source = rng.random((m, variant.dim)).astype(variant.dtype)
    w = (rng.random(m) - 0.3).astype(variant.dtype)
    return target, source, w


@pytest.mark.parametrize("name", list(KERNELS))
@pytest.mark.parametrize("variant", VARIANTS, ids=str)
def test_gradient_of_every_kernel_matches_numpy(variant, name):
    target, source, w = points(variant)
    obj, plan = catalogue_plan(variant, name, target, source)
    ans = np.zeros(len(target), variant.dtype)
    grad = np.full((len(target), variant.dim), np.nan, variant.dtype)
    plan.solve(w, ans, grad=grad)
    # The sums keep the bits of the solve without a gradient.
    assert np.array_equal(ans, solve(obj, target, source, w))
    terms = gradient_terms(name, target, source, w)
    # Error against the size of the terms: cancellation between them is
    # the caller's (float32 rounds every term and every partial sum).
    scale = np.abs(terms).sum(axis=1)
    error = np.abs(grad.astype(np.float64) - terms.sum(axis=1)) / scale
    assert np.max(error) < (1e-14 if variant.dtype == np.float64 else 5e-6)


@pytest.mark.parametrize("name", list(KERNELS))
@pytest.mark.parametrize("variant", [D1, F3], ids=str)
def test_coincident_pairs(variant, name):
    """The gradient of a pair x == y: 0 where the kernel is smooth at r = 0,
    NaN where it is not; exclude_self leaves the pair out of the gradient."""
    rng = np.random.default_rng(8)
    source = rng.random((40, variant.dim)).astype(variant.dtype)
    target = source[[3, 17]]
    w = (rng.random(40) + 0.5).astype(variant.dtype)
    alone = np.zeros((1, variant.dim), variant.dtype)
    catalogue_plan(variant, name, target[:1], source[3:4])[1].solve(w[3:4], np.zeros(1),
                                                                      grad=alone)
    if name in SMOOTH_AT_ZERO:
        assert np.all(alone == 0.0)
    else:
        assert np.all(np.isnan(alone))
    _, plan = catalogue_plan(variant, name, target, source, exclude_self=True)
    sums, grad = plan(w, gradient=True)
    assert np.all(np.isfinite(grad))
    expected = gradient_terms(name, target, source, w, exclude_self=True).sum(axis=1)
    tolerance = 1e-12 if variant.dtype == np.float64 else 1e-4
    np.testing.assert_allclose(grad, expected, rtol=tolerance,
                               atol=tolerance * np.abs(expected).max())
    without = plan(w)
    assert np.array_equal(sums, without)


@pytest.mark.parametrize("name", ["laplace", "yukawa", "thin_plate"])
def test_kernel_sum_exclude_self_gives_the_n_body_force(name):
    x = np.random.default_rng(2).random((300, 3))
    m = np.full(300, 1 / 300)
    phi, g = pyvorn.kernel_sum(x, x, m, kernel=name, exclude_self=True, gradient=True,
                               **KERNELS[name][0])
    expected = gradient_terms(name, x, x, m, exclude_self=True).sum(axis=1)
    np.testing.assert_allclose(g, expected, rtol=1e-11, atol=1e-13 * np.abs(expected).max())
    assert np.array_equal(phi, pyvorn.kernel_sum(x, x, m, kernel=name, exclude_self=True,
                                                 **KERNELS[name][0]))


@pytest.mark.parametrize("variant", [D3, F1], ids=str)
def test_columns_give_the_bits_of_one_column_each(variant):
    target, source, _ = points(variant)
    weights = np.random.default_rng(4).random((len(source), 3)).astype(variant.dtype)
    _, plan = catalogue_plan(variant, "matern52", target, source)
    sums = np.zeros((len(target), 3), variant.dtype)
    grad = np.zeros((len(target), 3, variant.dim), variant.dtype)
    plan.solve(weights, sums, grad=grad)
    for c in range(3):
        one_sum, one_grad = plan(np.ascontiguousarray(weights[:, c]), gradient=True)
        assert np.array_equal(sums[:, c], one_sum)
        assert np.array_equal(grad[:, c, :], one_grad)


@pytest.mark.parametrize("name", ["laplace", "gaussian", "thin_plate"])
@pytest.mark.parametrize("variant", [D3, F3], ids=str)
def test_same_bits_for_one_and_two_threads(variant, name):
    rng = np.random.default_rng(6)
    target = rng.random((1500, variant.dim)).astype(variant.dtype)
    source = np.concatenate([rng.random((700, variant.dim)).astype(variant.dtype), target[:30]])
    w = (rng.random(len(source)) - 0.4).astype(variant.dtype)
    results = []
    for threads in (1, 2):
        obj, plan = catalogue_plan(variant, name, target, source, exclude_self=True)
        plan.set_nthreads(threads)
        results.append(plan(w, gradient=True))
    assert np.array_equal(results[0][0], results[1][0])
    assert np.array_equal(results[0][1], results[1][1])


@pytest.mark.skipif(pyvorn._core._instruction_set() == "native",
                    reason="a native build has one version of every loop")
@pytest.mark.not_under_sanitizer("child processes")
def test_same_bits_for_every_instruction_set():
    code = r"""
import hashlib, numpy as np, pyvorn
from reference import VARIANTS
digest = hashlib.sha256()
rng = np.random.default_rng(3)
for variant in VARIANTS:
    t = rng.random((700, variant.dim)).astype(variant.dtype)
    s = np.concatenate([rng.random((500, variant.dim)).astype(variant.dtype), t[:20]])
    w = (rng.random(len(s)) - 0.2).astype(variant.dtype)
    for kernel in ("laplace", "matern52", "log", "yukawa", "thin_plate"):
        for solver in ("exact", "nrnmm", "tree", "fmm"):
            e = variant.new(); e.set_kernel(kernel); e.set_exclude_self(True)
            e.set_solver_type(solver); e.set_poly_ord(3); e.set_trans_sym_flag(1)
            sums, grad = e.plan(t, s)(w, gradient=True)
            digest.update(sums.tobytes()); digest.update(grad.tobytes())
print(pyvorn._core._instruction_set(), digest.hexdigest())
"""
    digests = set()
    for isa in ("baseline", "avx2", ""):
        run = run_python(code, VORN_ISA=isa)
        assert run.returncode == 0, run.stderr
        digests.add(run.stdout.split()[1])
    assert len(digests) == 1


def test_kernel_sum_gradient_shapes_dtypes_and_out():
    rng = np.random.default_rng(1)
    x, y = rng.random((50, 2)), rng.random((60, 2))
    out = np.zeros(50)
    sums, grad = pyvorn.kernel_sum(x, y, kernel="cauchy", scale=0.4, out=out, gradient=True)
    assert sums is out and grad.shape == (50, 2) and grad.dtype == np.float64
    weighted = pyvorn.kernel_sum(x, y, np.ones(60), kernel="cauchy", scale=0.4, gradient=True)
    assert np.array_equal(grad, weighted[1]) and np.array_equal(sums, weighted[0])
    s32, g32 = pyvorn.kernel_sum(x[:, :1].astype(np.float32), y[:, :1].astype(np.float32),
                                 gradient=True)
    assert g32.shape == (50, 1) and g32.dtype == np.float32 and s32.dtype == np.float32


@pytest.mark.parametrize("n, dim, tol, fmm", [(400, 3, 1e-3, False), (6000, 2, 1e-4, True),
                                               (8000, 3, 1e-3, True)])
def test_kernel_sum_gradient_meets_tol(n, dim, tol, fmm):
    """"fmm" where it is faster (its sums and gradients within tol), "exact"
    with its bits otherwise."""
    rng = np.random.default_rng(9)
    x, w = rng.random((n, dim)), rng.random(n)
    assert bool(pyvorn._kernel_sum._fmm_orders(
        "float64", dim, n, n, tol / pyvorn._kernel_sum.GRADIENT_LOSS)) == fmm
    sums, grad = pyvorn.kernel_sum(x, x, w, kernel="gaussian", scale=0.3, tol=tol,
                                   exclude_self=True, gradient=True)
    obj = VARIANTS[2 * dim - 2].new()
    obj.set_kernel("gaussian", scale=0.3)
    obj.set_exclude_self(True)
    ref_sums, ref_grad = obj.plan(x, x)(w, gradient=True)  # "exact", the default
    if not fmm:
        assert np.array_equal(sums, ref_sums) and np.array_equal(grad, ref_grad)
        return
    assert np.max(np.abs(sums - ref_sums)) <= tol * np.max(np.abs(ref_sums))
    assert np.max(np.abs(grad - ref_grad)) <= tol * np.max(np.abs(ref_grad))


# "fmm" gradients: the interpolant's gradient in the far field, one to two
# orders less accurate than the sums; the largest error relative to
# max |gradient| allowed at each poly_ord (measured: up to 0.16, 7e-4, 8e-6).
# "tree" and "nrnmm" take the kernel's gradient at the far nodes.
FMM_BOUNDS = {2: 3e-1, 4: 2e-3, 6: 3e-5}
# The 3-D cases run the paths of the 1-D and 2-D ones, many times slower
# when instrumented.
SLOW_3D = pytest.mark.not_under_sanitizer("3-D accuracy check: minutes when instrumented")


@pytest.mark.parametrize("poly_ord", sorted(FMM_BOUNDS))
@pytest.mark.parametrize("name", ["laplace", "gaussian", "matern32", "thin_plate", "log"])
@pytest.mark.parametrize("variant", [D1, VARIANTS[2], pytest.param(D3, marks=SLOW_3D)], ids=str)
@pytest.mark.parametrize("solver", ["fmm", "tree", "nrnmm"])
def test_hierarchical_gradient_converges_with_poly_ord(solver, variant, name, poly_ord):
    rng = np.random.default_rng(12)
    target = rng.random((1500, variant.dim))
    source = rng.random((1500, variant.dim))
    w = rng.random(1500) - 0.3
    obj = configured(variant, solver, poly_ord=poly_ord, trans_sym_flag=1,
                     Depth=3 if variant.dim == 3 else 4)
    obj.set_kernel(name, **KERNELS[name][0])
    plan = obj.plan(target, source)
    sums, grad = plan(w, gradient=True)
    assert np.array_equal(sums, solve(obj, target, source, w))
    expected = gradient_terms(name, target, source, w).sum(axis=1)
    error = np.max(np.abs(grad - expected)) / np.max(np.abs(expected))
    assert error < FMM_BOUNDS[poly_ord]


@pytest.mark.parametrize("solver", ["fmm", "tree", "nrnmm"])
@pytest.mark.parametrize("variant", [D3, F3, VARIANTS[3]], ids=str)
def test_hierarchical_gradient_bits_for_threads_and_columns(variant, solver):
    rng = np.random.default_rng(13)
    target = rng.random((2500, variant.dim)).astype(variant.dtype)
    source = np.concatenate([rng.random((2000, variant.dim)).astype(variant.dtype),
                             target[:40]])
    weights = (rng.random((len(source), 2)) - 0.3).astype(variant.dtype)
    results = []
    for threads in (1, 2):
        obj = configured(variant, solver, poly_ord=3, trans_sym_flag=1, exclude_self=True)
        obj.set_kernel("matern52", scale=0.3)
        plan = obj.plan(target, source)
        plan.set_nthreads(threads)
        results.append(plan(weights, gradient=True))
    assert np.array_equal(results[0][0], results[1][0])
    assert np.array_equal(results[0][1], results[1][1])
    one = plan(np.ascontiguousarray(weights[:, 1]), gradient=True)
    assert np.array_equal(one[0], results[0][0][:, 1])
    assert np.array_equal(one[1], results[0][1][:, 1, :])
    assert np.all(np.isfinite(one[1]))


@pytest.mark.parametrize("solver", ["fmm", "tree", "nrnmm"])
def test_hierarchical_gradient_of_a_cloud_too_small_for_a_far_field(solver):
    x = np.random.default_rng(3).random((30, 2))
    obj = configured(VARIANTS[2], solver, poly_ord=3, nrn_N=2)  # 2 x 2 boxes: all near
    obj.set_kernel("cauchy", scale=0.5)
    sums, grad = obj.plan(x, x[:20] + 0.01)(np.ones(20), gradient=True)
    expected = gradient_terms("cauchy", x, x[:20] + 0.01, np.ones(20)).sum(axis=1)
    np.testing.assert_allclose(grad, expected, rtol=1e-12, atol=1e-14)


def _set_numba(obj):
    numba = pytest.importorskip("numba")
    obj.set_fn1_compiled(numba.cfunc("float64(float64, float64)")(lambda a, b: a * b))


@pytest.mark.parametrize("install, reason", [
    (lambda obj: obj.set_fn1(lambda d: d[0]), "Python function"),
    (lambda obj: obj.set_fn2(lambda x, y: x[0]), "Python function"),
    (lambda obj: obj.set_fn1_batch(lambda d: d[:, 0]), "vectorised Python function"),
    pytest.param(_set_numba, "compiled user function",
                 marks=pytest.mark.skipif(os.environ.get("VORN_SANITIZE") == "1",
                                          reason="numba JIT under the sanitizer runtime")),
    (lambda obj: obj.set_fn1(None), "no kernel"),
])
def test_user_kernels_have_no_gradient(install, reason):
    obj = pyvorn.vornd2()
    install(obj)
    x = np.random.default_rng(0).random((20, 2))
    plan = obj.plan(x, x)
    ans = np.full(20, 7.0)
    with pytest.raises(ValueError, match=f"no gradient.*{reason}.*finite differences"):
        plan.solve(np.ones(20), ans, grad=np.zeros((20, 2)))
    assert np.all(ans == 7.0)
    with pytest.raises(ValueError, match="no gradient"):
        plan(np.ones(20), gradient=True)


@pytest.mark.parametrize("variant", [D1, F3], ids=str)
def test_exact_matvec_gradient_is_exacts_and_its_sums_are_its_own(variant):
    target, source, w = points(variant)
    sums, grads = {}, {}
    for solver in ("exact", "exact_matvec"):
        obj = configured(variant, solver)
        obj.set_kernel("matern32", scale=0.3)
        sums[solver], grads[solver] = obj.plan(target, source)(w, gradient=True)
        assert np.array_equal(sums[solver], solve(obj, target, source, w))
    assert np.array_equal(grads["exact_matvec"], grads["exact"])


@pytest.mark.parametrize("grad, error, match", [
    (np.zeros((20, 3)), ValueError, r"grad must have shape \(20, 2\).*got \(20, 3\)"),
    (np.zeros((21, 2)), ValueError, r"shape \(20, 2\)"),
    (np.zeros(40), ValueError, r"shape \(20, 2\).*got \(40,\)"),
    (np.zeros((20, 1, 2)), ValueError, r"shape \(20, 2\)"),
    (np.zeros((20, 2), np.float32), TypeError, "dtype float64"),
    (np.zeros((20, 2), np.int64), TypeError, "dtype float64"),
    (np.zeros((20, 2), ">f8"), TypeError, "dtype float64"),
    ([[0.0, 0.0]] * 20, TypeError, "NumPy array"),
])
def test_grad_argument_checks(grad, error, match):
    x = np.random.default_rng(0).random((20, 2))
    plan = pyvorn.vornd2().plan(x, x[:15])
    ans = np.full(20, 7.0)
    with pytest.raises(error, match=match):
        plan.solve(np.ones(15), ans, grad=grad)
    assert np.all(ans == 7.0)


def test_grad_read_only_and_strided():
    x = np.random.default_rng(0).random((20, 3))
    plan = pyvorn.vornd3().plan(x, x[:12] + 0.5)
    locked = np.zeros((20, 3))
    locked.flags.writeable = False
    with pytest.raises(ValueError, match="read-only"):
        plan.solve(np.ones(12), np.zeros(20), grad=locked)
    with pytest.raises(ValueError, match=r"\(20, 2, 3\)"):
        plan.solve(np.ones((12, 2)), np.zeros((20, 2)), grad=np.zeros((20, 3)))
    reference = plan(np.ones(12), gradient=True)[1]
    fortran = np.zeros((20, 3), order="F")
    every_other = np.zeros((40, 3))[::2]
    for grad in (fortran, every_other):
        plan.solve(np.ones(12), np.zeros(20), grad=grad)
        assert np.array_equal(grad, reference)


@pytest.mark.parametrize("tol", [1e-3, pytest.param(1e-5, marks=SLOW_3D)])
def test_a_plan_for_gradients_holds_the_gradient_to_the_tolerance(tol):
    """With a tolerance, plan(..., gradient=True) takes settings that hold the
    gradient to it (so at least the poly_ord of the sums' settings); a plan
    built for the sums alone still gives its sums within tol and warns when
    asked for a gradient, also after a pickle."""
    rng = np.random.default_rng(4)
    x, y, w = rng.random((20000, 3)), rng.random((20000, 3)), rng.random(20000) - 0.3
    ref_sums, ref_grad = D3.new().plan(x, y)(w, gradient=True)  # "exact", the default
    scale = np.max(np.linalg.norm(ref_grad, axis=1))
    obj = D3.new()
    obj.set_solver_type("fmm")
    obj.set_tolerance(tol)
    plan = obj.plan(x, y, gradient=True)
    sums_only = obj.plan(x, y)
    assert plan.for_gradient and not sums_only.for_gradient
    assert plan.poly_ord >= sums_only.poly_ord
    sums, grad = plan(w, gradient=True)
    assert np.max(np.linalg.norm(grad - ref_grad, axis=1)) <= tol * scale
    assert np.max(np.abs(sums - ref_sums)) <= tol * np.max(np.abs(ref_sums))
    assert np.max(np.abs(sums_only(w) - ref_sums)) <= tol * np.max(np.abs(ref_sums))
    with pytest.warns(RuntimeWarning, match=r"gradient=True"):
        sums_only(w, gradient=True)
    with pytest.warns(RuntimeWarning, match=r"gradient=True"):
        pickle.loads(pickle.dumps(sums_only))(w, gradient=True)
    copy = pickle.loads(pickle.dumps(plan))
    assert copy.for_gradient
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        again_sums, again_grad = copy(w, gradient=True)
    assert np.array_equal(again_sums, sums) and np.array_equal(again_grad, grad)


def test_a_plan_for_gradients_counts_its_dearer_near_field_pairs():
    """A 1/r pair's sum and gradient cost about 1.85 times its sum alone: at
    the same poly_ord and counts the model never goes shallower for
    gradients and goes deeper for some, and a plan built for gradients takes
    the settings so counted on its points."""
    deeper = False
    for n in (10**4, 10**5, 10**6, 10**7):
        for p in (2, 4, 6):
            sums, grads = (D3.new()._cheapest_settings(p, 1e-30, n, n, "laplace",
                                                       gradient=gradient)[0]
                           for gradient in (False, True))
            assert grads >= sums, (n, p)
            deeper |= grads > sums
    assert deeper
    rng = np.random.default_rng(9)
    x, y = rng.random((48000, 3)), rng.random((48000, 3))
    obj = D3.new()
    obj.set_solver_type("fmm")
    obj.set_tolerance(1e-3)
    plan = obj.plan(x, y, gradient=True)
    cls, aim = type(obj), 1e-3 / pyvorn._core._GRADIENT_LOSS
    poly_ord, _, eps = cls._fmm_settings(aim, len(x), len(y), "laplace",
                                         obj._model_errors(x, y), gradient=True)
    depth = {gradient: cls._cheapest_depth_for(poly_ord, x, y, eps, "laplace",
                                               gradient=gradient)
             for gradient in (False, True)}
    assert depth[True] > depth[False]  # the points show the difference
    assert (plan.poly_ord, plan.Depth_used) == (poly_ord, depth[True])


def test_a_tolerance_too_small_for_gradients_is_refused():
    """The gradient's settings aim at tol / GRADIENT_LOSS: a tol the sums
    reach but the gradient does not raises ValueError naming gradients."""
    obj = D3.new()
    obj.set_solver_type("fmm")
    x = np.random.default_rng(1).random((50, 3))
    smallest = min(obj._model_errors(x, x)) * pyvorn._core._TOLERANCE_SAFETY
    tol = smallest * pyvorn._core._GRADIENT_LOSS / 2
    obj.set_tolerance(tol)
    obj.plan(x, x)  # the sums reach it
    with pytest.raises(ValueError, match=r"for gradients is below what the fmm model reaches"):
        obj.plan(x, x, gradient=True)
