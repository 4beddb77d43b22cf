"""The Python classes: argument checks, array handling, Python kernels and the
two direct solvers ("exact", "exact_matvec") against NumPy."""
import re
import threading

import numpy as np
import pytest
import pyvorn

from reference import VARIANTS, run_python

DIRECT_SOLVERS = ["exact", "exact_matvec"]
ANS_TYPE_MESSAGE = "ans must be a writable NumPy floating-point array"


def points(rng, count, variant, shift=0.0):
    return (rng.random((count, variant.dim)) + shift).astype(variant.dtype)


def weights(rng, count, variant):
    return (rng.random(count) - 0.3).astype(variant.dtype)


def ordered_sum(target, source, w, dtype):
    """The direct sum with the library's rounding, vectorised over targets:
    differences in dtype, squares/sum/root/quotient in float64, the quotient
    rounded to dtype, then acc = K * w_j + acc (or K + acc) for j ascending."""
    acc = np.zeros(len(target), dtype)
    for j in range(len(source)):
        r2 = np.zeros(len(target))
        for k in range(target.shape[1]):
            d = (target[:, k] - source[j, k]).astype(np.float64)
            r2 = r2 + d * d
        with np.errstate(divide="ignore"):
            kernel = (1.0 / np.sqrt(r2)).astype(dtype)
        acc = kernel + acc if w is None else kernel * w[j] + acc
    return acc


def run_solve(obj, target, w, source, ans):
    if w is None:
        obj.solve(target, source, ans)
    else:
        obj.solve(target, w, source, ans)


# ---------------------------------------------------------------------------
# Module and classes


def test_compiled_module_registers_the_six_classes_in_order_and_nothing_else():
    public = [name for name in vars(pyvorn._core) if not name.startswith("_")]
    assert public == [v.name for v in VARIANTS]
    for v in VARIANTS:
        assert getattr(pyvorn, v.name) is getattr(pyvorn._core, v.name)


def test_check_blas_is_false(variant):
    assert variant.new().check_blas() is False


# ---------------------------------------------------------------------------
# Shape checks: the first failing check, in the documented order, is reported


def _case(cls, weighted, message, **shapes):
    return pytest.param(cls, weighted, shapes, message, id=f"{cls}-{'w' if weighted else 'u'}-{message}")


SHAPE_CASES = [
    # weighted form, one fault each
    _case("vornd3", True, "target shape must be 2 but 1", target=(5,)),
    _case("vornd3", True, "target shape must be 2 but 3", target=(5, 3, 1)),
    _case("vornd3", True, "source_weight shape must be 1 but 2", source_weight=(7, 1)),
    _case("vornd3", True, "source_weight shape must be 1 but 0", source_weight=()),
    _case("vornd3", True, "source shape must be 2 but 1", source=(7,)),
    _case("vornd3", True, "ans shape must be 1 but 2", ans=(5, 1)),
    _case("vornd3", True, "target dimension must be 3 but 2", target=(5, 2)),
    _case("vornd3", True, "source dimension must be 3 but 4", source=(7, 4)),
    _case("vornd3", True, "ans num 4 is different from target num 5", ans=(4,)),
    _case("vornd3", True, "source num 7 is different from source_weight num 6", source_weight=(6,)),
    # weighted form, several faults: the earliest check wins
    _case("vornd3", True, "target shape must be 2 but 1", target=(5,), ans=(4,)),
    _case("vornd3", True, "source_weight shape must be 1 but 2", source_weight=(7, 2), source=(7,)),
    _case("vornd3", True, "source shape must be 2 but 1", source=(7,), ans=(5, 2)),
    _case("vornd3", True, "ans shape must be 1 but 0", ans=(), target=(5, 2)),
    _case("vornd3", True, "target dimension must be 3 but 2", target=(5, 2), source=(7, 4)),
    _case("vornd3", True, "source dimension must be 3 but 1", source=(7, 1), ans=(4,)),
    _case("vornd3", True, "ans num 4 is different from target num 5", ans=(4,), source_weight=(6,)),
    _case("vornd3", True, "target shape must be 2 but 1",
          target=(5,), source_weight=(7, 1), source=(7,), ans=(5, 1)),
    # unweighted form
    _case("vornd3", False, "target shape must be 2 but 1", target=(5,)),
    _case("vornd3", False, "source shape must be 2 but 3", source=(7, 3, 1)),
    _case("vornd3", False, "ans shape must be 1 but 2", ans=(5, 1)),
    _case("vornd3", False, "target dimension must be 3 but 1", target=(5, 1)),
    _case("vornd3", False, "source dimension must be 3 but 2", source=(7, 2)),
    _case("vornd3", False, "ans num 6 is different from target num 5", ans=(6,)),
    _case("vornd3", False, "source shape must be 2 but 1", source=(7,), ans=(4,)),
    _case("vornd3", False, "target dimension must be 3 but 2", target=(5, 2), ans=(3,)),
    # the class's own dimension and element type
    _case("vornf1", True, "target dimension must be 1 but 3", target=(5, 3)),
    _case("vornd2", False, "source dimension must be 2 but 3", source=(7, 3)),
    _case("vornf2", True, "ans num 1 is different from target num 0", target=(0, 2), ans=(1,)),
    _case("vornf3", True, "source num 0 is different from source_weight num 7", source=(0, 3)),
]


@pytest.mark.parametrize("cls, weighted, shapes, message", SHAPE_CASES)
def test_shape_checks(cls, weighted, shapes, message):
    variant = next(v for v in VARIANTS if v.name == cls)
    dims = {"target": (5, variant.dim), "source_weight": (7,), "source": (7, variant.dim), "ans": (5,)}
    dims.update(shapes)
    arrays = {name: np.ones(shape, variant.dtype) for name, shape in dims.items()}
    arrays["ans"][...] = 42.0
    obj = variant.new()
    calls = []
    obj.set_fn2(lambda x, y: calls.append(1) or 1.0)
    with pytest.raises(RuntimeError) as info:
        if weighted:
            obj.solve(arrays["target"], arrays["source_weight"], arrays["source"], arrays["ans"])
        else:
            obj.solve(arrays["target"], arrays["source"], arrays["ans"])
    assert str(info.value) == message
    assert np.all(arrays["ans"] == 42.0)
    assert calls == []


@pytest.mark.parametrize("arrays", [1, 2, 5])
def test_solve_with_neither_three_nor_four_arrays_is_a_type_error(arrays):
    with pytest.raises(TypeError, match="incompatible function arguments"):
        pyvorn.vornd1().solve(*[np.zeros((1, 1))] * arrays)


# ---------------------------------------------------------------------------
# Sums of the direct solvers


@pytest.mark.parametrize("solver", DIRECT_SOLVERS)
@pytest.mark.parametrize("weighted", [True, False], ids=["weighted", "unweighted"])
def test_direct_solvers_match_numpy(variant, solver, weighted, direct_sum):
    rng = np.random.default_rng(variant.dim * 10 + weighted)
    target = points(rng, 23, variant)
    source = points(rng, 19, variant, shift=0.25)
    w = weights(rng, 19, variant) if weighted else None
    obj = variant.new()
    obj.set_solver_type(solver)
    ans = np.full(23, 99.0, variant.dtype)
    run_solve(obj, target, w, source, ans)

    np.testing.assert_array_equal(ans, ordered_sum(target, source, w, variant.dtype))
    rtol = 1e-5 if variant.dtype == np.float32 else 1e-12
    np.testing.assert_allclose(ans, direct_sum(target, source, w), rtol=rtol, atol=rtol)


@pytest.mark.parametrize("solver", DIRECT_SOLVERS)
def test_a_target_on_a_source_gives_infinity(solver):
    obj = pyvorn.vornd2()
    obj.set_solver_type(solver)
    ans = np.zeros(2)
    obj.solve(np.array([[0.0, 0.0], [1.0, 1.0]]), np.array([[1.0, 1.0], [4.0, 5.0]]), ans)
    assert ans[0] == 1.0 / np.sqrt(2.0) + 1.0 / np.sqrt(41.0)
    assert ans[1] == np.inf


def test_five_targets_seven_sources_with_defaults(direct_sum):
    rng = np.random.default_rng(5)
    target, source = rng.random((5, 3)), rng.random((7, 3)) + 2.0
    ans = np.zeros(5)
    pyvorn.vornd3().solve(target, source, ans)
    np.testing.assert_allclose(ans, direct_sum(target, source), rtol=1e-14)


# ---------------------------------------------------------------------------
# Python kernels


@pytest.mark.parametrize("solver", DIRECT_SOLVERS)
def test_set_fn1_receives_target_minus_source(variant, solver):
    rng = np.random.default_rng(1)
    target, source = points(rng, 3, variant), points(rng, 4, variant)
    seen = []

    def kernel(d):
        seen.append(d)
        return d[0]

    obj = variant.new()
    obj.set_solver_type(solver)
    obj.set_fn1(kernel)
    obj.solve(target, source, np.zeros(3, variant.dtype))

    # One call per pair, target-major, each with the difference formed in the
    # class's precision and handed over as a list of dim floats.
    expected = [(target[i] - source[j]).astype(np.float64).tolist() for i in range(3) for j in range(4)]
    assert all(type(d) is list and len(d) == variant.dim for d in seen)
    assert seen == expected


@pytest.mark.parametrize("solver", DIRECT_SOLVERS)
def test_set_fn2_receives_target_then_source(variant, solver):
    rng = np.random.default_rng(2)
    target, source = points(rng, 3, variant), points(rng, 4, variant)
    seen = []

    def kernel(x, y):
        seen.append((x, y))
        return 0.0

    obj = variant.new()
    obj.set_solver_type(solver)
    obj.set_fn2(kernel)
    obj.solve(target, np.ones(4, variant.dtype), source, np.zeros(3, variant.dtype))
    expected = [(target[i].tolist(), source[j].tolist()) for i in range(3) for j in range(4)]
    assert seen == expected


@pytest.mark.parametrize("solver", DIRECT_SOLVERS)
def test_user_kernel_sums(variant, solver):
    target = np.arange(3 * variant.dim, dtype=variant.dtype).reshape(3, variant.dim)
    source = -np.arange(5 * variant.dim, dtype=variant.dtype).reshape(5, variant.dim)
    w = np.array([1, -2, 3, 4, 0.5], variant.dtype)
    obj = variant.new()
    obj.set_solver_type(solver)
    ans = np.zeros(3, variant.dtype)

    obj.set_fn1(lambda d: 1.0)
    obj.solve(target, w, source, ans)
    np.testing.assert_array_equal(ans, [6.5] * 3)
    obj.solve(target, source, ans)
    np.testing.assert_array_equal(ans, [5.0] * 3)

    obj.set_fn2(lambda x, y: x[0])
    obj.solve(target, source, ans)
    np.testing.assert_array_equal(ans, 5 * target[:, 0])
    obj.set_fn2(lambda x, y: y[-1])
    obj.solve(target, source, ans)
    np.testing.assert_array_equal(ans, [source[:, -1].sum()] * 3)


@pytest.mark.parametrize("solver", DIRECT_SOLVERS)
def test_python_kernel_runs_only_on_the_calling_thread(solver):
    threads = set()
    obj = pyvorn.vornd3()
    obj.set_solver_type(solver)
    obj.set_fn2(lambda x, y: threads.add(threading.get_ident()) or 1.0)
    ans = np.zeros(300)
    obj.solve(np.zeros((300, 3)), np.ones((40, 3)), ans)
    assert threads == {threading.get_ident()}
    np.testing.assert_array_equal(ans, [40.0] * 300)


def test_kernel_result_is_rounded_to_the_class_precision(variant):
    obj = variant.new()
    obj.set_fn1(lambda d: 0.1)
    ans = np.zeros(1, variant.dtype)
    obj.solve(np.zeros((1, variant.dim)), np.ones((10, variant.dim)), ans)
    expected = variant.dtype(0)
    for _ in range(10):
        expected = variant.dtype(0.1) + expected
    assert ans[0] == expected


class KernelFailure(Exception):
    pass


@pytest.mark.parametrize("exception_type", [ValueError, KernelFailure])
@pytest.mark.parametrize("solver", DIRECT_SOLVERS)
@pytest.mark.parametrize("weighted", [True, False], ids=["weighted", "unweighted"])
def test_kernel_exception_reaches_the_caller_unchanged(variant, exception_type, solver, weighted):
    raised = []
    calls = []

    def kernel(d):
        calls.append(d)
        if len(calls) == 5:
            raised.append(exception_type("kernel failed on call 5"))
            raise raised[-1]
        return 1.0

    obj = variant.new()
    obj.set_solver_type(solver)
    obj.set_fn1(kernel)
    target, source = np.zeros((3, variant.dim)), np.ones((4, variant.dim))
    w = np.ones(4) if weighted else None
    ans = np.full(3, -8.0, variant.dtype)
    with pytest.raises(exception_type) as info:
        run_solve(obj, target, w, source, ans)
    assert info.value is raised[0]
    assert len(calls) == 5
    np.testing.assert_array_equal(ans, [-8.0] * 3)

    # The object carries on with a working kernel.
    obj.set_fn1(lambda d: 2.0)
    run_solve(obj, target, w, source, ans)
    np.testing.assert_array_equal(ans, [8.0] * 3)


def test_kernel_result_that_is_not_a_float_raises_runtime_error():
    obj = pyvorn.vornd2()
    obj.set_fn2(lambda x, y: "one")
    ans = np.full(2, 3.0)
    with pytest.raises(RuntimeError):
        obj.solve(np.zeros((2, 2)), np.ones((1, 2)), ans)
    np.testing.assert_array_equal(ans, [3.0, 3.0])


@pytest.mark.parametrize("setter", ["set_fn1", "set_fn2"])
@pytest.mark.parametrize("solver", DIRECT_SOLVERS)
def test_none_kernel_raises_runtime_error_when_evaluated(setter, solver):
    obj = pyvorn.vornf2()
    obj.set_solver_type(solver)
    getattr(obj, setter)(None)
    target = np.zeros((2, 2), np.float32)
    ans = np.full(2, 5.0, np.float32)

    # Without sources the kernel is never evaluated.
    obj.solve(target, np.zeros((0, 2), np.float32), ans)
    np.testing.assert_array_equal(ans, [0.0, 0.0])

    ans[:] = 5.0
    with pytest.raises(RuntimeError):
        obj.solve(target, np.ones((3, 2), np.float32), ans)
    np.testing.assert_array_equal(ans, [5.0, 5.0])

    obj.set_fn1(lambda d: 1.0)
    obj.solve(target, np.ones((3, 2), np.float32), ans)
    np.testing.assert_array_equal(ans, [3.0, 3.0])


@pytest.mark.parametrize("setter", ["set_fn1", "set_fn2"])
@pytest.mark.parametrize("value", [5, "kernel", np.zeros(3)])
def test_non_callable_kernel_is_a_type_error(setter, value):
    with pytest.raises(TypeError):
        getattr(pyvorn.vornd3(), setter)(value)


# ---------------------------------------------------------------------------
# Array layouts and element types


def every_other_row(a):
    return np.repeat(a, 2, axis=0)[::2]


def every_other_column(a):
    return np.repeat(a, 2, axis=1)[:, ::2] if a.ndim == 2 else a


def negative_strides(a):
    return np.ascontiguousarray(a[::-1])[::-1]


def big_endian(a):
    return a.astype(a.dtype.newbyteorder(">"))


INPUT_LAYOUTS = [every_other_row, every_other_column, np.asfortranarray, negative_strides,
                 big_endian, np.ndarray.tolist]


@pytest.mark.parametrize("layout", INPUT_LAYOUTS, ids=lambda f: f.__name__)
@pytest.mark.parametrize("solver", DIRECT_SOLVERS)
def test_inputs_of_any_layout_give_the_same_result(variant, layout, solver):
    rng = np.random.default_rng(3)
    target, source, w = points(rng, 9, variant), points(rng, 6, variant, 1.0), weights(rng, 6, variant)
    obj = variant.new()
    obj.set_solver_type(solver)
    expected = np.zeros(9, variant.dtype)
    obj.solve(target, w, source, expected)

    ans = np.zeros(9, variant.dtype)
    obj.solve(layout(target), layout(w), layout(source), ans)
    np.testing.assert_array_equal(ans, expected)
    obj.solve(layout(target), layout(source), ans)
    np.testing.assert_array_equal(ans, ordered_sum(target, source, None, variant.dtype))


def test_integer_inputs_are_converted():
    expected = np.zeros(2)
    pyvorn.vornd1().solve(np.array([[0.0], [1.0]]), np.array([[2.0], [4.0]]), expected)
    ans = np.zeros(2)
    pyvorn.vornd1().solve(np.array([[0], [1]]), [[2], [4]], ans)
    np.testing.assert_array_equal(ans, expected)


ANS_VIEWS = {
    "every_other": lambda n: (np.full(2 * n, -1.0), np.s_[::2]),
    "reversed": lambda n: (np.full(n, -1.0), np.s_[::-1]),
    "c_order_column": lambda n: (np.full((n, 3), -1.0), np.s_[:, 1]),
    "fortran_row": lambda n: (np.full((3, n), -1.0, order="F"), np.s_[2, :]),
    "big_endian": lambda n: (np.full(n + 1, -1.0, ">f8"), np.s_[1:]),
}


@pytest.mark.parametrize("view", ANS_VIEWS, ids=str)
@pytest.mark.parametrize("solver", DIRECT_SOLVERS)
def test_strided_ans_view_receives_the_result(view, solver):
    rng = np.random.default_rng(4)
    target, source = rng.random((6, 2)), rng.random((4, 2)) + 1.0
    base, index = ANS_VIEWS[view](6)
    untouched = np.ones(base.shape, bool)
    untouched[index] = False

    obj = pyvorn.vornd2()
    obj.set_solver_type(solver)
    obj.solve(target, source, base[index])
    np.testing.assert_array_equal(base[index], ordered_sum(target, source, None, np.float64))
    assert np.all(base[untouched] == -1.0)


def unaligned(a):
    """A copy whose data sit one byte past an aligned address."""
    buffer = np.zeros(a.nbytes + 1, np.uint8)
    out = np.frombuffer(buffer.data, a.dtype, a.size, offset=1).reshape(a.shape)
    out[...] = a
    assert not out.flags.aligned
    return out


def float32_values(a):
    """a with values that float32 holds exactly (in a's dtype)."""
    return a.astype(np.float32).astype(a.dtype)


def other_precision(a):
    """The same values in the other float type (exact for float32_values)."""
    return a.astype(np.float32 if a.dtype == np.float64 else np.float64)


# Arrays the binding cannot read in place: it reads them once into a copy.
COPIED_LAYOUTS = [every_other_row, np.asfortranarray, negative_strides, big_endian, unaligned,
                  other_precision]
# Solvers with settings that make the hierarchical ones use several levels.
EVERY_SOLVER = [("exact", {}), ("exact_matvec", {}), ("nrnmm", dict(poly_ord=2, nrn_N=4)),
                ("tree", dict(poly_ord=2, Depth=3)),
                ("fmm", dict(poly_ord=2, Depth=3, trans_sym_flag=1))]


def configured_solver(variant, solver, settings):
    obj = variant.new()
    obj.set_solver_type(solver)
    for name, value in settings.items():
        getattr(obj, "set_" + name)(value)
    return obj


@pytest.mark.parametrize("solver, settings", EVERY_SOLVER, ids=[s for s, _ in EVERY_SOLVER])
def test_inputs_read_in_place_and_copied_give_the_same_bits(variant, solver, settings):
    # C-contiguous arrays of the class's dtype are read where they lie; every
    # other layout goes through a copy: the sums must not tell them apart.
    rng = np.random.default_rng(11)
    target, source, w = (float32_values(a) for a in (
        points(rng, 60, variant), points(rng, 50, variant, 0.25), weights(rng, 50, variant)))
    obj = configured_solver(variant, solver, settings)
    assert target.flags.c_contiguous and target.flags.aligned
    in_place = {weighted: np.zeros(60, variant.dtype) for weighted in (True, False)}
    obj.solve(target, w, source, in_place[True])
    obj.solve(target, source, in_place[False])
    assert np.isfinite(in_place[True]).all() and in_place[True].any()
    for layout in COPIED_LAYOUTS:
        ans = np.zeros(60, variant.dtype)
        obj.solve(layout(target), layout(w), layout(source), ans)
        np.testing.assert_array_equal(ans, in_place[True], err_msg=layout.__name__)
        obj.solve(layout(target), layout(source), ans)
        np.testing.assert_array_equal(ans, in_place[False], err_msg=layout.__name__)
    # Mixed: some inputs read in place, others copied.
    ans = np.zeros(60, variant.dtype)
    obj.solve(target, negative_strides(w), np.asfortranarray(source), ans)
    np.testing.assert_array_equal(ans, in_place[True])


@pytest.mark.parametrize("solver, settings", EVERY_SOLVER, ids=[s for s, _ in EVERY_SOLVER])
def test_inputs_read_in_place_are_left_unchanged(variant, solver, settings):
    rng = np.random.default_rng(12)
    target, source, w = points(rng, 40, variant), points(rng, 30, variant, 0.5), weights(rng, 30, variant)
    before = [a.copy() for a in (target, source, w)]
    obj = configured_solver(variant, solver, settings)
    obj.solve(target, w, source, np.zeros(40, variant.dtype))
    obj.solve(target, source, np.zeros(40, variant.dtype))
    for original, after in zip(before, (target, source, w)):
        np.testing.assert_array_equal(after, original)
        assert after.flags.writeable


# ans sharing memory with an input: the whole sum is formed from the inputs
# as they were, and only then written into ans.
ALIASES = {
    "weights": lambda t, w, s: (w, w),
    "reversed_weights": lambda t, w, s: (w, w[::-1]),
    "target_column": lambda t, w, s: (t, t[:, -1]),
    "source_column": lambda t, w, s: (s, s[:, 0]),
}


@pytest.mark.parametrize("alias", ALIASES, ids=str)
@pytest.mark.parametrize("solver, settings", EVERY_SOLVER, ids=[s for s, _ in EVERY_SOLVER])
def test_ans_that_shares_memory_with_an_input(variant, solver, settings, alias):
    rng = np.random.default_rng(13)
    n = 48  # as many targets as sources: ans can be the weights or a source column
    target, source, w = points(rng, n, variant), points(rng, n, variant, 0.5), weights(rng, n, variant)
    obj = configured_solver(variant, solver, settings)
    for weighted in (True, False):
        t, s, ws = target.copy(), source.copy(), w.copy()
        expected = np.zeros(n, variant.dtype)
        run_solve(obj, t, ws if weighted else None, s, expected)
        owner, ans = ALIASES[alias](t, ws, s)
        assert np.shares_memory(owner, ans)
        run_solve(obj, t, ws if weighted else None, s, ans)
        np.testing.assert_array_equal(ans, expected, err_msg=f"weighted={weighted}")


@pytest.mark.parametrize("view", ANS_VIEWS, ids=str)
@pytest.mark.parametrize("solver, settings", EVERY_SOLVER, ids=[s for s, _ in EVERY_SOLVER])
def test_any_ans_layout_receives_the_bits_of_a_contiguous_ans(view, solver, settings):
    rng = np.random.default_rng(14)
    variant = VARIANTS[4]  # vornd3
    target, source, w = points(rng, 30, variant), points(rng, 25, variant, 0.5), weights(rng, 25, variant)
    obj = configured_solver(variant, solver, settings)
    expected = np.zeros(30)
    obj.solve(target, w, source, expected)
    base, index = ANS_VIEWS[view](30)
    untouched = np.ones(base.shape, bool)
    untouched[index] = False
    obj.solve(target, w, source, base[index])
    np.testing.assert_array_equal(base[index], expected)
    assert np.all(base[untouched] == -1.0)


@pytest.mark.parametrize("make_read_only", [
    lambda: np.broadcast_to(np.full(1, 3.0), (4,)),
    lambda: _frozen(np.full(4, 3.0)),
    lambda: _frozen(np.full(4, 3.0, np.float32)),
], ids=["broadcast", "frozen", "frozen_other_dtype"])
def test_read_only_ans_is_refused_before_solving(make_read_only):
    ans = make_read_only()
    obj = pyvorn.vornd1()
    calls = []
    obj.set_fn1(lambda d: calls.append(d) or 1.0)
    with pytest.raises(ValueError, match="read-only"):
        obj.solve(np.zeros((4, 1)), np.ones(2), np.ones((2, 1)), ans)
    with pytest.raises(ValueError, match="read-only"):
        obj.solve(np.zeros((4, 1)), np.ones((2, 1)), ans)
    assert calls == []
    np.testing.assert_array_equal(ans, [3.0] * 4)


def _frozen(a):
    a.setflags(write=False)
    return a


@pytest.mark.parametrize("solver", DIRECT_SOLVERS)
def test_ans_of_the_other_precision_receives_the_converted_result(variant, solver):
    rng = np.random.default_rng(6)
    target, source, w = points(rng, 7, variant), points(rng, 5, variant, 1.0), weights(rng, 5, variant)
    other = np.float32 if variant.dtype == np.float64 else np.float64
    obj = variant.new()
    obj.set_solver_type(solver)
    ans = np.zeros(7, other)
    obj.solve(target, w, source, ans)
    np.testing.assert_array_equal(ans, ordered_sum(target, source, w, variant.dtype).astype(other))


@pytest.mark.parametrize("ans", [
    [0.0] * 3, (0.0, 0.0, 0.0), None, np.float64(0.0),
    np.zeros(3, np.int64), np.zeros(3, bool), np.zeros(3, np.complex128),
], ids=["list", "tuple", "None", "numpy_scalar", "int64", "bool", "complex"])
def test_ans_that_is_not_a_numpy_float_array_is_a_type_error(ans):
    obj = pyvorn.vornd2()
    with pytest.raises(TypeError, match=ANS_TYPE_MESSAGE):
        obj.solve(np.zeros((3, 2)), np.ones((2, 2)), ans)
    with pytest.raises(TypeError, match=ANS_TYPE_MESSAGE):
        obj.solve(np.zeros((3, 2)), np.ones(2), np.ones((2, 2)), ans)
    if isinstance(ans, np.ndarray):
        assert not ans.any()


def test_ans_type_is_checked_before_the_shapes():
    # Like any argument of the wrong kind, a list ans is refused before the
    # shape checks look at the other arguments.
    with pytest.raises(TypeError, match=ANS_TYPE_MESSAGE):
        pyvorn.vornd2().solve(np.zeros(3), np.ones((2, 2)), [0.0] * 3)


# ---------------------------------------------------------------------------
# Empty inputs


@pytest.mark.parametrize("solver", DIRECT_SOLVERS)
@pytest.mark.parametrize("weighted", [True, False], ids=["weighted", "unweighted"])
@pytest.mark.parametrize("user_kernel", [False, True], ids=["default_kernel", "user_kernel"])
def test_empty_targets_or_sources(variant, solver, weighted, user_kernel):
    obj = variant.new()
    obj.set_solver_type(solver)
    if user_kernel:
        obj.set_fn2(lambda x, y: 1 / 0)  # never evaluated
    dim, dtype = variant.dim, variant.dtype

    ans = np.zeros(0, dtype)
    run_solve(obj, np.zeros((0, dim), dtype), np.ones(3) if weighted else None, np.ones((3, dim)), ans)

    ans = np.full(4, 9.0, dtype)
    run_solve(obj, np.ones((4, dim)), np.ones(0) if weighted else None, np.zeros((0, dim)), ans)
    np.testing.assert_array_equal(ans, np.zeros(4))


# ---------------------------------------------------------------------------
# Setters and calling conventions


@pytest.mark.parametrize("method, kwargs", [
    ("solve", dict(target=np.zeros((1, 3)), source=np.ones((1, 3)), ans=np.zeros(1))),
    ("solve", dict(target=np.zeros((1, 3)), source_weight=np.ones(1), source=np.ones((1, 3)),
                   ans=np.zeros(1))),
    ("set_fn1", dict(f=len)),
    ("set_fn2", dict(f=max)),
    ("set_solver_type", dict(keyword="tree")),
    ("set_nrn_N", dict(value=4)),
    ("set_poly_ord", dict(value=4)),
    ("set_Depth", dict(value=4)),
    ("set_trans_sym_flag", dict(value=1)),
], ids=lambda p: p if isinstance(p, str) else ",".join(p))
def test_keyword_arguments_are_refused(method, kwargs):
    with pytest.raises(TypeError):
        getattr(pyvorn.vornd3(), method)(**kwargs)


INT_SETTERS = ["set_nrn_N", "set_poly_ord", "set_Depth", "set_trans_sym_flag"]


@pytest.mark.parametrize("setter", INT_SETTERS)
@pytest.mark.parametrize("value", [1.5, 2.0, "3", None, 2**31, -2**31 - 1],
                         ids=["1.5", "2.0", "str", "None", "2**31", "-2**31-1"])
def test_int_setters_refuse_floats_and_out_of_range(setter, value):
    with pytest.raises(TypeError):
        getattr(pyvorn.vornf3(), setter)(value)


@pytest.mark.parametrize("setter", INT_SETTERS)
def test_int_setters_accept_the_whole_int32_range(setter):
    obj = pyvorn.vornd1()
    for value in (2**31 - 1, -2**31, 0, np.int32(7)):
        assert getattr(obj, setter)(value) is None


def test_set_solver_type_takes_any_text_and_only_text():
    obj = pyvorn.vornd1()
    obj.set_solver_type("no such solver")  # examined only when a solve runs
    with pytest.raises(TypeError):
        obj.set_solver_type(1)


def test_unchanged_inputs_after_solving(variant):
    rng = np.random.default_rng(8)
    target, source, w = points(rng, 4, variant), points(rng, 3, variant, 1.0), weights(rng, 3, variant)
    copies = [target.copy(), source.copy(), w.copy()]
    variant.new().solve(target, w, source, np.zeros(4, variant.dtype))
    for before, after in zip(copies, [target, source, w]):
        np.testing.assert_array_equal(before, after)


# ---------------------------------------------------------------------------
# Failures that cannot be carried out


@pytest.mark.parametrize("cls", ["vornd3", "vornf1"])
@pytest.mark.parametrize("weighted", [True, False], ids=["weighted", "unweighted"])
def test_kernel_matrix_too_large_is_a_memory_error(cls, weighted):
    variant = next(v for v in VARIANTS if v.name == cls)
    n = 10**6
    pts = np.zeros((n, variant.dim), variant.dtype)
    obj = variant.new()
    obj.set_solver_type("exact_matvec")
    ans = np.full(n, 4.0, variant.dtype)
    with pytest.raises(MemoryError):
        run_solve(obj, pts, np.ones(n, variant.dtype) if weighted else None, pts, ans)
    assert np.all(ans == 4.0)

    small, source = np.zeros(1, variant.dtype), np.zeros((1, variant.dim), variant.dtype)
    source[0, 0] = 2.0
    run_solve(obj, pts[:1], np.ones(1, variant.dtype) if weighted else None, source, small)
    assert small[0] == 0.5


@pytest.mark.parametrize("keyword", ["FMM", "Exact", "exact "])
@pytest.mark.parametrize("weighted", [True, False], ids=["weighted", "unweighted"])
def test_unknown_solver_keyword_ends_the_process(keyword, weighted):
    call = ("obj.solve(np.zeros((2, 3)), np.ones(1), np.ones((1, 3)), np.zeros(2))" if weighted
            else "obj.solve(np.zeros((2, 3)), np.ones((1, 3)), np.zeros(2))")
    code = (
        "import numpy as np, pyvorn\n"
        "obj = pyvorn.vornd3()\n"
        f"obj.set_solver_type({keyword!r})\n"
        "print('keyword stored', flush=True)\n"
        "try:\n"
        f"    {call}\n"
        "except BaseException:\n"
        "    print('caught')\n"
        "print('still running')\n"
    )
    result = run_python(code, timeout=120)
    assert result.returncode == 1
    assert result.stdout == "keyword stored\n"
    assert re.fullmatch(rf"src/vorn:\d+ ERROR : solve type {re.escape(keyword)} not undefined\n",
                        result.stderr), result.stderr


def test_results_are_bit_identical_for_any_thread_count():
    code = (
        "import hashlib, numpy as np, pyvorn\n"
        "rng = np.random.default_rng(11)\n"
        "for cls, dtype, dim in [(pyvorn.vornd3, np.float64, 3), (pyvorn.vornf2, np.float32, 2)]:\n"
        "    t = rng.random((333, dim)).astype(dtype)\n"
        "    s = rng.random((157, dim)).astype(dtype)\n"
        "    w = rng.random(157).astype(dtype)\n"
        "    for solver in ['exact', 'exact_matvec']:\n"
        "        obj = cls(); obj.set_solver_type(solver)\n"
        "        a = np.zeros(333, dtype); obj.solve(t, w, s, a)\n"
        "        print(solver, hashlib.sha256(a.tobytes()).hexdigest())\n"
    )
    one, two = (run_python(code, timeout=120, OMP_NUM_THREADS=str(n)) for n in (1, 2))
    assert one.returncode == 0 and two.returncode == 0, one.stderr + two.stderr
    assert one.stdout == two.stdout
    assert len(one.stdout.splitlines()) == 4
