"""Helpers shared by the pyvorn tests: the six classes, a NumPy oracle,
random inputs, configured solvers and fresh interpreters for the checks that
need their own process (thread counts, fatal errors).

A plain module rather than conftest.py, so that tests and child processes
can import it by name."""
import hashlib
import os
import subprocess
import sys
from dataclasses import dataclass

import numpy as np
import pyvorn

HERE = os.path.dirname(os.path.abspath(__file__))


@dataclass(frozen=True)
class Variant:
    name: str
    dtype: type
    dim: int

    def new(self):
        return getattr(pyvorn, self.name)()

    def __str__(self):
        return self.name


VARIANTS = [
    Variant("vornd1", np.float64, 1),
    Variant("vornf1", np.float32, 1),
    Variant("vornd2", np.float64, 2),
    Variant("vornf2", np.float32, 2),
    Variant("vornd3", np.float64, 3),
    Variant("vornf3", np.float32, 3),
]


def numpy_direct_sum(target, source, weights=None):
    """sum_j w_j / |x_i - y_j| in float64, chunked over targets."""
    target = np.asarray(target, dtype=np.float64)
    source = np.asarray(source, dtype=np.float64)
    w = np.ones(len(source)) if weights is None else np.asarray(weights, dtype=np.float64)
    out = np.empty(len(target))
    chunk = max(1, 2_000_000 // max(1, len(source)))
    for start in range(0, len(target), chunk):
        diff = target[start:start + chunk, None, :] - source[None, :, :]
        with np.errstate(divide="ignore"):
            out[start:start + chunk] = (1.0 / np.sqrt((diff * diff).sum(axis=2))) @ w
    return out


def max_relative_error(ans, reference):
    ans = ans.astype(np.float64)
    reference = np.asarray(reference, dtype=np.float64)
    return float(np.max(np.abs(ans - reference) / np.abs(reference)))


def cloud(rng, count, variant, scale=1.0):
    return (rng.random((count, variant.dim)) * scale).astype(variant.dtype)


def without_sources(target, source):
    """Targets that sit on no source (float32 clouds collide now and then)."""
    taken = {row.tobytes() for row in source}
    return target[[row.tobytes() not in taken for row in target]]


def configured(variant, solver_type, **settings):
    """A new object of the variant's class; each setting that is not None
    goes to its setter (poly_ord=2 calls set_poly_ord(2))."""
    obj = variant.new()
    obj.set_solver_type(solver_type)
    for name, value in settings.items():
        if value is not None:
            getattr(obj, "set_" + name)(value)
    return obj


def solve(obj, target, source, weights=None):
    ans = np.zeros(len(target), target.dtype)
    if weights is None:
        obj.solve(target, source, ans)
    else:
        obj.solve(target, weights, source, ans)
    return ans


def python_inverse_distance(d):
    """1/|d| with the built-in kernel's operations in the built-in kernel's
    order, so that the stored-kernel paths must give the very same bits."""
    r2 = 0.0
    for component in d:
        r2 = r2 + component * component
    return 1.0 / np.sqrt(r2)


def child_environment(**env):
    """The environment of a child interpreter that imports this pyvorn and
    this module; env adds variables (OMP_NUM_THREADS=...)."""
    package_parent = os.path.dirname(os.path.dirname(os.path.abspath(pyvorn.__file__)))
    paths = [HERE, package_parent,
             os.environ.get("PYTHONPATH", "")]
    return dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in paths if p), **env)


def run_python(code, timeout=300, **env):
    """Runs code in a fresh interpreter (see child_environment)."""
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                          env=child_environment(**env), timeout=timeout)


def outputs_for_thread_counts(code, timeout=300):
    """What code prints with one and with two OpenMP threads; the runtime
    reads OMP_NUM_THREADS once per process, hence a process per count."""
    outputs = []
    for threads in ("1", "2"):
        run = run_python(code, timeout=timeout, OMP_NUM_THREADS=threads)
        assert run.returncode == 0, run.stderr
        outputs.append(run.stdout)
    return outputs


def digest_of_every_class(solver_type, settings_by_dim, target_count=4000, source_count=3000,
                          seed=11):
    """SHA-256 of the answers of every class, one random weighted problem
    each, solved once per entry of settings_by_dim[dim] (a list of
    {setting: value} dicts)."""
    digest = hashlib.sha256()
    rng = np.random.default_rng(seed)
    for variant in VARIANTS:
        target = rng.random((target_count, variant.dim)).astype(variant.dtype)
        source = rng.random((source_count, variant.dim)).astype(variant.dtype)
        w = (rng.random(source_count) - 0.2).astype(variant.dtype)
        for settings in settings_by_dim[variant.dim]:
            obj = configured(variant, solver_type, **settings)
            digest.update(solve(obj, target, source, w).tobytes())
    return digest.hexdigest()


def digest_script(solver_type, settings_by_dim):
    """A child-process script printing digest_of_every_class for these
    arguments."""
    return ("from reference import digest_of_every_class\n"
            f"print(digest_of_every_class({solver_type!r}, {settings_by_dim!r}))\n")
