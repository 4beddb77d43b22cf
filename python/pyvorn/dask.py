"""Kernel sums on a Dask cluster (``pip install pyvorn[dask]``).

``pyvorn.dask.kernel_sum`` takes dask arrays (or NumPy arrays) and returns a
dask array of the sums, chunked like the targets. Run it under any Dask
scheduler: the default threads of one process, or a ``distributed.Client``
on a laptop (``LocalCluster``), a cluster or a batch system.

How the work divides ("fmm"):

1. One pass over the points fixes what every task shares: the bounding cube
   of all targets and sources, poly_ord (from the tolerance) and the Depth
   (the tolerance model's cheapest for that poly_ord and the whole counts).
2. The upward pass (P2M and M2M) runs once for the result, over all
   sources. Expansions are kept only for boxes holding sources, each task
   receives only those its targets' far field reads (``far_boxes``): of the
   finest level straight from the P2M parts, of the coarser levels from
   M2M; the scheduler frees them once every task has its share. With a
   tolerance, the result on a sample of targets is checked against "exact"
   first, as ``pyvorn.kernel_sum`` does (that check runs its own upward
   pass).
3. The targets are regrouped into parts along the finest boxes, in Morton
   (Z) order, so that the parts cover compact, disjoint regions; each part
   runs only its own boxes' M2L, L2L, L2P and near field, with the sources
   of the boxes next to its own.
4. Each result goes back to its target's place; the output has the targets'
   chunks.

Every target gets the bits of a single-process "fmm" solve with the same
settings (``vornd3`` and friends with solver "fmm", the same poly_ord, Depth
and trans_sym_flag 1), whatever the chunks, parts and workers. When the
tolerance asks for more than "fmm" reaches, or the problem is small, each
target chunk is summed directly ("exact", the bits of a single-process
"exact" solve).

On a distributed cluster (a ``distributed.Client`` is the active
scheduler), the inputs are persisted where they are and every task that
reads an input chunk runs on the worker holding it: no worker copies
another's chunks. A part's targets and near sources are cut from the chunks
only once the parts a few per thread ahead of it are evaluated, and each
thread's next source part only while it runs P2M on one, so that pieces do
not pile up on a worker waiting for the other. The result is persisted as
well: the sums start computing when kernel_sum returns. If a worker holding
input chunks leaves the cluster before then, the tasks bound to it wait for
it; call kernel_sum again on the remaining workers.

No task holds all sources: P2M runs on parts of the sources cut along
boxes one level above the finest, each part takes its rows one M2M step up
(the finest level is never gathered), one M2M over the gathered rows makes
the coarser levels, and each target part receives only the sources its
near field reads. A target whose far field is not finite (an overflowing
expansion) is summed directly, chunk of sources by chunk in source order,
which gives the bits of "exact".
"""
from __future__ import annotations

import contextlib
import math
import uuid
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

# On a distributed cluster, how many parts per thread of the cluster may have
# their targets cut from the chunks before the parts ahead of them are
# evaluated: enough that no worker waits for another's pieces, few enough
# that the pieces of later parts do not pile up while it does.
PARTS_AHEAD_PER_THREAD = 4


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
        engine.set_m2l_compression(settings.get("m2l_compression"))
        engine.set_bounding_cube(*settings["cube"])
    return engine


def _as_points(array: Any, name: str) -> "da.Array":
    given = da.asarray(array)
    points = _kernel_sum._as_point_rows(given, name, given.shape)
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
        # Chunked like the sources: chunk i's weights are chunk i's sources'.
        w = w.astype(dtype).rechunk((y.chunks[0],))
    dim = x.shape[1]
    settings = {"precision": precision, "dim": dim, "kernel": kernel,
                "kernel_params": dict(kernel_params), "exclude_self": bool(exclude_self),
                "nthreads": nthreads, "solver": "exact"}
    # A bad kernel name or parameter raises here, before any work.
    _engine(settings)

    tol = _kernel_sum._tolerance(tol, precision)
    n, m = x.shape[0], y.shape[0]
    # The orders to try, each checked against "exact" (poly_ord given: no
    # check); with a tolerance they are chosen once the bounding cube is
    # known (_choose_orders).
    orders = [int(poly_ord)] if poly_ord is not None else None
    if orders:
        settings.update(solver="fmm", poly_ord=orders[0])
    settings["given_Depth"] = int(Depth) if Depth is not None else None
    settings["orders"] = orders
    settings["checked"] = poly_ord is None
    settings["tol"] = tol
    return settings, x, y, w


def _extent(x, y) -> tuple:
    """(lowest, highest) coordinate of all points along each axis."""
    return dask.compute(da.minimum(x.min(axis=0), y.min(axis=0)),
                        da.maximum(x.max(axis=0), y.max(axis=0)))


def _finite(extent) -> bool:
    return bool(np.all(np.isfinite(extent[0])) and np.all(np.isfinite(extent[1])))


def _cube(settings: dict, extent) -> tuple:
    """The cube a single-process solve over all points would use."""
    if not _finite(extent):
        raise ValueError("targets or sources have a non-finite coordinate; the hierarchical "
                         "solvers need finite points")
    cls = _kernel_sum._CLASSES[(settings["precision"], settings["dim"])]
    origin, length = cls._cube_around(np.stack(extent))
    return [float(c) for c in origin], float(length)


def _choose_orders(settings: dict, extent, n: int, m: int) -> None:
    """With a tolerance, the orders kernel_sum would try on these points: the
    kernel's errors are read at its length over the bounding cube's edge."""
    if settings["orders"] is not None:
        return
    edge = _cube(settings, extent)[1] if _finite(extent) else math.nan
    errors = _engine(settings)._model_errors_for_edge(edge)
    settings["errors"] = errors
    settings["orders"] = _kernel_sum._fmm_orders(settings["precision"], settings["dim"], n, m,
                                                 settings["tol"], errors)
    if settings["orders"]:
        settings.update(solver="fmm", poly_ord=settings["orders"][0])


# ---- where the chunks live -------------------------------------------------------

def _distributed_client():
    """The distributed Client that computes dask collections now, or None
    (the threads, processes or sync schedulers of one machine)."""
    try:
        import distributed
    except ImportError:  # pragma: no cover - depends on the environment
        return None
    client = getattr(dask.base.get_scheduler(), "__self__", None)
    return client if isinstance(client, distributed.Client) else None


def _held(client, arrays):
    """(the arrays persisted on the cluster, the worker holding each chunk by
    key). The tasks that read a chunk are then pinned to its holder: left to
    itself, the scheduler places them on whichever worker is less busy and
    copies the chunk there (at 10^7 points, 660 MB of input chunks reached
    the second of two workers)."""
    import distributed

    arrays = client.persist(arrays)
    distributed.wait(arrays)
    holders = client.who_has(distributed.futures_of(arrays))
    return arrays, {key: sorted(workers)[0] for key, workers in holders.items() if workers}


def _chunks(array, holders):
    """The delayed chunks of an array (of a persisted one: with its futures,
    which an optimised graph would drop)."""
    return list(array.to_delayed(optimize_graph=not holders).ravel())


def _pinned(holder):
    """Tasks made inside run on the worker `holder` (None: anywhere). Strict:
    a loose restriction lets work stealing move them, and the chunk with them."""
    if holder is None:
        return contextlib.nullcontext()
    return dask.annotate(workers=[holder], allow_other_workers=False, priority=1)


def _spread(function, shape, *flat):
    """function(*args) of the arguments _delayed flattened (shape: None for
    an argument, the length for a list)."""
    args, at = [], 0
    for length in shape:
        if length is None:
            args.append(flat[at])
            at += 1
        else:
            args.append(list(flat[at:at + length]))
            at += length
    return function(*args)


def _delayed(function, *args):
    """dask.delayed(function)(*args) with each list of delayed values passed
    as separate arguments: a task that takes them as a list leaves the futures
    of persisted chunks out of its graph, and nothing would keep the chunks
    alive until the result is computed."""
    shape, flat = [], []
    for arg in args:
        if isinstance(arg, list):
            shape.append(len(arg))
            flat.extend(arg)
        else:
            shape.append(None)
            flat.append(arg)
    key = f"{function.__name__.lstrip('_')}-{uuid.uuid4().hex}"
    return dask.delayed(_spread)(function, tuple(shape), *flat, dask_key_name=key)


def _started(client, chunks):
    """The result's chunks as one array; on a distributed cluster already
    computing there. The array optimisation of a later compute would fuse
    the graph's tasks and drop where each is pinned; persisting without it
    keeps them."""
    result = da.concatenate(chunks) if len(chunks) > 1 else chunks[0]
    if client is None:
        return result
    return client.persist(result, optimize_graph=False)


def _threads(client):
    """The cluster's worker threads, a worker's address for each, taking the
    workers in turn."""
    counts = dict(sorted(client.nthreads().items()))
    threads = []
    for turn in range(max(counts.values(), default=0)):
        threads += [worker for worker, count in counts.items() if count > turn]
    return threads


def _first_placed(worker):
    """Tasks made inside (the parts' evaluations) start on `worker` (None:
    where the scheduler likes), after every other ready task there: a
    worker first cuts the pieces the other is waiting for. Work stealing
    may still move them to an idle worker."""
    if worker is None:
        return contextlib.nullcontext()
    return dask.annotate(workers=[worker], allow_other_workers=True, priority=-1)


def _done(evaluated):
    """A token that a part has been evaluated (nothing to copy)."""
    return 0


def _after(done, j, ahead):
    """The tokens item j's work waits for: item j - ahead of `done` finished
    (none without a window or before it fills)."""
    return [dask.delayed(_done)(done[j - ahead])] if ahead and j >= ahead else []


# ---- the tasks -----------------------------------------------------------------
# Every task receives plain NumPy arrays (dask passes the computed chunks).

def _ones_if_none(weights, sources):
    return weights if weights is not None else np.ones(len(sources), sources.dtype)


def _weights_for(weights, targets):
    """The weights of a chunk if there are targets to sum over it, else an
    empty array (where the weights lie apart from their sources, only the
    needed ones travel)."""
    if weights is None or len(targets):
        return weights
    return weights[:0].copy()


def _add_exact(settings, targets, partial, sources, weights):
    """partial + the "exact" sums of the targets over one chunk of sources,
    accumulated in source order: folded over the chunks in order, the bits
    of one "exact" solve over all sources."""
    if len(targets) == 0 or len(sources) == 0:
        return partial
    engine = _engine(dict(settings, solver="exact"))
    return engine._add_exact(targets, _ones_if_none(weights, sources), sources, partial)


def _exact_sums(settings, targets, source_chunks, holders=None):
    """Lazy "exact" sums of delayed targets over every source chunk, in
    order; each chunk's share runs where the chunk is held."""
    dtype = np.dtype(settings["precision"])
    holders = holders or {}
    partial = dask.delayed(lambda t: np.zeros(len(t), dtype))(targets)
    for sources, weights in source_chunks:
        if weights is not None:
            with _pinned(holders.get(weights.key)):
                weights = dask.delayed(_weights_for)(weights, targets)
        with _pinned(holders.get(sources.key)):
            partial = dask.delayed(_add_exact)(settings, targets, partial, sources, weights)
    return partial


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


def _smallest_unsigned(values: np.ndarray, bound: int) -> np.ndarray:
    """values (all below bound) in the narrowest unsigned dtype that holds
    them: located points are kept for the whole computation."""
    for dtype in (np.uint16, np.uint32):
        if bound <= np.iinfo(dtype).max + 1:
            return values.astype(dtype)
    return values


def _located(settings, points, grid, with_boxes):
    """(boxes or None, partition cells) of a chunk of points. With
    with_boxes (the sources: their near field is picked by box), boxes is
    (the finest boxes ascending, the rows in that order): each part then
    finds its near boxes' rows by bisection instead of testing every row,
    and the order within a box is the chunk's."""
    boxes = _engine(settings).finest_boxes(points)
    side, shift, count = grid
    cells = _smallest_unsigned(_morton(boxes, side, settings["dim"]) >> np.uint64(shift), count)
    if not with_boxes:
        return None, cells
    boxes = _smallest_unsigned(boxes, side ** settings["dim"])
    rows = np.argsort(boxes, kind="stable")
    rows = rows.astype(np.uint32) if len(rows) <= np.iinfo(np.uint32).max else rows
    return (boxes[rows], rows), cells


def _histogram(located, count):
    return np.bincount(located[1].astype(np.intp), minlength=count)


def _in_cells(located, lo, hi, *after):
    cells = located[1]
    return (cells >= lo) & (cells < hi)


def _select(points, located, lo, hi, *after):
    """The points of a chunk in cells [lo, hi) (after: tokens of work to wait
    for)."""
    return points[_in_cells(located, lo, hi)]


def _take(points, chosen):
    return points[chosen]


def _take_weights(weights, chosen, dtype):
    """weights[chosen], or ones for the chosen rows where there are no
    weights."""
    if weights is not None:
        return weights[chosen]
    count = int(chosen.sum()) if chosen.dtype == bool else len(chosen)
    return np.ones(count, dtype)


def _finest_part(settings, sources, weights):
    """(boxes, rows) of the finest-level expansions of one source part
    (whole finest boxes)."""
    sources, weights = np.concatenate(sources), np.concatenate(weights)
    if len(sources) == 0:
        return np.zeros(0, np.uint64), None
    return _engine(settings).plan(sources[:1], sources, keep_tables=False).p2m(weights)


def _grid_plan(settings):
    """A plan on the shared grid (one point at the cube's corner): M2M needs
    only the grid and the nodes."""
    corner = np.asarray([settings["cube"][0]], dtype=settings["precision"])
    return _engine(settings).plan(corner, corner, keep_tables=False)


def _finest_level(settings):
    return _engine(settings)._boxes_per_side().bit_length() - 1


def _gathered_level(settings):
    """The level whose rows the source parts hand to the one M2M over all:
    the finest level's parents (each part runs the first M2M step over its
    own boxes; the parts are cut along parents), or the finest level where
    M2M has no step below it (no expansions above level 2)."""
    finest = _finest_level(settings)
    return finest - 1 if finest >= 3 else finest


def _parent_rows(settings, part):
    """(boxes, rows) of one source part at the gathered level: the first M2M
    step over the part's own finest rows (its boxes' parents hold no box of
    another part, so these rows have the bits of M2M over all)."""
    boxes, rows = part
    if rows is None or len(boxes) == 0:
        return boxes, rows
    level = _gathered_level(settings)
    if level == _finest_level(settings):
        return boxes, rows
    return _grid_plan(settings).m2m(boxes, rows)[level]


def _coarse_m2m(settings, parts):
    """Every level above the finest from the gathered rows of all source
    parts (the finest level is left empty: each target part takes its
    finest rows from the source parts directly, so neither the whole finest
    level nor its M2M step is ever held in one task)."""
    parts = [(boxes, rows) for boxes, rows in parts if rows is not None and len(boxes)]
    # The parts go in as they are: their rows are copied once, into the table.
    levels = _grid_plan(settings).m2m([b for b, _ in parts], [r for _, r in parts],
                                      level=_gathered_level(settings))
    boxes, rows = levels[-1]
    levels[-1] = (boxes[:0], rows[:0].copy())
    return levels


def _finest_share(part, far, *after):
    """The finest rows of one source part whose boxes `far` (far_boxes of a
    target part) names at the finest level."""
    boxes, rows = part
    if rows is None:
        return boxes, None
    keep = np.isin(boxes, far[-1], assume_unique=True)
    return boxes[keep], rows[keep]


def _with_finest(coarse, shares):
    """The expansions a part reads: its share of the coarse levels and its
    finest rows gathered from every source part (in ascending box order)."""
    shares = [(boxes, rows) for boxes, rows in shares if rows is not None and len(boxes)]
    levels = list(coarse)
    if shares:
        boxes = np.concatenate([b for b, _ in shares])
        order = np.argsort(boxes, kind="stable")
        levels[-1] = (boxes[order], np.concatenate([r for _, r in shares])[order])
    return levels


def _boxes_by_part(settings, points, located, bounds):
    """For each part (cells [lo, hi) of bounds), the finest boxes (ascending)
    holding this chunk's targets of the part."""
    engine = _engine(settings)
    boxes = engine.finest_boxes(points)
    part = np.searchsorted(np.asarray([hi for _, hi in bounds]), located[1], side="right")
    # One sort of (part, box) keys instead of a pass over the chunk per part.
    shift = np.uint64((engine._boxes_per_side() ** settings["dim"] - 1).bit_length())
    keys = np.unique(part.astype(np.uint64) << shift | boxes)
    starts = np.searchsorted(keys >> shift, np.arange(len(bounds) + 1, dtype=np.uint64))
    mask = (np.uint64(1) << shift) - np.uint64(1)
    return [keys[a:b] & mask for a, b in zip(starts[:-1], starts[1:])]


def _far_expansions(multipole, far, *after):
    """Of every level, only the expansions of the boxes `far` names (a
    part's targets need no more, and the rest need not travel to its
    worker)."""
    chosen = []
    for (level_boxes, rows), wanted in zip(multipole, far):
        keep = np.isin(level_boxes, wanted, assume_unique=True)
        chosen.append((level_boxes[keep], rows[keep]))
    return chosen


def _near_rows(located, near, *after):
    """The rows of a chunk's sources lying in the given boxes (ascending),
    box by box, each box's in the chunk's order (the plan that takes them
    keeps each box's sources in the order given, which is all its sums
    depend on)."""
    boxes, rows = located[0]
    near = near.astype(boxes.dtype)  # lossless: both are boxes of one grid
    first = np.searchsorted(boxes, near, side="left")
    counts = np.searchsorted(boxes, near, side="right") - first
    # Every run first[i] .. first[i] + counts[i] - 1, one after another.
    total = int(counts.sum())
    starts = np.repeat(first - (np.cumsum(counts) - counts), counts)
    return rows[np.arange(total) + starts]


def _placeholder_source(settings, near):
    """A point at the centre of the first finest box not in `near`."""
    side = _engine(settings)._boxes_per_side()
    dim = settings["dim"]
    box = next(b for b in range(side ** dim) if b >= len(near) or near[b] != b)
    index = [(box // side ** (dim - 1 - k)) % side for k in range(dim)]
    origin, length = settings["cube"]
    h = length / side
    return np.asarray([[origin[k] + (index[k] + 0.5) * h for k in range(dim)]],
                      dtype=settings["precision"])


def _evaluate_part(settings, pieces, near_sources, near_weights, multipole, near):
    """(sums of one part's targets, the rows whose far field was not finite):
    the part's targets are the pieces of every input chunk, in order; the
    sources are those their near field reads (every chunk's, in order)."""
    targets = np.concatenate(pieces)
    sources = np.concatenate(near_sources)
    weights = np.concatenate(near_weights)
    if len(targets) == 0:
        return np.zeros(0, settings["precision"]), np.zeros(0, np.int64)
    if len(sources) == 0:
        # No source near any of these targets: the far field is all there
        # is, but a plan needs a source. One of weight 0 at the centre of a
        # box outside the near field is never read (the expansions are given).
        sources, weights = _placeholder_source(settings, near), np.zeros(1, targets.dtype)
    # Evaluated once: kernel tables are made level by level, as a solve makes
    # them, instead of all being held at once.
    plan = _engine(settings).plan(targets, sources, keep_tables=False)
    return plan.evaluate_targets(multipole, weights, np.arange(len(targets)),
                                 near_sources_only=True)


def _unfinished_targets(pieces, evaluated):
    return np.concatenate(pieces)[evaluated[1]]


def _finished(evaluated, repaired, sizes):
    """The part's sums with the unfinished rows replaced by their direct
    sums, split into one array per input chunk."""
    sums, rows = evaluated
    sums = sums.copy()
    sums[rows] = repaired
    return np.split(sums, np.cumsum(sizes)[:-1])


def _piece_sizes(pieces):
    return [len(p) for p in pieces]


def _assemble(located, bounds, pieces, dtype):
    """The results of an input chunk in its own order (pieces: its targets'
    sums from each part)."""
    result = np.zeros(len(located[1]), dtype)
    for (lo, hi), piece in zip(bounds, pieces):
        result[_in_cells(located, lo, hi)] = piece
    return result


def _bounds(histogram: np.ndarray, parts: int, step: int = 1) -> list:
    """Cell ranges [lo, hi) holding about the same number of points each,
    cut only at multiples of step (a power of two dividing the cell count:
    in Morton order, step cells make one box of a coarser level)."""
    total = int(histogram.sum())
    before = np.concatenate([[0], np.cumsum(histogram)])
    cuts = [0]
    for p in range(1, parts):
        cut = int(np.searchsorted(before, total * p / parts, side="left"))
        cuts.append(max(cut // step * step, cuts[-1]))
    cuts.append(len(histogram))
    return [(cuts[c], cuts[c + 1]) for c in range(parts) if cuts[c + 1] > cuts[c]]


class _Problem:
    """The delayed chunks of one problem and how they are cut: targets in
    parts of whole finest boxes, sources likewise for P2M, each part's near
    sources picked from every source chunk.

    On a distributed cluster (holders: the worker holding each input chunk,
    by key), every task that reads a chunk, or what is made from that chunk
    alone, runs where the chunk is, and a part's targets are cut from their
    chunks only once the part PARTS_AHEAD_PER_THREAD times the cluster's
    threads before it has been evaluated: the workers never copy a chunk,
    nor cut every part's pieces ahead while they wait for each other."""

    def __init__(self, settings, x, y, w, parts, source_parts, holders=None, threads=()):
        self.settings = settings
        self.holders = holders or {}
        self.threads = list(threads)
        self.parts_ahead = PARTS_AHEAD_PER_THREAD * len(self.threads) if holders else 0
        side = _engine(settings)._boxes_per_side()
        bits = settings["dim"] * max(side - 1, 0).bit_length()
        shift = max(bits - PARTITION_BITS, 0)
        count = 1 << (bits - shift)
        grid = (side, shift, count)
        self.targets = _chunks(x, holders)
        self.target_rows = list(x.chunks[0])
        self.sources = _chunks(y, holders)
        self.weights = _chunks(w, holders) if w is not None else [None] * len(self.sources)
        self.target_located = self._each(self.targets, _located, settings, grid, False)
        self.source_located = self._each(self.sources, _located, settings, grid, True)
        if holders:
            # Located once, held where their chunks are (every part reads them).
            self.target_located, self.source_located = dask.persist(self.target_located,
                                                                    self.source_located)
        histograms = dask.compute(
            [self._on(t, _histogram, at, count)
             for t, at in zip(self.targets, self.target_located)],
            [self._on(s, _histogram, at, count)
             for s, at in zip(self.sources, self.source_located)])
        self.target_bounds = _bounds(sum(histograms[0]), parts or len(self.targets))
        # Source parts hold whole boxes of the gathered level (see _parent_rows).
        levels_up = _finest_level(settings) - _gathered_level(settings)
        step = 1 << max(settings["dim"] * levels_up - shift, 0)
        self.source_bounds = _bounds(sum(histograms[1]), source_parts or len(self.sources), step)
        by_chunk = dask.compute([self._on(t, _boxes_by_part, settings, t, at, self.target_bounds)
                                 for t, at in zip(self.targets, self.target_located)])[0]
        self.part_boxes = [np.unique(np.concatenate([chunk[c] for chunk in by_chunk]))
                           for c in range(len(self.target_bounds))]

    def _on(self, chunk, function, *args):
        """function(*args) delayed, run where `chunk` (a delayed input chunk)
        is held."""
        with _pinned(self.holders.get(getattr(chunk, "key", None))):
            return _delayed(function, *args)

    def _each(self, chunks, function, settings, *args):
        return [self._on(c, function, settings, c, *args) for c in chunks]

    def _source_selection(self, rows):
        """(points, weights) of each source chunk's chosen rows, rows[i] the
        delayed rows of chunk i; each taken where its chunk is."""
        dtype = np.dtype(self.settings["precision"])
        points = [self._on(s, _take, s, r) for s, r in zip(self.sources, rows)]
        weights = [self._on(w if w is not None else s, _take_weights, w, r, dtype)
                   for s, w, r in zip(self.sources, self.weights, rows)]
        return points, weights

    def upward(self, settings):
        """Delayed (expansions of the levels above the finest, finest rows of
        each source part): P2M per source part, M2M once."""
        finest = []
        # Each thread's next source part is cut while it runs P2M on one: the
        # parts are never all cut at once (a copy of every source).
        ahead = len(self.threads)
        for j, (lo, hi) in enumerate(self.source_bounds):
            after = _after(finest, j, ahead)
            rows = [self._on(s, _in_cells, at, lo, hi, *after)
                    for s, at in zip(self.sources, self.source_located)]
            points, weights = self._source_selection(rows)
            finest.append(_delayed(_finest_part, settings, points, weights))
        parents = [dask.delayed(_parent_rows)(settings, part) for part in finest]
        return _delayed(_coarse_m2m, settings, parents), finest

    def sums(self, settings, pieces, boxes, upward, thread=None, after=()):
        """(delayed sums of the targets in `pieces` (delayed arrays), one per
        piece; the delayed evaluation of the part). boxes: the finest boxes
        holding these targets; after: tokens the part's work waits for."""
        coarse, finest = upward
        engine = _engine(settings)
        # What the part reads is known now: its work is one step from its inputs.
        near, far_boxes = engine.near_boxes(boxes), engine.far_boxes(boxes)
        far = _delayed(_with_finest, dask.delayed(_far_expansions)(coarse, far_boxes, *after),
                       [dask.delayed(_finest_share)(part, far_boxes, *after) for part in finest])
        rows = [self._on(s, _near_rows, at, near, *after)
                for s, at in zip(self.sources, self.source_located)]
        points, weights = self._source_selection(rows)
        with _first_placed(thread):
            evaluated = _delayed(_evaluate_part, settings, pieces, points, weights, far, near)
        unfinished = _delayed(_unfinished_targets, pieces, evaluated)
        repaired = _exact_sums(settings, unfinished, list(zip(self.sources, self.weights)),
                               self.holders)
        sizes = _delayed(_piece_sizes, pieces)
        finished = dask.delayed(_finished, nout=len(pieces))(evaluated, repaired, sizes)
        return list(finished), evaluated

    def result(self, settings, upward):
        dtype = np.dtype(settings["precision"])
        parts, evaluated = [], []
        for c, (lo, hi) in enumerate(self.target_bounds):
            after = _after(evaluated, c, self.parts_ahead)
            pieces = [self._on(t, _select, t, at, lo, hi, *after)
                      for t, at in zip(self.targets, self.target_located)]
            thread = self.threads[c % len(self.threads)] if self.threads else None
            sums, part = self.sums(settings, pieces, self.part_boxes[c], upward, thread, after)
            parts.append(sums)
            evaluated.append(part)
        return [da.from_delayed(self._on(t, _assemble, at, self.target_bounds,
                                         [sums[b] for sums in parts], dtype),
                                shape=(rows,), dtype=dtype)
                for b, (t, at, rows) in enumerate(zip(self.targets, self.target_located,
                                                      self.target_rows))]


def _sample_misses(sums, exact, tol):
    """Whether the sample's sums miss "exact" by more than tol (as kernel_sum
    judges its sample)."""
    return _kernel_sum._relative_miss(exact, np.concatenate(sums), tol)


def _depth_for(settings, poly_ord, n, m):
    """(Depth, m2l_compression): the given Depth with full tables, or the
    tolerance model's cheapest Depth and compression (as pyvorn.kernel_sum
    chooses them)."""
    if settings["given_Depth"] is not None:
        return settings["given_Depth"], None
    cls = _kernel_sum._CLASSES[(settings["precision"], settings["dim"])]
    return _kernel_sum._fmm_settings(cls, poly_ord, settings["tol"], n, m, settings["kernel"],
                                     settings.get("errors"))


def _checked_run(settings, x, y, w, parts, source_parts, placement):
    """(problem, delayed expansions) at the first poly_ord whose result meets
    tol on a sample of targets (as pyvorn.kernel_sum checks); or
    None when none does ("exact" then). settings gets the poly_ord and Depth."""
    n, m = x.shape[0], y.shape[0]
    problem = sample = exact = None
    for order in settings["orders"]:
        depth, eps = _depth_for(settings, order, n, m)
        trial = dict(settings, poly_ord=order, Depth=depth, m2l_compression=eps)
        if problem is None or problem.settings["Depth"] != trial["Depth"]:
            problem = _Problem(trial, x, y, w, parts, source_parts, *placement)
        # Lazy, not kept: the scheduler frees the expansions once every part
        # has taken its share of them (the sample's check makes its own).
        upward = problem.upward(trial)
        if settings["checked"]:
            if sample is None:
                rows = np.unique(np.linspace(0, n - 1, min(n, _kernel_sum.CHECK_SAMPLE))
                                 .astype(np.intp))
                sample_points = x[rows].compute()
                sample = dask.delayed(sample_points)
                exact = _exact_sums(trial, sample, list(zip(problem.sources, problem.weights)),
                                    problem.holders)
            boxes = np.unique(_engine(trial).finest_boxes(sample_points))
            sums, _ = problem.sums(trial, [sample], boxes, upward)
            if _delayed(_sample_misses, sums, exact, settings["tol"]).compute():
                continue
        settings.update(poly_ord=order, Depth=trial["Depth"], m2l_compression=eps)
        return problem, upward
    return None


# ---- the front door ------------------------------------------------------------

def kernel_sum(targets: Any, sources: Any, weights: Any = None, *, kernel: str = "laplace",
               tol: Optional[float] = None, exclude_self: bool = False,
               nthreads: Optional[int] = None, parts: Optional[int] = None,
               source_parts: Optional[int] = None,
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
    "fmm"; Depth defaults to the one the classes' tolerance model finds
    cheapest for that poly_ord and the whole problem's counts).
    parts: the number of target parts (tasks of the downward pass); default
    the number of target chunks. source_parts: the number of source parts
    of P2M; default the number of source chunks. nthreads: threads per task (default: the
    OpenMP default of the worker; distributed's workers set it to 1).

    Every target gets the bits of a single-process solve of the class with
    the same solver and settings. The graph is built eagerly in part: the
    bounding cube, the targets' box histogram, the partition and each part's
    boxes are computed when this function is called; the sums when the
    result is computed, or, under a distributed Client, from when this
    function returns (the inputs and the result are persisted on the
    cluster, and each task runs where its input chunks are held).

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
    for name, value in (("parts", parts), ("source_parts", source_parts)):
        if value is not None and (int(value) != value or value < 1):
            raise ValueError(f"{name} must be a positive integer, got {value}")
    settings, x, y, w = _settings(x, y, w, kernel, kernel_params, tol, exclude_self,
                                  nthreads, poly_ord, Depth)
    dtype = np.dtype(settings["precision"])
    n, m = x.shape[0], y.shape[0]
    if n == 0 or m == 0:
        return da.zeros((n,), dtype=dtype, chunks=x.chunks[0])

    holders, threads = None, ()
    client = _distributed_client()
    if client is not None:
        held, holders = _held(client, [x, y] + ([w] if w is not None else []))
        x, y, w = held[0], held[1], (held[2] if w is not None else None)
        threads = _threads(client)
    extent = _extent(x, y)
    _choose_orders(settings, extent, n, m)
    if settings["solver"] == "fmm":
        settings["cube"] = _cube(settings, extent)
        found = _checked_run(settings, x, y, w, parts, source_parts, (holders, threads))
        if found is not None:
            problem, upward = found
            return _started(client, problem.result(settings, upward))
        settings["solver"] = "exact"
    # Each target chunk summed directly, folded over the source chunks.
    source_chunks = list(zip(_chunks(y, holders),
                             _chunks(w, holders) if w is not None else [None] * y.numblocks[0]))
    pieces = [da.from_delayed(_exact_sums(settings, block, source_chunks, holders),
                              shape=(rows,), dtype=dtype)
              for block, rows in zip(_chunks(x, holders), x.chunks[0])]
    return _started(client, pieces)
