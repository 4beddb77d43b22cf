"""N-body potential: phi_i = sum_{j != i} m_j / |x_i - x_j| for a cloud of
point masses, with the self term left out (set_exclude_self(True)), by the
fast multipole method; checked against the direct sum on a few bodies.

    python examples/nbody.py [--bodies 200000] [--plot nbody.png]

Saves a histogram of the potentials when matplotlib is installed."""
import argparse
import time

import numpy as np
import pyvorn


def plummer_sphere(n, rng):
    """Positions of a Plummer model (a star cluster), scale radius 1."""
    radius = 1.0 / np.sqrt(rng.random(n) ** (-2.0 / 3.0) - 1.0)
    direction = rng.normal(size=(n, 3))
    direction /= np.linalg.norm(direction, axis=1)[:, None]
    return radius[:, None] * direction


def potentials(positions, masses, poly_ord=5):
    engine = pyvorn.vornd3()
    engine.set_solver_type("fmm")
    engine.set_poly_ord(poly_ord)
    engine.set_trans_sym_flag(1)      # 1/r depends on x - y only
    engine.set_exclude_self(True)     # no 1/0 for a body with itself
    phi = np.empty(len(positions))
    engine.solve(positions, masses, positions, phi)
    return phi, engine


def main(bodies=200_000, plot=None, seed=0):
    rng = np.random.default_rng(seed)
    x = plummer_sphere(bodies, rng)
    m = np.full(bodies, 1.0 / bodies)
    start = time.perf_counter()
    phi, engine = potentials(x, m)
    seconds = time.perf_counter() - start

    # The direct sum for a few bodies, the body itself left out.
    sample = rng.choice(bodies, min(bodies, 50), replace=False)
    d = np.linalg.norm(x[sample, None, :] - x[None, :, :], axis=2)
    with np.errstate(divide="ignore"):
        inverse = np.where(d > 0, 1.0 / d, 0.0)
    direct = inverse @ m
    error = float(np.max(np.abs(phi[sample] - direct) / np.abs(direct)))
    energy = -0.5 * float(m @ phi)   # gravitational units, G = 1
    print(f"{bodies} bodies: {seconds:.2f} s with {engine!r}")
    print(f"potential energy {energy:.6f}; largest relative error on 50 bodies {error:.1e}")
    if plot:
        try:
            import matplotlib
            matplotlib.use("Agg")
            import matplotlib.pyplot as plt
        except ImportError:
            print("matplotlib is not installed: no plot")
        else:
            fig, ax = plt.subplots()
            ax.hist(phi, bins=100)
            ax.set_xlabel("potential sum_j m_j / |x_i - x_j|")
            ax.set_ylabel("bodies")
            fig.savefig(plot)
            print(f"saved {plot}")
    return phi, error, energy


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--bodies", type=int, default=200_000)
    parser.add_argument("--plot", default="nbody.png")
    args = parser.parse_args()
    main(args.bodies, args.plot)
