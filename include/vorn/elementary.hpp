// exp and log in double, as one fixed sequence of IEEE operations.
//
// The catalogue kernels call these instead of the C library, whose results
// may differ between library versions and between its scalar and vector
// entry points. Here every step is an ordinary add, multiply, divide, compare
// or bit operation (the build never contracts them into FMAs), so a value has
// the same bits on every instruction set and in every vector lane, and the
// loops that call them vectorise: special cases are selected at the end
// with `choose`, a blend of bit patterns, instead of branched to.
//
// Both follow the classic argument reductions (x = k ln 2 + r for exp,
// x = 2^k (1 + f) for log) with the rational approximations of FreeBSD's
// msun; both stay within one ulp of the correctly rounded value.
#pragma once

#include <cstdint>
#include <cstring>
#include <limits>
#include <type_traits>

namespace vorn::elementary {

inline std::uint64_t bits_of(double x) noexcept {
  std::uint64_t u;
  std::memcpy(&u, &x, sizeof u);
  return u;
}

inline double double_of(std::uint64_t u) noexcept {
  double x;
  std::memcpy(&x, &u, sizeof x);
  return x;
}

// c ? a : b as a blend of bit patterns. Both values are computed whatever
// c is; with a plain conditional the compiler may move the computation of
// the value not taken into a branch, which stops the loop from vectorising
// (it does not execute floating-point operations speculatively).
template <class Real>
inline Real choose(bool c, Real a, Real b) noexcept {
  using Bits = std::conditional_t<sizeof(Real) == 8, std::uint64_t, std::uint32_t>;
  static_assert(sizeof(Real) == sizeof(Bits));
  Bits u, v;
  std::memcpy(&u, &a, sizeof u);
  std::memcpy(&v, &b, sizeof v);
  const Bits mask = Bits{0} - static_cast<Bits>(c);
  const Bits chosen = (u & mask) | (v & ~mask);
  Real result;
  std::memcpy(&result, &chosen, sizeof result);
  return result;
}

// Adding kShifter to a double of magnitude below 2^51 rounds it to an
// integer held in the low bits of the sum; the bit patterns convert between
// such integers and doubles without a conversion instruction.
inline constexpr double kShifter = 6755399441055744.0;  // 1.5 * 2^52

// The integer k (|k| < 2^51) as a double.
inline double integer_as_double(std::int64_t k) noexcept {
  return double_of(bits_of(kShifter) + static_cast<std::uint64_t>(k)) - kShifter;
}

// 2^k for -1022 <= k <= 1023.
inline double power_of_two(std::int64_t k) noexcept {
  return double_of(static_cast<std::uint64_t>(k + 1023) << 52);
}

// ln 2 split so that k * kLn2High is exact for |k| < 2^20.
inline constexpr double kLn2High = 6.93147180369123816490e-01;
inline constexpr double kLn2Low = 1.90821492927058770002e-10;

// e^x. Results below the smallest subnormal round to 0, above the largest
// double to +inf; exp(-inf) = 0, exp(+inf) = +inf, NaN stays NaN.
inline double exp(double x) noexcept {
  constexpr double kLog2e = 1.44269504088896338700e+00;
  // Beyond these every result is 0 or +inf; clamping keeps k small. A NaN
  // fails both comparisons and passes through.
  constexpr double kHighest = 710.0;
  constexpr double kLowest = -746.0;
  constexpr double P1 = 1.66666666666666019037e-01;
  constexpr double P2 = -2.77777777770155933842e-03;
  constexpr double P3 = 6.61375632143793436117e-05;
  constexpr double P4 = -1.65339022054652515390e-06;
  constexpr double P5 = 4.13813679705723846039e-08;

  const double clamped = choose(x > kHighest, kHighest, choose(x < kLowest, kLowest, x));
  // k = nearest integer to x / ln 2, as a double and as an integer.
  const double shifted = clamped * kLog2e + kShifter;
  const double n = shifted - kShifter;
  const std::int64_t k = static_cast<std::int64_t>(bits_of(shifted) - bits_of(kShifter));
  // r = x - k ln 2 = hi - lo, |r| <= 0.35.
  const double hi = clamped - n * kLn2High;
  const double lo = n * kLn2Low;
  const double r = hi - lo;
  const double t = r * r;
  const double c = r - t * (P1 + t * (P2 + t * (P3 + t * (P4 + t * P5))));
  const double y = 1.0 - ((lo - (r * c) / (2.0 - c)) - hi);
  // y * 2^k in two exact steps and one rounding, so that subnormal results
  // are rounded once and overflow gives +inf: both halves of k stay within
  // the normal exponents for |k| <= 1077.
  const std::int64_t k1 = k / 2;
  return (y * power_of_two(k1)) * power_of_two(k - k1);
}

// Natural logarithm. log(+0) = log(-0) = -inf, log(x < 0) = NaN,
// log(+inf) = +inf, NaN stays NaN; subnormal arguments are exact.
inline double log(double x) noexcept {
  constexpr double kTwo54 = 18014398509481984.0;  // 2^54
  constexpr double kSmallestNormal = std::numeric_limits<double>::min();
  constexpr double kSqrt2 = 1.41421356237309504880;
  constexpr double Lg1 = 6.666666666666735130e-01;
  constexpr double Lg2 = 3.999999999940941908e-01;
  constexpr double Lg3 = 2.857142874366239149e-01;
  constexpr double Lg4 = 2.222219843214978396e-01;
  constexpr double Lg5 = 1.818357216161805012e-01;
  constexpr double Lg6 = 1.531383769920937332e-01;
  constexpr double Lg7 = 1.479819860511658591e-01;
  constexpr std::uint64_t kFractionMask = (std::uint64_t{1} << 52) - 1;
  constexpr std::uint64_t kExponentOfOne = std::uint64_t{1023} << 52;

  // x = 2^k * m, 1 <= m < 2 (subnormals scaled up first), then m halved
  // when above sqrt(2): f = m - 1 lies in [sqrt(2)/2 - 1, sqrt(2) - 1].
  const bool subnormal = x < kSmallestNormal;
  const double normal = choose(subnormal, x * kTwo54, x);
  const std::uint64_t u = bits_of(normal);
  const std::int64_t biased = static_cast<std::int64_t>((u >> 52) & 0x7ff);
  const double m = double_of((u & kFractionMask) | kExponentOfOne);
  const bool halve = m > kSqrt2;
  const std::int64_t k = biased - 1023 - 54 * static_cast<std::int64_t>(subnormal) +
                         static_cast<std::int64_t>(halve);
  const double f = choose(halve, m * 0.5, m) - 1.0;
  const double dk = integer_as_double(k);

  // log(1 + f) = f - (hfsq - s * (hfsq + R)), s = f / (2 + f).
  const double hfsq = 0.5 * f * f;
  const double s = f / (2.0 + f);
  const double z = s * s;
  const double w = z * z;
  const double t1 = w * (Lg2 + w * (Lg4 + w * Lg6));
  const double t2 = z * (Lg1 + w * (Lg3 + w * (Lg5 + w * Lg7)));
  const double R = t2 + t1;
  double result = dk * kLn2High - ((hfsq - (s * (hfsq + R) + dk * kLn2Low)) - f);

  constexpr double kInfinity = std::numeric_limits<double>::infinity();
  result = choose(x == 0.0, -kInfinity, result);
  result = choose(x < 0.0, std::numeric_limits<double>::quiet_NaN(), result);
  result = choose(x == kInfinity, kInfinity, result);
  return choose(x != x, x, result);
}

}  // namespace vorn::elementary
