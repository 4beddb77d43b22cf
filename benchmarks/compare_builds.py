"""Two builds of pyvorn side by side: each configuration of bench_exact.py
and of bench_solvers.py's 100,000-point table, solved in a fresh process by
each build in turn, alternating, `--runs` times; the median CPU seconds
(user + system of the child) and wall seconds of each, and their ratio.

    .venv/bin/python benchmarks/compare_builds.py OLD_MODULE_DIR NEW_MODULE_DIR [--runs 5]

A module dir is a folder from which `import pyvorn` works (a CMake build
folder, which holds the package pyvorn/). Threads: OMP_NUM_THREADS as set by
the caller; VORN_ISA applies to both builds (a portable build's hot loops).

Portable against native build (the README's table):

    cmake -S . -B build/native -G Ninja -DVORN_NATIVE=ON ...; ninja -C build/native _core
    cmake -S . -B build/portable -G Ninja ...; ninja -C build/portable _core
    .venv/bin/python benchmarks/compare_builds.py build/native build/portable --runs 3"""
import argparse
import json
import os
import resource
import statistics
import subprocess
import sys

CHILD = r"""
import json, resource, sys, time
import numpy as np, pyvorn
solver, size, settings = json.loads(sys.argv[1])
rng = np.random.default_rng(2024)
t, w, s = rng.random((size, 3)), rng.random(size), rng.random((size, 3))
e = pyvorn.vornd3(); e.set_solver_type(solver)
for k, v in settings.items(): getattr(e, "set_" + k)(v)
ans = np.zeros(size)
r0 = resource.getrusage(resource.RUSAGE_SELF); w0 = time.perf_counter()
e.solve(t, w, s, ans)
w1 = time.perf_counter(); r1 = resource.getrusage(resource.RUSAGE_SELF)
cpu = (r1.ru_utime - r0.ru_utime) + (r1.ru_stime - r0.ru_stime)
print(json.dumps([cpu, w1 - w0, float(ans.sum())]))
"""

CASES = [
    ("exact", 20_000, {}),
    ("nrnmm", 100_000, dict(poly_ord=1)),
    ("nrnmm", 100_000, dict(poly_ord=2)),
    ("tree", 100_000, dict(poly_ord=1)),
    ("tree", 100_000, dict(poly_ord=2)),
    ("tree", 100_000, dict(poly_ord=3)),
    ("fmm", 100_000, dict(poly_ord=2, trans_sym_flag=0)),
    ("fmm", 100_000, dict(poly_ord=1, trans_sym_flag=1)),
    ("fmm", 100_000, dict(poly_ord=2, trans_sym_flag=1)),
    ("fmm", 100_000, dict(poly_ord=3, trans_sym_flag=1)),
    ("fmm", 100_000, dict(poly_ord=4, trans_sym_flag=1)),
]


def run(module_dir, case):
    env = dict(os.environ, PYTHONPATH=module_dir)
    out = subprocess.run([sys.executable, "-c", CHILD, json.dumps(case)], env=env,
                         capture_output=True, text=True, check=True)
    return json.loads(out.stdout)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("old")
    parser.add_argument("new")
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--only", type=int, nargs="+",
                        help="indices into the list of cases (0 = exact) to run alone")
    args = parser.parse_args()
    cases = [CASES[i] for i in args.only] if args.only else CASES
    print(f"OMP_NUM_THREADS = {os.environ.get('OMP_NUM_THREADS', 'unset')}, runs = {args.runs}")
    print("| solver | N = M | settings | old CPU s | new CPU s | CPU ratio | old wall | new wall "
          "| wall ratio | same sum |")
    print("|---|---:|---|---:|---:|---:|---:|---:|---:|---|")
    for case in cases:
        old, new = [], []
        for _ in range(args.runs):
            old.append(run(args.old, case))
            new.append(run(args.new, case))
        oc, nc = statistics.median(r[0] for r in old), statistics.median(r[0] for r in new)
        ow, nw = statistics.median(r[1] for r in old), statistics.median(r[1] for r in new)
        same = old[0][2] == new[0][2]
        print(f"| {case[0]} | {case[1]:,} | {case[2]} | {oc:.3f} | {nc:.3f} | {nc / oc:.3f} "
              f"| {ow:.3f} | {nw:.3f} | {nw / ow:.3f} | {same} |", flush=True)


if __name__ == "__main__":
    main()
