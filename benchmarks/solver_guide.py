"""CPU time against achieved error for every solver, and the peers where
installed: the figures and the plot of the README's guide to choosing a
solver.

Problem: 3-D, double, 1/r, N = M = --size uniform random points in the unit
cube (targets and sources drawn apart), weights uniform in [0, 1). Curves:

- "fmm, tolerance": set_tolerance(tol) for each tol in --tols (the model
  picks poly_ord, Depth and the M2L compression; trans_sym_flag 1);
- "fmm, poly_ord p": hand-picked poly_ord in --fmm-orders, trans_sym_flag 1,
  full tables, the model's cheapest Depth for that poly_ord;
- "fmm, hand-picked": poly_ord:Depth:m2l_compression triples in
  --fmm-settings, trans_sym_flag 1;
- "tree": poly_ord in --tree-orders, automatic Depth;
- "nrnmm": poly_ord in --nrnmm-orders, automatic nrn_N;
- "exact": one run (error 0, drawn at 1e-16);
- fmm3dpy (optional, benchmark only: pip install fmm3dpy into a separate
  venv and put pyvorn on PYTHONPATH): lfmm3d(eps, sources, charges, targets,
  pgt=1) for each eps in --eps, its potential times 4 pi (its kernel is
  1/(4 pi r)).

Every run is a fresh child process with OMP_NUM_THREADS = --threads (fmm3dpy
in the same process settings): reported are its CPU seconds (process time,
all threads) and wall seconds of the solve alone, the rise of the resident
set during the solve (the peak resident set is reset just before it: inputs,
interpreter and libraries are not counted), and the error max_i |ans_i -
ref_i| / max_i |ref_i| over --sample targets against a float64 "exact" sum.
Then, for each error in --at, each curve's CPU seconds interpolated log-log on
its cheapest runs (a run that is both slower and less accurate than another
is dropped), and pyvorn's best over fmm3dpy's. With --plot FILE the curves
are drawn (matplotlib); --json FILE keeps the runs, --replot FILE redraws
from such a file without running anything.

    PYTHONPATH=build/dev /tmp/benchvenv/bin/python benchmarks/solver_guide.py \
        [--size 1000000] [--threads 1] [--plot docs/solver_guide.png]
"""
import argparse
import json
import os
import subprocess
import sys
import tempfile
import time

import numpy as np

from rss import reset_peak_rss, rss_kib

EXACT_ERROR = 1e-16  # where the plot puts "exact" (its error is rounding)


# ---- one run, in a child process ------------------------------------------

def solve_pyvorn(run, x, w, y):
    import pyvorn
    engine = pyvorn.vornd3()
    engine.set_solver_type(run["solver"])
    for name, value in run.get("settings", {}).items():
        getattr(engine, "set_" + name)(value)
    ans = np.zeros(len(x))

    def solve():
        engine.solve(x, w, y, ans)
        return ans

    def used():
        if run["solver"] in ("tree", "fmm"):
            eps = engine.m2l_compression_used
            return {"poly_ord": engine.poly_ord_used, "Depth": engine.Depth_used,
                    "m2l_compression": eps}
        if run["solver"] == "nrnmm":
            return {"nrn_N": engine.nrn_N_used}
        return {}
    return solve, used


def solve_fmm3dpy(run, x, w, y):
    import fmm3dpy
    sources, targets = np.asfortranarray(y.T), np.asfortranarray(x.T)

    def solve():
        out = fmm3dpy.lfmm3d(eps=run["eps"], sources=sources, charges=w, targets=targets,
                             pgt=1)
        return 4 * np.pi * out.pottarg  # FMM3D's Laplace kernel is 1/(4 pi r)
    return solve, lambda: {}


def child(spec_file):
    with open(spec_file) as handle:
        run = json.load(handle)
    folder = run["folder"]
    x, w, y = (np.load(os.path.join(folder, name + ".npy")) for name in ("x", "w", "y"))
    rows = np.load(os.path.join(folder, "rows.npy"))
    maker = solve_fmm3dpy if run["library"] == "fmm3dpy" else solve_pyvorn
    solve, used = maker(run, x, w, y)
    before = rss_kib("VmRSS")
    reset_peak_rss()
    cpu, wall = time.process_time(), time.perf_counter()
    ans = solve()
    cpu, wall = time.process_time() - cpu, time.perf_counter() - wall
    rise = max(0, rss_kib("VmHWM") - before) / 1024
    json.dump({"cpu": cpu, "wall": wall, "rise_mb": rise, "used": used(),
               "sample": np.asarray(ans)[rows].tolist()}, sys.stdout)


def run_child(run, threads):
    env = dict(os.environ, OMP_NUM_THREADS=str(threads))
    with tempfile.NamedTemporaryFile("w", suffix=".json", delete=False) as handle:
        json.dump(run, handle)
    try:
        done = subprocess.run([sys.executable, __file__, "--child", handle.name], env=env,
                              capture_output=True, text=True)
    finally:
        os.unlink(handle.name)
    if done.returncode != 0:
        raise RuntimeError(f"run {run} failed:\n{done.stderr}")
    return json.loads(done.stdout)


# ---- curves ------------------------------------------------------------------

def planned_runs(args, have_fmm3dpy):
    """(curve, label, run) in the order they are run: the tolerance curve's
    runs alternate with the peer's, so that a change of load on a shared
    machine falls on both."""
    import pyvorn
    tolerance_runs, peer_runs, runs = [], [], []
    for tol in floats(args.tols):
        tolerance_runs.append(("fmm, tolerance", f"tol {tol:.0e}",
                     {"library": "pyvorn", "solver": "fmm", "settings": {"tolerance": tol}}))
    for order in ints(args.fmm_orders):
        depth = pyvorn.vornd3._cheapest_depth(order, args.size, args.size)
        runs.append((f"fmm, poly_ord {order}", f"poly_ord {order}, Depth {depth}",
                     {"library": "pyvorn", "solver": "fmm",
                      "settings": {"poly_ord": order, "Depth": depth, "trans_sym_flag": 1}}))
    for text in [t for t in args.fmm_settings.split(",") if t]:
        order, depth, eps = text.split(":")
        runs.append(("fmm, hand-picked", f"poly_ord {order}, Depth {depth}, compressed {eps}",
                     {"library": "pyvorn", "solver": "fmm",
                      "settings": {"poly_ord": int(order), "Depth": int(depth),
                                   "trans_sym_flag": 1, "m2l_compression": float(eps)}}))
    for solver, orders in (("tree", args.tree_orders), ("nrnmm", args.nrnmm_orders)):
        for order in ints(orders):
            runs.append((solver, f"poly_ord {order}",
                         {"library": "pyvorn", "solver": solver,
                          "settings": {"poly_ord": order}}))
    if args.exact:
        runs.append(("exact", "", {"library": "pyvorn", "solver": "exact"}))
    if have_fmm3dpy:
        for eps in floats(args.eps):
            peer_runs.append(("fmm3dpy", f"eps {eps:.0e}", {"library": "fmm3dpy", "eps": eps}))
    alternating = []
    for i in range(max(len(tolerance_runs), len(peer_runs))):
        alternating += tolerance_runs[i:i + 1] + peer_runs[i:i + 1]
    return alternating + runs


def cheapest_runs(points):
    """The (error, cpu) runs no other run beats in both; errors ascending."""
    front = []
    for error, cpu in sorted(points):
        if not front or cpu < front[-1][1]:
            front.append((error, cpu))
    return front


def cpu_at(points, wanted):
    """(CPU seconds at error `wanted`, how): log-log between the cheapest runs
    around it; the cheapest run when every run is more accurate; None when
    no run reaches it."""
    front = cheapest_runs(points)
    if not front or front[0][0] > wanted:
        return None, "not reached"
    if front[-1][0] <= wanted:
        return front[-1][1], f"its cheapest run, at {front[-1][0]:.1e}"
    for (e0, t0), (e1, t1) in zip(front, front[1:]):
        if e0 <= wanted <= e1:
            f = (np.log(wanted) - np.log(e0)) / (np.log(e1) - np.log(e0))
            return float(np.exp(np.log(t0) + f * (np.log(t1) - np.log(t0)))), "interpolated"
    return None, "not reached"


def matched_table(results, targets):
    curves = {}
    for row in results:
        error = max(row["error"], EXACT_ERROR)
        curves.setdefault(row["curve"], []).append((error, row["cpu"]))
    ours = {name: points for name, points in curves.items() if name != "fmm3dpy"}
    every_pyvorn = [p for points in ours.values() for p in points]
    print("\n| error | pyvorn CPU s (best curve) | fmm3dpy CPU s | ratio |")
    print("|---:|---|---|---:|")
    for wanted in targets:
        best, best_name = None, None
        for name, points in ours.items():
            cpu, _ = cpu_at(points, wanted)
            if cpu is not None and (best is None or cpu < best):
                best, best_name = cpu, name
        mine, how_mine = cpu_at(every_pyvorn, wanted)
        peer, how = cpu_at(curves.get("fmm3dpy", []), wanted)
        mine_text = f"{best:.1f} ({best_name})" if best is not None else how_mine
        peer_text = f"{peer:.1f} ({how})" if peer is not None else how
        ratio = f"{best / peer:.2f}" if best is not None and peer is not None else "-"
        print(f"| {wanted:.0e} | {mine_text} | {peer_text} | {ratio} |")


def plot(results, size, threads, path):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    figure, axes = plt.subplots(figsize=(7, 4.5))
    curves = {}
    for row in results:
        curves.setdefault(row["curve"], []).append((max(row["error"], EXACT_ERROR), row["cpu"]))
    # Every run a marker; a curve's line joins its cheapest runs.
    for name, points in curves.items():
        marker = "*" if name == "exact" else "s" if name == "fmm3dpy" else "o"
        line = axes.loglog([p[1] for p in points], [p[0] for p in points], marker=marker,
                           linestyle="none", label=name)[0]
        front = cheapest_runs(points)
        axes.loglog([p[1] for p in front], [p[0] for p in front], color=line.get_color(),
                    linestyle="--" if name == "fmm3dpy" else "-")
    axes.set_xlabel("CPU seconds (one solve, set-up included)")
    axes.set_ylabel("max |ans - ref| / max |ref|")
    axes.set_title(f"3-D 1/r, N = M = {size:,} uniform, {threads} thread(s)")
    axes.grid(True, which="major", alpha=0.3)
    axes.legend(fontsize=8)
    figure.tight_layout()
    figure.savefig(path, dpi=110)
    print(f"plot written to {path}")


def floats(text):
    return [float(t) for t in text.split(",") if t]


def ints(text):
    return [int(t) for t in text.split(",") if t]


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "--child":
        child(sys.argv[2])
        return
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--size", type=int, default=1_000_000)
    parser.add_argument("--threads", type=int, default=1)
    parser.add_argument("--sample", type=int, default=300)
    parser.add_argument("--tols", default="1e-2,1e-3,1e-4,1e-5,1e-6,1e-7,1e-8")
    parser.add_argument("--fmm-orders", default="")
    parser.add_argument("--fmm-settings", default="",
                        help="hand-picked poly_ord:Depth:m2l_compression,... (trans_sym_flag 1)")
    parser.add_argument("--tree-orders", default="1,2,3")
    parser.add_argument("--nrnmm-orders", default="")
    parser.add_argument("--exact", action="store_true", help="time the full direct sum too")
    parser.add_argument("--eps", default="1e-2,1e-3,1e-4,1e-6,1e-8,1e-10,1e-12")
    parser.add_argument("--no-peer", action="store_true")
    parser.add_argument("--at", default="1e-3,1e-6,1e-9,1e-12")
    parser.add_argument("--plot", default=None)
    parser.add_argument("--json", default=None)
    parser.add_argument("--replot", default=None, help="draw from a --json file and stop")
    args = parser.parse_args()
    if args.replot:
        with open(args.replot) as handle:
            saved = json.load(handle)
        matched_table(saved["results"], floats(args.at))
        if args.plot:
            plot(saved["results"], saved["size"], saved["threads"], args.plot)
        return

    import pyvorn
    try:
        import fmm3dpy  # noqa: F401
        have_fmm3dpy = not args.no_peer
    except ImportError:
        have_fmm3dpy = False
        print("fmm3dpy is not installed: no peer curve")
    rng = np.random.default_rng(2024)
    x, w, y = rng.random((args.size, 3)), rng.random(args.size), rng.random((args.size, 3))
    rows = np.sort(rng.choice(args.size, min(args.sample, args.size), replace=False))
    reference = np.zeros(len(rows))
    pyvorn.vornd3().solve(x[rows], w, y, reference)
    print(f"3-D double 1/r, N = M = {args.size:,} uniform, OMP_NUM_THREADS = {args.threads} "
          f"per run, error over {len(rows)} sampled targets against a float64 direct sum")
    print("| curve | settings | used | CPU s | wall s | error | rise MB |")
    print("|---|---|---|---:|---:|---:|---:|")
    results = []
    with tempfile.TemporaryDirectory() as folder:
        for name, array in (("x", x), ("w", w), ("y", y), ("rows", rows)):
            np.save(os.path.join(folder, name + ".npy"), array)
        for curve, label, run in planned_runs(args, have_fmm3dpy):
            run["folder"] = folder
            got = run_child(run, args.threads)
            sample = np.asarray(got["sample"])
            error = float(np.max(np.abs(sample - reference)) / np.max(np.abs(reference)))
            used = ", ".join(f"{k} {v}" for k, v in got["used"].items() if v is not None)
            results.append(dict(curve=curve, label=label, used=used, cpu=got["cpu"],
                                wall=got["wall"], error=error, rise_mb=got["rise_mb"]))
            print(f"| {curve} | {label} | {used} | {got['cpu']:.1f} | {got['wall']:.1f} "
                  f"| {error:.1e} | {got['rise_mb']:.0f} |", flush=True)
    matched_table(results, floats(args.at))
    if args.json:
        with open(args.json, "w") as handle:
            json.dump({"size": args.size, "threads": args.threads, "results": results},
                      handle, indent=1)
    if args.plot:
        plot(results, args.size, args.threads, args.plot)


if __name__ == "__main__":
    main()
