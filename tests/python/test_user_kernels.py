"""Fast user kernels: compiled functions (set_fn1_compiled / set_fn2_compiled,
from numba cfuncs and from a C library loaded with ctypes, one value per call
and a batch per call) and vectorised Python kernels (set_fn1_batch /
set_fn2_batch). Each kind gives the per-pair form's sums bit for bit (same
values, same order of accumulation) and agrees with a NumPy direct sum in
every solver and class; compiled kinds give the same bits for one and two
threads; exclude_self, the errors and the garbage collector."""
import ctypes
import gc
import os
import shutil
import subprocess
import textwrap

import numpy as np
import pytest

from reference import VARIANTS, configured, outputs_for_thread_counts, run_python, solve

SOLVERS = ["exact", "exact_matvec", "nrnmm", "tree", "fmm"]
# Every hierarchical solver has a far field on the clouds below; the orders
# keep the per-pair references affordable.
HIERARCHICAL = {"nrnmm": dict(nrn_N=4, poly_ord=3), "tree": dict(Depth=3, poly_ord=3),
                "fmm": dict(Depth=3, poly_ord=3)}
POINTS = {1: 300, 2: 300, 3: 120}

# The kernel, written identically in C, numba, NumPy and Python (the same
# IEEE operations in the same order, so every form returns the same bits):
#   one-point  K(d) = (1 + d0 / 2) / (1 + |d|^2)       (not symmetric in d)
#   two-point  K(x, y) = K(x - y) + x0 y0 / 4          (not translation invariant)
C_SOURCE = r"""
#include <stdint.h>
static double one(const double* d, int dim) {
  double r2 = d[0] * d[0];
  for (int k = 1; k < dim; ++k) r2 = r2 + d[k] * d[k];
  return (1.0 + 0.5 * d[0]) / (1.0 + r2);
}
static double two(const double* x, const double* y, int dim) {
  double d[3];
  for (int k = 0; k < dim; ++k) d[k] = x[k] - y[k];
  return one(d, dim) + 0.25 * x[0] * y[0];
}
double one_1(double a) { double d[] = {a}; return one(d, 1); }
double one_2(double a, double b) { double d[] = {a, b}; return one(d, 2); }
double one_3(double a, double b, double c) { double d[] = {a, b, c}; return one(d, 3); }
double two_1(double x0, double y0) { double x[] = {x0}, y[] = {y0}; return two(x, y, 1); }
double two_2(double x0, double x1, double y0, double y1) {
  double x[] = {x0, x1}, y[] = {y0, y1}; return two(x, y, 2);
}
double two_3(double x0, double x1, double x2, double y0, double y1, double y2) {
  double x[] = {x0, x1, x2}, y[] = {y0, y1, y2}; return two(x, y, 3);
}
#define BATCHES(D)                                                               \
  void one_batch_##D(const double* d, int64_t k, double* out) {                 \
    for (int64_t i = 0; i < k; ++i) out[i] = one(d + i * D, D);                 \
  }                                                                              \
  void two_batch_##D(const double* x, const double* y, int64_t k, double* out) { \
    for (int64_t i = 0; i < k; ++i) out[i] = two(x + i * D, y + i * D, D);      \
  }
BATCHES(1)
BATCHES(2)
BATCHES(3)
"""


def one_point_python(d):
    r2 = d[0] * d[0]
    for c in d[1:]:
        r2 = r2 + c * c
    return (1.0 + 0.5 * d[0]) / (1.0 + r2)


def two_point_python(x, y):
    return one_point_python([a - b for a, b in zip(x, y)]) + 0.25 * x[0] * y[0]


def one_point_numpy(d):
    d = d.astype(np.float64)
    r2 = d[:, 0] * d[:, 0]
    for k in range(1, d.shape[1]):
        r2 = r2 + d[:, k] * d[:, k]
    return (1.0 + 0.5 * d[:, 0]) / (1.0 + r2)


def two_point_numpy(x, y):
    x, y = x.astype(np.float64), y.astype(np.float64)
    return one_point_numpy(x - y) + 0.25 * x[:, 0] * y[:, 0]


@pytest.fixture(scope="module")
def c_library(tmp_path_factory):
    compiler = shutil.which("cc") or shutil.which("gcc")
    if compiler is None:
        pytest.skip("no C compiler")
    folder = tmp_path_factory.mktemp("user_kernel")
    source = folder / "kernel.c"
    source.write_text(C_SOURCE)
    library = folder / "kernel.so"
    subprocess.run([compiler, "-O2", "-ffp-contract=off", "-shared", "-fPIC", str(source), "-o",
                    str(library)], check=True)
    return ctypes.CDLL(str(library))


def ctypes_function(library, name, dim, batch, two_point):
    f = library[name]
    double_p = ctypes.POINTER(ctypes.c_double)
    if batch:
        f.restype = None
        f.argtypes = ([double_p, double_p] if two_point else [double_p]) + \
            [ctypes.c_int64, double_p]
    else:
        f.restype = ctypes.c_double
        f.argtypes = [ctypes.c_double] * (2 * dim if two_point else dim)
    return f


_NUMBA_CACHE = {}


def numba_function(dim, batch, two_point):
    """The kernel as a numba cfunc (compiled once per process and form)."""
    numba = pytest.importorskip("numba")
    key = (dim, batch, two_point)
    if key in _NUMBA_CACHE:
        return _NUMBA_CACHE[key]
    one = ("r2 = {d0} * {d0}\n" + "".join(f"r2 = r2 + {{d{k}}} * {{d{k}}}\n"
                                         for k in range(1, dim))
           + "value = (1.0 + 0.5 * {d0}) / (1.0 + r2)\n")
    if batch and two_point:
        head = "def f(x, y, k, out):\n    for i in range(k):\n"
        body = "".join(f"d{c} = x[i * {dim} + {c}] - y[i * {dim} + {c}]\n" for c in range(dim))
        body += one.format(**{f"d{c}": f"d{c}" for c in range(dim)})
        body += f"out[i] = value + 0.25 * x[i * {dim}] * y[i * {dim}]\n"
        signature = "void(CPointer(float64), CPointer(float64), int64, CPointer(float64))"
        indent = 8
    elif batch:
        head = "def f(d, k, out):\n    for i in range(k):\n"
        body = one.format(**{f"d{c}": f"d[i * {dim} + {c}]" for c in range(dim)})
        body += "out[i] = value\n"
        signature = "void(CPointer(float64), int64, CPointer(float64))"
        indent = 8
    elif two_point:
        arguments = [f"x{c}" for c in range(dim)] + [f"y{c}" for c in range(dim)]
        head = f"def f({', '.join(arguments)}):\n"
        body = "".join(f"d{c} = x{c} - y{c}\n" for c in range(dim))
        body += one.format(**{f"d{c}": f"d{c}" for c in range(dim)})
        body += "return value + 0.25 * x0 * y0\n"
        signature = f"float64({', '.join(['float64'] * 2 * dim)})"
        indent = 4
    else:
        head = f"def f({', '.join(f'd{c}' for c in range(dim))}):\n"
        body = one.format(**{f"d{c}": f"d{c}" for c in range(dim)}) + "return value\n"
        signature = f"float64({', '.join(['float64'] * dim)})"
        indent = 4
    namespace = {}
    exec(head + textwrap.indent(body, " " * indent), namespace)
    types = numba.types
    signature = eval(signature, {"void": types.void, "CPointer": types.CPointer,
                                 "float64": types.float64, "int64": types.int64})
    _NUMBA_CACHE[key] = numba.cfunc(signature)(namespace["f"])
    return _NUMBA_CACHE[key]


# numba's JIT is left out of the sanitizer pass (LLVM under an instrumented
# interpreter); the C library covers the compiled path there.
NUMBA = "numba JIT under the sanitizer runtime"
SANITIZE = os.environ.get("VORN_SANITIZE") == "1"
KINDS = ([] if SANITIZE else ["numba", "numba_batch"]) + ["ctypes", "ctypes_batch",
                                                            "python_batch"]


def install(obj, kind, dim, two_point, library):
    if kind == "python_batch":
        (obj.set_fn2_batch if two_point else obj.set_fn1_batch)(
            two_point_numpy if two_point else one_point_numpy)
        return
    batch = kind.endswith("_batch")
    if kind.startswith("numba"):
        f = numba_function(dim, batch, two_point)
    else:
        name = ("two" if two_point else "one") + ("_batch" if batch else "") + f"_{dim}"
        f = ctypes_function(library, name, dim, batch, two_point)
    (obj.set_fn2_compiled if two_point else obj.set_fn1_compiled)(f)


def numpy_sum(target, source, w, two_point, exclude_self=False):
    x = target.astype(np.float64)[:, None, :]
    y = source.astype(np.float64)[None, :, :]
    d = (target[:, None, :] - source[None, :, :]).astype(np.float64)  # formed in the class's precision
    if two_point:
        d = x - y
    r2 = d[..., 0] * d[..., 0]
    for k in range(1, d.shape[2]):
        r2 = r2 + d[..., k] * d[..., k]
    values = (1.0 + 0.5 * d[..., 0]) / (1.0 + r2)
    if two_point:
        values = values + 0.25 * x[..., 0] * y[..., 0]
    if exclude_self:
        values = np.where((target[:, None, :] == source[None, :, :]).all(axis=2), 0.0, values)
    return values @ w.astype(np.float64)


def problem(variant, seed=3):
    rng = np.random.default_rng(seed)
    count = POINTS[variant.dim]
    target = rng.random((count, variant.dim)).astype(variant.dtype)
    source = rng.random((count, variant.dim)).astype(variant.dtype)
    w = (rng.random(count) + 0.5).astype(variant.dtype)
    return target, source, w


def user_object(variant, solver, two_point):
    settings = dict(HIERARCHICAL.get(solver, {}))
    if solver == "fmm" and not two_point:
        settings["trans_sym_flag"] = 1  # one-point kernels depend on x - y only
    if solver == "fmm" and two_point and variant.dim == 3:
        settings["poly_ord"] = 1  # a Python call per pair of nodes of every pair of boxes
    return configured(variant, solver, **settings)



def relative_error(ans, reference):
    return float(np.max(np.abs(ans.astype(np.float64) - reference)) / np.max(np.abs(reference)))


@pytest.mark.parametrize("two_point", [False, True], ids=["fn1", "fn2"])
@pytest.mark.parametrize("solver", SOLVERS)
def test_every_kind_gives_the_per_pair_bits_and_the_numpy_sum(variant, solver, two_point,
                                                             c_library):
    target, source, w = problem(variant)
    per_pair = user_object(variant, solver, two_point)
    if two_point:
        per_pair.set_fn2(two_point_python)
    else:
        per_pair.set_fn1(one_point_python)
    expected = solve(per_pair, target, source, w)
    expected_unweighted = solve(per_pair, target, source)
    if solver.startswith("exact"):
        tolerance = 1e-13 if variant.dtype == np.float64 else 1e-5
    else:
        coarse = solver == "fmm" and two_point and variant.dim == 3  # poly_ord 1
        tolerance = 2e-2 if coarse else 1e-5
    assert relative_error(expected, numpy_sum(target, source, w, two_point)) < tolerance
    for kind in KINDS:
        obj = user_object(variant, solver, two_point)
        install(obj, kind, variant.dim, two_point, c_library)
        assert obj.kernel == ("python_batch" if kind == "python_batch" else "compiled")
        ans = solve(obj, target, source, w)
        assert ans.tobytes() == expected.tobytes(), kind
        assert solve(obj, target, source).tobytes() == expected_unweighted.tobytes(), kind


@pytest.mark.parametrize("solver", SOLVERS)
@pytest.mark.parametrize("kind", KINDS)
def test_exclude_self_leaves_out_coincident_pairs_unevaluated(kind, solver, c_library):
    """A kernel that is infinite at d = 0 (the batch callable refuses such
    rows outright) still gives the finite N-body sum: the coincident pairs,
    a duplicated point's included, are neither evaluated nor added."""
    variant = VARIANTS[2]
    points, _, w = problem(variant, seed=8)
    points[10] = points[20]

    def refuse_zero_rows(d):
        assert (d != 0).any(axis=1).all(), "a coincident pair was evaluated"
        return one_point_numpy(d)

    obj = user_object(variant, solver, False)
    if kind == "python_batch":
        obj.set_fn1_batch(refuse_zero_rows)
    else:
        install(obj, kind, variant.dim, False, c_library)
    obj.set_exclude_self(True)
    ans = solve(obj, points, points, w)
    per_pair = user_object(variant, solver, False)
    per_pair.set_fn1(one_point_python)
    per_pair.set_exclude_self(True)
    assert ans.tobytes() == solve(per_pair, points, points, w).tobytes()
    tolerance = 1e-13 if solver.startswith("exact") else 1e-5
    assert relative_error(ans, numpy_sum(points, points, w, False, exclude_self=True)) < tolerance


def test_batches_hold_thousands_of_pairs_in_the_class_precision(variant):
    target, source, w = problem(variant)
    shapes = []

    def recording(d):
        assert d.dtype == variant.dtype and d.ndim == 2 and d.shape[1] == variant.dim
        shapes.append(d.shape[0])
        return one_point_numpy(d)

    obj = variant.new()
    obj.set_fn1_batch(recording)
    solve(obj, target, source, w)
    pairs = len(target) * len(source)
    assert sum(shapes) == pairs
    assert len(shapes) <= pairs // 2000 + 2


def test_the_batch_form_of_two_points_receives_targets_then_sources():
    variant = VARIANTS[4]
    target = np.array([[1.0, 2.0, 3.0]])
    source = np.array([[4.0, 5.0, 6.0], [7.0, 8.0, 9.0]])
    seen = []

    def recording(x, y):
        seen.append((x.copy(), y.copy()))
        return np.zeros(len(x))

    obj = variant.new()
    obj.set_fn2_batch(recording)
    solve(obj, target, source)
    (x, y), = seen
    assert np.array_equal(x, target[[0, 0]]) and np.array_equal(y, source)


BAD_RETURNS = [
    (lambda d: np.ones((len(d), 1)), ValueError, r"shape \(\d+,\).*got shape \(\d+, 1\)"),
    (lambda d: np.ones(len(d) + 1), ValueError, r"shape \(\d+,\).*got shape \(\d+,\)"),
    (lambda d: 1.0, ValueError, r"shape \(\d+,\).*got shape \(\)"),
    (lambda d: np.ones(len(d), complex), TypeError, r"shape \(\d+,\).*got dtype complex128"),
    (lambda d: np.array(["x"] * len(d)), TypeError, r"got dtype <U1"),
]


@pytest.mark.parametrize("solver", SOLVERS)
@pytest.mark.parametrize("returns, error, match", BAD_RETURNS)
def test_a_bad_batch_result_raises_and_leaves_ans_alone(returns, error, match, solver):
    variant = VARIANTS[2]
    target, source, w = problem(variant)
    obj = user_object(variant, solver, False)
    obj.set_fn1_batch(returns)
    ans = np.full(len(target), 7.0)
    with pytest.raises(error, match=match):
        obj.solve(target, w, source, ans)
    assert (ans == 7.0).all()
    obj.set_fn1_batch(one_point_numpy)  # the object stays usable
    obj.solve(target, w, source, ans)
    assert np.isfinite(ans).all()


@pytest.mark.parametrize("two_point", [False, True], ids=["fn1", "fn2"])
@pytest.mark.parametrize("solver", SOLVERS)
def test_an_exception_from_the_batch_callable_reaches_the_caller(solver, two_point):
    variant = VARIANTS[4]
    target, source, w = problem(variant)
    raised = KeyError("from the kernel")

    def failing(*arrays):
        raise raised

    obj = user_object(variant, solver, two_point)
    (obj.set_fn2_batch if two_point else obj.set_fn1_batch)(failing)
    ans = np.full(len(target), 3.0)
    with pytest.raises(KeyError) as info:
        obj.solve(target, w, source, ans)
    assert info.value is raised
    assert (ans == 3.0).all()


@pytest.mark.not_under_sanitizer(NUMBA)
def test_wrong_signatures_raise_type_error_naming_the_expected_ones(c_library):
    numba = pytest.importorskip("numba")
    types = numba.types
    obj = VARIANTS[4].new()
    one = r"double f\(double d0, double d1, double d2\)"
    batch = r"void f\(const double\* d, int64 k, double\* out\)"
    wrong_numba = [
        numba.cfunc("float64(float64, float64)")(lambda a, b: a + b),
        numba.cfunc("float32(float32, float32, float32)")(lambda a, b, c: a),
        numba.cfunc("int64(float64, float64, float64)")(lambda a, b, c: 1),
        numba.cfunc(types.void(types.CPointer(types.float32), types.int64,
                               types.CPointer(types.float32)))(lambda d, k, o: None),
    ]
    for f in wrong_numba:
        with pytest.raises(TypeError, match=f"set_fn1_compiled.*{one} or {batch}; got a cfunc"):
            obj.set_fn1_compiled(f)
    double_p = ctypes.POINTER(ctypes.c_double)
    wrong_ctypes = [
        (ctypes.c_float, [ctypes.c_double] * 3),
        (ctypes.c_double, None),
        (ctypes.c_double, [ctypes.c_double] * 2),
        (None, [double_p, ctypes.c_int32, double_p]),
        (ctypes.c_double, [double_p, ctypes.c_int64, double_p]),
        (None, [ctypes.POINTER(ctypes.c_float), ctypes.c_int64, double_p]),
    ]
    for restype, argtypes in wrong_ctypes:
        f = c_library["one_3"]
        f.restype, f.argtypes = restype, argtypes
        with pytest.raises(TypeError, match=f"{one} or {batch}; got restype"):
            obj.set_fn1_compiled(f)
    for f in (lambda d: 1.0, 3, None, "one_3"):
        with pytest.raises(TypeError, match=f"{one} or {batch}; got an object of type"):
            obj.set_fn1_compiled(f)
    two = (r"double f\(double x0, double x1, double x2, double y0, double y1, double y2\) or "
           r"void f\(const double\* x, const double\* y, int64 k, double\* out\)")
    with pytest.raises(TypeError, match=two):
        obj.set_fn2_compiled(ctypes_function(c_library, "one_3", 3, False, False))
    with pytest.raises(TypeError, match=r"set_fn1_compiled"):  # a two-point one as fn1
        obj.set_fn1_compiled(ctypes_function(c_library, "two_batch_3", 3, True, True))
    assert obj.kernel == "laplace"  # a refused kernel leaves the old one
    for setter in (obj.set_fn1_batch, obj.set_fn2_batch):
        with pytest.raises(TypeError):
            setter(3)


def test_ctypes_callbacks_of_python_functions_are_refused():
    prototype = ctypes.CFUNCTYPE(ctypes.c_double, ctypes.c_double, ctypes.c_double,
                                 ctypes.c_double)
    callback = prototype(lambda a, b, c: 1.0)
    obj = VARIANTS[4].new()
    for f in (callback, ctypes.cast(callback, prototype)):
        with pytest.raises(TypeError, match="wraps a Python function.*set_fn1_batch"):
            obj.set_fn1_compiled(f)


@pytest.mark.not_under_sanitizer("subprocess with threads around a ctypes callback")
def test_a_python_callback_behind_a_bare_address_does_not_deadlock():
    """A callback that cannot be recognised (only its address is passed on)
    runs from the worker threads with the GIL released by the solve: each call
    takes the GIL, and the solve finishes with the right sum."""
    code = textwrap.dedent("""
        import ctypes
        import numpy as np
        import pyvorn
        prototype = ctypes.CFUNCTYPE(ctypes.c_double, ctypes.c_double, ctypes.c_double)
        callback = prototype(lambda a, b: 1.0 + a * a + b * b)
        bare = prototype(ctypes.cast(callback, ctypes.c_void_p).value)
        obj = pyvorn.vornd2()
        obj.set_fn1_compiled(bare)
        points = np.random.default_rng(1).random((600, 2))
        ans = np.zeros(600)
        obj.solve(points, points, ans)
        d = points[:, None, :] - points[None, :, :]
        print(np.allclose(ans, (1.0 + (d * d).sum(axis=2)).sum(axis=1), rtol=1e-12))
    """)
    run = run_python(code, timeout=120, OMP_NUM_THREADS="2")
    assert run.returncode == 0, run.stderr
    assert run.stdout.strip() == "True"


def test_setters_replace_one_another_and_kernel_names_them(variant, c_library):
    target, source, w = problem(variant)
    obj = variant.new()
    install(obj, "ctypes_batch", variant.dim, False, c_library)
    assert obj.kernel == "compiled"
    compiled = solve(obj, target, source, w)
    obj.set_kernel("cauchy")
    assert obj.kernel == "cauchy"
    obj.set_fn1_batch(one_point_numpy)
    assert obj.kernel == "python_batch"
    assert solve(obj, target, source, w).tobytes() == compiled.tobytes()
    obj.set_fn2(two_point_python)
    assert obj.kernel == "python"
    install(obj, "ctypes", variant.dim, True, c_library)
    assert obj.kernel == "compiled"
    obj.set_fn2_batch(two_point_numpy)
    assert obj.kernel == "python_batch"
    obj.set_fn1(None)
    assert obj.kernel is None
    with pytest.raises(RuntimeError, match="kernel is empty"):
        solve(obj, target, source, w)
    obj.set_kernel("laplace")
    assert obj.kernel == "laplace"


@pytest.mark.parametrize("kind", KINDS)
def test_the_engine_holds_its_kernel_for_the_garbage_collector(kind, c_library):
    """The held object (the callable, the cfunc, the ctypes pointer) is what
    the engine reports to the collector, and stays alive while the engine
    uses it; a batch kernel that refers back to its engine does not keep the
    pair alive."""
    import weakref
    obj = VARIANTS[4].new()
    install(obj, kind, 3, False, c_library)
    held = gc.get_referents(obj)
    assert any(callable(h) or isinstance(h, ctypes._CFuncPtr) for h in held), held

    cycle = VARIANTS[4].new()
    cycle.set_fn1_batch(lambda d, engine=cycle: one_point_numpy(d))
    target, source, w = problem(VARIANTS[4])
    solve(cycle, target, source, w)
    gone = weakref.ref(cycle)
    del cycle
    gc.collect()
    assert gone() is None


@pytest.mark.not_under_sanitizer(NUMBA)
def test_a_kernel_outlives_the_callers_reference():
    numba = pytest.importorskip("numba")
    target, source, w = problem(VARIANTS[4])
    compiled, batch = VARIANTS[4].new(), VARIANTS[4].new()
    compiled.set_fn1_compiled(numba.cfunc("float64(float64, float64, float64)")(
        lambda a, b, c: (1.0 + 0.5 * a) / (1.0 + (a * a + b * b + c * c))))
    batch.set_fn1_batch(lambda d: one_point_numpy(d))
    gc.collect()
    for obj in (compiled, batch):
        assert solve(obj, target, source, w).tobytes() == solve(obj, target, source, w).tobytes()
        assert np.isfinite(solve(obj, target, source, w)).all()


THREADS_SCRIPT = """
import hashlib
import os
import numpy as np
from reference import VARIANTS
import test_user_kernels as t
library = t.ctypes.CDLL(os.environ["VORN_TEST_KERNEL_LIBRARY"])
digest = hashlib.sha256()
for variant in VARIANTS:
    target, source, w = t.problem(variant, seed=12)
    for solver in t.SOLVERS:
        for kind in ("ctypes", "ctypes_batch"):
            for two_point in (False, True):
                for exclude in (False, True):
                    obj = t.user_object(variant, solver, two_point)
                    t.install(obj, kind, variant.dim, two_point, library)
                    obj.set_exclude_self(exclude)
                    digest.update(t.solve(obj, target, source, w).tobytes())
                    digest.update(t.solve(obj, source, source, w).tobytes())
print(digest.hexdigest())
"""


@pytest.mark.not_under_sanitizer("one subprocess per thread count over every class and solver")
def test_compiled_kinds_give_the_same_bits_for_one_and_two_threads(c_library, monkeypatch):
    monkeypatch.setenv("VORN_TEST_KERNEL_LIBRARY", c_library._name)
    one, two = outputs_for_thread_counts(THREADS_SCRIPT)
    assert one == two
