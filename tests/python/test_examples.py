"""The programs under examples/, run at a small size: each must reproduce
what it claims (a direct sum, a density that integrates to 1, an interpolant
close to the function)."""
import importlib.util
import os

import numpy as np
import pytest

EXAMPLES = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(
    os.path.abspath(__file__)))), "examples")


def load(name):
    location = importlib.util.spec_from_file_location(name, os.path.join(EXAMPLES, name + ".py"))
    module = importlib.util.module_from_spec(location)
    location.loader.exec_module(module)
    return module


def test_nbody_potential_leaves_the_self_term_out():
    nbody = load("nbody")
    phi, error, energy = nbody.main(bodies=3000, plot=None)
    assert np.all(np.isfinite(phi)) and np.all(phi > 0)
    assert error < 1e-5
    assert energy < 0


def test_kde_is_a_density():
    kde = load("kde")
    points, values, samples, bandwidth, mass = kde.main(samples=3000, grid=60, plot=None)
    assert np.all(values >= -1e-4 * values.max())   # fmm's error, far from every sample
    assert abs(mass - 1.0) < 0.01
    # the density at a few grid points, summed directly
    rows = np.arange(0, len(points), 97)
    d2 = ((points[rows, None, :] - samples[None, :, :]) ** 2).sum(axis=2)
    direct = np.exp(-d2 / (2 * bandwidth ** 2)).sum(axis=1) / (
        len(samples) * 2 * np.pi * bandwidth ** 2)
    np.testing.assert_allclose(values[rows], direct, rtol=0, atol=1e-4 * direct.max())


@pytest.mark.not_under_sanitizer("hundreds of solves inside scipy's cg")
@pytest.mark.parametrize("solver", ["exact", "fmm"])
def test_rbf_interpolation_converges_and_interpolates(solver):
    pytest.importorskip("scipy")
    rbf = load("rbf_interpolation")
    # a wider kernel than the default suits 600 points
    info, residual, error = rbf.main(points=600, plot=None, solver=solver, scale=0.2)
    assert info == 0 and residual < 1e-5
    assert error < 0.02


@pytest.mark.parametrize("name", ["nbody", "kde", "rbf_interpolation"])
def test_examples_save_a_plot_when_matplotlib_is_there(name, tmp_path):
    pytest.importorskip("matplotlib")
    if name == "rbf_interpolation":
        pytest.importorskip("scipy")
    module = load(name)
    plot = tmp_path / "plot.png"
    small = {"nbody": dict(bodies=500), "kde": dict(samples=500, grid=30),
             "rbf_interpolation": dict(points=300, solver="exact")}[name]
    module.main(plot=str(plot), **small)
    assert plot.stat().st_size > 0
