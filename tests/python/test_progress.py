"""Progress reports of solves and plans: set_progress on the classes and
plans, progress= of kernel_sum, the tqdm bars of progress=True."""
import gc
import sys
import threading
import types
import warnings
import weakref

import numpy as np
import pytest

import pyvorn
from pyvorn import _progress

HIERARCHY = ["locate", "P2M", "M2M"]
FMM_PASSES = ["P2M", "M2M", "M2L", "L2L", "L2P", "P2P"]
PHASES = {
    "exact": ["exact"],
    "exact_matvec": ["kernel matrix", "matvec"],
    "nrnmm": ["P2M", "walk"],
    "tree": HIERARCHY + ["M2P", "P2P"],
    "fmm": HIERARCHY + ["M2L", "L2L", "L2P", "P2P"],
}
SETTINGS = {"poly_ord": 2, "Depth": 4}


class Recorder:
    """A progress callable that keeps every report."""

    def __init__(self):
        self.calls = []
        self.threads = set()

    def __call__(self, phase, done, total):
        self.calls.append((phase, done, total))
        self.threads.add(threading.get_ident())

    def phases(self):
        """The reports cut into phases: a new phase starts when the name
        changes or the count starts again."""
        runs = []
        for phase, done, total in self.calls:
            if not runs or runs[-1][0] != phase or done < runs[-1][1][-1][0]:
                runs.append((phase, []))
            runs[-1][1].append((done, total))
        return runs

    def names(self):
        return [phase for phase, _ in self.phases()]

    def check_counts(self):
        """Within a phase the total is fixed, done never decreases nor passes
        the total, and a counted phase ends with done == total (a phase of
        total 0 counts nothing)."""
        for phase, readings in self.phases():
            totals = {total for _, total in readings}
            assert len(totals) == 1, (phase, readings)
            total = totals.pop()
            dones = [done for done, _ in readings]
            assert dones == sorted(dones), (phase, readings)
            assert dones[-1] == total, (phase, readings)
            assert all(0 <= done <= total for done in dones), (phase, readings)


def cloud(n, dim=3, seed=0):
    rng = np.random.default_rng(seed)
    return rng.random((n, dim)), rng.random(n)


def engine_for(cls, solver, kernel="built-in", flag=1):
    engine = cls()
    engine.set_solver_type(solver)
    engine.set_poly_ord(SETTINGS["poly_ord"])
    engine.set_Depth(SETTINGS["Depth"])
    engine.set_trans_sym_flag(flag)
    if kernel == "python":
        engine.set_fn1(lambda d: 1.0 / (1e-3 + (d[0] * d[0] + d[1] * d[1] + d[2] * d[2]) ** 0.5))
    elif kernel == "batch":
        engine.set_fn1_batch(lambda d: 1.0 / (1e-3 + np.sqrt((d * d).sum(axis=1))))
    return engine


def solve(engine, points, weights):
    ans = np.zeros(len(points))
    engine.solve(points, weights, points, ans)
    return ans


# (solver, kernel, points): the block loops of the compiled and batch kernels
# and the per-pair loops of a Python kernel (fewer points: one call a pair).
CASES = [(solver, "built-in", 3000) for solver in PHASES] + [
    (solver, "batch", 1500) for solver in PHASES] + [
    (solver, "python", 250) for solver in ("exact", "nrnmm", "tree", "fmm")]


@pytest.mark.parametrize("solver,kernel,n", CASES, ids=lambda c: str(c))
def test_every_phase_is_reported_in_order_and_counts_its_items(solver, kernel, n):
    points, weights = cloud(n)
    engine = engine_for(pyvorn.vornd3, solver, kernel)
    recorder = Recorder()
    engine.set_progress(recorder)
    reported = solve(engine, points, weights)
    assert recorder.names() == PHASES[solver]
    recorder.check_counts()
    if solver in ("tree", "fmm"):
        assert engine.Depth_used == SETTINGS["Depth"]
    counted = {phase: readings[-1][1] for phase, readings in recorder.phases()}
    if solver in ("exact", "fmm"):
        assert counted["exact" if solver == "exact" else "P2P"] == n

    engine.set_progress(False)
    assert np.array_equal(solve(engine, points, weights), reported)


@pytest.mark.parametrize("solver", ["nrnmm", "tree", "fmm"])
@pytest.mark.parametrize("cls,dim", [(pyvorn.vornd1, 1), (pyvorn.vornf2, 2)])
def test_phases_in_other_dimensions_and_precisions(solver, cls, dim):
    points, weights = cloud(4000, dim)
    engine = cls()
    engine.set_solver_type(solver)
    engine.set_poly_ord(3)
    recorder = Recorder()
    engine.set_progress(recorder)
    dtype = np.float32 if cls is pyvorn.vornf2 else np.float64
    ans = np.zeros(len(points), dtype)
    engine.solve(points.astype(dtype), weights.astype(dtype), points.astype(dtype), ans)
    names = recorder.names()
    # A hierarchy too shallow for M2M (Depth <= 3) has no tree M2M phase.
    expected = [p for p in PHASES[solver]
                if not (solver == "tree" and p == "M2M" and engine.Depth_used <= 3)]
    assert names == expected
    recorder.check_counts()


@pytest.mark.parametrize("nthreads", [1, 2])
@pytest.mark.parametrize("solver", list(PHASES))
def test_results_are_bit_identical_with_and_without_progress(solver, nthreads, fake_tqdm):
    points, weights = cloud(3000, seed=1)
    engine = engine_for(pyvorn.vornd3, solver)
    engine.set_nthreads(nthreads)
    plain = solve(engine, points, weights)
    for setting in (Recorder(), True):
        engine.set_progress(setting)
        assert np.array_equal(solve(engine, points, weights), plain)
    engine.set_progress(False)
    engine.set_nthreads(3 - nthreads)
    assert np.array_equal(solve(engine, points, weights), plain)


# Both M2L paths: offset tables (1) and kernel columns shared by k columns (0).
@pytest.mark.parametrize("flag", [0, 1])
def test_plans_report_their_build_and_every_evaluation(flag):
    points, weights = cloud(3000, seed=2)
    engine = engine_for(pyvorn.vornd3, "fmm", flag=flag)
    built = Recorder()
    engine.set_progress(built)
    plan = engine.plan(points, points)
    assert built.names() == ["locate", "tables"]
    built.check_counts()
    assert plan.progress is built

    evaluations = Recorder()
    plan.set_progress(evaluations)
    one = plan(weights)
    assert evaluations.names() == FMM_PASSES
    evaluations.check_counts()

    columns = np.stack([weights, 2 * weights, -weights], axis=1)
    evaluations.calls.clear()
    many = plan(columns)
    assert evaluations.names() == FMM_PASSES
    evaluations.check_counts()
    p2p = dict(evaluations.phases())["P2P"]
    assert p2p[-1] == (3000, 3000)

    evaluations.calls.clear()
    expansions = plan.upward(weights)
    assert evaluations.names() == ["P2M", "M2M"]
    chosen = np.arange(0, 3000, 7)
    part = plan.evaluate_targets(expansions, weights, chosen)
    assert evaluations.names() == ["P2M", "M2M", "M2L", "L2L", "L2P", "P2P"]
    evaluations.check_counts()
    assert dict(evaluations.phases())["L2P"][-1] == (len(chosen), len(chosen))

    plan.set_progress(False)
    assert np.array_equal(plan(weights), one)
    assert np.array_equal(plan(columns), many)
    assert np.array_equal(plan.evaluate_targets(expansions, weights, chosen), part)
    # The engine kept its own setting; a pickled plan does not keep any.
    assert engine.progress is built
    import pickle
    assert pickle.loads(pickle.dumps(plan)).progress is False


@pytest.mark.parametrize("solver,stop_in", [
    ("exact", "exact"), ("exact_matvec", "matvec"), ("nrnmm", "walk"), ("tree", "M2P"),
    ("fmm", "M2L"), ("fmm", "P2P")])
def test_an_exception_in_the_callable_stops_the_solve_and_leaves_ans(solver, stop_in):
    points, weights = cloud(3000, seed=3)
    engine = engine_for(pyvorn.vornd3, solver)
    expected = solve(engine, points, weights)
    calls = []

    class Stop(Exception):
        pass

    def stop(phase, done, total):
        calls.append(phase)
        if phase == stop_in:
            raise Stop(phase)

    engine.set_progress(stop)
    ans = np.full(len(points), 7.0)
    with pytest.raises(Stop, match=stop_in):
        engine.solve(points, weights, points, ans)
    assert calls[-1] == stop_in and calls.count(stop_in) == 1
    assert np.all(ans == 7.0)
    # The object stays usable and gives the same bits.
    engine.set_progress(None)
    assert np.array_equal(solve(engine, points, weights), expected)


def test_keyboard_interrupt_from_the_callable_reaches_the_caller_of_a_plan():
    points, weights = cloud(2000, seed=4)
    plan = engine_for(pyvorn.vornd3, "fmm").plan(points, points)

    def interrupt(phase, done, total):
        if phase == "M2L":
            raise KeyboardInterrupt

    plan.set_progress(interrupt)
    ans = np.full(len(points), 3.0)
    with pytest.raises(KeyboardInterrupt):
        plan.solve(weights, ans)
    assert np.all(ans == 3.0)


def test_progress_is_reported_on_the_solving_thread_when_it_is_not_the_main_one():
    points, weights = cloud(2000, seed=5)
    engine = engine_for(pyvorn.vornd3, "fmm")
    recorder = Recorder()
    engine.set_progress(recorder)
    out = {}
    worker = threading.Thread(target=lambda: out.update(ans=solve(engine, points, weights)))
    worker.start()
    worker.join()
    assert recorder.names() == PHASES["fmm"]
    assert recorder.threads == {worker.ident}
    engine.set_progress(False)
    assert np.array_equal(out["ans"], solve(engine, points, weights))


@pytest.mark.parametrize("value", [1, 0, "yes", 2.5, [print]])
def test_set_progress_refuses_what_is_neither_a_bool_nor_a_callable(value):
    engine = pyvorn.vornd2()
    with pytest.raises(TypeError, match="set_progress: progress must be"):
        engine.set_progress(value)
    assert engine.progress is False
    with pytest.raises(TypeError, match="progress must be"):
        pyvorn.kernel_sum(np.zeros((3, 2)), np.ones((3, 2)), progress=value)


def test_set_progress_settings_read_back_and_are_positional_only():
    engine = pyvorn.vornf1()
    assert engine.progress is False
    engine.set_progress(True)
    assert engine.progress is True
    engine.set_progress(print)
    assert engine.progress is print
    engine.set_progress(None)
    assert engine.progress is False
    with pytest.raises(TypeError):
        engine.set_progress(value=True)


def test_an_engine_and_its_plan_holding_progress_callables_that_refer_to_them_are_collected():
    engine = pyvorn.vornd3()
    engine.set_progress(lambda *reading: engine)
    plan = engine.plan(np.random.default_rng(0).random((10, 3)), np.zeros((5, 3)))
    plan.set_progress(lambda *reading: plan)
    gone = [weakref.ref(engine), weakref.ref(plan)]
    del engine, plan
    gc.collect()
    assert all(ref() is None for ref in gone)


# progress=True: tqdm bars. A stand-in module records the bars made.
class FakeBar:
    made = []

    def __init__(self, desc=None, total=None, **options):
        self.desc, self.total, self.n, self.closed = desc, total, 0, False
        FakeBar.made.append(self)

    def update(self, n):
        assert not self.closed
        self.n += n

    def close(self):
        self.closed = True


@pytest.fixture
def fake_tqdm(monkeypatch):
    FakeBar.made = []
    module = types.ModuleType("tqdm.auto")
    module.tqdm = FakeBar
    monkeypatch.setitem(sys.modules, "tqdm", types.ModuleType("tqdm"))
    monkeypatch.setitem(sys.modules, "tqdm.auto", module)
    return FakeBar


def test_true_shows_one_bar_per_phase_and_closes_them(fake_tqdm):
    points, weights = cloud(3000, seed=6)
    engine = engine_for(pyvorn.vornd3, "fmm")
    engine.set_progress(True)
    solve(engine, points, weights)
    assert [bar.desc for bar in fake_tqdm.made] == PHASES["fmm"]
    assert all(bar.closed for bar in fake_tqdm.made)
    for bar in fake_tqdm.made:
        assert bar.n == (bar.total or 0)
    assert fake_tqdm.made[-1].total == 3000


@pytest.mark.parametrize("raised", [ValueError, KeyboardInterrupt])
def test_bars_are_closed_when_the_solve_fails(fake_tqdm, raised):
    points, weights = cloud(200, seed=7)
    engine = pyvorn.vornd3()
    engine.set_solver_type("exact")
    calls = [0]

    def kernel(d):
        calls[0] += 1
        if calls[0] == 20000:
            raise raised("from the kernel")
        return 1.0

    engine.set_fn1(kernel)
    engine.set_progress(True)
    ans = np.full(len(points), 5.0)
    with pytest.raises(raised):
        engine.solve(points, weights, points, ans)
    assert np.all(ans == 5.0)
    assert fake_tqdm.made and all(bar.closed for bar in fake_tqdm.made)


def test_true_without_tqdm_warns_once_and_solves_without_bars(monkeypatch):
    monkeypatch.setitem(sys.modules, "tqdm", None)
    monkeypatch.setitem(sys.modules, "tqdm.auto", None)
    monkeypatch.setattr(_progress, "_warned_missing", False)
    points, weights = cloud(1000, seed=8)
    engine = engine_for(pyvorn.vornd3, "fmm")
    plain = solve(engine, points, weights)
    engine.set_progress(True)
    with pytest.warns(RuntimeWarning, match="needs the tqdm package") as record:
        assert np.array_equal(solve(engine, points, weights), plain)
        assert np.array_equal(solve(engine, points, weights), plain)
        got = pyvorn.kernel_sum(points, points, weights, progress=True)
    assert len([w for w in record if issubclass(w.category, RuntimeWarning)]) == 1
    assert np.array_equal(got, pyvorn.kernel_sum(points, points, weights))


@pytest.mark.parametrize("n", [300, 20000])
def test_kernel_sum_reports_the_solves_it_runs(n):
    points, weights = cloud(n, seed=9)
    recorder = Recorder()
    got = pyvorn.kernel_sum(points, points, weights, tol=1e-3, progress=recorder)
    assert np.array_equal(got, pyvorn.kernel_sum(points, points, weights, tol=1e-3))
    recorder.check_counts()
    names = recorder.names()
    # Small sums run "exact"; larger ones "fmm" (at tol 1e-3 from about 3,000
    # points; the sample check reports nothing).
    if n == 300:
        assert names == ["exact"]
    else:
        assert names[:len(PHASES["fmm"])] == PHASES["fmm"]
        assert set(names) <= set(PHASES["fmm"])
