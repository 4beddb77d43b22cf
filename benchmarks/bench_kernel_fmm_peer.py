"""Smooth kernels in "fmm": pyvorn against ferreus-bbfmm (a black-box FMM).

3-D double, N = M = --size (default 10^6) targets and sources drawn apart,
uniform in the unit cube, weights uniform in [0, 1). Two kernels, each in
both libraries' own spelling:

    gaussian              pyvorn set_kernel("gaussian", scale=0.1): exp(-r^2 / 0.01)
                          ferreus GaussianRbf exp(-3 s^2) with s = r * sqrt(100 / 3)
    inverse_multiquadric  pyvorn set_kernel("inverse_multiquadric", c=0.1):
                          1 / sqrt(r^2 + 0.01) = 10 / sqrt(1 + 100 r^2)
                          ferreus InverseMultiquadraticRbf 1 / sqrt(1 + 6.5^2 s^2)
                          with s = r * 10 / 6.5, its values times 10

(ferreus-bbfmm's kernels have no parameter: the points are scaled instead.)

pyvorn: "fmm" with trans_sym_flag 1, for each poly_ord:Depth of --settings
(poly_ord:Depth:eps adds set_m2l_compression(eps)) and each tolerance of --tols (set_tolerance; poly_ord and Depth it chose are
printed). ferreus-bbfmm (optional, benchmark only: pip install ferreus-bbfmm
into a separate venv, with pyvorn on PYTHONPATH): FmmTree(sources,
interpolation_order, kernel, sparse=False, target_points=targets,
params=FmmParams(256, compression, 10^-order, 1024)), set_weights, evaluate,
for each order:compression of --peer (its default compression, ACA, stays
near 3e-3 on the Gaussian whatever the order, so SVD is the default here).
Every timing is the whole call sequence (set-up included) in CPU seconds of
the process (user + system, all threads: set OMP_NUM_THREADS and
RAYON_NUM_THREADS). The error is max_i |ans_i - ref_i| / max_i |ref_i| over
--sample targets against a NumPy float64 direct sum. Last, for each kernel,
the cheapest run of each library with error <= --at and the ratio.

    OMP_NUM_THREADS=1 RAYON_NUM_THREADS=1 PYTHONPATH=build/dev \\
        /tmp/benchvenv/bin/python benchmarks/bench_kernel_fmm_peer.py [--size 1000000]
"""
import argparse

import numpy as np
import pyvorn

from common import cpu_timed

KERNELS = {
    # name: (pyvorn parameters, ferreus kernel name, point scale, value scale,
    #        the kernel of r^2 for the reference)
    "gaussian": ({"scale": 0.1}, "GaussianRbf", np.sqrt(100.0 / 3.0), 1.0,
                 lambda r2: np.exp(-(r2 / 0.01))),
    "inverse_multiquadric": ({"c": 0.1}, "InverseMultiquadraticRbf", 10.0 / 6.5, 10.0,
                             lambda r2: 1.0 / np.sqrt(r2 + 0.01)),
}


def reference_sums(kernel, targets, weights, sources, chunk=8):
    """The float64 direct sum at `targets`, a few targets at a time."""
    out = np.empty(len(targets))
    for first in range(0, len(targets), chunk):
        d = targets[first:first + chunk, None, :] - sources[None, :, :]
        out[first:first + chunk] = kernel(np.einsum("ijk,ijk->ij", d, d)) @ weights
    return out


def error_of(values, reference):
    return float(np.max(np.abs(values - reference)) / np.max(np.abs(reference)))


def run_pyvorn(name, parameters, x, w, y, poly_ord=None, depth=None, tol=None,
               compression=None):
    engine = pyvorn.vornd3()
    engine.set_solver_type("fmm")
    engine.set_trans_sym_flag(1)
    engine.set_kernel(name, **parameters)
    if tol is not None:
        engine.set_tolerance(tol)
    else:
        engine.set_poly_ord(poly_ord)
        engine.set_Depth(depth)
    engine.set_m2l_compression(compression)
    ans = np.zeros(len(x))
    _, seconds = cpu_timed(lambda: engine.solve(x, w, y, ans))
    return ans, seconds, engine.poly_ord_used, engine.Depth_used


def run_peer(fb, kernel_name, point_scale, value_scale, x, w, y, order, compression):
    kind = getattr(fb.FmmKernelType, kernel_name)
    params = fb.FmmParams(256, getattr(fb.M2LCompressionType, compression), 10.0 ** -order, 1024)

    def solve():
        tree = fb.FmmTree(y * point_scale, order, fb.KernelParams(kind), False,
                          target_points=x * point_scale, params=params)
        tree.set_weights(w[:, None])
        return tree.evaluate(w[:, None], x * point_scale)

    values, seconds = cpu_timed(solve)
    return value_scale * np.asarray(values).reshape(len(x)), seconds


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--size", type=int, default=1_000_000)
    parser.add_argument("--sample", type=int, default=300)
    parser.add_argument("--kernels", default="gaussian,inverse_multiquadric")
    parser.add_argument("--settings", default="4:5,8:5",
                        help="pyvorn poly_ord:Depth pairs (poly_ord:Depth:eps compresses M2L)")
    parser.add_argument("--tols", default="1e-4,1e-6,1e-8", help="pyvorn set_tolerance values")
    parser.add_argument("--peer", default="6:SVD,8:SVD,10:SVD",
                        help="ferreus-bbfmm interpolation_order:compression pairs")
    parser.add_argument("--at", type=float, default=1e-6)
    args = parser.parse_args()

    rng = np.random.default_rng(2024)
    x, y, w = rng.random((args.size, 3)), rng.random((args.size, 3)), rng.random(args.size)
    rows = rng.choice(args.size, min(args.sample, args.size), replace=False)
    try:
        import ferreus_bbfmm as fb
    except ImportError:
        fb = None
    print(f"N = M = {args.size:,}, uniform in the unit cube, error on {len(rows)} targets "
          f"against a NumPy float64 direct sum; CPU seconds (process time)")
    summary = []
    for name in args.kernels.split(","):
        parameters, peer_name, point_scale, value_scale, formula = KERNELS[name]
        reference = reference_sums(formula, x[rows], w, y)
        print(f"\n{name} {parameters}")
        print(f"{'library':<9} {'setting':<34} {'CPU [s]':>9} {'error':>9}")
        ours, theirs = [], []
        runs = [dict(poly_ord=int(p), depth=int(d), compression=float(e[0]) if e else None)
                for p, d, *e in (s.split(":") for s in args.settings.split(",") if s)]
        runs += [dict(tol=float(t)) for t in args.tols.split(",") if t]
        for run in runs:
            ans, seconds, poly_ord, depth = run_pyvorn(name, parameters, x, w, y, **run)
            error = error_of(ans[rows], reference)
            setting = (f"tol {run['tol']:.0e} -> " if "tol" in run else "") + \
                f"poly_ord {poly_ord}, Depth {depth}" + \
                (f", M2L eps {run['compression']:.0e}" if run.get("compression") else "")
            ours.append((error, seconds, setting))
            print(f"{'pyvorn':<9} {setting:<34} {seconds:>9.2f} {error:>9.1e}", flush=True)
        if fb is None:
            print("ferreus_bbfmm is not installed: pyvorn alone")
        else:
            for item in filter(None, args.peer.split(",")):
                order, compression = item.split(":")
                values, seconds = run_peer(fb, peer_name, point_scale, value_scale, x, w, y,
                                           int(order), compression)
                error = error_of(values[rows], reference)
                setting = f"order {order}, {compression}, eps 1e-{order}"
                theirs.append((error, seconds, setting))
                print(f"{'ferreus':<9} {setting:<34} {seconds:>9.2f} {error:>9.1e}", flush=True)
        summary.append((name, ours, theirs))

    print(f"\ncheapest run with error <= {args.at:.0e}")
    for name, ours, theirs in summary:
        best = lambda runs: min((r for r in runs if r[0] <= args.at),  # noqa: E731
                                key=lambda r: r[1], default=None)
        mine, peer = best(ours), best(theirs)
        line = f"{name:<22} pyvorn " + (f"{mine[1]:.2f} s ({mine[2]})" if mine else "none")
        if fb is not None:
            line += "; ferreus " + (f"{peer[1]:.2f} s ({peer[2]})" if peer else "none")
            if mine and peer:
                line += f"; ratio pyvorn/ferreus {mine[1] / peer[1]:.2f}"
        print(line)


if __name__ == "__main__":
    main()
