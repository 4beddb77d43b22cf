"""Fixtures for the pyvorn tests; the helpers behind them live in
reference.py.

Under `./scripts/test.sh --sanitize` (VORN_SANITIZE=1) the module comes from
the sanitizer build, and the tests that cannot run instrumented are skipped:
those named in NOT_UNDER_SANITIZER and those marked not_under_sanitizer."""
import os

import pytest

from reference import VARIANTS, numpy_direct_sum

SANITIZE = os.environ.get("VORN_SANITIZE") == "1"

# Test (file::function, every parameter set) -> why it cannot run
# instrumented.
NOT_UNDER_SANITIZER = {
    "test_binding.py::test_kernel_matrix_too_large_is_a_memory_error":
        "asks for terabytes: AddressSanitizer's operator new reports the failed "
        "allocation and aborts instead of throwing std::bad_alloc",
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
        reason = NOT_UNDER_SANITIZER.get(item.nodeid.split("[")[0])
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
