"""A bounding cube given to the classes: solves over parts of one problem
share one box grid."""
import pickle

import numpy as np
import pytest

import pyvorn
from reference import VARIANTS

HIERARCHICAL = ["nrnmm", "tree", "fmm"]


def cloud(variant, n, seed=0):
    rng = np.random.default_rng(seed)
    return rng.random((n, variant.dim)).astype(variant.dtype)


def configured(variant, solver, cube=None):
    engine = variant.new()
    engine.set_solver_type(solver)
    engine.set_poly_ord(3)
    engine.set_Depth(4)
    engine.set_nrn_N(6)
    if cube is not None:
        engine.set_bounding_cube(*cube)
    return engine


def solve(engine, x, w, y):
    ans = np.zeros(len(x), x.dtype)
    engine.solve(x, w, y, ans)
    return ans


@pytest.mark.parametrize("solver", HIERARCHICAL)
def test_the_computed_cube_given_back_changes_no_bits(variant, solver):
    x, y = cloud(variant, 900, 1), cloud(variant, 700, 2)
    w = (cloud(variant, 700, 3)[:, 0] - 0.5).astype(variant.dtype)
    cube = type(variant.new())._cube_around(np.stack([np.minimum(x.min(0), y.min(0)),
                                                      np.maximum(x.max(0), y.max(0))]))
    automatic = solve(configured(variant, solver), x, w, y)
    given = solve(configured(variant, solver, cube), x, w, y)
    np.testing.assert_array_equal(given, automatic)


@pytest.mark.parametrize("variant", [v for v in VARIANTS if v.dim == 3], ids=str)
def test_a_target_subset_on_a_shared_cube_gets_the_whole_solve_bits(variant):
    x, y = cloud(variant, 2000, 1), cloud(variant, 1500, 2)
    w = cloud(variant, 1500, 3)[:, 0]
    cube = ([-0.25, -0.5, 0.0], 1.75)
    whole = solve(configured(variant, "fmm", cube), x, w, y)
    part = np.flatnonzero(x[:, 0] < 0.3)
    np.testing.assert_array_equal(solve(configured(variant, "fmm", cube), x[part], w, y),
                                  whole[part])


@pytest.mark.parametrize("which", ["target", "source"])
def test_a_point_outside_the_given_cube_is_refused(which):
    variant = VARIANTS[4]
    x, y = cloud(variant, 50, 1), cloud(variant, 40, 2)
    (x if which == "target" else y)[7, 2] = 1.5
    engine = configured(variant, "fmm", ([0, 0, 0], 1.0))
    with pytest.raises(ValueError, match=f"{which} row 7 lies outside the given bounding cube"):
        solve(engine, x, np.ones(40), y)


@pytest.mark.parametrize("origin, length", [
    ([0.0, 0.0], 1.0),                 # two coordinates for a 3-D class
    ([0.0, float("nan"), 0.0], 1.0),
    ([0.0, 0.0, 0.0], 0.0),
    ([0.0, 0.0, 0.0], -1.0),
    ([0.0, 0.0, 0.0], float("inf")),
    ([1e308, 0.0, 0.0], 1e308),       # origin + length overflows
])
def test_bad_cubes_are_refused(origin, length):
    engine = pyvorn.vornd3()
    with pytest.raises(ValueError):
        engine.set_bounding_cube(origin, length)
    assert engine.bounding_cube is None


def test_the_cube_can_be_read_back_cleared_and_pickled_with_a_plan():
    engine = configured(VARIANTS[4], "fmm", ([-1, -1, -1], 2.0))
    origin, length = engine.bounding_cube
    np.testing.assert_array_equal(origin, [-1, -1, -1])
    assert length == 2.0 and "bounding_cube=" in repr(engine)
    x = cloud(VARIANTS[4], 300)
    plan = engine.plan(x, x)
    again = pickle.loads(pickle.dumps(plan))
    w = np.linspace(-1, 1, 300)
    np.testing.assert_array_equal(again(w), plan(w))
    np.testing.assert_array_equal(again.target_boxes(), plan.target_boxes())
    engine.set_bounding_cube(None)
    assert engine.bounding_cube is None and "bounding_cube" not in repr(engine)
    with pytest.raises(ValueError, match="needs the edge length"):
        engine.set_bounding_cube([0, 0, 0])


def test_finest_boxes_follow_the_plans_location_rule(variant):
    x = cloud(variant, 500)
    engine = configured(variant, "fmm", ([0.0] * variant.dim, 1.0))
    boxes = engine.finest_boxes(x)
    np.testing.assert_array_equal(boxes, engine.plan(x, x).target_boxes())
    side = engine._boxes_per_side()
    assert side == 8 and boxes.max() < side ** variant.dim
    with pytest.raises(ValueError, match="lies outside"):
        engine.finest_boxes(x + 2)
    engine.set_bounding_cube(None)
    with pytest.raises(ValueError, match="need a given bounding cube"):
        engine.finest_boxes(x)


def shared_grid_engine(depth=4):
    engine = configured(VARIANTS[4], "fmm", ([0.0, 0.0, 0.0], 1.0))
    engine.set_Depth(depth)
    engine.set_trans_sym_flag(1)
    return engine


def split_by_box(engine, points, parts):
    """Index sets of the points, cut into `parts` groups of whole finest boxes."""
    boxes = engine.finest_boxes(points)
    edges = np.quantile(boxes, np.linspace(0, 1, parts + 1)[1:-1]).astype(np.uint64)
    group = np.searchsorted(edges, boxes, side="right")
    return [np.flatnonzero(group == g) for g in range(parts)]


def test_p2m_of_source_parts_and_one_m2m_give_the_upward_bits():
    engine = shared_grid_engine()
    y = cloud(VARIANTS[4], 3000, 2)
    w = cloud(VARIANTS[4], 3000, 3)[:, 0] - 0.5
    whole = engine.plan(y[:1], y).upward(w)
    boxes, rows = [], []
    for part in split_by_box(engine, y, 3):
        b, r = engine.plan(y[part][:1], y[part]).p2m(w[part])
        boxes.append(b)
        rows.append(r)
    gathered = engine.plan(y[:1], y[:1]).m2m(np.concatenate(boxes), np.concatenate(rows))
    assert len(gathered) == len(whole)
    for level, ((got_boxes, got), (boxes_expected, expected)) in enumerate(zip(gathered, whole)):
        np.testing.assert_array_equal(got_boxes, boxes_expected, err_msg=f"level {level}")
        np.testing.assert_array_equal(got, expected, err_msg=f"level {level}")
    # The parts as they are, in any order: the same bits.
    in_parts = engine.plan(y[:1], y[:1]).m2m(boxes[::-1], rows[::-1])
    for level, ((got_boxes, got), (boxes_expected, expected)) in enumerate(zip(in_parts, whole)):
        np.testing.assert_array_equal(got_boxes, boxes_expected, err_msg=f"level {level}")
        np.testing.assert_array_equal(got, expected, err_msg=f"level {level}")
    with pytest.raises(ValueError, match="ascending"):
        engine.plan(y[:1], y[:1]).m2m(np.concatenate(boxes)[::-1], np.concatenate(rows))
    with pytest.raises(ValueError, match="two parts"):
        engine.plan(y[:1], y[:1]).m2m([boxes[0], boxes[0]], [rows[0], rows[0]])
    with pytest.raises(ValueError, match="as many"):
        engine.plan(y[:1], y[:1]).m2m(boxes, rows[:-1])


def test_parts_cut_along_parents_gather_one_level_up_with_the_upward_bits():
    """Each part's first M2M step is its own when no parent has children in
    two parts: m2m of the parts' parent rows at that level gives every
    coarser level of upward, and the finer ones come back without boxes."""
    engine = shared_grid_engine(depth=5)
    y = cloud(VARIANTS[4], 4000, 2)
    w = cloud(VARIANTS[4], 4000, 3)[:, 0] - 0.5
    whole = engine.plan(y[:1], y).upward(w)
    parent_level = len(whole) - 2
    finest = engine.finest_boxes(y)
    side = 2 ** (len(whole) - 1)
    i, j, k = finest // side ** 2, finest // side % side, finest % side
    parent = (i // 2 * (side // 2) + j // 2) * (side // 2) + k // 2
    edges = np.quantile(parent, [1 / 3, 2 / 3]).astype(np.uint64)
    group = np.searchsorted(edges, parent, side="right")
    boxes, rows = [], []
    for g in range(3):
        part = np.flatnonzero(group == g)
        b, r = engine.plan(y[part][:1], y[part]).p2m(w[part])
        b, r = engine.plan(y[:1], y[:1]).m2m(b, r)[parent_level]
        boxes.append(b)
        rows.append(r)
    gathered = engine.plan(y[:1], y[:1]).m2m(boxes, rows, level=parent_level)
    assert len(gathered) == len(whole)
    assert len(gathered[-1][0]) == 0 and gathered[-1][1].shape == (0, whole[-1][1].shape[1])
    for level in range(parent_level + 1):
        np.testing.assert_array_equal(gathered[level][0], whole[level][0], err_msg=f"level {level}")
        np.testing.assert_array_equal(gathered[level][1], whole[level][1], err_msg=f"level {level}")
    for level in (-1, 1, len(whole)):
        with pytest.raises(ValueError, match="level must be"):
            engine.plan(y[:1], y[:1]).m2m(boxes, rows, level=level)


@pytest.mark.parametrize("scale", [1.0, 1e308])
def test_targets_evaluated_with_only_their_near_sources(scale):
    """The near boxes' sources suffice; targets whose far field overflows
    are handed back, and summed directly they get the bits of the whole."""
    engine = shared_grid_engine()
    x, y = cloud(VARIANTS[4], 2000, 1), cloud(VARIANTS[4], 3000, 2)
    w = (cloud(VARIANTS[4], 3000, 3)[:, 0] - 0.5) * scale
    whole = engine.plan(x, y)
    expected = whole(w)
    multipole = whole.upward(w)
    chosen = np.flatnonzero(x[:, 0] < 0.3)
    # Of the expansions, only the boxes their far field reads.
    far = engine.far_boxes(np.unique(engine.finest_boxes(x[chosen])))
    assert len(far) == len(multipole)
    multipole = [(boxes[np.isin(boxes, wanted)], rows[np.isin(boxes, wanted)])
                 for (boxes, rows), wanted in zip(multipole, far)]
    assert sum(len(b) for b, _ in multipole) < sum(len(b) for b, _ in whole.upward(w))
    near = engine.near_boxes(np.unique(engine.finest_boxes(x[chosen])))
    np.testing.assert_array_equal(
        engine.near_boxes(np.unique(engine.finest_boxes(x[chosen]))[::-1]), near)
    keep = np.isin(engine.finest_boxes(y), near)
    assert 0 < keep.sum() < len(y)
    plan = engine.plan(x[chosen], y[keep])
    sums, rows = plan.evaluate_targets(multipole, w[keep], np.arange(len(chosen)),
                                       near_sources_only=True)
    assert (len(rows) > 0) == (scale > 1)
    if len(rows):
        sums[rows] = engine._add_exact(x[chosen][rows], w[:1000], y[:1000],
                                       np.zeros(2 * len(rows))[::2])  # a strided start
        sums[rows] = engine._add_exact(x[chosen][rows], w[1000:], y[1000:], sums[rows])
    np.testing.assert_array_equal(sums, expected[chosen])
