"""kernel_sum: one call that picks the class, the solver and its settings."""
from __future__ import annotations

import math
from typing import Any, Optional

import numpy as np

from . import _core

_CLASSES = {
    ("float64", 1): _core.vornd1, ("float64", 2): _core.vornd2, ("float64", 3): _core.vornd3,
    ("float32", 1): _core.vornf1, ("float32", 2): _core.vornf2, ("float32", 3): _core.vornf3,
}

# The error of "fmm" at poly_ord 1, 2, ... comes from the engine's
# tolerance model (an engine's _model_errors: its catalogue kernel's own
# table, read at the kernel's length over the points' bounding cube, or the
# classes' _fmm_error_table for user kernels; how they were measured is
# written beside them in src/fmm_core/), and so do the
# Depth and the M2L compression for each poly_ord (_cheapest_settings; the
# Depth then counted on the boxes the points occupy, _cheapest_depth_for,
# as a solve with a tolerance counts it).
# Seconds per pair of "exact" and per point (N + M) of "fmm" at poly_ord 1, 2,
# ...: "exact" runs when N * M * EXACT_COST < (N + M) * FMM_COST[poly_ord].
# N = M (4,000 for exact, 20,000 for fmm) uniform random points, float64,
# laplace, both threads of the reference machine (portable build; the machine
# was shared, only the ratios matter). Measured with
#   PYTHONPATH=build/dev python benchmarks/measure_kernel_sum.py --part costs --repeat 1
EXACT_COST = {1: 4.99e-09, 2: 4.73e-09, 3: 4.84e-09}
FMM_COST = {
    1: [2.35e-06, 2.52e-06, 2.66e-06, 2.45e-06, 2.66e-06, 2.79e-06, 2.98e-06, 2.84e-06],
    2: [2.77e-06, 3.01e-06, 2.90e-06, 3.14e-06, 3.32e-06, 5.23e-06, 4.10e-06, 4.55e-06],
    3: [3.97e-06, 3.95e-06, 7.57e-06, 1.77e-05, 4.80e-05, 1.49e-04, 3.74e-04, 1.03e-03],
}

# The table's error times this must reach tol (the engine's tolerance
# model's factor): other point sets and kernels than the measured ones have
# somewhat larger errors, and every result is checked on a sample of targets
# anyway (see _check).
SAFETY = _core._TOLERANCE_SAFETY

# What each precision can reach at all: "exact" sums in the class's precision,
# so its error grows with the rounding of the kernel values and of the sum.
SMALLEST_TOL = {"float64": 1e-13, "float32": 1e-5}
DEFAULT_TOL = {"float64": 1e-6, "float32": 1e-4}

# Targets on which every approximate result is compared with "exact".
CHECK_SAMPLE = 32


def _as_point_rows(points, name: str, given_shape):
    """points (a NumPy or dask array) as rows of 1 to 3 real coordinates;
    (n,) is read as n points in dimension 1."""
    if points.ndim == 1:
        points = points.reshape(-1, 1)
    if points.ndim != 2 or points.shape[1] not in (1, 2, 3):
        raise ValueError(f"{name} must have shape (n, dim) with dim 1, 2 or 3 (or (n,) for "
                         f"dim 1), got shape {given_shape}")
    if points.dtype.kind not in "biuf":
        raise TypeError(f"{name} must hold real numbers, got dtype {points.dtype}")
    return points


def _tolerance(tol: Optional[float], precision: str) -> float:
    """tol as a float, the precision's default for None; ValueError unless
    finite, positive and reachable in the precision."""
    if tol is None:
        tol = DEFAULT_TOL[precision]
    tol = float(tol)
    if not (math.isfinite(tol) and tol > 0.0):
        raise ValueError(f"tol must be finite and positive, got {tol}")
    if tol < SMALLEST_TOL[precision]:
        raise ValueError(f"tol = {tol:g} cannot be reached in {precision}: the smallest is "
                         f"{SMALLEST_TOL[precision]:g}" +
                         (" (pass float64 arrays for more)" if precision == "float32" else ""))
    return tol


def _points(array: Any, name: str) -> np.ndarray:
    return _as_point_rows(np.asarray(array), name, np.shape(array))


def _engine(cls, kernel: str, kernel_params: dict, exclude_self: bool, nthreads: Optional[int]):
    engine = cls()
    engine.set_kernel(kernel, **kernel_params)
    engine.set_exclude_self(bool(exclude_self))
    # The engine's thread setting, where this build has one; otherwise the
    # OpenMP default (OMP_NUM_THREADS) applies.
    if nthreads is not None and hasattr(engine, "set_nthreads"):
        engine.set_nthreads(int(nthreads))
    return engine


def _solve(engine, targets, weights, sources, out):
    if weights is None:
        engine.solve(targets, sources, out)
    else:
        engine.solve(targets, weights, sources, out)


def _check(engine_exact, targets, weights, sources, result, tol) -> bool:
    """Whether result agrees with "exact" within tol on a sample of targets
    (the error relative to the largest |exact| value there)."""
    n = len(targets)
    rows = np.unique(np.linspace(0, n - 1, min(n, CHECK_SAMPLE)).astype(np.intp))
    reference = np.zeros(len(rows), result.dtype)
    _solve(engine_exact, targets[rows], weights, sources, reference)
    return not _relative_miss(reference, result[rows], tol)


def _fmm_orders(precision: str, dim: int, n: int, m: int, tol: float, errors=None) -> list:
    """The poly_ord values "fmm" may try, smallest first (at most two), or
    none when "exact" is the better choice: tol beyond the table, or exact
    cheaper than fmm at the first poly_ord that reaches tol. errors: the
    model's table for the kernel and points (an engine's _model_errors);
    None: the table of user kernels."""
    if errors is None:
        errors = _CLASSES[(precision, dim)]._fmm_error_table()
    # The measured costs end at poly_ord 8: beyond them "exact" is chosen.
    orders = [p for p, error in enumerate(errors, start=1)
              if error * SAFETY <= tol and p <= len(FMM_COST[dim])]
    if not orders or n * m * EXACT_COST[dim] <= (n + m) * FMM_COST[dim][orders[0] - 1]:
        return []
    return orders[:2]


# The gradient of "fmm"'s interpolant is about this much less accurate than
# its values (the engine's constant, shared with plan(..., gradient=True)):
# the poly_ord for a gradient is chosen for tol / GRADIENT_LOSS, and the
# sample check holds the gradient to tol.
GRADIENT_LOSS = _core._GRADIENT_LOSS


def _fmm_settings(cls, poly_ord: int, tol: float, n: int, m: int, kernel: str,
                  errors=None, gradient: bool = False) -> tuple:
    """(Depth, m2l_compression or None): the tolerance model's cheapest for
    poly_ord, with the M2L tables compressed where it finds that cheaper and
    the error of poly_ord (in errors, as for _fmm_orders) times the safety
    plus the compression's error is within tol; gradient: the near-field
    pairs cost what they do with their gradient."""
    return cls._cheapest_settings(poly_ord, tol, n, m, kernel, errors, gradient=gradient)


def _set_fmm_settings(engine, poly_ord: int, tol: float, targets, sources, errors,
                      gradient: bool = False) -> None:
    """The model's settings at poly_ord, the Depth counted on the points."""
    cls = type(engine)
    _, eps = _fmm_settings(cls, poly_ord, tol, len(targets), len(sources), engine.kernel,
                           errors, gradient)
    engine.set_poly_ord(poly_ord)
    engine.set_Depth(cls._cheapest_depth_for(poly_ord, targets, sources, eps, engine.kernel,
                                             gradient=gradient))
    engine.set_m2l_compression(eps)
    # Boxes of a blob much smaller than the boxes get a solve of their own.
    engine.set_near_regions(True)


def _relative_miss(reference, got, tol) -> bool:
    """Whether got misses reference by more than tol * max |reference|
    (non-finite entries must sit where the reference has them)."""
    reference = reference.astype(np.float64)
    got = got.astype(np.float64)
    finite = np.isfinite(reference)
    if not np.array_equal(finite, np.isfinite(got)):
        return True
    if not finite.any():
        return False
    scale = np.max(np.abs(reference[finite]))
    if scale == 0.0:
        return bool(np.any(got[finite] != 0.0))
    return bool(np.max(np.abs(got[finite] - reference[finite])) > tol * scale)


def _with_gradient(engine, checker, targets, weights, sources, result, tol, precision):
    """(result, gradients): "fmm" when it is faster and its sums and gradients
    pass the sample check, "exact" otherwise."""
    if weights is None:
        weights = np.ones(len(sources), sources.dtype)
    n, dim = targets.shape
    errors = engine._model_errors(targets, sources)
    candidates = _fmm_orders(precision, dim, n, len(sources), tol / GRADIENT_LOSS, errors)
    if candidates:
        rows = np.unique(np.linspace(0, n - 1, min(n, CHECK_SAMPLE)).astype(np.intp))
        checker.set_solver_type("exact")
        ref_sums, ref_grad = checker.plan(targets[rows], sources)(weights, gradient=True)
        engine.set_solver_type("fmm")
        engine.set_trans_sym_flag(1)
        for poly_ord in candidates:
            _set_fmm_settings(engine, poly_ord, tol / GRADIENT_LOSS, targets, sources, errors,
                              gradient=True)
            sums, gradients = engine.plan(targets, sources)(weights, gradient=True)
            if not (_relative_miss(ref_sums, sums[rows], tol)
                    or _relative_miss(ref_grad, gradients[rows], tol)):
                result[...] = sums
                return result, gradients
    engine.set_solver_type("exact")
    sums, gradients = engine.plan(targets, sources)(weights, gradient=True)
    result[...] = sums
    return result, gradients


def kernel_sum(targets: Any, sources: Any, weights: Any = None, *, kernel: str = "laplace",
               tol: Optional[float] = None, out: Optional[np.ndarray] = None,
               nthreads: Optional[int] = None, exclude_self: bool = False,
               progress: Any = False, gradient: bool = False,
               **kernel_params: float) -> Any:
    """ans[i] = sum_j K(targets[i], sources[j]) * weights[j], with the solver chosen for you.

    targets: (N, dim) array-like, dim 1, 2 or 3 ((N,) is read as N points in
    dimension 1); sources: (M, dim); weights: (M,) or None (every weight 1).
    The arithmetic is float32 when every array given is float32, float64
    otherwise (integers, lists, float16 ... are converted).

    kernel: a name from the catalogue compiled into the engine ("laplace" =
    1/r, "log", "gaussian", "exponential", "matern32", "matern52", "cauchy",
    "multiquadric", "inverse_multiquadric", "yukawa", "thin_plate"), its
    parameter as a keyword: kernel_sum(x, y, w, kernel="gaussian", scale=0.1).

    tol: the error wanted, relative to the largest |result|: max_i |ans_i -
    exact_i| <= tol * max_i |exact_i|. Default 1e-6 (float64) or 1e-4
    (float32). "fmm" runs with the smallest poly_ord whose measured error is
    well below tol, unless "exact" is faster by the measured costs (small
    problems) or tol is below what "fmm" reaches.
    "fmm" compresses its M2L tables (set_m2l_compression, with the eps the
    tolerance model pairs with the poly_ord) where the model finds that
    cheaper and the compression's error fits in tol as well.
    A cluster of points much smaller than the boxes (a dense blob) has its
    near field summed by a solve of its own (near regions, see the classes'
    set_near_regions) where the model finds that cheaper.
    Every "fmm" result is compared with "exact" on a sample of targets and
    solved again more accurately when it misses tol there. tol smaller than
    the precision can reach (1e-13 for float64, 1e-5 for float32) raises
    ValueError.

    out: a writable NumPy floating-point array of shape (N,) that receives
    the result (converted to its dtype) and is returned; by default a new
    array of the arithmetic's dtype is returned.

    nthreads: the number of threads, where the engine has such a setting;
    otherwise it is accepted and ignored, and OMP_NUM_THREADS (read when
    pyvorn is imported) decides.

    exclude_self: leave out pairs with targets[i] == sources[j] (every
    coordinate equal), for example the self term of an N-body potential:
    kernel_sum(x, x, m, exclude_self=True).

    progress: True shows a tqdm bar per phase of the solve (tqdm is optional:
    without it a warning is given once and the sum runs without bars); a
    callable f(phase, done, total) is called instead, as the classes'
    set_progress describes. The sample check against "exact" reports
    nothing. Default False: no reports.

    gradient: True returns the pair (sums, gradients), gradients[i] =
    sum_j grad_x K(targets[i], sources[j]) * weights[j], an (N, dim) array of
    the arithmetic's dtype (the gradient with respect to the target). tol
    then bounds the gradient's error as well (relative to the largest
    |gradient|): "fmm" runs at a poly_ord chosen for tol / 30 (its gradient
    is less accurate than its sums) and both are checked on the sample;
    otherwise "exact" forms the gradient analytically. Coincident pairs give
    a zero gradient for the kernels smooth at r = 0 and NaN for laplace,
    log, exponential and yukawa, unless exclude_self leaves them out.

    Raises ValueError for shapes that do not fit, a bad kernel name or
    parameter, tol that is not positive or unreachable, non-finite points or
    weights (when a hierarchical solver runs); TypeError for an out that is
    not a NumPy floating-point array, a kernel that is not a name or a
    progress that is neither a bool nor a callable.
    """
    if not isinstance(kernel, str):
        raise TypeError(f"kernel must be a kernel name (str), got {type(kernel).__name__}; "
                        "for a Python function use the classes' set_fn1/set_fn2")
    x = _points(targets, "targets")
    y = _points(sources, "sources")
    if x.shape[1] != y.shape[1]:
        raise ValueError(f"targets have dimension {x.shape[1]} but sources {y.shape[1]}")
    w = None
    arrays = [x, y]
    if weights is not None:
        w = np.asarray(weights)
        if w.dtype.kind not in "biuf":
            raise TypeError(f"weights must hold real numbers, got dtype {w.dtype}")
        if w.ndim != 1 or len(w) != len(y):
            raise ValueError(f"weights must have shape ({len(y)},) like the sources, got "
                             f"shape {w.shape}")
        arrays.append(w)
    precision = "float32" if all(a.dtype == np.float32 for a in arrays) else "float64"
    dtype = np.dtype(precision)
    dim = x.shape[1]
    x, y = x.astype(dtype, copy=False), y.astype(dtype, copy=False)
    if w is not None:
        w = w.astype(dtype, copy=False)

    tol = _tolerance(tol, precision)

    if out is None:
        result = np.zeros(len(x), dtype)
    else:
        if not isinstance(out, np.ndarray) or out.dtype.kind != "f":
            raise TypeError("out must be a writable NumPy floating-point array")
        if out.shape != (len(x),):
            raise ValueError(f"out must have shape ({len(x)},), got {out.shape}")
        if not out.flags.writeable:
            raise ValueError("out is read-only")
        result = out

    cls = _CLASSES[(precision, dim)]
    engine = _engine(cls, kernel, kernel_params, exclude_self, nthreads)
    if progress is not False:
        engine.set_progress(progress)
    if gradient:
        checker = _engine(cls, kernel, kernel_params, exclude_self, nthreads)
        return _with_gradient(engine, checker, x, w, y, result, tol, precision)
    errors = engine._model_errors(x, y)
    candidates = _fmm_orders(precision, dim, len(x), len(y), tol, errors)
    if not candidates:
        _solve(engine, x, w, y, result)
        return result

    answer = np.zeros(len(x), dtype)
    engine.set_solver_type("fmm")
    engine.set_trans_sym_flag(1)
    checker = _engine(cls, kernel, kernel_params, exclude_self, nthreads)
    for poly_ord in candidates:
        _set_fmm_settings(engine, poly_ord, tol, x, y, errors)
        _solve(engine, x, w, y, answer)
        if _check(checker, x, w, y, answer, tol):
            result[...] = answer
            return result
    engine.set_solver_type("exact")
    _solve(engine, x, w, y, result)
    return result
