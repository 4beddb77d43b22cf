"""What only "fmm" has: accuracy against the direct sum for both ways of
translating, and the offset table's need for a translation-invariant
kernel. The contract it shares with "tree" and "nrnmm" is
test_hierarchical_solvers.py."""
import numpy as np
import pytest

from reference import VARIANTS, cloud, configured, max_relative_error, solve, without_sources


def fmm_solver(variant, poly_ord=None, depth=None, flag=None):
    return configured(variant, "fmm", poly_ord=poly_ord, Depth=depth, trans_sym_flag=flag)


@pytest.mark.parametrize("flag", [0, 1])
def test_error_shrinks_as_poly_ord_grows(variant, direct_sum, flag):
    rng = np.random.default_rng(1)
    source = cloud(rng, 1500, variant)
    target = without_sources(cloud(rng, 1500, variant), source)
    w = rng.random(1500).astype(variant.dtype)
    exact = direct_sum(target, source, w)
    errors = [
        max_relative_error(solve(fmm_solver(variant, p, 4, flag), target, source, w), exact)
        for p in (1, 2, 3)
    ]
    assert errors[0] < 2e-2
    assert errors[1] < 0.5 * errors[0]
    assert errors[2] < 0.5 * errors[1]
    assert errors[2] < 3e-4
    if variant.dtype == np.float64 and flag == 1:
        assert max_relative_error(solve(fmm_solver(variant, 5, 4, 1), target, source, w),
                                  exact) < 3e-6


def test_offset_table_needs_a_translation_invariant_kernel():
    """A kernel of (x, y) that is not one of x - y: the per-pair matrices
    still approximate the sum, the offset table does not."""
    variant = VARIANTS[2]
    rng = np.random.default_rng(6)
    target, source = cloud(rng, 200, variant), cloud(rng, 250, variant)
    w = rng.random(250)

    def anchored(x, y):
        return 1.0 / (1.0 + x[0] * x[0] + x[1] * x[1] + 2.0 * (y[0] * y[0] + y[1] * y[1]))

    tx, sy = (target ** 2).sum(axis=1), (source ** 2).sum(axis=1)
    exact = (1.0 / (1.0 + tx[:, None] + 2.0 * sy[None, :])) @ w
    errors = []
    for flag in (0, 1):
        obj = fmm_solver(variant, 3, 4, flag)
        obj.set_fn2(anchored)
        errors.append(max_relative_error(solve(obj, target, source, w), exact))
    assert errors[0] < 1e-4
    assert errors[1] > 1e-2


@pytest.mark.parametrize("flag", [0, 1])
def test_boxes_without_sources_change_no_bits(variant, flag):
    """Source boxes whose expansions are zero give no M2L terms. With two
    weight columns, a box is left out only where both are zero: a column
    that is zero on half the sources gets the same bits alone (its empty
    boxes left out) as beside a column that is not (the boxes kept)."""
    rng = np.random.default_rng(9)
    source = cloud(rng, 900, variant)
    target = without_sources(cloud(rng, 400, variant), source)
    half = np.where(source[:, 0] < 0.5, rng.random(900), 0.0).astype(variant.dtype)
    full = rng.random(900).astype(variant.dtype)
    plan = fmm_solver(variant, 2, 4, flag).plan(target, source)
    both = plan(np.stack([half, full], axis=1))
    np.testing.assert_array_equal(plan(half), both[:, 0])
    np.testing.assert_array_equal(plan(full), both[:, 1])


@pytest.mark.parametrize("flag", [0, 1])
def test_boxes_without_targets_change_no_bits(variant, direct_sum, flag):
    """Local work is done only in the boxes holding targets: a clustered set
    of targets gets the same bits alone as together with targets spread over
    the rest of the cube (inside the sources' bounding box, which fixes
    the grid)."""
    rng = np.random.default_rng(8)
    source = cloud(rng, 800, variant)
    clustered = without_sources((0.1 + 0.05 * rng.random((300, variant.dim))).astype(
        variant.dtype), source)
    spread = without_sources((0.2 + 0.6 * rng.random((300, variant.dim))).astype(
        variant.dtype), source)
    w = rng.random(800).astype(variant.dtype)
    engine = fmm_solver(variant, 2, 4, flag)
    alone = solve(engine, clustered, source, w)
    together = solve(engine, np.concatenate([spread, clustered]), source, w)
    np.testing.assert_array_equal(alone, together[len(spread):])
    assert max_relative_error(alone, direct_sum(clustered, source, w)) < 2e-2
