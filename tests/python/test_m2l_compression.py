"""set_m2l_compression: "fmm" with offset tables replaces each level's M2L
matrices K_s by U C_s U^T (one orthonormal basis per level)."""
import math
import pickle

import numpy as np
import pytest
import pyvorn

from reference import VARIANTS, cloud, configured, numpy_direct_sum, solve

# poly_ord and Depth per dimension: several M2L levels, compression that
# drops part of the basis.
SHAPES = {1: (8, 6), 2: (5, 4), 3: (3, 4)}
KERNELS = [("laplace", {}), ("gaussian", {"scale": 0.5})]


def fmm(variant, eps=None, kernel=KERNELS[0], poly_ord=None, Depth=None):
    default_ord, default_depth = SHAPES[variant.dim]
    engine = configured(variant, "fmm", poly_ord=poly_ord or default_ord,
                        Depth=Depth or default_depth, trans_sym_flag=1, exclude_self=True)
    engine.set_kernel(kernel[0], **kernel[1])
    if eps is not None:
        engine.set_m2l_compression(eps)
    return engine


def absolute_sums(variant, kernel, x, w):
    """sum_j |K(x_i, x_j) w_j| (the kernels here are positive): an exact
    solve with |w|."""
    exact = configured(variant, "exact", exclude_self=True)
    exact.set_kernel(kernel[0], **kernel[1])
    return solve(exact, x, x, np.abs(w)).astype(np.float64)


def problem(variant, n=2500, seed=0):
    rng = np.random.default_rng(seed)
    points = cloud(rng, n, variant)
    weights = rng.standard_normal(n).astype(variant.dtype)
    return points, weights


# 1e-9 runs the factorisation's second stage (below the Gram matrix's
# resolution); at these orders 1/r needs every node there (no compression).
CASES = [(v, kernel, eps) for v in VARIANTS for kernel in KERNELS
         for eps in ([1e-3, 1e-6] if v.dtype == np.float64 else [1e-3, 1e-5])
         + ([1e-9] if v.dtype == np.float64 and kernel[0] == "gaussian" else [])]


@pytest.mark.parametrize("variant, kernel, eps", CASES,
                         ids=[f"{v}-{k[0]}-{e:g}" for v, k, e in CASES])
def test_compressed_sums_stay_within_eps_of_the_full_tables(variant, kernel, eps):
    x, w = problem(variant)
    full = solve(fmm(variant, kernel=kernel), x, x, w).astype(np.float64)
    engine = fmm(variant, eps, kernel)
    compressed = solve(engine, x, x, w).astype(np.float64)
    assert engine.m2l_compression == eps
    ranks = engine.plan(x, x).m2l_ranks
    n_nodes = (SHAPES[variant.dim][0] + 1) ** variant.dim
    # The tables were compressed where that pays: 1/r's one table always,
    # the Gaussian's (factorised level by level) surely on the 3-D grid, on
    # the small 1-D and 2-D ones at some eps only (the full tables with
    # symmetries of the other levels differ from the full tables by rounding).
    compressed_somewhere = kernel[0] == "laplace" or variant.dim == 3
    if compressed_somewhere:
        assert any(0 < r < n_nodes for r in ranks), ranks
    scale = absolute_sums(variant, kernel, x, w)
    rounding = 50 * np.finfo(variant.dtype).eps
    assert np.all(np.abs(compressed - full) <= (2 * eps + rounding) * scale)
    if compressed_somewhere:
        assert not np.array_equal(compressed, full)


@pytest.mark.not_under_sanitizer("factorises tables of up to 216 nodes per box")
def test_the_error_still_falls_with_poly_ord_at_a_small_eps():
    variant = VARIANTS[4]  # vornd3
    rng = np.random.default_rng(5)
    x, y = cloud(rng, 4000, variant), cloud(rng, 4000, variant)
    w = rng.random(4000)
    rows = np.arange(0, 4000, 13)
    reference = numpy_direct_sum(x[rows], y, w)
    errors = []
    for poly_ord in (2, 3, 4, 5):
        engine = configured(variant, "fmm", poly_ord=poly_ord, Depth=4, trans_sym_flag=1)
        engine.set_m2l_compression(1e-7)
        ans = solve(engine, x, y, w)[rows]
        errors.append(np.max(np.abs(ans - reference)) / np.max(np.abs(reference)))
    assert all(a > b for a, b in zip(errors, errors[1:])), errors
    assert errors[-1] < 1e-4, errors


BIT_CASES = [(VARIANTS[4], KERNELS[0]), (VARIANTS[3], KERNELS[1]), (VARIANTS[0], KERNELS[0])]


@pytest.mark.parametrize("variant, kernel", BIT_CASES,
                         ids=[f"{v}-{k[0]}" for v, k in BIT_CASES])
def test_bits_do_not_depend_on_threads_plans_columns_or_pickling(variant, kernel):
    x, w = problem(variant, 3000, 1)
    w2 = np.stack([w, w[::-1].copy()], axis=1)
    results = []
    for threads in (1, 2):
        engine = fmm(variant, 1e-4, kernel)
        engine.set_nthreads(threads)
        results.append(solve(engine, x, x, w))
    np.testing.assert_array_equal(results[0], results[1])
    plan = fmm(variant, 1e-4, kernel).plan(x, x)
    assert plan.m2l_compression == 1e-4
    for _ in range(2):  # kept tables, evaluated again
        np.testing.assert_array_equal(plan(w), results[0])
    columns = plan(w2)
    np.testing.assert_array_equal(columns[:, 0], results[0])
    np.testing.assert_array_equal(columns[:, 1], solve(fmm(variant, 1e-4, kernel), x, x, w2[:, 1]))
    copy = pickle.loads(pickle.dumps(plan))
    assert copy.m2l_compression == 1e-4 and copy.m2l_ranks == plan.m2l_ranks
    np.testing.assert_array_equal(copy(w), results[0])


@pytest.mark.parametrize("bad", [-1e-3, math.nan, math.inf, -math.inf, 1.0, 5.0])
def test_bad_values_raise(variant, bad):
    engine = variant.new()
    with pytest.raises(ValueError, match="M2L compression"):
        engine.set_m2l_compression(bad)
    assert engine.m2l_compression is None
    with pytest.raises(TypeError):
        engine.set_m2l_compression("1e-3")


def test_the_property_and_switching_off():
    engine = VARIANTS[4].new()
    assert engine.m2l_compression is None
    engine.set_m2l_compression(1e-4)
    assert engine.m2l_compression == 1e-4
    assert "m2l_compression=0.0001" in repr(engine)
    engine.set_m2l_compression(0)
    assert engine.m2l_compression is None
    engine.set_m2l_compression(1e-4)
    engine.set_m2l_compression(None)
    assert engine.m2l_compression is None


def python_laplace(d):
    return 1.0 / np.sqrt(np.dot(d, d))


# Where the setting does not apply the sums keep the bits of the full tables.
IGNORED = {
    "below the floor": dict(eps=1e-12),
    "trans_sym_flag 0": dict(trans_sym_flag=0),
    "tree": dict(solver="tree"),
    "python kernel": dict(fn1=True),
}


@pytest.mark.parametrize("case", IGNORED, ids=list(IGNORED))
def test_where_it_does_not_apply_the_bits_stay(case):
    settings = IGNORED[case]
    variant = VARIANTS[4]
    n = 300 if settings.get("fn1") else 2000
    x, w = problem(variant, n, 2)

    def make(eps):
        engine = fmm(variant, eps, poly_ord=2, Depth=3)
        engine.set_trans_sym_flag(settings.get("trans_sym_flag", 1))
        engine.set_solver_type(settings.get("solver", "fmm"))
        if settings.get("fn1"):
            engine.set_fn1(python_laplace)
        return engine

    full = solve(make(None), x, x, w)
    engine = make(settings.get("eps", 1e-3))
    np.testing.assert_array_equal(solve(engine, x, x, w), full)
    assert not any(engine.plan(x, x).m2l_ranks)


def test_kept_tables_and_the_memory_estimate():
    variant = VARIANTS[4]
    x, _ = problem(variant, 2000, 3)
    full, compressed = fmm(variant), fmm(variant, 1e-3)
    assert compressed.plan(x, x).kept_table_bytes < full.plan(x, x).kept_table_bytes
    # The estimate counts the factorisation and the compressed tables.
    assert compressed._memory_estimate(10**5, 10**5) > full._memory_estimate(10**5, 10**5)


def test_a_level_is_compressed_only_where_that_pays():
    # A Gaussian's tables are factorised level by level. On 3-D poly_ord 3,
    # Depth 4 the factorisation costs more than the 64 boxes of level 2
    # gain from it, and less than the 512 of level 3 gain: level 2 keeps its
    # full table (its offsets' representatives, the others by symmetry),
    # level 3 is compressed. 1/r's one table serves every level and is
    # compressed at level 2. Either way the sums stay within eps of the
    # full tables'.
    variant = VARIANTS[4]  # vornd3
    x, w = problem(variant, n=4000, seed=3)
    gaussian = KERNELS[1]
    engine = fmm(variant, 1e-6, gaussian)
    n_nodes = 4 ** 3
    ranks = engine.plan(x, x).m2l_ranks
    assert ranks[2] == 0 and 0 < ranks[3] < n_nodes, ranks
    assert fmm(variant, 1e-6).plan(x, x).m2l_ranks[2] > 0
    full = solve(fmm(variant, kernel=gaussian), x, x, w).astype(np.float64)
    got = solve(engine, x, x, w).astype(np.float64)
    scale = absolute_sums(variant, gaussian, x, w)
    assert np.all(np.abs(got - full) <= (2e-6 + 1e-13) * scale)


def test_a_full_table_with_symmetries_gives_the_full_tables_sums_to_rounding():
    # Where compression does not pay, a level's table holds the matrices of
    # its offsets' orbit representatives, and every other offset reads its
    # representative's through the symmetry that carries one to the other:
    # the same sums as the full table's up to rounding, on a grid where no
    # level compresses (2-D, 8 boxes per side).
    variant = VARIANTS[2]  # vornd2
    x, w = problem(variant, n=3000, seed=4)
    gaussian = KERNELS[1]
    engine = fmm(variant, 1e-6, gaussian)
    assert not any(engine.plan(x, x).m2l_ranks)
    full = solve(fmm(variant, kernel=gaussian), x, x, w).astype(np.float64)
    got = solve(engine, x, x, w).astype(np.float64)
    scale = absolute_sums(variant, gaussian, x, w)
    assert np.all(np.abs(got - full) <= 1e-13 * scale)
    assert not np.array_equal(got, full)  # the symmetric offsets ran


def test_with_a_tolerance_the_models_settings_are_compressed():
    variant = VARIANTS[4]
    rng = np.random.default_rng(9)
    x, y = cloud(rng, 6000, variant), cloud(rng, 5000, variant)
    w = rng.random(5000)
    engine = configured(variant, "fmm")
    engine.set_tolerance(1e-4)
    engine.set_m2l_compression(1e-6)
    ans = solve(engine, x, y, w)
    assert engine.plan(x, y).m2l_ranks[2] > 0  # the model's offset tables, compressed
    rows = np.arange(0, 6000, 29)
    reference = numpy_direct_sum(x[rows], y, w)
    assert np.max(np.abs(ans[rows] - reference)) <= 1e-4 * np.max(np.abs(reference))


# The tolerance model chooses compression: 3-D, 10^4 points, tol 1e-3 gives
# poly_ord 3 with the tables compressed to the eps paired with it (one
# factorisation for laplace, one per level for gaussian).
MODEL_KERNELS = [("laplace", {}, 10000), ("gaussian", {"scale": 0.5}, 10000)]


@pytest.mark.parametrize("kernel", MODEL_KERNELS, ids=[k[0] for k in MODEL_KERNELS])
def test_with_a_tolerance_the_model_chooses_the_compression(kernel):
    variant = VARIANTS[4]  # vornd3
    cls = type(variant.new())
    rng = np.random.default_rng(12)
    n = kernel[2]
    x, y = cloud(rng, n, variant), cloud(rng, n, variant)
    w = rng.random(n)
    poly_ord, depth, eps = cls._fmm_settings(1e-3, n, n, kernel[0])
    assert eps == cls._paired_m2l_compression(poly_ord) is not None
    assert cls._fmm_settings(1e-3, n, n)[2] is None  # full tables without a kernel
    engine = configured(variant, "fmm")
    engine.set_kernel(kernel[0], **kernel[1])
    engine.set_tolerance(1e-3)
    assert engine.m2l_compression_used is None  # before any solve
    ans = solve(engine, x, y, w)
    assert (engine.poly_ord_used, engine.Depth_used, engine.m2l_compression_used) == \
        (poly_ord, depth, eps)
    assert engine.m2l_compression is None  # the model's choice is not a setting
    # The settings given by hand: the same sums but for the rows of the
    # points, which a tolerance tabulates by the recurrence (to rounding).
    # The same bits from a plan and from its pickled copy; the plan reports
    # the compression.
    by_hand = configured(variant, "fmm", poly_ord=poly_ord, Depth=depth, trans_sym_flag=1)
    by_hand.set_kernel(kernel[0], **kernel[1])
    by_hand.set_m2l_compression(eps)
    literal_rows = solve(by_hand, x, y, w)
    assert np.max(np.abs(literal_rows - ans)) <= 1e-12 * np.max(np.abs(ans))
    assert by_hand.m2l_compression_used == eps
    plan = engine.plan(x, y)
    assert plan.m2l_compression == eps and any(plan.m2l_ranks)
    np.testing.assert_array_equal(plan(w), ans)
    np.testing.assert_array_equal(pickle.loads(pickle.dumps(plan))(w), ans)
    # Within the tolerance of the direct sum.
    exact = configured(variant, "exact")
    exact.set_kernel(kernel[0], **kernel[1])
    rows = np.arange(0, n, n // 300)
    reference = solve(exact, x[rows], y, w)
    assert np.max(np.abs(ans[rows] - reference)) <= 1e-3 * np.max(np.abs(reference))


def test_a_given_compression_wins_and_user_kernels_stay_full():
    variant = VARIANTS[4]
    rng = np.random.default_rng(13)
    x, w = cloud(rng, 10000, variant), rng.random(10000)
    engine = configured(variant, "fmm")
    engine.set_tolerance(1e-3)
    engine.set_m2l_compression(1e-5)
    solve(engine, x, x, w)
    assert engine.m2l_compression_used == 1e-5
    assert engine.plan(x, x).m2l_compression == 1e-5
    # Without compression (no solve yet, tree, a Python kernel): None.
    tree = configured(variant, "tree", poly_ord=3, Depth=4)
    tree.set_m2l_compression(1e-5)
    solve(tree, x[:2000], x[:2000], w[:2000])
    assert tree.m2l_compression_used is None
    python = configured(variant, "fmm")
    python.set_fn1(python_laplace)
    python.set_tolerance(1e-3)
    solve(python, x[:300], x[300:600], w[:300])
    assert python.m2l_compression_used is None


def test_the_paired_eps_keeps_the_compression_below_the_modelled_error():
    # eps times the measured error per eps stays within the modelled error
    # (measured error times the safety) of its poly_ord; none below the floor.
    for variant in VARIANTS:
        cls = type(variant.new())
        errors = cls._fmm_error_table()
        for poly_ord in range(1, len(errors) + 1):
            eps = cls._paired_m2l_compression(poly_ord)
            if eps is not None:
                assert 1e-11 <= eps and eps * 1.03 <= 4 * errors[poly_ord - 1]
                assert float(f"{eps:.0e}") == eps  # one significant digit
    # 1.5e-9 * 4 / 1.03: below the Gram matrix's resolution (two stages).
    assert pyvorn.vornd3._paired_m2l_compression(8) == 5e-9


def test_tight_tolerances_take_high_orders_whose_full_tables_share_their_offsets():
    """1/r in 3-D float64 is measured up to poly_ord 14: tolerances below what
    poly_ord 8 reaches are met with full tables, which keep the matrices of
    their offsets' 16 orbit representatives only (316 matrices of 1000^2
    entries would take 2.5 GB at poly_ord 9). A plan built with the
    tolerance gives the one-shot solve's bits."""
    variant = VARIANTS[4]  # vornd3
    rng = np.random.default_rng(12)
    x, y = cloud(rng, 40000, variant), cloud(rng, 40000, variant)
    w = rng.random(40000)
    engine = configured(variant, "fmm")
    engine.set_tolerance(1e-9)
    ans = solve(engine, x, y, w)
    assert engine.poly_ord_used >= 9 and engine.m2l_compression_used is None
    assert engine.Depth_used >= 3  # M2L ran
    rows = np.arange(0, 40000, 211)
    reference = numpy_direct_sum(x[rows], y, w)
    assert np.max(np.abs(ans[rows] - reference)) <= 1e-9 * np.max(np.abs(reference))
    plan = engine.plan(x, y)
    nodes = (engine.poly_ord_used + 1) ** 3
    levels = engine.Depth_used - 2  # M2L levels
    assert plan.kept_table_bytes <= 1.1 * levels * 16 * nodes * nodes * 8
    np.testing.assert_array_equal(plan(w), ans)
    engine.set_tolerance(3e-13)  # poly_ord 14 reaches 2.1e-13
    with pytest.raises(ValueError, match="below what the fmm model reaches"):
        engine.set_tolerance(1e-13)
    user = configured(variant, "fmm")
    user.set_fn1(lambda d: 1.0 / math.sqrt(d[0] ** 2 + d[1] ** 2 + d[2] ** 2))
    user.set_tolerance(1e-9)  # accepted by the class, refused by the user kernel's table
    with pytest.raises(ValueError, match="for this kernel"):
        solve(user, x[:100], y[:100], w[:100])
