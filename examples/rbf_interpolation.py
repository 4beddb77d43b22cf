"""Radial basis function interpolation of scattered 2-D data: find c with
sum_j K(x_i, x_j) c_j + lam c_i = f(x_i) (K the Matern 3/2 kernel, a positive
definite one; the small ridge lam keeps the system well conditioned), solved
by conjugate gradients whose matrix-vector product is a pyvorn kernel sum
(scipy.sparse.linalg.LinearOperator); then evaluate the interpolant
s(x) = sum_j K(x, x_j) c_j at new points.

    python examples/rbf_interpolation.py [--points 20000] [--plot rbf.png]

Needs scipy; saves a plot of the interpolant when matplotlib is installed."""
import argparse
import time

import numpy as np
import pyvorn
from scipy.sparse.linalg import LinearOperator, cg


def truth(p):
    return np.sin(3.0 * p[:, 0]) * np.cos(2.0 * p[:, 1]) + 0.5 * p[:, 0] * p[:, 1]


def make_engine(scale, solver, poly_ord):
    engine = pyvorn.vornd2()
    engine.set_kernel("matern32", scale=scale)
    engine.set_solver_type(solver)
    engine.set_poly_ord(poly_ord)
    engine.set_trans_sym_flag(1)
    return engine


def main(points=20_000, plot=None, seed=0, scale=0.05, ridge=1e-2, solver="fmm", poly_ord=6):
    rng = np.random.default_rng(seed)
    x = rng.random((points, 2))
    f = truth(x)
    engine = make_engine(scale, solver, poly_ord)

    def matvec(c):
        out = np.empty(points)
        c = np.ascontiguousarray(c).ravel()
        engine.solve(x, c, x, out)
        return out + ridge * c

    matrix = LinearOperator((points, points), matvec=matvec, dtype=np.float64)
    iterations = []
    start = time.perf_counter()
    c, info = cg(matrix, f, rtol=1e-6, maxiter=1000, callback=lambda _: iterations.append(1))
    seconds = time.perf_counter() - start
    residual = float(np.linalg.norm(matvec(c) - f) / np.linalg.norm(f))

    test = rng.random((2000, 2)) * 0.9 + 0.05
    values = np.empty(len(test))
    engine.solve(test, c, x, values)
    error = float(np.max(np.abs(values - truth(test))))
    print(f"{points} points: cg {'converged' if info == 0 else f'info {info}'} after "
          f"{len(iterations)} iterations, {seconds:.2f} s, relative residual {residual:.1e}")
    print(f"largest interpolation error at {len(test)} new points: {error:.1e}")
    if plot:
        try:
            import matplotlib
            matplotlib.use("Agg")
            import matplotlib.pyplot as plt
        except ImportError:
            print("matplotlib is not installed: no plot")
        else:
            fig, ax = plt.subplots()
            shown = ax.tricontourf(test[:, 0], test[:, 1], values, levels=20)
            fig.colorbar(shown)
            fig.savefig(plot)
            print(f"saved {plot}")
    return info, residual, error


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--points", type=int, default=20_000)
    parser.add_argument("--plot", default="rbf.png")
    args = parser.parse_args()
    main(args.points, args.plot)
