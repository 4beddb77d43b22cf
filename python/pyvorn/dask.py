"""Kernel sums on a Dask cluster (``pip install pyvorn[dask]``).

``pyvorn.dask.kernel_sum`` takes dask arrays (or NumPy arrays) and returns a
dask array of the sums, chunked like the targets. Run it under any Dask
scheduler: the default threads of one process, or a ``distributed.Client``
on a laptop (``LocalCluster``), a cluster or a batch system.

How the work divides ("fmm"):

1. One pass over the points fixes what every task shares: the bounding cube
   of all targets and sources, the Depth (the rule applied to the whole
   target count) and poly_ord (from the tolerance).
2. The upward pass (P2M and M2M) runs once, over all sources, and its
   multipole expansions go to every task. With a tolerance, the result on a
   sample of targets is checked against "exact" first, as
   ``pyvorn.kernel_sum`` does.
3. The targets are regrouped into parts along the finest boxes, in Morton
   (Z) order, so that the parts cover compact, disjoint regions; each part
   runs only its own boxes' M2L, L2L, L2P and near field.
4. Each result goes back to its target's place; the output has the targets'
   chunks.

Every target gets the bits of a single-process "fmm" solve with the same
settings (``vornd3`` and friends with solver "fmm", the same poly_ord, Depth
and trans_sym_flag 1), whatever the chunks, parts and workers. When the
tolerance asks for more than "fmm" reaches, or the problem is small, each
target chunk is summed directly ("exact", the bits of a single-process
"exact" solve).

Every task holds all sources and their weights (dask sends them to each
worker once).
"""
from __future__ import annotations

import math
from typing import Any, Optional

import numpy as np

try:
    import dask
    import dask.array as da
except ImportError as error:  # pragma: no cover - depends on the environment
    raise ImportError("pyvorn.dask needs dask: pip install 'pyvorn[dask]' "
                      "(or pip install 'dask[array]' distributed)") from error

from . import _kernel_sum

# Coarse cells used to cut the targets into parts: the Morton key of a
# target's finest box, shifted to at most 2^PARTITION_BITS cells (per-chunk
# histograms of this size travel to the client).
PARTITION_BITS = 15


# ---- settings shared by every task -------------------------------------------

def _engine(settings: dict):
    """A new engine of the problem's class with the shared settings."""
    cls = _kernel_sum._CLASSES[(settings["precision"], settings["dim"])]
    engine = _kernel_sum._engine(cls, settings["kernel"], settings["kernel_params"],
                                 settings["exclude_self"], settings["nthreads"])
    engine.set_solver_type(settings["solver"])
    if settings["solver"] == "fmm":
        engine.set_poly_ord(settings["poly_ord"])
        engine.set_Depth(settings["Depth"])
        engine.set_trans_sym_flag(1)
        engine.set_bounding_cube(*settings["cube"])
    return engine


def _as_points(array: Any, name: str, dtype=None) -> "da.Array":
    points = da.asarray(array)
    if points.ndim == 1:
        points = points.reshape(-1, 1)
    if points.ndim != 2 or points.shape[1] not in (1, 2, 3):
        raise ValueError(f"{name} must have shape (n, dim) with dim 1, 2 or 3 (or (n,) for "
                         f"dim 1), got shape {points.shape}")
    if points.dtype.kind not in "biuf":
        raise TypeError(f"{name} must hold real numbers, got dtype {points.dtype}")
    # One chunk across the coordinates: a chunk is a set of whole points.
    return points.rechunk({1: -1})


def _settings(x, y, w, kernel, kernel_params, tol, exclude_self, nthreads,
              poly_ord, Depth) -> tuple:
    """The shared settings and the arrays in the problem's dtype."""
    arrays = [x, y] + ([w] if w is not None else [])
    precision = "float32" if all(a.dtype == np.float32 for a in arrays) else "float64"
    dtype = np.dtype(precision)
    x, y = x.astype(dtype), y.astype(dtype)
    if w is not None:
        w = w.astype(dtype)
    dim = x.shape[1]
    settings = {"precision": precision, "dim": dim, "kernel": kernel,
                "kernel_params": dict(kernel_params), "exclude_self": bool(exclude_self),
                "nthreads": nthreads, "solver": "exact"}
    # A bad kernel name or parameter raises here, before any work.
    _engine(settings)

    if tol is None:
        tol = _kernel_sum.DEFAULT_TOL[precision]
    tol = float(tol)
    if not (math.isfinite(tol) and tol > 0.0):
        raise ValueError(f"tol must be finite and positive, got {tol}")
    if tol < _kernel_sum.SMALLEST_TOL[precision]:
        raise ValueError(f"tol = {tol:g} cannot be reached in {precision}: the smallest is "
                         f"{_kernel_sum.SMALLEST_TOL[precision]:g}")
    n, m = x.shape[0], y.shape[0]
    orders = [int(poly_ord)] if poly_ord is not None else \
        _kernel_sum._fmm_orders(precision, dim, n, m, tol)
    if orders:
        cls = _kernel_sum._CLASSES[(precision, dim)]
        settings.update(solver="fmm", poly_ord=orders[0],
                        Depth=int(Depth) if Depth is not None else cls._depth_rule(n))
    # poly_ord given: no check against "exact".
    settings["checked_orders"] = orders if poly_ord is None else []
    settings["tol"] = tol
    return settings, x, y, w


def _cube(settings: dict, x, y) -> tuple:
    """The cube a single-process solve over all points would use."""
    lo, hi = dask.compute(da.minimum(x.min(axis=0), y.min(axis=0)),
                          da.maximum(x.max(axis=0), y.max(axis=0)))
    if not (np.all(np.isfinite(lo)) and np.all(np.isfinite(hi))):
        raise ValueError("targets or sources have a non-finite coordinate; the hierarchical "
                         "solvers need finite points")
    cls = _kernel_sum._CLASSES[(settings["precision"], settings["dim"])]
    origin, length = cls._cube_around(np.stack([lo, hi]))
    return [float(c) for c in origin], float(length)


# ---- the tasks -----------------------------------------------------------------

def _exact_chunk(settings, targets, sources, weights):
    engine = _engine(settings)
    result = np.zeros(len(targets), targets.dtype)
    if weights is None:
        engine.solve(targets, sources, result)
    else:
        engine.solve(targets, weights, sources, result)
    return result


def _weights_or_ones(weights, sources):
    return weights if weights is not None else np.ones(len(sources), sources.dtype)


def _upward(settings, sources, weights):
    """The multipole expansions of all sources (one array per level)."""
    plan = _engine(settings).plan(sources[:1], sources)
    return plan.upward(_weights_or_ones(weights, sources))


def _sample_error(settings, sample, sources, weights, multipole):
    """max |fmm - exact| / max |exact| on the sample targets (inf where
    their finiteness differs, 0 when exact is 0 everywhere)."""
    plan = _engine(settings).plan(sample, sources)
    got = plan.evaluate_targets(multipole, _weights_or_ones(weights, sources),
                                np.arange(len(sample))).astype(np.float64)
    exact = _exact_chunk(dict(settings, solver="exact"), sample, sources,
                         weights).astype(np.float64)
    finite = np.isfinite(exact)
    if not np.array_equal(finite, np.isfinite(got)):
        return math.inf
    scale = np.max(np.abs(exact[finite]), initial=0.0)
    error = np.max(np.abs(got[finite] - exact[finite]), initial=0.0)
    return error / scale if scale > 0 else (0.0 if error == 0 else math.inf)


def _kept(work):
    """The value of a delayed computation, computed now and kept where later
    tasks can use it: on the cluster as a future under a distributed client,
    in this process otherwise."""
    from dask.base import get_scheduler
    client = getattr(get_scheduler(), "__self__", None)  # a Client's get method
    if type(client).__name__ == "Client" and hasattr(client, "compute"):
        return client.compute(work)
    return work.compute()


def _checked_upward(settings, x, y_all, w_all):
    """The upward pass at the first poly_ord of the table whose result meets
    tol on a sample of targets (as pyvorn.kernel_sum checks), persisted; or
    None when none does ("exact" then). settings["poly_ord"] is updated."""
    orders = settings["checked_orders"]
    if not orders:
        return _kept(dask.delayed(_upward)(settings, y_all, w_all))
    n = x.shape[0]
    rows = np.unique(np.linspace(0, n - 1, min(n, _kernel_sum.CHECK_SAMPLE)).astype(np.intp))
    sample = x[rows].compute()
    for order in orders:
        trial = dict(settings, poly_ord=order)
        multipole = _kept(dask.delayed(_upward)(trial, y_all, w_all))
        error = dask.delayed(_sample_error)(trial, sample, y_all, w_all, multipole).compute()
        if error <= settings["tol"]:
            settings["poly_ord"] = order
            return multipole
    return None


def _morton(boxes: np.ndarray, side: int, dim: int) -> np.ndarray:
    """Morton (Z-order) keys of linear box indices (last axis fastest) on a
    grid with `side` boxes per axis."""
    axes = []
    rest = boxes.astype(np.uint64)
    for _ in range(dim):
        axes.append(rest % np.uint64(side))
        rest = rest // np.uint64(side)
    axes.reverse()  # axes[0] is the slowest axis
    bits = max(side - 1, 0).bit_length()
    key = np.zeros(len(boxes), np.uint64)
    for b in range(bits):
        for k in range(dim):
            bit = (axes[k] >> np.uint64(b)) & np.uint64(1)
            key |= bit << np.uint64(b * dim + (dim - 1 - k))
    return key


def _cells(settings, targets, side, shift):
    """The coarse partition cell of each target."""
    boxes = _engine(settings).finest_boxes(targets)
    return _morton(boxes, side, settings["dim"]) >> np.uint64(shift)


def _histogram(cells, count):
    return np.bincount(cells.astype(np.intp), minlength=count)


def _select(targets, cells, lo, hi):
    return targets[(cells >= lo) & (cells < hi)]


def _evaluate_part(settings, pieces, sources, weights, multipole):
    """The sums of one part's targets (the pieces of every input chunk, in
    order), split back into one array per piece."""
    targets = np.concatenate(pieces) if pieces else np.zeros((0, settings["dim"]))
    if len(targets) == 0:
        return [np.zeros(0, sources.dtype) for _ in pieces]
    plan = _engine(settings).plan(targets, sources)
    result = plan.evaluate_targets(multipole, _weights_or_ones(weights, sources),
                                   np.arange(len(targets)))
    return np.split(result, np.cumsum([len(p) for p in pieces])[:-1])


def _assemble(cells, bounds, parts, b, dtype):
    """The results of input chunk b in its own order."""
    result = np.zeros(len(cells), dtype)
    for c, (lo, hi) in enumerate(bounds):
        result[(cells >= lo) & (cells < hi)] = parts[c][b]
    return result


def _bounds(histogram: np.ndarray, parts: int) -> list:
    """Cell ranges [lo, hi) holding about the same number of targets each."""
    total = int(histogram.sum())
    before = np.concatenate([[0], np.cumsum(histogram)])
    cuts = [0]
    for p in range(1, parts):
        cut = int(np.searchsorted(before, total * p / parts, side="left"))
        cuts.append(max(cut, cuts[-1]))
    cuts.append(len(histogram))
    return [(cuts[c], cuts[c + 1]) for c in range(parts) if cuts[c + 1] > cuts[c]]


# ---- the front door ------------------------------------------------------------

def kernel_sum(targets: Any, sources: Any, weights: Any = None, *, kernel: str = "laplace",
               tol: Optional[float] = None, exclude_self: bool = False,
               nthreads: Optional[int] = None, parts: Optional[int] = None,
               poly_ord: Optional[int] = None, Depth: Optional[int] = None,
               **kernel_params: float) -> "da.Array":
    """ans[i] = sum_j K(targets[i], sources[j]) * weights[j] as a dask array.

    targets: (N, dim) dask or NumPy array, dim 1, 2 or 3 ((N,) is read as
    dimension 1); sources: (M, dim); weights: (M,) or None (every weight 1).
    The arithmetic is float32 when every array is float32, float64
    otherwise. The result is chunked like the targets' rows.

    kernel, kernel_params, tol and exclude_self mean what they mean for
    pyvorn.kernel_sum: "fmm" runs with the poly_ord the tolerance table
    gives, or each chunk is summed directly ("exact") when that is cheaper or
    tol is beyond "fmm". As there, "fmm" is checked against "exact" on a
    sample of targets, with the next poly_ord (then "exact") where it misses
    tol; the check runs when this function is called. Compute the result
    under the scheduler that was active when it was made.

    poly_ord, Depth: fix the "fmm" settings yourself (poly_ord alone selects
    "fmm"; Depth defaults to the rule applied to the whole target count).
    parts: the number of target parts (tasks of the downward pass); default
    the number of target chunks. nthreads: threads per task (default: the
    OpenMP default of the worker; distributed's workers set it to 1).

    Every target gets the bits of a single-process solve of the class with
    the same solver and settings. The graph is built eagerly in part: the
    bounding cube, the targets' box histogram and the partition are computed
    when this function is called; the sums when the result is computed.

    Raises ValueError for shapes that do not fit, a bad kernel name or
    parameter, an unreachable tol or non-finite points; TypeError for arrays
    that do not hold real numbers or a kernel that is not a name.
    """
    if not isinstance(kernel, str):
        raise TypeError(f"kernel must be a kernel name (str), got {type(kernel).__name__}")
    x = _as_points(targets, "targets")
    y = _as_points(sources, "sources")
    if x.shape[1] != y.shape[1]:
        raise ValueError(f"targets have dimension {x.shape[1]} but sources {y.shape[1]}")
    w = None
    if weights is not None:
        w = da.asarray(weights)
        if w.dtype.kind not in "biuf":
            raise TypeError(f"weights must hold real numbers, got dtype {w.dtype}")
        if w.ndim != 1 or w.shape[0] != y.shape[0]:
            raise ValueError(f"weights must have shape ({y.shape[0]},) like the sources, got "
                             f"shape {w.shape}")
    if any(math.isnan(s) for s in x.shape + y.shape):
        raise ValueError("targets and sources need known shapes (call compute_chunk_sizes())")
    if parts is not None and (int(parts) != parts or parts < 1):
        raise ValueError(f"parts must be a positive integer, got {parts}")
    settings, x, y, w = _settings(x, y, w, kernel, kernel_params, tol, exclude_self,
                                  nthreads, poly_ord, Depth)
    dtype = np.dtype(settings["precision"])
    n, m = x.shape[0], y.shape[0]
    if n == 0 or m == 0:
        return da.zeros((n,), dtype=dtype, chunks=x.chunks[0])

    # All sources and weights as single arrays, shared by every task.
    y_all = y.rechunk((m, y.shape[1])).to_delayed().ravel()[0]
    w_all = w.rechunk(m).to_delayed().ravel()[0] if w is not None else None
    blocks = x.to_delayed().ravel()
    if settings["solver"] == "fmm":
        settings["cube"] = _cube(settings, x, y)
        multipole = _checked_upward(settings, x, y_all, w_all)
        if multipole is None:
            settings["solver"] = "exact"
    if settings["solver"] == "exact":
        pieces = [da.from_delayed(dask.delayed(_exact_chunk)(settings, block, y_all, w_all),
                                  shape=(rows,), dtype=dtype)
                  for block, rows in zip(blocks, x.chunks[0])]
        return da.concatenate(pieces) if len(pieces) > 1 else pieces[0]

    side = _engine(settings)._boxes_per_side()
    dim = settings["dim"]
    bits = dim * max(side - 1, 0).bit_length()
    shift = max(bits - PARTITION_BITS, 0)
    count = 1 << (bits - shift)
    cells = [dask.delayed(_cells)(settings, block, side, shift) for block in blocks]
    histogram = sum(dask.compute(*[dask.delayed(_histogram)(c, count) for c in cells]))
    bounds = _bounds(histogram, int(parts) if parts is not None else len(blocks))

    results = []
    for lo, hi in bounds:
        pieces = [dask.delayed(_select)(block, c, lo, hi) for block, c in zip(blocks, cells)]
        results.append(dask.delayed(_evaluate_part)(settings, pieces, y_all, w_all, multipole))
    chunks = [da.from_delayed(dask.delayed(_assemble)(c, bounds, results, b, dtype),
                              shape=(rows,), dtype=dtype)
              for b, (c, rows) in enumerate(zip(cells, x.chunks[0]))]
    return da.concatenate(chunks) if len(chunks) > 1 else chunks[0]
