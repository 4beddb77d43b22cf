"""The engine's exp for numba kernels (needs numba).

``exp(x)`` is a numba function, inlined into the ``cfunc`` that calls it,
written as the same IEEE operations as the exp of the compiled-in kernels
(``include/vorn/elementary.hpp``): a batch ``cfunc`` whose loop calls it
(and uses ``error_model="numpy"``, so that divisions raise no Python error)
is vectorised by LLVM, while ``math.exp`` stays one library call per value
(numba's SVML path needs an llvmlite built with SVML, which the PyPI wheels
are not).
It is within one ulp of the correctly rounded value and gives the bits of
the catalogue kernels: the Gaussian below sums to ``set_kernel("gaussian",
scale=0.1)``'s results bit for bit, at about twice its speed through
``math.exp`` (see "Your own kernel, fast" in the README).

    import numba
    from numba import types
    from pyvorn.numba_math import exp

    @numba.cfunc(types.void(types.CPointer(types.float64), types.int64,
                            types.CPointer(types.float64)), error_model="numpy")
    def gaussian(d, k, out):
        for i in range(k):
            r2 = d[3 * i] * d[3 * i] + d[3 * i + 1] * d[3 * i + 1] + d[3 * i + 2] * d[3 * i + 2]
            out[i] = exp(-(r2 / (0.1 * 0.1)))   # l^2 as the engine forms it

    engine.set_fn1_compiled(gaussian)

Results below the smallest subnormal are 0, above the largest double +inf;
exp(-inf) = 0, exp(inf) = inf, NaN stays NaN.
"""
import numba
import numpy as np

__all__ = ["exp"]

# Adding _SHIFTER to a double of magnitude below 2^51 rounds it to an integer
# held in the low bits of the sum.
_SHIFTER = 6755399441055744.0  # 1.5 * 2^52
_SHIFTER_BITS = 0x4338000000000000
_LOG2E = 1.44269504088896338700e+00
# ln 2 split so that k * _LN2_HIGH is exact for |k| < 2^20.
_LN2_HIGH = 6.93147180369123816490e-01
_LN2_LOW = 1.90821492927058770002e-10
_HIGHEST = 710.0
_LOWEST = -746.0
_P1 = 1.66666666666666019037e-01
_P2 = -2.77777777770155933842e-03
_P3 = 6.61375632143793436117e-05
_P4 = -1.65339022054652515390e-06
_P5 = 4.13813679705723846039e-08


@numba.njit(inline="always", error_model="numpy")
def _power_of_two(k):
    """2^k for -1022 <= k <= 1023."""
    return np.int64((k + 1023) << 52).view(np.float64)


@numba.njit(inline="always", error_model="numpy")
def exp(x):
    """e^x, the bits of the engine's exp (see the module's docstring)."""
    # Beyond these every result is 0 or +inf; a NaN fails both and passes.
    clamped = _HIGHEST if x > _HIGHEST else (_LOWEST if x < _LOWEST else x)
    # k = nearest integer to x / ln 2, as a double and as an integer.
    shifted = clamped * _LOG2E + _SHIFTER
    n = shifted - _SHIFTER
    k = np.float64(shifted).view(np.int64) - _SHIFTER_BITS
    # r = x - k ln 2 = hi - lo, |r| <= 0.35.
    hi = clamped - n * _LN2_HIGH
    lo = n * _LN2_LOW
    r = hi - lo
    t = r * r
    c = r - t * (_P1 + t * (_P2 + t * (_P3 + t * (_P4 + t * _P5))))
    y = 1.0 - ((lo - (r * c) / (2.0 - c)) - hi)
    # y * 2^k in two exact steps and one rounding; k1 = k / 2 rounded
    # towards zero, as in C.
    k1 = (k - (k >> 63)) >> 1
    return (y * _power_of_two(k1)) * _power_of_two(k - k1)
