"""Fixtures for the pyvorn tests; the helpers behind them live in
reference.py."""
import pytest

from reference import VARIANTS, numpy_direct_sum


@pytest.fixture(params=VARIANTS, ids=str)
def variant(request):
    return request.param


@pytest.fixture
def direct_sum():
    return numpy_direct_sum
