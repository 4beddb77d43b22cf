"""Plans: built once, evaluated for many weight vectors, each evaluation the
bits of the engine's one-shot solve with the same settings."""
import gc
import pickle
import weakref

import numpy as np
import pytest

import pyvorn
from result_hashes import python_gaussian as gaussian, python_inverse as softened

CLASSES = ["vornd1", "vornf1", "vornd2", "vornf2", "vornd3", "vornf3"]

SOLVES = [
    ("exact", {}),
    ("exact_matvec", {}),
    ("nrnmm", {"poly_ord": 2}),
    ("tree", {"poly_ord": 2}),
    ("fmm", {"poly_ord": 2, "trans_sym_flag": 0}),
    ("fmm", {"poly_ord": 3, "trans_sym_flag": 1}),
]
SOLVE_IDS = [s + "".join(f"-{k}{v}" for k, v in st.items()) for s, st in SOLVES]


def engine_for(cls, solver, settings, kernel="laplace"):
    engine = getattr(pyvorn, cls)()
    engine.set_solver_type(solver)
    for key, value in settings.items():
        getattr(engine, "set_" + key)(value)
    if kernel == "fn1":
        engine.set_fn1(gaussian)
    elif kernel == "fn2":
        engine.set_fn2(softened)
    elif kernel == "fn1_batch":
        engine.set_fn1_batch(lambda d: np.exp(-np.einsum("ij,ij->i", d, d)))
    elif kernel != "laplace":
        engine.set_kernel(kernel)
    return engine


def points(cls, n, m, k=None, seed=0):
    dim = int(cls[-1])
    dtype = np.float64 if cls[4] == "d" else np.float32
    rng = np.random.default_rng(seed)
    shape = (m,) if k is None else (m, k)
    return (rng.random((n, dim)).astype(dtype), (rng.random(shape) - 0.5).astype(dtype),
            rng.random((m, dim)).astype(dtype))


def one_shot(engine, targets, weights, sources):
    ans = np.zeros(len(targets), dtype=targets.dtype)
    engine.solve(targets, np.ascontiguousarray(weights), sources, ans)
    return ans


@pytest.mark.parametrize("cls", CLASSES)
@pytest.mark.parametrize("solver,settings", SOLVES, ids=SOLVE_IDS)
def test_plan_gives_the_bits_of_one_shot_solves(cls, solver, settings):
    targets, weights, sources = points(cls, 1200, 900, k=3)
    engine = engine_for(cls, solver, settings, kernel="cauchy")
    plan = engine.plan(targets, sources)
    columns = plan(weights)
    for c in range(3):
        expected = one_shot(engine, targets, weights[:, c], sources)
        np.testing.assert_array_equal(plan(np.ascontiguousarray(weights[:, c])), expected)
        np.testing.assert_array_equal(columns[:, c], expected)
    # The unweighted solve is the sum with unit weights.
    ones = np.zeros(len(targets), dtype=targets.dtype)
    engine.solve(targets, sources, ones)
    np.testing.assert_array_equal(plan(np.ones(len(sources), dtype=targets.dtype)), ones)


@pytest.mark.parametrize("kernel", ["fn1", "fn2", "fn1_batch"])
@pytest.mark.parametrize("solver,settings", SOLVES, ids=SOLVE_IDS)
def test_plans_with_python_kernels_give_one_shot_bits(solver, settings, kernel):
    targets, weights, sources = points("vornd3", 150, 120, seed=3)
    # Low order and few levels: every node pair is one interpreter call.
    small = dict(settings, poly_ord=1, Depth=3) if solver in ("tree", "fmm") else settings
    engine = engine_for("vornd3", solver, small, kernel)
    plan = engine.plan(targets, sources)
    np.testing.assert_array_equal(plan(weights), one_shot(engine, targets, weights, sources))


def test_kept_tables_spare_a_python_kernel_every_call_after_the_build():
    calls = []

    def counted(d):
        calls.append(1)
        return gaussian(d)

    targets, weights, sources = points("vornd3", 300, 300, seed=5)
    engine = engine_for("vornd3", "fmm", {"poly_ord": 1, "Depth": 3, "trans_sym_flag": 1})
    engine.set_fn1(counted)
    expected = one_shot(engine, targets, weights, sources)
    one_shot_calls = len(calls)
    calls.clear()
    plan = engine.plan(targets, sources)
    assert len(calls) == one_shot_calls  # the build makes the solve's calls, once
    assert plan.kept_table_bytes > 0
    calls.clear()
    for _ in range(2):
        np.testing.assert_array_equal(plan(weights), expected)
    assert calls == []


@pytest.mark.parametrize("kernel,settings", [
    ("laplace", {"poly_ord": 3, "trans_sym_flag": 1}),
    ("laplace", {"poly_ord": 4, "trans_sym_flag": 1, "m2l_compression": 1e-6}),
    ("gaussian", {"poly_ord": 3, "trans_sym_flag": 1, "m2l_compression": 1e-6}),
    ("fn2", {"poly_ord": 1, "Depth": 3, "trans_sym_flag": 1}),
])
def test_a_plan_without_kept_tables_gives_the_same_bits(kernel, settings):
    targets, weights, sources = points("vornd3", 800, 700, k=2, seed=4)
    engine = engine_for("vornd3", "fmm", settings, kernel)
    kept = engine.plan(targets, sources)
    bare = engine.plan(targets, sources, keep_tables=False)
    assert kept.keeps_tables and kept.kept_table_bytes > 0
    assert not bare.keeps_tables and bare.kept_table_bytes == 0 and not any(bare.m2l_ranks)
    for w in (np.ascontiguousarray(weights[:, 0]), weights):
        np.testing.assert_array_equal(bare(w), kept(w))
    np.testing.assert_array_equal(bare(weights[:, 0].copy()),
                                  one_shot(engine, targets, weights[:, 0], sources))
    expansions = bare.upward(weights[:, 0].copy())
    rows = np.arange(0, len(targets), 3)
    np.testing.assert_array_equal(bare.evaluate_targets(expansions, weights[:, 0].copy(), rows),
                                  kept(weights[:, 0].copy())[rows])
    if kernel != "fn2":  # a Python kernel's plan pickles as well, but slowly
        copy = pickle.loads(pickle.dumps(bare))
        assert not copy.keeps_tables and copy.kept_table_bytes == 0
        np.testing.assert_array_equal(copy(weights), kept(weights))


def test_plan_keeps_its_settings_and_kernel_and_stores_back_the_automatic_depth():
    targets, weights, sources = points("vornd3", 2000, 1500)
    engine = engine_for("vornd3", "fmm", {"poly_ord": 2})
    plan = engine.plan(targets, sources)
    expected = plan(weights)
    assert engine.Depth_used == plan.Depth_used and plan.Depth >= 1
    assert (plan.solver_type, plan.poly_ord, plan.trans_sym_flag) == ("fmm", 2, 0)
    assert (plan.n_targets, plan.n_sources) == (2000, 1500)
    automatic = plan.Depth
    for setter, value in [("set_poly_ord", 5), ("set_Depth", 2), ("set_solver_type", "exact"),
                          ("set_trans_sym_flag", 1), ("set_exclude_self", True)]:
        getattr(engine, setter)(value)
    engine.set_kernel("gaussian")
    np.testing.assert_array_equal(plan(weights), expected)
    # The stored-back Depth is the rule's choice: a new engine set to it agrees.
    again = engine_for("vornd3", "fmm", {"poly_ord": 2, "Depth": automatic})
    np.testing.assert_array_equal(one_shot(again, targets, weights, sources), expected)


@pytest.mark.parametrize("kernel", ["laplace", "matern52", "fn2"])
def test_pickled_plan_evaluates_to_the_same_bits(kernel):
    targets, weights, sources = points("vornf3", 400, 300, seed=7)
    engine = engine_for("vornf3", "fmm", {"poly_ord": 2, "trans_sym_flag": 1}, kernel)
    engine.set_exclude_self(True)
    plan = engine.plan(targets, sources)
    copy = pickle.loads(pickle.dumps(plan))
    assert (copy.Depth, copy.poly_ord, copy.exclude_self) == (plan.Depth, 2, True)
    np.testing.assert_array_equal(copy(weights), plan(weights))


@pytest.mark.parametrize("solver,settings", SOLVES, ids=SOLVE_IDS)
def test_thread_count_never_changes_a_bit(solver, settings):
    targets, weights, sources = points("vornd3", 2000, 2000, k=2, seed=11)
    engine = engine_for("vornd3", solver, settings, "exponential")
    results = []
    for threads in (1, 2, 3):
        engine.set_nthreads(threads)
        assert engine.nthreads == threads
        plan = engine.plan(targets, sources)
        results.append((one_shot(engine, targets, weights[:, 0], sources), plan(weights)))
    for single, columns in results[1:]:
        np.testing.assert_array_equal(single, results[0][0])
        np.testing.assert_array_equal(columns, results[0][1])


def test_bad_weights_and_answers_raise_and_leave_ans_alone():
    targets, weights, sources = points("vornd2", 50, 40)
    plan = engine_for("vornd2", "fmm", {"poly_ord": 2}).plan(targets, sources)
    ans = np.full(50, 7.0)
    bad = [
        (np.zeros(41), ans),                      # wrong source count
        (np.zeros((40, 2)), ans),                 # two columns, one-dimensional ans
        (np.zeros((40, 2)), np.zeros((50, 3))),   # column counts differ
        (np.zeros((40, 1, 1)), ans),              # too many dimensions
    ]
    for w, out in bad:
        with pytest.raises(ValueError):
            plan.solve(w, out)
    nan_weights = weights.copy()
    nan_weights[3] = np.nan
    with pytest.raises(ValueError, match="source_weight"):
        plan.solve(nan_weights, ans)
    read_only = np.zeros(50)
    read_only.flags.writeable = False
    with pytest.raises(ValueError, match="read-only"):
        plan.solve(weights, read_only)
    with pytest.raises(TypeError):
        plan.solve(weights, [0.0] * 50)
    np.testing.assert_array_equal(ans, 7.0)


def test_bad_points_or_settings_raise_when_the_plan_is_built():
    engine = engine_for("vornd2", "fmm", {"poly_ord": 2})
    targets, _, sources = points("vornd2", 20, 20)
    targets[4, 1] = np.inf
    with pytest.raises(ValueError, match="target"):
        engine.plan(targets, sources)
    with pytest.raises(RuntimeError, match="dimension"):
        engine.plan(np.zeros((5, 3)), sources)
    engine.set_solver_type("fast")
    with pytest.raises(ValueError, match="not a solver"):
        engine.plan(sources, sources)


def test_a_plan_evaluated_from_its_own_kernel_is_refused():
    targets, weights, sources = points("vornd1", 30, 30)
    engine = engine_for("vornd1", "exact", {})
    holder = {}

    def reentrant(d):
        holder["plan"].solve(weights, np.zeros(30))
        return 1.0

    engine.set_fn1(reentrant)
    holder["plan"] = engine.plan(targets, sources)
    with pytest.raises(RuntimeError, match="already running a solve"):
        holder["plan"](weights)


def test_plan_whose_kernel_refers_to_it_is_collected():
    targets, _, sources = points("vornd3", 10, 10)
    engine = engine_for("vornd3", "exact", {})

    class Kernel:
        def __call__(self, d):
            return 1.0

    kernel = Kernel()
    engine.set_fn1(kernel)
    plan = engine.plan(targets, sources)
    kernel.plan = plan
    engine.set_fn1(None)
    probe = weakref.ref(kernel)
    del kernel, plan
    gc.collect()
    assert probe() is None


@pytest.mark.parametrize("kernel,exclude_self", [("laplace", True), ("laplace", False),
                                                 ("gaussian", True), ("fn1", True)])
@pytest.mark.parametrize("trans_sym_flag", [0, 1])
def test_columns_over_one_point_set_match_single_solves(kernel, exclude_self, trans_sym_flag):
    # Targets are the sources: coincident pairs (1/r infinite unless left
    # out, then summed directly) in every column.
    n = 200 if kernel == "fn1" else 1500
    pts, weights, _ = points("vornd3", n, n, k=4, seed=13)
    engine = engine_for("vornd3", "fmm", {"poly_ord": 1 if kernel == "fn1" else 2, "Depth": 3,
                                          "trans_sym_flag": trans_sym_flag}, kernel)
    engine.set_exclude_self(exclude_self)
    columns = engine.plan(pts, pts)(weights)
    for c in range(4):
        np.testing.assert_array_equal(columns[:, c], one_shot(engine, pts, weights[:, c], pts))


@pytest.mark.parametrize("cls", ["vornd3", "vornf2"])
@pytest.mark.parametrize("kernel,trans_sym_flag", [("laplace", 1), ("matern32", 0), ("fn2", 1)])
def test_fmm_plan_in_parts_gives_each_target_its_full_bits(cls, kernel, trans_sym_flag):
    n = 300 if kernel == "fn2" else 3000
    targets, weights, sources = points(cls, n, n, seed=17)
    settings = {"poly_ord": 1 if kernel == "fn2" else 3, "Depth": 4,
                "trans_sym_flag": trans_sym_flag}
    plan = engine_for(cls, "fmm", settings, kernel).plan(targets, sources)
    full = plan(weights)
    # The expansions travel (here through pickle) to whoever evaluates a part.
    expansions = pickle.loads(pickle.dumps(plan.upward(weights)))
    boxes = plan.target_boxes()
    parts = np.array_split(np.unique(boxes), 3)
    covered = np.zeros(n, dtype=bool)
    for part in parts:
        indices = np.flatnonzero(np.isin(boxes, part))
        np.testing.assert_array_equal(plan.evaluate_targets(expansions, weights, indices),
                                      full[indices])
        covered[indices] = True
    assert covered.all()


def test_parts_refuse_other_solvers_and_foreign_expansions():
    targets, weights, sources = points("vornd2", 500, 500)
    tree = engine_for("vornd2", "tree", {"poly_ord": 2}).plan(targets, sources)
    with pytest.raises(ValueError, match="fmm"):
        tree.upward(weights)
    plan = engine_for("vornd2", "fmm", {"poly_ord": 2, "Depth": 4}).plan(targets, sources)
    other = engine_for("vornd2", "fmm", {"poly_ord": 3, "Depth": 4}).plan(targets, sources)
    with pytest.raises(ValueError, match="shape"):
        plan.evaluate_targets(other.upward(weights), weights, np.arange(10))
    with pytest.raises(ValueError, match="ascending"):
        plan.evaluate_targets(plan.upward(weights), weights, np.array([5, 3]))
