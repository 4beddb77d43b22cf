"""Gaussian kernel density estimation in 2-D:
density(x) = 1 / (n 2 pi h^2) sum_j exp(-|x - y_j|^2 / (2 h^2)),
evaluated on a grid by one kernel sum with set_kernel("gaussian", scale=...).
The engine's gaussian is exp(-r^2 / scale^2), so scale = sqrt(2) h.

    python examples/kde.py [--samples 100000] [--grid 200] [--plot kde.png]

Saves a contour plot when matplotlib is installed."""
import argparse
import time

import numpy as np
import pyvorn


def draw_samples(n, rng):
    """A mixture of three Gaussian blobs."""
    centres = np.array([[-1.0, 0.0], [1.0, 0.5], [0.0, -1.2]])
    widths = np.array([0.4, 0.3, 0.5])
    which = rng.integers(0, 3, n)
    return centres[which] + widths[which, None] * rng.normal(size=(n, 2))


def density(samples, grid_points, bandwidth, poly_ord=6):
    engine = pyvorn.vornd2()
    engine.set_kernel("gaussian", scale=np.sqrt(2.0) * bandwidth)
    engine.set_solver_type("fmm")
    engine.set_poly_ord(poly_ord)
    engine.set_trans_sym_flag(1)
    values = np.empty(len(grid_points))
    engine.solve(grid_points, samples, values)   # unweighted: sum_j K(x, y_j)
    return values / (len(samples) * 2.0 * np.pi * bandwidth ** 2)


def main(samples=100_000, grid=200, plot=None, seed=0):
    rng = np.random.default_rng(seed)
    y = draw_samples(samples, rng)
    bandwidth = 1.06 * y.std() * samples ** (-1.0 / 6.0)   # Scott's rule in 2-D
    axis = np.linspace(-3.0, 3.0, grid)
    gx, gy = np.meshgrid(axis, axis)
    points = np.column_stack([gx.ravel(), gy.ravel()])
    start = time.perf_counter()
    values = density(y, points, bandwidth)
    seconds = time.perf_counter() - start
    cell = (axis[1] - axis[0]) ** 2
    mass = float(values.sum() * cell)
    print(f"{samples} samples, {grid}x{grid} grid, bandwidth {bandwidth:.3f}: {seconds:.2f} s")
    print(f"density integrates to {mass:.4f} over the grid")
    if plot:
        try:
            import matplotlib
            matplotlib.use("Agg")
            import matplotlib.pyplot as plt
        except ImportError:
            print("matplotlib is not installed: no plot")
        else:
            fig, ax = plt.subplots()
            ax.contourf(gx, gy, values.reshape(grid, grid), levels=20)
            ax.set_aspect("equal")
            fig.savefig(plot)
            print(f"saved {plot}")
    return points, values, y, bandwidth, mass


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--samples", type=int, default=100_000)
    parser.add_argument("--grid", type=int, default=200)
    parser.add_argument("--plot", default="kde.png")
    args = parser.parse_args()
    main(args.samples, args.grid, args.plot)
