"""Fixtures for the pyvorn tests; the helpers behind them live in
reference.py.

Under `./scripts/test.sh --sanitize` (VORN_SANITIZE=1) the module comes from
the sanitizer build, and the tests that cannot run instrumented are skipped:
those named in NOT_UNDER_SANITIZER and those marked not_under_sanitizer."""
import os

import pytest

from reference import VARIANTS, numpy_direct_sum

SANITIZE = os.environ.get("VORN_SANITIZE") == "1"

# "file::function" (every parameter set) or "file::function[parameters]" ->
# why it is not run instrumented. The instrumented engine is many times
# slower: the 3-D accuracy and thread-count checks below would take minutes,
# while the same paths run instrumented in their 1-D and 2-D cases, in the
# other 3-D cases and in test_fuzz.py.
SLOW = "slow when instrumented; the same paths run in the smaller cases and in test_fuzz.py"
NOT_UNDER_SANITIZER = {
    "test_fmm.py::test_error_shrinks_as_poly_ord_grows[vornd3-0]": SLOW,
    "test_fmm.py::test_error_shrinks_as_poly_ord_grows[vornd3-1]": SLOW,
    "test_fmm.py::test_error_shrinks_as_poly_ord_grows[vornf3-0]": SLOW,
    "test_hierarchical_solvers.py::test_python_kernel_matches_the_built_in_bit_for_bit[vornd3-fmm-flag0]": SLOW,
    "test_hierarchical_solvers.py::test_python_kernel_matches_the_built_in_bit_for_bit[vornf3-fmm-flag0]": SLOW,
    "test_hierarchical_solvers.py::test_unweighted_equals_weighted_with_ones[vornd3-fmm-flag0]": SLOW,
    "test_hierarchical_solvers.py::test_unweighted_equals_weighted_with_ones[vornf3-fmm-flag0]": SLOW,
    "test_hierarchical_solvers.py::test_unweighted_equals_weighted_with_ones[vornd3-fmm-flag1]": SLOW,
    "test_hierarchical_solvers.py::test_unweighted_equals_weighted_with_ones[vornf3-fmm-flag1]": SLOW,
    "test_tree.py::test_error_shrinks_as_poly_ord_grows[vornd3]": SLOW,
    "test_hierarchical_solvers.py::test_results_do_not_depend_on_the_thread_count": SLOW,
    # AddressSanitizer reserves terabytes of address space for its shadow
    # memory and adds redzones and a quarantine to every allocation.
    "test_memory_guard.py::test_address_space_limit_refuses_at_once_and_a_fitting_solve_still_runs":
        "limits the address space (RLIMIT_AS), which AddressSanitizer's shadow memory exceeds",
    "test_memory_guard.py::test_estimate_covers_the_measured_peak":
        "measures the peak memory of a solve, which AddressSanitizer inflates",
}


def pytest_configure(config):
    config.addinivalue_line(
        "markers", "not_under_sanitizer(reason): skipped in the sanitizer pass "
                   "(limits the address space, allocates beyond what can be had, ...)")
    if SANITIZE:
        import pyvorn
        if "site-packages" in pyvorn.__file__:
            raise pytest.UsageError("VORN_SANITIZE=1 but pyvorn comes from " + pyvorn.__file__
                                    + ": put the sanitizer build first on PYTHONPATH")


def pytest_collection_modifyitems(config, items):
    if not SANITIZE:
        return
    for item in items:
        reason = (NOT_UNDER_SANITIZER.get(f"{item.path.name}::{item.name}")
                  or NOT_UNDER_SANITIZER.get(f"{item.path.name}::{item.originalname}"))
        marker = item.get_closest_marker("not_under_sanitizer")
        if marker is not None:
            reason = marker.args[0] if marker.args else "cannot run instrumented"
        if reason is not None:
            item.add_marker(pytest.mark.skip(reason="sanitizer pass: " + reason))


@pytest.fixture(params=VARIANTS, ids=str)
def variant(request):
    return request.param


@pytest.fixture
def direct_sum():
    return numpy_direct_sum
