"""What only "nrnmm" has: accuracy against "exact" and the automatic nrn_N.
The contract it shares with "fmm" and "tree" is
test_hierarchical_solvers.py."""

import numpy as np
import pytest

from reference import VARIANTS, cloud, configured, max_relative_error, solve, without_sources


def nrnmm_solver(variant, poly_ord=None, nrn_n=None):
    return configured(variant, "nrnmm", poly_ord=poly_ord, nrn_N=nrn_n)


def exact(variant, target, source, weights=None):
    return solve(configured(variant, "exact"), target, source, weights)


def test_error_against_exact_shrinks_as_poly_ord_grows(variant):
    rng = np.random.default_rng(1)
    source = cloud(rng, 2000, variant)
    target = without_sources(cloud(rng, 2000, variant), source)
    w = rng.random(2000).astype(variant.dtype)
    reference = exact(variant, target, source, w)
    errors = [
        max_relative_error(solve(nrnmm_solver(variant, p), target, source, w), reference)
        for p in (0, 1, 2, 3)
    ]
    assert errors[0] < 0.1
    for coarse, fine in zip(errors, errors[1:]):
        assert fine < coarse, errors
    assert errors[-1] < 1e-4, errors


@pytest.mark.parametrize("variant", [v for v in VARIANTS if v.dim == 3], ids=str)
def test_automatic_nrn_n_is_kept_for_later_solves(variant):
    rng = np.random.default_rng(4)
    small = cloud(rng, 1000, variant)   # automatic nrn_N: 6
    large = cloud(rng, 8000, variant)   # automatic nrn_N: 8
    target = without_sources(without_sources(cloud(rng, 300, variant), small), large)
    obj = nrnmm_solver(variant)
    first = solve(obj, target, small)
    assert np.array_equal(first, solve(nrnmm_solver(variant, nrn_n=6), target, small))
    second = solve(obj, target, large)
    assert np.array_equal(second, solve(nrnmm_solver(variant, nrn_n=6), target, large))
    assert not np.array_equal(second, solve(nrnmm_solver(variant), target, large))
    # An explicit 0 asks for a new choice.
    obj.set_nrn_N(0)
    assert np.array_equal(solve(obj, target, large), solve(nrnmm_solver(variant, nrn_n=8), target, large))
