"""fmm on points on a sphere's surface against uniform points in the cube.

3-D double (vornd3), N = M = --size, targets = sources, exclude_self on,
built-in 1/r, "fmm" with poly_ord --poly-ord, trans_sym_flag 1 and Depth
--depth for both clouds. The surface cloud lies on the sphere of radius 0.49
about the cube's centre; most boxes of a fine grid then hold no point.
Reported: CPU seconds (process time) of the least of --repeat solves, wall
seconds, and the engine's stage times in milliseconds.

    PYTHONPATH=build/dev .venv/bin/python benchmarks/bench_occupancy.py [--size 100000] [--depth 6]
"""
import argparse
import time

import numpy as np
import pyvorn


def clouds(size, seed=5):
    rng = np.random.default_rng(seed)
    surface = rng.normal(size=(size, 3))
    surface = 0.5 + 0.49 * surface / np.linalg.norm(surface, axis=1)[:, None]
    return {"sphere surface": surface, "uniform cube": rng.random((size, 3))}, rng.random(size)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--size", type=int, default=100_000)
    parser.add_argument("--depth", type=int, default=6)
    parser.add_argument("--poly-ord", type=int, default=2)
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()
    points, weights = clouds(args.size)
    print(f"fmm, vornd3, N = M = {args.size:,}, poly_ord {args.poly_ord}, Depth {args.depth}, "
          f"trans_sym_flag 1, exclude_self, best of {args.repeat} by CPU seconds")
    cpu = {}
    for name, cloud in points.items():
        ans = np.zeros(args.size)
        best = None
        for _ in range(args.repeat):
            # A new engine each time: stage times add up over an engine's solves.
            engine = pyvorn.vornd3()
            engine.set_solver_type("fmm")
            engine.set_poly_ord(args.poly_ord)
            engine.set_Depth(args.depth)
            engine.set_trans_sym_flag(1)
            engine.set_exclude_self(True)
            c0, w0 = time.process_time(), time.perf_counter()
            engine.solve(cloud, weights, cloud, ans)
            run = (time.process_time() - c0, time.perf_counter() - w0, dict(engine.timings))
            if best is None or run[0] < best[0]:
                best = run
        cpu[name] = best[0]
        print(f"{name:>15}: {best[0]:.2f} CPU s ({best[1]:.2f} s wall)  stages [ms]: {best[2]}")
    print(f"sphere surface / uniform cube, CPU: {cpu['sphere surface'] / cpu['uniform cube']:.2f}")


if __name__ == "__main__":
    main()
