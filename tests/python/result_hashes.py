"""Result bits of a table of solves, recorded as SHA-256 digests.

    python result_hashes.py --record   # writes result_hashes.json with this build
    python result_hashes.py            # prints the cases whose bits differ

test_result_hashes.py compares every build with the recorded digests, so a
change that moves a single bit of any default path is noticed. Record again
only when a result is meant to change, and say why in the commit."""
import hashlib
import json
import math
import os
import sys

import numpy as np

import pyvorn

HERE = os.path.dirname(os.path.abspath(__file__))
RECORD = os.path.join(HERE, "result_hashes.json")

CLASSES = ["vornd1", "vornf1", "vornd2", "vornf2", "vornd3", "vornf3"]


# Plain left-to-right sums: the built-in sum() of floats rounds differently
# from Python 3.12 on (compensated), which would tie the digests to the
# interpreter.
def python_gaussian(d):
    r2 = 0.0
    for c in d:
        r2 = r2 + c * c
    return math.exp(-r2 / 0.09)


def python_inverse(x, y):
    r2 = 0.0
    for a, b in zip(x, y):
        r2 = r2 + (a - b) * (a - b)
    return 1.0 / math.sqrt(r2 + 0.01)


# (solver, settings, kernel, N = M); kernel: "laplace", a catalogue name, or
# "py1"/"py2" for per-pair Python kernels (fewer points: they are slow).
SOLVES = [
    ("exact", {}, "laplace", 700),
    ("exact", {}, "gaussian", 700),
    ("exact", {}, "py1", 150),
    ("exact_matvec", {}, "laplace", 500),
    ("nrnmm", {"poly_ord": 2}, "laplace", 1500),
    ("nrnmm", {"poly_ord": 3, "nrn_N": 4}, "matern32", 1500),
    ("nrnmm", {"poly_ord": 2, "nrn_N": 3}, "py2", 150),
    ("tree", {"poly_ord": 2}, "laplace", 1500),
    ("tree", {"poly_ord": 3, "Depth": 4}, "gaussian", 1500),
    ("tree", {"poly_ord": 1, "Depth": 3}, "py1", 200),
    ("fmm", {"poly_ord": 2}, "laplace", 1500),
    ("fmm", {"poly_ord": 3, "Depth": 4, "trans_sym_flag": 1}, "laplace", 1500),
    ("fmm", {"poly_ord": 2, "Depth": 4, "trans_sym_flag": 1}, "cauchy", 1500),
    ("fmm", {"poly_ord": 2, "Depth": 4, "trans_sym_flag": 0}, "yukawa", 1500),
    ("fmm", {"poly_ord": 1, "Depth": 4, "trans_sym_flag": 1}, "py2", 200),
    ("fmm", {"poly_ord": 1, "Depth": 3, "trans_sym_flag": 0}, "py1", 200),
]

# The same on clustered points ("blob": 80% in one blob far smaller than a
# finest box, the rest uniform): the near field of one box holding most
# sources, beside boxes holding a few targets each; "fmm" with a catalogue
# kernel also records its gradient.
CLUSTERED_SOLVES = [
    ("fmm", {"poly_ord": 2, "Depth": 4, "trans_sym_flag": 1}, "laplace", 3000),
    ("tree", {"poly_ord": 2, "Depth": 4}, "gaussian", 3000),
]


def case_key(cls, solver, settings, kernel, n, cloud="uniform"):
    items = ",".join(f"{k}={v}" for k, v in sorted(settings.items()))
    key = f"{cls}|{solver}|{items}|{kernel}|{n}"
    return key if cloud == "uniform" else f"{key}|{cloud}"


def make_engine(cls, solver, settings, kernel):
    engine = getattr(pyvorn, cls)()
    engine.set_solver_type(solver)
    for key, value in settings.items():
        getattr(engine, "set_" + key)(value)
    if kernel == "py1":
        engine.set_fn1(python_gaussian)
    elif kernel == "py2":
        engine.set_fn2(python_inverse)
    elif kernel != "laplace":
        engine.set_kernel(kernel, **({"kappa": 3.0} if kernel == "yukawa" else {"scale": 0.3}))
    return engine


def problem(cls, n, cloud="uniform"):
    dim = int(cls[-1])
    dtype = np.float64 if cls[4] == "d" else np.float32
    rng = np.random.default_rng(n * 10 + dim)
    targets = rng.random((n, dim)).astype(dtype)
    sources = rng.random((n, dim)).astype(dtype)
    weights = (rng.random(n) - 0.5).astype(dtype)
    if cloud == "blob":
        in_blob = int(0.8 * n)
        for points in (targets, sources):
            points[:in_blob] = (0.3 + 1e-3 * rng.standard_normal((in_blob, dim))).astype(dtype)
    return targets, weights, sources


def digest(cls, solver, settings, kernel, n, cloud="uniform"):
    engine = make_engine(cls, solver, settings, kernel)
    targets, weights, sources = problem(cls, n, cloud)
    ans = np.zeros(n, dtype=targets.dtype)
    engine.solve(targets, weights, sources, ans)
    parts = [ans.tobytes()]
    if cloud != "uniform" and solver == "fmm":
        sums, grad = engine.plan(targets, sources)(weights, gradient=True)
        parts += [sums.tobytes(), grad.tobytes()]
    return hashlib.sha256(b"".join(parts)).hexdigest()


def all_cases():
    for cls in CLASSES:
        for solver, settings, kernel, n in SOLVES:
            yield cls, solver, settings, kernel, n
        for solver, settings, kernel, n in CLUSTERED_SOLVES:
            yield cls, solver, settings, kernel, n, "blob"


def main():
    digests = {case_key(*case): digest(*case) for case in all_cases()}
    if "--record" in sys.argv:
        with open(RECORD, "w") as f:
            json.dump(digests, f, indent=1, sort_keys=True)
        print(f"recorded {len(digests)} digests in {RECORD}")
        return
    with open(RECORD) as f:
        recorded = json.load(f)
    changed = [key for key, value in digests.items() if recorded.get(key) != value]
    print("\n".join(changed) if changed else "all bits as recorded")


if __name__ == "__main__":
    main()
