"""fmm on clustered points against uniform points in the cube.

3-D double (vornd3), N = M = --size, targets = sources, exclude_self on,
built-in 1/r. Clouds: uniform in the unit cube; on the surface of the sphere
of radius 0.49 about the cube's centre; a Gaussian mixture with 90% of the
points in --blobs blobs (default 10) of standard deviation --sigma (the
rest uniform); a blob pair, 90% of the points in two blobs of --sigma whose
centres lie --pair-gap (default 0.02) apart on the x axis (in neighbouring
boxes of the finest levels; the rest uniform). Most boxes of a fine grid
then hold no point.

Two modes, both with trans_sym_flag 1:
- --tol T (default 1e-6): set_tolerance(T), the model choosing poly_ord and
  the Depth from the boxes the points occupy; the chosen settings are printed.
- --depth D: poly_ord --poly-ord and Depth D for every cloud.
Reported per cloud: CPU seconds (process time) of the least of --repeat
solves, wall seconds, CPU microseconds per point and its ratio to the uniform
cube's, the achieved error on 300 sampled targets against "exact" (max abs
error / max |exact|), the near regions the solve took (boxes of a blob whose
near field had an "fmm" solve of its own; their time is in "P2P"), how many
of them took their surroundings through their local expansions and how
many targets beside them read their multipoles (not printed by builds
without them), the far
pairs it summed directly (pairs of sparse finest boxes taken out of M2L;
their time is in "P2P"; not printed by builds without them) and the
engine's stage times in milliseconds.

    PYTHONPATH=build/dev .venv/bin/python benchmarks/bench_occupancy.py [--size 1000000] [--tol 1e-6]
"""
import argparse
import time

import numpy as np
import pyvorn


def clouds(size, sigma, seed=5, blobs=10, pair_gap=0.02):
    rng = np.random.default_rng(seed)
    surface = rng.normal(size=(size, 3))
    surface = 0.5 + 0.49 * surface / np.linalg.norm(surface, axis=1)[:, None]
    centres = 0.1 + 0.8 * rng.random((blobs, 3))
    in_blobs = int(0.9 * size)
    mixture = np.concatenate([
        centres[rng.integers(blobs, size=in_blobs)] + sigma * rng.standard_normal((in_blobs, 3)),
        rng.random((size - in_blobs, 3))])
    pair = np.array([[0.4, 0.5, 0.5], [0.4 + pair_gap, 0.5, 0.5]])
    blob_pair = np.concatenate([
        pair[rng.integers(2, size=in_blobs)] + sigma * rng.standard_normal((in_blobs, 3)),
        rng.random((size - in_blobs, 3))])
    return ({"uniform cube": rng.random((size, 3)), "sphere surface": surface,
             "gaussian blobs": np.clip(mixture, 0.0, 1.0),
             "blob pair": np.clip(blob_pair, 0.0, 1.0)}, rng.random(size))


def engine_for(args):
    engine = pyvorn.vornd3()
    engine.set_solver_type("fmm")
    engine.set_trans_sym_flag(1)
    engine.set_exclude_self(True)
    if args.depth is not None:
        engine.set_poly_ord(args.poly_ord)
        engine.set_Depth(args.depth)
    else:
        engine.set_tolerance(args.tol)
    return engine


def sampled_error(cloud, weights, ans, rows):
    exact = pyvorn.vornd3()
    exact.set_solver_type("exact")
    exact.set_exclude_self(True)
    # Exclusion compares positions: the sampled targets keep their own.
    reference = np.zeros(len(rows))
    exact.solve(cloud[rows], weights, cloud, reference)
    return np.max(np.abs(ans[rows] - reference)) / np.max(np.abs(reference))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--size", type=int, default=1_000_000)
    parser.add_argument("--tol", type=float, default=1e-6)
    parser.add_argument("--depth", type=int, default=None)
    parser.add_argument("--poly-ord", type=int, default=4)
    parser.add_argument("--sigma", type=float, default=1e-3)
    parser.add_argument("--blobs", type=int, default=10)
    parser.add_argument("--pair-gap", type=float, default=0.02)
    parser.add_argument("--repeat", type=int, default=1)
    parser.add_argument("--clouds", nargs="*", default=None)
    args = parser.parse_args()
    points, weights = clouds(args.size, args.sigma, blobs=args.blobs, pair_gap=args.pair_gap)
    mode = (f"poly_ord {args.poly_ord}, Depth {args.depth}" if args.depth is not None
            else f"tolerance {args.tol:g}")
    print(f"fmm, vornd3, N = M = {args.size:,}, {mode}, trans_sym_flag 1, exclude_self, "
          f"{args.blobs} blobs of sigma {args.sigma:g}, blob pair {args.pair_gap:g} apart, "
          f"best of {args.repeat} by CPU seconds")
    rows = np.linspace(0, args.size - 1, 300).astype(np.intp)
    per_point = {}
    for name, cloud in points.items():
        if args.clouds and name.split()[0] not in args.clouds:
            continue
        ans = np.zeros(args.size)
        best = None
        for _ in range(args.repeat):
            # A new engine each time: stage times add up over an engine's solves.
            engine = engine_for(args)
            c0, w0 = time.process_time(), time.perf_counter()
            engine.solve(cloud, weights, cloud, ans)
            run = (time.process_time() - c0, time.perf_counter() - w0, dict(engine.timings),
                   engine.poly_ord_used, engine.Depth_used, engine.near_regions_used,
                   getattr(engine, "far_pairs_used", None),
                   getattr(engine, "near_regions_with_surroundings_used", None),
                   getattr(engine, "targets_beside_regions_used", None))
            if best is None or run[0] < best[0]:
                best = run
        per_point[name] = best[0] / args.size
        ratio = (f", {per_point[name] / per_point['uniform cube']:.2f}x uniform"
                 if "uniform cube" in per_point else "")
        error = sampled_error(cloud, weights, ans, rows)
        far_pairs = "" if best[6] is None else f", far pairs {best[6]}"
        around = ("" if best[7] is None else
                  f" ({best[7]} with surroundings, {best[8]} targets beside)")
        print(f"{name:>15}: poly_ord {best[3]}, Depth {best[4]}, near regions {best[5]}"
              f"{around}{far_pairs}: "
              f"{best[0]:.2f} CPU s "
              f"({best[1]:.2f} s wall), {1e6 * per_point[name]:.2f} CPU us/point{ratio}, "
              f"error {error:.1e}\n{'':17}stages [ms]: {best[2]}")


if __name__ == "__main__":
    main()
