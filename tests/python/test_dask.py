"""pyvorn.dask: kernel sums as dask arrays, on a real distributed cluster
(two worker processes started inside the tests)."""
import numpy as np
import pytest

import pyvorn

from reference import solve

da = pytest.importorskip("dask.array")
distributed = pytest.importorskip("distributed")
pvd = pytest.importorskip("pyvorn.dask")

pytestmark = [
    pytest.mark.not_under_sanitizer("starts worker processes outside the instrumented run"),
    pytest.mark.timeout(300),
]

CLASSES = {(np.float64, 1): pyvorn.vornd1, (np.float32, 2): pyvorn.vornf2,
           (np.float64, 3): pyvorn.vornd3, (np.float32, 3): pyvorn.vornf3}


@pytest.fixture(scope="module")
def client():
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                  dashboard_address=None) as cluster:
        with distributed.Client(cluster) as client:
            yield client


def problem(dtype, dim, n, m, seed=0):
    rng = np.random.default_rng(seed)
    # A clustered cloud: parts then hold very different numbers of boxes.
    x = np.concatenate([rng.random((n // 2, dim)), 0.1 * rng.random((n - n // 2, dim))])
    y = rng.random((m, dim))
    w = rng.random(m) - 0.5
    return x.astype(dtype), y.astype(dtype), w.astype(dtype)


def single_process(cls, x, w, y, *, poly_ord, Depth, kernel="laplace", exclude_self=False,
                   m2l_compression=None, **params):
    engine = cls()
    engine.set_kernel(kernel, **params)
    engine.set_exclude_self(exclude_self)
    engine.set_solver_type("fmm")
    engine.set_trans_sym_flag(1)
    engine.set_poly_ord(poly_ord)
    engine.set_Depth(Depth)
    engine.set_m2l_compression(m2l_compression)
    return solve(engine, x, y, w)


CASES = [  # dtype, dim, target chunks, parts, weights, kernel and options
    (np.float64, 3, 1500, None, "dask", {}),
    (np.float32, 3, 2500, 7, "numpy", {"kernel": "gaussian", "scale": 0.3}),
    (np.float64, 1, 999, 3, None, {"exclude_self": True}),
    (np.float32, 2, 4000, 1, "dask", {"kernel": "yukawa", "kappa": 2.0}),
]


@pytest.mark.parametrize("dtype, dim, chunks, parts, weights, options", CASES)
def test_every_target_gets_the_bits_of_a_single_process_solve(client, dtype, dim, chunks, parts,
                                                              weights, options):
    x, y, w = problem(dtype, dim, 6000, 5000)
    if options.get("exclude_self"):
        y = x[::2].copy()
        w = w[:len(y)]
    given_w = {"dask": da.from_array(w, chunks=1700), "numpy": w, None: None}[weights]
    result = pvd.kernel_sum(da.from_array(x, chunks=(chunks, dim)),
                            da.from_array(y, chunks=(2100, dim)), given_w,
                            poly_ord=3, parts=parts, **options)
    assert result.chunks == (da.from_array(x, chunks=(chunks, dim)).chunks[0],)
    got = result.compute()
    cls = CLASSES[(dtype, dim)]
    # The model's Depth for poly_ord 3 with full tables, counting the
    # kernel's near-field pair cost.
    depth = cls._cheapest_settings(3, 1e-30, len(x), len(y), options.get("kernel", "laplace"))[0]
    expected = single_process(cls, x, None if weights is None else w, y, poly_ord=3,
                              Depth=depth, **options)
    assert got.dtype == dtype
    np.testing.assert_array_equal(got, expected)


def test_the_tolerance_picks_fmm_settings_and_meets_the_tolerance(client):
    x, y, w = problem(np.float64, 3, 20000, 20000, seed=3)
    got = pvd.kernel_sum(da.from_array(x, chunks=5000), y, w, tol=1e-5).compute()
    rows = np.arange(0, len(x), 97)
    ref = np.zeros(len(rows))
    exact = pyvorn.vornd3()
    exact.solve(x[rows], w, y, ref)
    assert np.max(np.abs(got[rows] - ref)) <= 1e-5 * np.max(np.abs(ref))


def test_the_models_compression_keeps_the_bits_of_a_single_process_solve(client):
    # tol 1e-3 at 10^4 points in 3-D: poly_ord 3 with compressed M2L tables,
    # as pyvorn.kernel_sum chooses them.
    x, y, w = problem(np.float64, 3, 10000, 10000, seed=4)
    depth, eps = pyvorn.vornd3._cheapest_settings(3, 1e-3, len(x), len(y), "laplace")
    assert eps is not None
    got = pvd.kernel_sum(da.from_array(x, chunks=3000), y, w, tol=1e-3, parts=3).compute()
    expected = single_process(pyvorn.vornd3, x, w, y, poly_ord=3, Depth=depth,
                              m2l_compression=eps)
    np.testing.assert_array_equal(got, expected)
    np.testing.assert_array_equal(pyvorn.kernel_sum(x, y, w, tol=1e-3), expected)


def test_a_kernel_with_a_length_gets_the_settings_of_a_single_process_solve(client):
    # The model reads the Gaussian's errors at its scale over the cube's
    # edge; the cube comes from every chunk here, from the arrays there.
    x, y, w = problem(np.float64, 3, 8000, 8000, seed=5)
    got = pvd.kernel_sum(da.from_array(x, chunks=3000), y, w, kernel="gaussian", scale=0.1,
                         tol=1e-3, parts=3).compute()
    np.testing.assert_array_equal(
        got, pyvorn.kernel_sum(x, y, w, kernel="gaussian", scale=0.1, tol=1e-3))


def test_small_problems_are_summed_directly_with_exact_bits(client):
    x, y, w = problem(np.float64, 2, 300, 200)
    got = pvd.kernel_sum(da.from_array(x, chunks=70), da.from_array(y, chunks=(45, 2)), w,
                         kernel="cauchy").compute()
    engine = pyvorn.vornd2()
    engine.set_kernel("cauchy")
    ans = np.zeros(len(x))
    engine.solve(x, w, y, ans)
    np.testing.assert_array_equal(got, ans)


@pytest.mark.parametrize("case", ["targets far from every source", "overflowing expansions"])
def test_parts_without_near_sources_and_non_finite_far_fields_keep_the_bits(client, case):
    rng = np.random.default_rng(11)
    y = 0.2 * rng.random((3000, 3))
    x = np.concatenate([rng.random((3000, 3)), 0.8 + 0.2 * rng.random((1000, 3))])
    w = rng.random(3000) - 0.5
    if case == "overflowing expansions":
        w *= 1e308  # the far field overflows: those targets are summed directly
    got = pvd.kernel_sum(da.from_array(x, chunks=1000), da.from_array(y, chunks=(700, 3)),
                         da.from_array(w, chunks=700), poly_ord=2, Depth=4, parts=5).compute()
    np.testing.assert_array_equal(got, single_process(pyvorn.vornd3, x, w, y, poly_ord=2,
                                                      Depth=4))


def test_the_threaded_scheduler_gives_the_same_bits(client):
    import dask
    x, y, w = problem(np.float64, 3, 4000, 3000)
    def run():
        return pvd.kernel_sum(da.from_array(x, chunks=1000), y, w, poly_ord=2,
                              parts=3).compute()
    with dask.config.set(scheduler="threads"):
        threaded = run()
    np.testing.assert_array_equal(threaded, run())


def test_empty_inputs_give_zeros():
    assert pvd.kernel_sum(np.zeros((0, 3)), np.ones((4, 3))).compute().shape == (0,)
    np.testing.assert_array_equal(
        pvd.kernel_sum(np.ones((5, 2)), np.zeros((0, 2)), poly_ord=2).compute(), np.zeros(5))


@pytest.mark.parametrize("call, error, message", [
    (lambda x, y: pvd.kernel_sum(x, y[:, :2]), ValueError, "dimension"),
    (lambda x, y: pvd.kernel_sum(x, y, np.ones(3)), ValueError, "weights must have shape"),
    (lambda x, y: pvd.kernel_sum(x, y, kernel="nope"), ValueError, "nope"),
    (lambda x, y: pvd.kernel_sum(x, y, kernel=len), TypeError, "kernel name"),
    (lambda x, y: pvd.kernel_sum(x, y, tol=1e-20), ValueError, "cannot be reached"),
    (lambda x, y: pvd.kernel_sum(x, y, parts=0), ValueError, "parts"),
    (lambda x, y: pvd.kernel_sum(x.astype(complex), y), TypeError, "real numbers"),
    (lambda x, y: pvd.kernel_sum(np.where(x > 0.5, np.nan, x), y, poly_ord=2), ValueError,
     "non-finite"),
])
def test_bad_input_is_refused_before_any_work(call, error, message):
    x, y, _ = problem(np.float64, 3, 50, 40)
    with pytest.raises(error, match=message):
        call(x, y)


def _received_keys(dask_worker):
    return [str(key) for entry in dask_worker.transfer_incoming_log for key in entry["keys"]]


def test_no_input_chunk_travels_between_workers(client):
    # Every task that reads an input chunk (or what is made from it alone)
    # runs where the chunk is held; left to itself, the scheduler copies
    # chunks to whichever worker is less busy.
    x, y, w = problem(np.float64, 3, 24000, 24000, seed=5)
    inputs = [client.persist(da.from_array(a, chunks=(3000,) + a.shape[1:])) for a in (x, y, w)]
    distributed.wait(inputs)
    chunk_keys = {str(f.key) for f in distributed.futures_of(inputs)}
    assert len({w for ws in client.who_has(distributed.futures_of(inputs)).values()
                for w in ws}) == 2
    got = pvd.kernel_sum(*inputs, poly_ord=3, parts=12).compute()
    received = {key for keys in client.run(_received_keys).values() for key in keys}
    assert not received & chunk_keys
    expected = single_process(pyvorn.vornd3, x, w, y, poly_ord=3,
                              Depth=pyvorn.vornd3._cheapest_depth(3, len(x), len(y)))
    np.testing.assert_array_equal(got, expected)
