"""The memory one solve really takes, against its estimate.

Run as a script in a fresh interpreter, one setting per process:

    python memory_probe.py '{"cls": "vornd3", "solver": "fmm", "Depth": 8,
                             "poly_ord": 0, "n": 1000, "weighted": true}'

It builds the inputs, asks the engine for `_memory_estimate`, runs a small
solve of the same class and solver, then solves and prints one JSON line: the estimate, the rise of the peak resident set over
the resident set just before the solve, and the seconds the solve took.
The peak is VmHWM after resetting it (/proc/self/clear_refs) just before the
solve; where the reset is not allowed, ru_maxrss (then the baseline must
be the peak so far, which holds here: nothing large is freed before).

measure(setting) runs the script in a fresh subprocess and returns that
record; the benchmark and the tests share it."""
import json
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))


def measure(setting, timeout=600):
    result = subprocess.run([sys.executable, os.path.join(HERE, "memory_probe.py"),
                             json.dumps(setting)],
                            capture_output=True, text=True, timeout=timeout)
    if result.returncode != 0:
        raise RuntimeError(f"probe failed for {setting}: {result.stderr}")
    return json.loads(result.stdout.strip().splitlines()[-1])


def _status_kib(field):
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise KeyError(field)


def _reset_peak():
    try:
        with open("/proc/self/clear_refs", "w") as clear:
            clear.write("5")
        return True
    except OSError:
        return False


def _probe(setting):
    import resource
    import time

    import numpy as np
    import pyvorn

    obj = getattr(pyvorn, setting["cls"])()
    dtype = np.float64 if setting["cls"].startswith("vornd") else np.float32
    dim = int(setting["cls"][-1])
    obj.set_solver_type(setting["solver"])
    for name in ("poly_ord", "Depth", "nrn_N", "trans_sym_flag"):
        if name in setting:
            getattr(obj, "set_" + name)(setting[name])
    n = setting["n"]
    m = setting.get("m", n)
    rng = np.random.default_rng(1)
    target = rng.random((n, dim)).astype(dtype)
    source = rng.random((m, dim)).astype(dtype)
    weights = rng.random(m).astype(dtype)
    ans = np.zeros(n, dtype)
    weighted = setting.get("weighted", True)
    estimate = obj._memory_estimate(n, m, weighted)

    # A small solve first: the rise measured below is then the solve's own
    # memory, not the code pages it runs for the first time or the worker
    # threads' stacks and arenas (both vary with the build and the run).
    warm = getattr(pyvorn, setting["cls"])()
    warm.set_solver_type(setting["solver"])
    small = target[:50].copy()
    warm.solve(small, weights[:50].copy(), small, np.zeros(50, dtype))
    del warm, small

    reset = _reset_peak()
    baseline_kib = _status_kib("VmRSS")
    start = time.perf_counter()
    if weighted:
        obj.solve(target, weights, source, ans)
    else:
        obj.solve(target, source, ans)
    seconds = time.perf_counter() - start
    peak_kib = _status_kib("VmHWM") if reset else resource.getrusage(
        resource.RUSAGE_SELF).ru_maxrss
    return {"estimate": estimate, "rise": (peak_kib - baseline_kib) * 1024,
            "seconds": seconds, "finite": bool(np.isfinite(ans).any())}


if __name__ == "__main__":
    print(json.dumps(_probe(json.loads(sys.argv[1]))))
