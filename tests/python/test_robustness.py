"""Hostile and unusual input for the hierarchical solvers, and the object's
behaviour around a solve: point clouds too tight or too wide for the grid,
non-finite terms, kernels that misbehave, concurrent use, Ctrl-C and the
garbage collector."""
import _thread
import gc
import signal
import threading
import time
import weakref

import numpy as np
import pytest

from reference import VARIANTS, configured, python_inverse_distance, solve

HIERARCHICAL = [
    ("nrnmm", {}),
    ("tree", {}),
    ("fmm", {}),
    ("nrnmm", {"nrn_N": 32}),
    ("tree", {"Depth": 6}),
    ("fmm", {"Depth": 5, "trans_sym_flag": 1}),
]
HIERARCHICAL_IDS = [f"{name}-{settings}" for name, settings in HIERARCHICAL]


def exact_answer(variant, target, source, weights=None):
    return solve(configured(variant, "exact"), target, source, weights)


def assert_same_non_finite(ans, reference):
    """Non-finite exactly where the reference is, with the same infinities."""
    bad = ~np.isfinite(reference)
    assert np.array_equal(~np.isfinite(ans), bad)
    assert np.array_equal(ans[bad & ~np.isnan(reference)], reference[bad & ~np.isnan(reference)])


def assert_close_to_exact(ans, reference, tolerance):
    assert_same_non_finite(ans, reference)
    finite = np.isfinite(reference)
    if finite.any():
        scale = np.max(np.abs(reference[finite].astype(np.float64)))
        error = np.max(np.abs(ans[finite].astype(np.float64) - reference[finite]))
        assert error <= tolerance * scale


def ulp_cluster(variant, centre, count, spread, rng):
    """count points within `spread` ulps of centre along every axis."""
    centre = variant.dtype(centre)
    ulp = np.spacing(centre)
    steps = rng.integers(-spread, spread + 1, (count, variant.dim))
    return (centre + steps * ulp).astype(variant.dtype)


# ---- clouds too small or too large for the grid ------------------------------

def cloud_cases(variant, rng):
    """(name, target, source, weights) for clouds the grid cannot cut as asked."""
    dtype, dim = variant.dtype, variant.dim
    a = dtype(0.3) if dtype == np.float64 else dtype(0.1)
    one_pair_t = np.full((1, dim), a, dtype)
    one_pair_s = np.full((1, dim), np.nextafter(a, dtype(1)), dtype)
    tight_t = ulp_cluster(variant, 0.7, 30, 4, rng)
    tight_s = ulp_cluster(variant, 0.7, 40, 4, rng)
    tiny = np.finfo(dtype).smallest_subnormal
    subnormal = (np.arange(4, dtype=dtype)[:, None] * tiny * np.ones((1, dim), dtype)).astype(dtype)
    big = np.finfo(dtype).max / 4  # extent 4.5 * big: not finite
    huge_t = (np.array([[-2.0] + [0.0] * (dim - 1), [1.5] + [0.5] * (dim - 1)]) * big).astype(dtype)
    huge_s = (np.array([[2.5] + [0.0] * (dim - 1), [0.25] + [1.0] * (dim - 1),
                        [-1.0] + [-0.5] * (dim - 1)]) * big).astype(dtype)
    signed = lambda n: (rng.random(n) - 0.4).astype(dtype)  # noqa: E731
    return [
        ("points-a-few-ulps-apart", one_pair_t, one_pair_s, np.ones(1, dtype)),
        ("tight-cluster", tight_t, tight_s, signed(40)),
        ("subnormal-cloud", subnormal, subnormal[::-1] + tiny, signed(4)),
        ("overflowing-extent", huge_t, huge_s, signed(3)),
    ]


@pytest.mark.parametrize("solver,settings", HIERARCHICAL, ids=HIERARCHICAL_IDS)
def test_clouds_the_grid_cannot_cut_are_summed_like_exact(variant, solver, settings):
    rng = np.random.default_rng(1)
    for name, target, source, weights in cloud_cases(variant, rng):
        obj = configured(variant, solver, **settings)
        ans = solve(obj, target, source, weights)
        reference = exact_answer(variant, target, source, weights)
        # The grid collapses to one box: the sum is formed directly, like "exact".
        np.testing.assert_array_equal(ans, reference, err_msg=name)
        used = obj.nrn_N_used if solver == "nrnmm" else obj.Depth_used
        assert used == 1, name


def test_levels_used_match_the_setting_on_ordinary_clouds(variant):
    rng = np.random.default_rng(2)
    points = rng.random((500, variant.dim)).astype(variant.dtype)
    fmm = configured(variant, "fmm", Depth=4)
    nrnmm = configured(variant, "nrnmm", nrn_N=5)
    assert (fmm.Depth_used, nrnmm.nrn_N_used) == (0, 0)
    solve(fmm, points, points[::-1] + variant.dtype(0.25))
    solve(nrnmm, points, points[::-1] + variant.dtype(0.25))
    assert (fmm.Depth_used, nrnmm.nrn_N_used) == (4, 5)


@pytest.mark.parametrize("dtype", [np.float64, np.float32])
def test_a_narrow_cloud_keeps_as_many_levels_as_its_ulps_allow(dtype):
    # 2^-20 wide around 0.5: float32 has 2^4 ulps across it (direct), float64
    # 2^33, enough for every level asked for here.
    variant = next(v for v in VARIANTS if v.dtype == dtype and v.dim == 3)
    rng = np.random.default_rng(3)
    points = (0.5 + rng.random((400, 3)) * 2.0**-20).astype(dtype)
    obj = configured(variant, "fmm", Depth=4, poly_ord=2, trans_sym_flag=1)
    ans = solve(obj, points, points[::-1] + dtype(2.0**-22))
    reference = exact_answer(variant, points, points[::-1] + dtype(2.0**-22))
    assert obj.Depth_used == (4 if dtype == np.float64 else 1)
    assert_close_to_exact(ans, reference, 1e-3 if dtype == np.float64 else 0)


# ---- non-finite terms ----------------------------------------------------------

@pytest.mark.parametrize("solver,settings", HIERARCHICAL, ids=HIERARCHICAL_IDS)
def test_non_finite_exactly_where_the_direct_sum_is(variant, solver, settings):
    rng = np.random.default_rng(4)
    dtype = variant.dtype
    source = rng.random((300, variant.dim)).astype(dtype)
    weights = (rng.random(300) - 0.5).astype(dtype)
    # Targets on sources (infinite terms of either sign, a NaN from a zero
    # weight), and ordinary targets whose far field includes those sources.
    weights[7] = 0
    target = np.concatenate([source[[3, 7, 11]], rng.random((50, variant.dim)).astype(dtype)])
    ans = solve(configured(variant, solver, **settings), target, source, weights)
    reference = exact_answer(variant, target, source, weights)
    assert not np.isfinite(reference[:3]).any()
    assert_close_to_exact(ans, reference, 0.1)


@pytest.mark.parametrize("solver,settings", HIERARCHICAL, ids=HIERARCHICAL_IDS)
def test_distances_whose_squares_underflow(solver, settings):
    # Near 1e-300 the squared distances underflow: every term is +inf.
    variant = VARIANTS[4]
    rng = np.random.default_rng(5)
    points = rng.random((60, 3)) * 1e-300
    weights = rng.random(60) + 0.5
    ans = solve(configured(variant, solver, **settings), points, points[::-1] * 0.5, weights)
    reference = exact_answer(variant, points, points[::-1] * 0.5, weights)
    assert_same_non_finite(ans, reference)


@pytest.mark.parametrize("solver", ["nrnmm", "tree", "fmm"])
@pytest.mark.parametrize("bad", [np.inf, -np.inf, np.nan])
def test_non_finite_weights_are_refused(variant, solver, bad):
    rng = np.random.default_rng(6)
    points = rng.random((20, variant.dim)).astype(variant.dtype)
    weights = np.ones(20, variant.dtype)
    weights[13] = bad
    ans = np.full(20, 5, variant.dtype)
    with pytest.raises(ValueError, match=r"source_weight .*index 13"):
        configured(variant, solver).solve(points, weights, points, ans)
    assert (ans == 5).all()


def test_exact_keeps_its_arithmetic_for_non_finite_weights(variant):
    points = np.array([[0.0] * variant.dim, [1.0] * variant.dim], variant.dtype)
    weights = np.array([np.inf, 1], variant.dtype)
    ans = solve(configured(variant, "exact"), points + variant.dtype(2), points, weights)
    assert np.isposinf(ans).all()


# ---- kernels that misbehave ------------------------------------------------------

class FloatRaises:
    def __float__(self):
        raise ZeroDivisionError("no value for this pair")


@pytest.mark.parametrize("solver", ["exact", "nrnmm", "tree", "fmm"])
def test_an_exception_from_a_kernel_results_float_reaches_the_caller(solver):
    obj = configured(VARIANTS[0], solver)
    obj.set_fn1(lambda d: FloatRaises())
    ans = np.full(3, 2.0)
    with pytest.raises(ZeroDivisionError, match="no value for this pair"):
        obj.solve(np.zeros((3, 1)), np.ones((4, 1)), ans)
    assert (ans == 2).all()


def test_a_kernel_result_that_is_no_number_keeps_its_conversion_error():
    obj = VARIANTS[0].new()
    obj.set_fn1(lambda d: "one")
    with pytest.raises(RuntimeError, match="Unable to cast"):
        obj.solve(np.zeros((1, 1)), np.ones((1, 1)), np.zeros(1))


# ---- settings and solves while a solve runs ---------------------------------

def test_setters_called_from_the_kernel_affect_only_the_next_solve():
    variant = VARIANTS[4]
    rng = np.random.default_rng(7)
    target = rng.random((60, 3))
    source = rng.random((50, 3))
    expected = solve(configured(variant, "fmm", poly_ord=1, Depth=3), target, source)

    obj = configured(variant, "fmm", poly_ord=1, Depth=3)
    calls = []

    def meddling_kernel(d):
        calls.append(1)
        if len(calls) == 5:
            obj.set_Depth(6)
            obj.set_poly_ord(7)
            obj.set_trans_sym_flag(1)
            obj.set_solver_type("exact")
            obj.set_fn1(None)  # drops the object's reference to this very kernel
        return python_inverse_distance(d)

    obj.set_fn1(meddling_kernel)
    del meddling_kernel
    np.testing.assert_array_equal(solve(obj, target, source), expected)
    with pytest.raises(RuntimeError, match="kernel is empty"):
        solve(obj, target, source)


def test_setters_from_another_thread_during_a_solve_affect_only_the_next_solve():
    variant = VARIANTS[4]
    rng = np.random.default_rng(8)
    target = rng.random((30000, 3))
    source = rng.random((30000, 3))
    expected = solve(configured(variant, "fmm", poly_ord=3, Depth=4), target, source)
    obj = configured(variant, "fmm", poly_ord=3, Depth=4)
    started = threading.Event()

    def meddle():
        started.wait()
        for _ in range(200):
            obj.set_Depth(7)
            obj.set_poly_ord(1)
            obj.set_fn1(lambda d: 0.0)
            obj.set_solver_type("nrnmm")
            time.sleep(0.0005)

    thread = threading.Thread(target=meddle)
    thread.start()
    started.set()
    ans = solve(obj, target, source)
    thread.join()
    np.testing.assert_array_equal(ans, expected)
    assert obj.Depth_used == 4


def test_a_second_solve_on_a_busy_object_raises_at_once():
    variant = VARIANTS[4]
    rng = np.random.default_rng(9)
    points = rng.random((25000, 3))
    obj = variant.new()
    # One thread: the first solve must outlast the second's start on any
    # machine (on many cores it would finish within the 50 ms).
    obj.set_nthreads(1)
    errors = []
    running = threading.Event()

    def second_solve():
        running.wait()
        time.sleep(0.05)
        start = time.perf_counter()
        try:
            obj.solve(points[:5], points, np.zeros(5))
        except RuntimeError as error:
            errors.append((str(error), time.perf_counter() - start))

    thread = threading.Thread(target=second_solve)
    thread.start()
    running.set()
    ans = solve(obj, points, points + 0.5)
    thread.join()
    assert len(errors) == 1 and "already running a solve" in errors[0][0]
    np.testing.assert_array_equal(ans, solve(variant.new(), points, points + 0.5))


def test_a_kernel_that_solves_on_its_own_object_gets_runtime_error():
    obj = VARIANTS[0].new()

    def reentrant(d):
        obj.solve(np.zeros((1, 1)), np.ones((1, 1)), np.zeros(1))
        return 1.0

    obj.set_fn1(reentrant)
    with pytest.raises(RuntimeError, match="already running a solve"):
        solve(obj, np.zeros((2, 1)), np.ones((2, 1)))
    obj.set_fn1(lambda d: 2.0)
    assert (solve(obj, np.zeros((2, 1)), np.ones((3, 1))) == 6).all()


def test_separate_objects_solve_in_parallel_threads():
    variant = VARIANTS[4]
    rng = np.random.default_rng(10)
    target = rng.random((20000, 3))
    source = rng.random((20000, 3))
    expected = solve(configured(variant, "fmm", poly_ord=2), target, source)
    results = [None, None]

    def run(k):
        results[k] = solve(configured(variant, "fmm", poly_ord=2), target, source)

    threads = [threading.Thread(target=run, args=(k,)) for k in range(2)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    for result in results:
        np.testing.assert_array_equal(result, expected)


# ---- Ctrl-C ------------------------------------------------------------------------

def interrupted_solve(obj, target, source, ans, delay=0.2):
    """Solves with a KeyboardInterrupt sent to the main thread after `delay`
    seconds; returns whether the solve was interrupted. Python's own SIGINT
    handler is installed for the duration: a process started in the
    background inherits SIGINT ignored, and then nothing would be raised."""
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    timer = threading.Timer(delay, _thread.interrupt_main)
    timer.start()
    try:
        obj.solve(target, source, ans)
    except KeyboardInterrupt:
        return True
    finally:
        timer.join()
        signal.signal(signal.SIGINT, previous)
    return False


@pytest.mark.parametrize("solver,count", [("exact", 60000), ("fmm", 1_500_000)])
def test_ctrl_c_stops_a_long_solve_and_leaves_the_object_usable(solver, count):
    variant = VARIANTS[4]
    rng = np.random.default_rng(11)
    points = rng.random((count, 3))
    obj = configured(variant, solver, poly_ord=4, Depth=6)
    ans = np.full(count, 3.0)
    assert interrupted_solve(obj, points, points[::-1] + 0.5, ans)
    assert (ans == 3).all()
    small = points[:300]
    obj.set_Depth(3)
    np.testing.assert_array_equal(
        solve(obj, small, small + 0.5),
        solve(configured(variant, solver, poly_ord=4, Depth=3), small, small + 0.5))


# ---- garbage collection -------------------------------------------------------------

@pytest.mark.parametrize("setter", ["set_fn1", "set_fn2"])
def test_a_kernel_that_refers_to_its_own_object_is_collected(setter):
    objects = []
    for variant in VARIANTS:
        obj = variant.new()
        getattr(obj, setter)(lambda *points, obj=obj: 1.0)
        objects.append(weakref.ref(obj))
        del obj
    gc.collect()
    assert all(ref() is None for ref in objects)
