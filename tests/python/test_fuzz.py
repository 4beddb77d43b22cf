"""Property-based fuzzing of the hierarchical solvers ("nrnmm", "tree",
"fmm") in all six classes, against a NumPy direct sum.

Clouds of 1-40 targets and sources are built from one to three clusters
that may be a few ulps wide, made of multiples of the smallest subnormal,
spread near the largest finite values (so that the extent overflows) or of
ordinary size; targets may repeat sources or lie away from them, weights are
signed, finite and sometimes zero. Every solve runs in a worker process
(fuzz_worker.py): a crash ends the worker, not the test run, and becomes an
ordinary failure that hypothesis shrinks. A new worker replaces it.

Each solve must
  (a) return (not crash, not raise: every input here is valid),
  (b) be non-finite exactly where the direct sum is, with the same value
      there (+inf, -inf or NaN),
  (c) be within C * EPS of the direct sum, relative to sum_j |K(x_i, y_j) w_j|,
      plus C * (M + (poly_ord + 1)^dim) smallest subnormals of the class's
      type for gradual underflow (M sources; products of subnormal weights
      lose their last bits, and more),
except (d) at targets whose sum_j |K w_j| reaches the overflow threshold of
the class's type: there the order of the additions decides between a finite
value and an infinity, so any outcome is right.

The direct sum follows the classes' precision rules: coordinates and weights
in the class's type, differences formed in that type, the kernel in float64
rounded to the class's type, the sum then taken in float64.

VORN_FUZZ_EXAMPLES sets the number of examples per solver (default 150, 80
in the sanitizer pass); VORN_FUZZ_RANDOM=1 draws new examples on each run
(CI runs a fixed sequence). ./scripts/test.sh --fuzz-deep sets both.
`python test_fuzz.py --measure` measures the EPS table again."""
import os
import pickle
import select
import struct
import subprocess
import sys
import tempfile
from dataclasses import dataclass

import numpy as np
import pytest
from hypothesis import HealthCheck, given, note, settings
from hypothesis import strategies as st

from reference import HERE, VARIANTS, child_environment

SOLVERS = ["nrnmm", "tree", "fmm"]
MAX_POLY_ORD = 4
MAX_POINTS = 40
C = 10

# Largest relative error, max_i |ans_i - ref_i| / sum_j |K(x_i, y_j) w_j|,
# by solver, type and poly_ord 0..4, measured by measure_error_table(): for
# each entry 300 problems in the unit cube of dimension 1, 2 or 3 (uniform
# random), 1-40 targets and sources, weights uniform in [-1, 1), settings
# drawn as in the fuzz cases (Depth, nrn_N automatic or in the ranges below,
# trans_sym_flag 0 or 1); the largest value found, rounded up.
EPS = {
    ("nrnmm", "float64"): [0.29, 0.055, 0.0079, 0.0006, 0.00011],
    ("nrnmm", "float32"): [0.29, 0.044, 0.0079, 0.0009, 0.00022],
    ("tree", "float64"): [0.26, 0.057, 0.0096, 0.0014, 0.00026],
    ("tree", "float32"): [0.26, 0.054, 0.0063, 0.0014, 0.00014],
    ("fmm", "float64"): [0.48, 0.093, 0.011, 0.0024, 0.00021],
    ("fmm", "float32"): [0.42, 0.07, 0.013, 0.0022, 0.00028],
}

# Settings stay where one solve of 40 points takes well under a second
# (dense box grids: "fmm" at Depth 4 in 3-D takes seconds).
MAX_DEPTH = {"tree": {1: 8, 2: 6, 3: 4}, "fmm": {1: 8, 2: 6, 3: 3}}
MAX_NRN_N = {1: 40, 2: 20, 3: 8}

# Examples per solver; fewer in the sanitizer pass, where a solve is slower.
DEFAULT_EXAMPLES = 80 if os.environ.get("VORN_SANITIZE") == "1" else 150
EXAMPLES = int(os.environ.get("VORN_FUZZ_EXAMPLES", DEFAULT_EXAMPLES))
RANDOM = os.environ.get("VORN_FUZZ_RANDOM") == "1"
SOLVE_TIMEOUT = 300.0  # seconds for one solve before the worker counts as hung

WORKER = os.path.join(HERE, "fuzz_worker.py")


# ---------------------------------------------------------------------------
# The worker process


class EngineCrashed(AssertionError):
    pass


class EngineRaised(AssertionError):
    pass


class NonFiniteMismatch(AssertionError):
    pass


class ErrorTooLarge(AssertionError):
    pass


class Worker:
    """A fuzz_worker.py process, started again after it dies."""

    def __init__(self):
        self.process = None
        self.stderr = None

    def start(self):
        self.stderr = tempfile.TemporaryFile()
        self.process = subprocess.Popen([sys.executable, WORKER], stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, stderr=self.stderr,
                                        env=child_environment(), cwd=HERE)

    def stop(self):
        if self.process is not None:
            self.process.kill()
            self.process.wait()
            self.process = None

    def solve(self, request, timeout=SOLVE_TIMEOUT):
        """("ok", ans), ("raised", type name, message) or ("crashed", how,
        the worker's standard error while solving)."""
        if self.process is None or self.process.poll() is not None:
            self.start()
        self.stderr.seek(0, os.SEEK_END)
        stderr_start = self.stderr.tell()
        data = pickle.dumps(request)
        try:
            self.process.stdin.write(struct.pack("<Q", len(data)) + data)
            self.process.stdin.flush()
            header = self._read(8, timeout)
            reply = pickle.loads(self._read(struct.unpack("<Q", header)[0], timeout))
        except (BrokenPipeError, EOFError, TimeoutError) as failure:
            if isinstance(failure, TimeoutError):
                self.process.kill()
                how = f"no answer within {timeout:.0f} s"
            else:
                code = self.process.wait()
                how = f"signal {-code}" if code < 0 else f"exit status {code}"
            self.process.wait()
            self.process = None
            self.stderr.seek(stderr_start)
            text = self.stderr.read().decode(errors="replace")
            if len(text) > 5000:   # the report's first lines name the fault
                text = text[:5000] + "\n[...]"
            return ("crashed", how, text)
        return reply

    def _read(self, size, timeout):
        out = self.process.stdout
        data = b""
        while len(data) < size:
            ready, _, _ = select.select([out], [], [], timeout)
            if not ready:
                raise TimeoutError
            chunk = os.read(out.fileno(), size - len(data))
            if not chunk:
                raise EOFError
            data += chunk
        return data


@pytest.fixture(scope="module")
def worker():
    w = Worker()
    yield w
    w.stop()


# ---------------------------------------------------------------------------
# Cases


@dataclass(frozen=True)
class Case:
    cls: str
    dtype: str
    solver: str
    settings: tuple          # ((setter name, value), ...)
    target: np.ndarray       # float64 values exactly representable in dtype
    source: np.ndarray
    weights: np.ndarray      # None: the unweighted form

    def request(self):
        return dict(cls=self.cls, dtype=self.dtype, solver=self.solver, target=self.target,
                    source=self.source, weights=self.weights, **dict(self.settings))

    def script(self):
        """A stand-alone reproducer."""
        def literal(a):
            return repr(a.tolist())
        np_type = "np." + self.dtype
        lines = ["import numpy as np, pyvorn", f"engine = pyvorn.{self.cls}()",
                 f"engine.set_solver_type({self.solver!r})"]
        lines += [f"engine.set_{k}({v})" for k, v in self.settings]
        lines += [f"target = np.array({literal(self.target)}, {np_type})",
                  f"source = np.array({literal(self.source)}, {np_type})"]
        if self.weights is not None:
            lines.append(f"weights = np.array({literal(self.weights)}, {np_type})")
        lines.append(f"ans = np.zeros(len(target), {np_type})")
        lines.append("engine.solve(target, source, ans)" if self.weights is None
                     else "engine.solve(target, weights, source, ans)")
        lines.append("print(ans)")
        return "\n".join(lines)


def exponent_range(dtype):
    info = np.finfo(dtype)
    return int(info.maxexp) - 1, int(info.nmant)   # 1023, 52 / 127, 23


@st.composite
def clusters(draw, dtype, dim):
    """(kind, centre, unit, span): a point of the cluster has coordinates
    centre[k] + s * unit with integer steps |s| <= span ("ulps": s steps of
    one ulp from centre[k])."""
    emax, nmant = exponent_range(dtype)
    kind = draw(st.sampled_from(["ordinary", "ulps", "subnormal", "huge"]))
    if kind == "ordinary":
        centre = [draw(st.integers(-16, 16)) / 8 for _ in range(dim)]
        return kind, centre, 2.0 ** -draw(st.integers(0, 12)), 64
    if kind == "ulps":
        half_max = float(np.finfo(dtype).max) / 2
        centre = [draw(st.floats(-half_max, half_max, width=np.finfo(dtype).bits))
                  for _ in range(dim)]
        return kind, centre, None, 4
    if kind == "subnormal":
        tiny = float(np.finfo(dtype).smallest_subnormal)
        return kind, [0.0] * dim, tiny * 2.0 ** draw(st.integers(0, nmant + 2)), 64
    # 127 * 2**(emax - 6) is still finite; points more than 128 steps apart
    # are further apart than the largest finite value.
    shift = draw(st.one_of(st.just(0), st.integers(0, 20)))
    return kind, [0.0] * dim, 2.0 ** (emax - 6 - shift), 127


def coordinate(cluster, k, step, dtype):
    kind, centre, unit, _ = cluster
    if kind != "ulps":
        return centre[k] + step * unit          # exact in dtype by construction
    value = dtype(centre[k])
    direction = dtype(np.inf if step > 0 else -np.inf)
    for _ in range(abs(step)):
        value = np.nextafter(value, direction)
    return float(value)


@st.composite
def points(draw, cluster_list, count, dtype, dim):
    rows = []
    for _ in range(count):
        cluster = cluster_list[draw(st.integers(0, len(cluster_list) - 1))]
        span = cluster[3]
        rows.append([coordinate(cluster, k, draw(st.integers(-span, span)), dtype)
                     for k in range(dim)])
    return np.array(rows, np.float64).reshape(count, dim)


@st.composite
def cases(draw, solver):
    variant = draw(st.sampled_from(VARIANTS))
    dtype, dim = variant.dtype, variant.dim
    settings_list = [("poly_ord", draw(st.integers(0, MAX_POLY_ORD)))]
    if solver == "nrnmm":
        settings_list.append(("nrn_N", draw(st.one_of(st.just(-1),
                                                      st.integers(1, MAX_NRN_N[dim])))))
    else:
        settings_list.append(("Depth", draw(st.one_of(st.just(-1),
                                                      st.integers(1, MAX_DEPTH[solver][dim])))))
    if solver == "fmm":
        settings_list.append(("trans_sym_flag", draw(st.integers(0, 1))))

    cluster_list = draw(st.lists(clusters(dtype, dim), min_size=1, max_size=3))
    source = draw(points(cluster_list, draw(st.integers(1, MAX_POINTS)), dtype, dim))
    layout = draw(st.sampled_from(["own", "same", "some_shared"]))
    if layout == "same":
        target = source.copy()
    else:
        target = draw(points(cluster_list, draw(st.integers(1, MAX_POINTS)), dtype, dim))
        if layout == "some_shared":
            shared = draw(st.lists(st.integers(0, len(source) - 1), min_size=1,
                                   max_size=len(source)))
            target = np.concatenate([target, source[shared]])

    weights = None
    if draw(st.booleans()):
        bits = np.finfo(dtype).bits
        weight = st.one_of(st.just(0.0), st.integers(-4, 4).map(float),
                           st.floats(-10, 10, width=bits))
        weights = np.array(draw(st.lists(weight, min_size=len(source), max_size=len(source))),
                           np.float64)
    return Case(variant.name, np.dtype(dtype).name, solver, tuple(settings_list), target,
                source, weights)


# ---------------------------------------------------------------------------
# The direct sum


def direct_sum(case):
    """(ref, size): ref_i = sum_j K(x_i, y_j) w_j by the class's precision
    rules, summed in float64; size_i = sum_j |K(x_i, y_j) w_j| over the terms
    that are finite, with the distance formed without overflow or
    underflow."""
    dtype = np.dtype(case.dtype).type
    target, source = case.target.astype(dtype), case.source.astype(dtype)
    w = np.ones(len(source)) if case.weights is None else case.weights
    with np.errstate(all="ignore"):
        difference = target[:, None, :] - source[None, :, :]          # in dtype
        r2 = np.zeros(difference.shape[:2])
        for k in range(difference.shape[2]):
            d = difference[..., k].astype(np.float64)
            r2 = r2 + d * d
        kernel = (1.0 / np.sqrt(r2)).astype(dtype).astype(np.float64)
        ref = (kernel * w).sum(axis=1)

        exact = case.target[:, None, :] - case.source[None, :, :]
        distance = np.abs(exact[..., 0])
        for k in range(1, exact.shape[2]):
            distance = np.hypot(distance, exact[..., k])
        magnitude = np.where(np.isfinite(kernel), np.abs(w) / distance, 0.0)
        size = magnitude.sum(axis=1)
    return ref, size


def describe(rows, case, ans, ref, size, bound=None):
    lines = []
    for i in rows[:8]:
        text = (f"  target {i} {case.target[i].tolist()}: ans {float(ans[i])!r}, "
                f"direct sum {float(ref[i])!r}, sum |K w| {float(size[i])!r}")
        if bound is not None:
            relative = abs(ans[i] - ref[i]) / size[i]
            text += f", |ans - ref| / sum |K w| = {relative:.3g} > {bound:.3g}"
        lines.append(text)
    if len(rows) > 8:
        lines.append(f"  ... {len(rows) - 8} more")
    return "\n".join(lines)


def check_against_direct_sum(case, reply):
    if reply[0] == "crashed":
        raise EngineCrashed(f"the solve ended the worker process ({reply[1]}); "
                            f"its standard error:\n{reply[2]}")
    if reply[0] == "raised":
        raise EngineRaised(f"the solve raised {reply[1]}: {reply[2]}")
    ans = reply[1].astype(np.float64)
    ref, size = direct_sum(case)
    poly_ord = dict(case.settings)["poly_ord"]
    eps = EPS[(case.solver, case.dtype)][poly_ord]
    overflow = float(np.finfo(case.dtype).max) / (1 + C * eps)
    checked = ~(size >= overflow)            # (d); NaN sizes cannot occur

    same_class = (np.isfinite(ans) & np.isfinite(ref)) | (np.isnan(ans) & np.isnan(ref)) | (
        np.isinf(ans) & (ans == ref))
    wrong_class = np.flatnonzero(checked & ~same_class)
    if len(wrong_class):
        raise NonFiniteMismatch("non-finite where the direct sum is not, or the other way "
                                "round:\n" + describe(wrong_class, case, ans, ref, size))

    dim = case.target.shape[1]
    underflow = C * (len(case.source) + (poly_ord + 1) ** dim) * float(
        np.finfo(case.dtype).smallest_subnormal)
    with np.errstate(invalid="ignore"):
        too_far = checked & np.isfinite(ref) & (np.abs(ans - ref) > C * eps * size + underflow)
    rows = np.flatnonzero(too_far)
    if len(rows):
        raise ErrorTooLarge(f"error beyond C * EPS = {C} * {eps:g} (plus {underflow:g}):\n"
                            + describe(rows, case, ans, ref, size, C * eps))


FUZZ_SETTINGS = settings(
    max_examples=EXAMPLES,
    derandomize=not RANDOM,
    database=None if not RANDOM else settings.default.database,
    deadline=None,
    print_blob=RANDOM,
    suppress_health_check=list(HealthCheck),
)


@pytest.mark.parametrize("solver", SOLVERS)
def test_hierarchical_solver_matches_the_direct_sum_on_awkward_clouds(solver, worker):
    @FUZZ_SETTINGS
    @given(case=cases(solver))
    def solve_and_check(case):
        note("reproducer:\n" + case.script())
        check_against_direct_sum(case, worker.solve(case.request()))

    solve_and_check()


# ---------------------------------------------------------------------------
# The EPS table


def measure_error_table(samples=300, seed=2024):
    """Measures EPS (see above) with the pyvorn on the path; prints the table."""
    import pyvorn
    rng = np.random.default_rng(seed)
    table = {}
    for solver in SOLVERS:
        for variant_type in ("float64", "float32"):
            row = []
            for poly_ord in range(MAX_POLY_ORD + 1):
                worst = 0.0
                for _ in range(samples):
                    dim = int(rng.integers(1, 4))
                    variant = next(v for v in VARIANTS if np.dtype(v.dtype).name == variant_type
                                   and v.dim == dim)
                    dim, dtype = variant.dim, variant.dtype
                    n, m = rng.integers(1, MAX_POINTS + 1, size=2)
                    settings_list = [("poly_ord", poly_ord)]
                    if solver == "nrnmm":
                        settings_list.append(("nrn_N", int(rng.choice(
                            [-1, rng.integers(1, MAX_NRN_N[dim] + 1)]))))
                    else:
                        settings_list.append(("Depth", int(rng.choice(
                            [-1, rng.integers(1, MAX_DEPTH[solver][dim] + 1)]))))
                    if solver == "fmm":
                        settings_list.append(("trans_sym_flag", int(rng.integers(0, 2))))
                    case = Case(variant.name, variant_type, solver, tuple(settings_list),
                                rng.random((n, dim)).astype(dtype).astype(np.float64),
                                rng.random((m, dim)).astype(dtype).astype(np.float64),
                                (rng.random(m) * 2 - 1).astype(dtype).astype(np.float64))
                    obj = variant.new()
                    obj.set_solver_type(solver)
                    for name, value in case.settings:
                        getattr(obj, "set_" + name)(value)
                    ans = np.zeros(n, dtype)
                    obj.solve(case.target.astype(dtype), case.weights.astype(dtype),
                              case.source.astype(dtype), ans)
                    ref, size = direct_sum(case)
                    ok = np.isfinite(ref) & (size > 0)
                    if ok.any():
                        errors = np.abs(ans.astype(np.float64) - ref)[ok] / size[ok]
                        worst = max(worst, float(errors.max()))
                row.append(worst)
                print(solver, variant_type, poly_ord, f"{worst:.3g}", flush=True)
            table[(solver, variant_type)] = row
    def rounded_up(x):
        if x == 0:
            return "0.0"
        unit = 10.0 ** (np.floor(np.log10(x)) - 1)
        return f"{np.ceil(x / unit) * unit:.2g}"

    print("EPS = {")
    for key, row in table.items():
        print(f"    {key!r}: [{', '.join(rounded_up(x) for x in row)}],")
    print("}")
    return table


if __name__ == "__main__":
    if sys.argv[1:] == ["--measure"]:
        measure_error_table()
    else:
        sys.exit("usage: python test_fuzz.py --measure")
