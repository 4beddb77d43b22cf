"""Potential and gradient at targets: pyvorn "fmm" against fmm3dpy's lfmm3d.

3-D double, 1/r, N = M = --size uniform random points in the unit cube
(targets and sources drawn apart), weights uniform in [0, 1). pyvorn: one
evaluation of a plan built with gradient=True (its settings hold the
gradient to tol, its near field counted at the cost of a pair's sum and
gradient) under set_tolerance(tol) for each tol in --tols (settings
printed; --sum-plans: plans built for the sums alone, their settings held
to tol on the sums), and for each hand-picked
poly_ord:Depth:eps of --settings (trans_sym_flag 1, M2L compressed to eps;
poly_ord:Depth keeps full tables), all threads of the process. fmm3dpy
(optional, benchmark only: pip install fmm3dpy into a separate venv and put
pyvorn on PYTHONPATH): lfmm3d(eps, sources, charges, targets, pg=0, pgt=2)
for each eps in --eps, its gradient times 4 pi (its kernel is 1/(4 pi r)). Reported: CPU seconds (process time) and the
gradient's error max_i |g_i - g_ref,i| / max_i |g_ref,i| over 200 sampled
targets against pyvorn's "exact" gradient, then each library's CPU time
interpolated log-log at gradient error --at.

    PYTHONPATH=build/dev /tmp/benchvenv/bin/python benchmarks/bench_gradient_peer.py [--size 1000000]
"""
import argparse

import numpy as np
import pyvorn

from common import cpu_timed


def error_of(grad, reference):
    return float(np.max(np.linalg.norm(grad - reference, axis=1)) /
                 np.max(np.linalg.norm(reference, axis=1)))


def at_error(points, wanted):
    """CPU seconds at `wanted` error, log-log between the two runs around it."""
    points = sorted(points, key=lambda p: -p[0])  # errors descending
    for (e0, t0), (e1, t1) in zip(points, points[1:]):
        if e0 >= wanted >= e1:
            f = (np.log(wanted) - np.log(e0)) / (np.log(e1) - np.log(e0))
            return float(np.exp(np.log(t0) + f * (np.log(t1) - np.log(t0))))
    return None


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--size", type=int, default=1_000_000)
    parser.add_argument("--tols", default="1e-4,1e-5,1e-6")
    parser.add_argument("--sum-plans", action="store_true",
                        help="tolerance runs with plans built for the sums alone")
    parser.add_argument("--eps", default="1e-4,1e-6,1e-8")
    parser.add_argument("--settings", default="",
                        help="hand-picked poly_ord:Depth[:eps] runs beside --tols")
    parser.add_argument("--at", type=float, default=1e-6)
    args = parser.parse_args()
    rng = np.random.default_rng(6)
    x, y, w = rng.random((args.size, 3)), rng.random((args.size, 3)), rng.random(args.size)
    rows = rng.choice(args.size, 200, replace=False)
    _, reference = pyvorn.vornd3().plan(x[rows], y)(w, gradient=True)

    runs = [dict(tol=float(t)) for t in args.tols.split(",") if t]
    runs += [dict(poly_ord=int(p), depth=int(d), eps=float(e[0]) if e else 0.0)
             for p, d, *e in (s.split(":") for s in args.settings.split(",") if s)]
    ours = []
    for run in runs:
        engine = pyvorn.vornd3()
        engine.set_solver_type("fmm")
        if "tol" in run:
            engine.set_tolerance(run["tol"])
            label = f"tol {run['tol']:.0e}"
        else:
            engine.set_poly_ord(run["poly_ord"])
            engine.set_Depth(run["depth"])
            engine.set_trans_sym_flag(1)
            engine.set_m2l_compression(run["eps"] or None)
            label = f"M2L eps {run['eps']:.0e}" if run["eps"] else "full tables"
        for_gradient = not (args.sum_plans and "tol" in run)
        (_, grad), seconds = cpu_timed(
            lambda: engine.plan(x, y, gradient=for_gradient)(w, gradient=True))
        error = error_of(grad[rows], reference)
        ours.append((error, seconds))
        eps = engine.m2l_compression_used
        print(f"pyvorn {label} (poly_ord {engine.poly_ord_used}, Depth "
              f"{engine.Depth_used}, M2L {f'eps {eps:.0e}' if eps else 'full tables'}): "
              f"{seconds:7.1f} CPU s, gradient error {error:.1e}", flush=True)
    try:
        import fmm3dpy
    except ImportError:
        print("fmm3dpy is not installed: no peer figures")
        return
    theirs = []
    sources, targets = np.asfortranarray(y.T), np.asfortranarray(x.T)
    for eps in [float(e) for e in args.eps.split(",") if e]:
        out, seconds = cpu_timed(lambda: fmm3dpy.lfmm3d(eps=eps, sources=sources, charges=w,
                                                        targets=targets, pg=0, pgt=2))
        # FMM3D's Laplace kernel is 1/(4 pi r).
        error = error_of(4 * np.pi * out.gradtarg.T[rows], reference)
        theirs.append((error, seconds))
        print(f"fmm3dpy eps {eps:.0e}: {seconds:7.1f} CPU s, gradient error {error:.1e}",
              flush=True)
    mine, peer = at_error(ours, args.at), at_error(theirs, args.at)
    if mine and peer:
        print(f"at gradient error {args.at:.0e}: pyvorn {mine:.1f} CPU s, fmm3dpy {peer:.1f} "
              f"CPU s, ratio {mine / peer:.2f}")
    else:
        print(f"gradient error {args.at:.0e} is not bracketed by both libraries' runs")


if __name__ == "__main__":
    main()
