"""What only "tree" has: accuracy against the direct sum and the automatic
Depth. The contract it shares with "fmm" and "nrnmm" is
test_hierarchical_solvers.py."""

import numpy as np
import pytest

from reference import cloud, configured, max_relative_error, solve, without_sources


def tree_solver(variant, poly_ord=None, depth=None):
    return configured(variant, "tree", poly_ord=poly_ord, Depth=depth)


def test_error_shrinks_as_poly_ord_grows(variant, direct_sum):
    rng = np.random.default_rng(1)
    source = cloud(rng, 1500, variant)
    target = without_sources(cloud(rng, 1500, variant), source)
    w = rng.random(1500).astype(variant.dtype)
    exact = direct_sum(target, source, w)
    errors = [
        max_relative_error(solve(tree_solver(variant, p, 4), target, source, w), exact)
        for p in (1, 2, 3)
    ]
    assert errors[0] < 2e-2
    assert errors[1] < 0.5 * errors[0]
    assert errors[2] < 0.5 * errors[1]
    assert errors[2] < 1e-4
    if variant.dtype == np.float64:
        assert max_relative_error(solve(tree_solver(variant, 5, 4), target, source, w),
                                  exact) < 3e-6


def test_first_solve_fixes_the_depth(variant):
    """1000 targets choose a Depth (3, 4 or 7 levels by dimension); a later
    solve of another size keeps it, exactly as an explicit setting would."""
    chosen = {1: 7, 2: 4, 3: 3}[variant.dim]
    rng = np.random.default_rng(4)
    first = cloud(rng, 1000, variant)
    target, source = cloud(rng, 50, variant), cloud(rng, 60, variant)
    automatic = tree_solver(variant)
    solve(automatic, first, first)
    explicit = tree_solver(variant, depth=chosen)
    other = tree_solver(variant, depth=chosen + 1)
    result = solve(automatic, target, source)
    assert np.array_equal(result, solve(explicit, target, source))
    assert not np.array_equal(result, solve(other, target, source))
