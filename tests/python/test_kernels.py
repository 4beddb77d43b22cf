"""The compiled kernel catalogue (set_kernel) and exclude_self: every kernel
against its NumPy formula in every solver, the values at r = 0, leaving out
coincident pairs, bad names and parameters, and thread-count independence."""
import math

import numpy as np
import pytest

from reference import VARIANTS, configured, outputs_for_thread_counts, solve

SOLVERS = ["exact", "exact_matvec", "nrnmm", "tree", "fmm"]
# Settings under which every hierarchical solver has a far field on the
# clouds below (a wrong kernel there shows as an error of order one).
HIERARCHICAL = {"nrnmm": dict(nrn_N=4, poly_ord=4), "tree": dict(Depth=3, poly_ord=4),
                "fmm": dict(Depth=3, poly_ord=4, trans_sym_flag=1)}


def _exp_or_zero(x):
    with np.errstate(over="ignore"):
        return np.exp(x)


# name: (parameters, K(r) in float64 for r > 0, K(0)).
KERNELS = {
    "laplace": ({}, lambda r: 1.0 / r, math.inf),
    "log": ({}, np.log, -math.inf),
    "gaussian": ({"scale": 0.7}, lambda r: np.exp(-(r / 0.7) ** 2), 1.0),
    "exponential": ({"scale": 0.6}, lambda r: np.exp(-r / 0.6), 1.0),
    "matern32": ({"scale": 0.8},
                 lambda r: (1 + math.sqrt(3) * r / 0.8) * np.exp(-math.sqrt(3) * r / 0.8), 1.0),
    "matern52": ({"scale": 0.9},
                 lambda r: (1 + math.sqrt(5) * r / 0.9 + 5 * r * r / (3 * 0.81))
                 * np.exp(-math.sqrt(5) * r / 0.9), 1.0),
    "cauchy": ({"scale": 0.5}, lambda r: 1 / (1 + (r / 0.5) ** 2), 1.0),
    "multiquadric": ({"c": 0.3}, lambda r: np.sqrt(r * r + 0.09), 0.3),
    "inverse_multiquadric": ({"c": 0.3}, lambda r: 1 / np.sqrt(r * r + 0.09), 1 / 0.3),
    "yukawa": ({"kappa": 2.0}, lambda r: np.exp(-2.0 * r) / r, math.inf),
    "thin_plate": ({}, lambda r: r * r * np.log(r), 0.0),
}
DEFAULTS = {"gaussian": "scale", "exponential": "scale", "matern32": "scale",
            "matern52": "scale", "cauchy": "scale", "multiquadric": "c",
            "inverse_multiquadric": "c", "yukawa": "kappa"}


def kernel_matrix(name, target, source, exclude_self=False):
    """K(x_i, y_j) in float64 from the differences rounded to the points'
    precision; coincident pairs get K(0), or 0 when left out."""
    _, formula, at_zero = KERNELS[name]
    diff = (target[:, None, :] - source[None, :, :]).astype(np.float64)
    r = np.sqrt((diff * diff).sum(axis=2))
    with np.errstate(divide="ignore", invalid="ignore", over="ignore"):
        values = formula(np.where(r == 0, 1.0, r))
    values = np.where(r == 0, at_zero, values)
    if exclude_self:
        values = np.where((target[:, None, :] == source[None, :, :]).all(axis=2), 0.0, values)
    return values


def reference_sum(name, target, w, source, exclude_self=False):
    return kernel_matrix(name, target, source, exclude_self) @ w.astype(np.float64)


def catalogue_object(variant, solver, name, **settings):
    obj = configured(variant, solver, **settings)
    obj.set_kernel(name, **KERNELS[name][0])
    return obj


def relative_error(ans, reference):
    return float(np.max(np.abs(ans.astype(np.float64) - reference)) / np.max(np.abs(reference)))


def problem(variant, count=500, seed=3):
    rng = np.random.default_rng(seed)
    target = rng.random((count, variant.dim)).astype(variant.dtype)
    source = rng.random((count, variant.dim)).astype(variant.dtype)
    w = (rng.random(count) + 0.5).astype(variant.dtype)
    return target, source, w


D3, F2 = VARIANTS[4], VARIANTS[3]


@pytest.mark.parametrize("solver", SOLVERS)
@pytest.mark.parametrize("name", list(KERNELS))
@pytest.mark.parametrize("variant", [D3, F2], ids=str)
def test_every_kernel_in_every_solver_matches_its_formula(variant, name, solver):
    target, source, w = problem(variant)
    obj = catalogue_object(variant, solver, name, **HIERARCHICAL.get(solver, {}))
    ans = solve(obj, target, source, w)
    direct = solver.startswith("exact")
    if variant.dtype == np.float64:
        tolerance = 1e-13 if direct else 1e-4
    else:
        tolerance = 1e-5 if direct else 1e-4
    assert relative_error(ans, reference_sum(name, target, w, source)) < tolerance


@pytest.mark.parametrize("name", list(KERNELS))
def test_values_at_coincident_points(variant, name):
    """A target on a source takes K(0) there, in every solver; with
    exclude_self that pair is left out."""
    rng = np.random.default_rng(5)
    source = rng.random((40, variant.dim)).astype(variant.dtype)
    target = source[[7]]
    w = np.ones(40, variant.dtype)
    at_zero = KERNELS[name][2]
    for solver in SOLVERS:
        obj = catalogue_object(variant, solver, name, **HIERARCHICAL.get(solver, {}))
        alone = solve(obj, target, source[[7]], w[:1])
        assert alone[0] == np.asarray(at_zero, variant.dtype), solver
        ans = solve(obj, target, source, w)
        if math.isinf(at_zero):
            assert ans[0] == at_zero, solver
        obj.set_exclude_self(True)
        ans = solve(obj, target, source, w)
        reference = reference_sum(name, target, w, source, exclude_self=True)
        assert np.isfinite(ans[0]) and relative_error(ans, reference) < 1e-4, solver


@pytest.mark.parametrize("solver", SOLVERS)
def test_exclude_self_gives_the_n_body_sum_for_every_kernel(solver):
    """solve(pts, w, pts) with coincident pairs left out, against a NumPy sum
    that skips the diagonal; duplicated points are left out pairwise too."""
    for variant in (D3, VARIANTS[0]):
        points, _, w = problem(variant, count=300, seed=8)
        points[10] = points[20]  # a duplicate: both pairs (10, 20) are coincident
        for name in KERNELS:
            obj = catalogue_object(variant, solver, name, **HIERARCHICAL.get(solver, {}))
            obj.set_exclude_self(True)
            ans = solve(obj, points, points, w)
            reference = reference_sum(name, points, w, points, exclude_self=True)
            tolerance = 1e-12 if solver.startswith("exact") else 1e-4
            assert relative_error(ans, reference) < tolerance, (variant, name)


@pytest.mark.parametrize("solver", SOLVERS)
def test_exclude_self_with_a_python_kernel(solver):
    """Python kernels are not called for the pairs left out."""
    variant = VARIANTS[2]
    points, _, w = problem(variant, count=60, seed=9)
    calls = []

    def inverse_distance(d):
        calls.append(d)
        return 1.0 / math.hypot(*d)

    settings = {"nrnmm": dict(nrn_N=4, poly_ord=2), "tree": dict(Depth=3, poly_ord=2),
                "fmm": dict(Depth=3, poly_ord=2)}.get(solver, {})
    obj = configured(variant, solver, **settings)
    obj.set_fn1(inverse_distance)
    obj.set_exclude_self(True)
    ans = solve(obj, points, points, w)
    assert all(any(component != 0 for component in d) for d in calls)
    reference = reference_sum("laplace", points, w, points, exclude_self=True)
    assert relative_error(ans, reference) < (1e-13 if solver.startswith("exact") else 1e-2)


def test_exclude_self_is_off_by_default_and_leaves_other_pairs_alone(variant):
    target, source, w = problem(variant, count=200, seed=4)
    obj = configured(variant, "exact")
    assert obj.exclude_self is False
    plain = solve(obj, target, source, w)
    obj.set_exclude_self(True)
    assert obj.exclude_self is True
    assert np.array_equal(solve(obj, target, source, w), plain)


def test_laplace_is_the_default_bit_for_bit(variant):
    target, source, w = problem(variant, count=300, seed=6)
    for solver in SOLVERS:
        default = configured(variant, solver, **HIERARCHICAL.get(solver, {}))
        chosen = configured(variant, solver, **HIERARCHICAL.get(solver, {}))
        chosen.set_kernel("gaussian")
        chosen.set_kernel("laplace")
        assert np.array_equal(solve(default, target, source, w), solve(chosen, target, source, w))


def test_parameters_default_to_one():
    variant = D3
    target, source, w = problem(variant, count=50)
    for name, parameter in DEFAULTS.items():
        implicit = catalogue_object(variant, "exact", name)
        implicit.set_kernel(name)
        explicit = catalogue_object(variant, "exact", name)
        explicit.set_kernel(name, **{parameter: 1.0})
        assert np.array_equal(solve(implicit, target, source, w),
                              solve(explicit, target, source, w)), name


def test_kernel_property_and_replacement(variant):
    obj = variant.new()
    assert obj.kernel == "laplace"
    obj.set_kernel("matern52", scale=2)
    assert obj.kernel == "matern52"
    obj.set_fn1(lambda d: 1.0)
    assert obj.kernel == "python"
    obj.set_kernel("cauchy")
    assert obj.kernel == "cauchy"
    target, source, w = problem(variant, count=3)
    assert np.all(solve(obj, target, source, w) < w.sum())  # cauchy, not the constant 1
    obj.set_fn2(None)
    assert obj.kernel is None
    with pytest.raises(RuntimeError, match="kernel is empty"):
        solve(obj, target, source, w)
    obj.set_kernel("laplace")
    assert obj.kernel == "laplace"


@pytest.mark.parametrize("args, kwargs, match", [
    (("coulomb",), {}, r"unknown kernel \"coulomb\".*\"laplace\".*\"thin_plate\""),
    (("gaussian",), {"c": 1.0}, r"no parameter \"c\".*takes one parameter, scale"),
    (("laplace",), {"scale": 1.0}, r"\"laplace\" takes no parameters"),
    (("yukawa",), {"kappa": 0.0}, r"kappa = 0 is not finite and positive"),
    (("multiquadric",), {"c": -1.0}, r"not finite and positive"),
    (("gaussian",), {"scale": math.inf}, r"not finite and positive"),
    (("cauchy",), {"scale": math.nan}, r"not finite and positive"),
])
def test_bad_names_and_parameters_raise_value_error(args, kwargs, match):
    obj = D3.new()
    obj.set_kernel("exponential", scale=3.0)
    with pytest.raises(ValueError, match=match):
        obj.set_kernel(*args, **kwargs)
    assert obj.kernel == "exponential"  # unchanged


def test_non_numeric_parameter_is_a_type_error():
    with pytest.raises(TypeError, match="scale must be a real number"):
        D3.new().set_kernel("gaussian", scale="wide")


def test_extreme_scales_keep_the_limits():
    """Scales whose squares under- or overflow still give the formula's
    limits: a very narrow Gaussian is 1 at r = 0 and 0 elsewhere."""
    variant = D3
    points = np.array([[0.0, 0.0, 0.0], [1.0, 0.0, 0.0]])
    w = np.ones(2)
    narrow = catalogue_object(variant, "exact", "gaussian")
    narrow.set_kernel("gaussian", scale=1e-200)
    assert list(solve(narrow, points, points, w)) == [1.0, 1.0]
    wide = catalogue_object(variant, "exact", "cauchy")
    wide.set_kernel("cauchy", scale=1e200)
    assert list(solve(wide, points, points, w)) == [2.0, 2.0]
    far = catalogue_object(variant, "exact", "matern32")
    far_points = np.array([[0.0, 0.0, 0.0], [1e300, 0.0, 0.0]])
    assert list(solve(far, far_points[:1], far_points[1:], w[:1])) == [0.0]


DIGEST_SCRIPT = """
import hashlib
import numpy as np
from reference import VARIANTS, configured, solve
from test_kernels import KERNELS, HIERARCHICAL, SOLVERS, problem
digest = hashlib.sha256()
for variant in (VARIANTS[4], VARIANTS[1]):
    target, source, w = problem(variant, count=700, seed=12)
    for name in KERNELS:
        for solver in SOLVERS:
            for exclude in (False, True):
                obj = configured(variant, solver, **HIERARCHICAL.get(solver, {}))
                obj.set_poly_ord(2)
                obj.set_kernel(name, **KERNELS[name][0])
                obj.set_exclude_self(exclude)
                digest.update(solve(obj, target, source, w).tobytes())
                digest.update(solve(obj, source, source, w).tobytes())
print(digest.hexdigest())
"""


def test_every_kernel_gives_the_same_bits_for_one_and_two_threads():
    one, two = outputs_for_thread_counts(DIGEST_SCRIPT)
    assert one == two
