"""Shared fixtures for the pyvorn tests: the six classes and a NumPy oracle."""
from dataclasses import dataclass

import numpy as np
import pytest
import pyvorn


@dataclass(frozen=True)
class Variant:
    name: str
    dtype: type
    dim: int

    def new(self):
        return getattr(pyvorn, self.name)()

    def __str__(self):
        return self.name


VARIANTS = [
    Variant("vornd1", np.float64, 1),
    Variant("vornf1", np.float32, 1),
    Variant("vornd2", np.float64, 2),
    Variant("vornf2", np.float32, 2),
    Variant("vornd3", np.float64, 3),
    Variant("vornf3", np.float32, 3),
]


@pytest.fixture(params=VARIANTS, ids=str)
def variant(request):
    return request.param


def numpy_direct_sum(target, source, weights=None):
    """sum_j w_j / |x_i - y_j| in float64, chunked over targets."""
    target = np.asarray(target, dtype=np.float64)
    source = np.asarray(source, dtype=np.float64)
    w = np.ones(len(source)) if weights is None else np.asarray(weights, dtype=np.float64)
    out = np.empty(len(target))
    chunk = max(1, 2_000_000 // max(1, len(source)))
    for start in range(0, len(target), chunk):
        diff = target[start:start + chunk, None, :] - source[None, :, :]
        with np.errstate(divide="ignore"):
            out[start:start + chunk] = (1.0 / np.sqrt((diff * diff).sum(axis=2))) @ w
    return out


@pytest.fixture
def direct_sum():
    return numpy_direct_sum
