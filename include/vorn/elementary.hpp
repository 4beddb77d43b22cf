// exp, log, cos and acos in double, as one fixed sequence of IEEE operations.
//
// The catalogue kernels call these instead of the C library, whose results
// may differ between library versions and between its scalar and vector
// entry points. Here every step is an ordinary add, multiply, divide, compare
// or bit operation (the build never contracts them into FMAs), so a value has
// the same bits on every instruction set and in every vector lane, and the
// loops that call them vectorise: special cases are selected at the end
// with `choose`, a blend of bit patterns, instead of branched to.
//
// exp and log follow the classic argument reductions (x = k ln 2 + r for
// exp, x = 2^k (1 + f) for log) with the rational approximations of
// FreeBSD's msun; cos reduces by multiples of pi/2 (Cody-Waite, three
// parts of pi/2) to msun's polynomial kernels, and acos uses msun's
// rational approximation of asin. All stay within one ulp of the correctly
// rounded value. The Chebyshev basis uses cos and acos: the C library runs
// other versions of its own on CPUs with and without FMA, whose last bits
// differ.
#pragma once

#include <cstdint>
#include <cmath>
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

// ---- cos ------------------------------------------------------------------------

// cos(x + y) and sin(x + y) for |x + y| <= pi/4, y a correction below an ulp
// of x (msun's __kernel_cos and __kernel_sin with a tail).
inline double cos_kernel(double x, double y) noexcept {
  constexpr double C1 = 4.16666666666666019037e-02;
  constexpr double C2 = -1.38888888888741095749e-03;
  constexpr double C3 = 2.48015872894767294178e-05;
  constexpr double C4 = -2.75573143513906633035e-07;
  constexpr double C5 = 2.08757232129817482790e-09;
  constexpr double C6 = -1.13596475577881948265e-11;
  const double z = x * x;
  const double w = z * z;
  const double r = z * (C1 + z * (C2 + z * C3)) + w * w * (C4 + z * (C5 + z * C6));
  const double hz = 0.5 * z;
  const double one_minus_hz = 1.0 - hz;
  return one_minus_hz + (((1.0 - one_minus_hz) - hz) + (z * r - x * y));
}

inline double sin_kernel(double x, double y) noexcept {
  constexpr double S1 = -1.66666666666666324348e-01;
  constexpr double S2 = 8.33333333332248946124e-03;
  constexpr double S3 = -1.98412698298579493134e-04;
  constexpr double S4 = 2.75573137070700676789e-06;
  constexpr double S5 = -2.50507602534068634195e-08;
  constexpr double S6 = 1.58969099521155010221e-10;
  const double z = x * x;
  const double w = z * z;
  const double r = S2 + z * (S3 + z * S4) + z * w * (S5 + z * S6);
  const double v = z * x;
  return x - ((z * (0.5 * y - v * r) - y) - v * S1);
}

// Above this, n * pi/2 is no longer exact enough in three parts.
inline constexpr double kLargestReducedArgument = 1647099.3291652855;  // 2^20 * pi/2

inline int exponent_field(double x) noexcept {
  return static_cast<int>((bits_of(x) >> 52) & 0x7ff);
}

// Cosine. |x| up to 2^20 pi/2 is reduced here; beyond that (never reached by
// the engine, whose arguments stay below (poly_ord + 1) pi) the C library
// answers. cos(+-inf) and cos(NaN) are NaN.
inline double cos(double x) noexcept {
  const double magnitude = x < 0.0 ? -x : x;
  if (magnitude <= 0.78539816339744830962) return cos_kernel(x, 0.0);  // pi/4
  if (!(magnitude < kLargestReducedArgument)) return std::cos(x);
  constexpr double kTwoOverPi = 6.36619772367581382433e-01;
  constexpr double kPio2_1 = 1.57079632673412561417e+00;   // first 33 bits of pi/2
  constexpr double kPio2_1t = 6.07710050650619224932e-11;  // pi/2 - kPio2_1
  constexpr double kPio2_2 = 6.07710050630396597660e-11;   // next 33 bits
  constexpr double kPio2_2t = 2.02226624879595063154e-21;
  constexpr double kPio2_3 = 2.02226624871116645580e-21;   // next 33 bits
  constexpr double kPio2_3t = 8.47842766036889956997e-32;
  // x = n pi/2 + (y0 + y1), |y0 + y1| <= pi/4 (a hair more after rounding).
  const double fn = (x * kTwoOverPi + kShifter) - kShifter;
  const int n = static_cast<int>(static_cast<std::int64_t>(fn));
  double r = x - fn * kPio2_1;
  double w = fn * kPio2_1t;
  double y0 = r - w;
  const int ex = exponent_field(x);
  if (ex - exponent_field(y0) > 16) {  // cancellation: a second part of pi/2
    double t = r;
    w = fn * kPio2_2;
    r = t - w;
    w = fn * kPio2_2t - ((t - r) - w);
    y0 = r - w;
    if (ex - exponent_field(y0) > 49) {  // and a third
      t = r;
      w = fn * kPio2_3;
      r = t - w;
      w = fn * kPio2_3t - ((t - r) - w);
      y0 = r - w;
    }
  }
  const double y1 = (r - y0) - w;
  switch (n & 3) {
    case 0: return cos_kernel(y0, y1);
    case 1: return -sin_kernel(y0, y1);
    case 2: return -cos_kernel(y0, y1);
    default: return sin_kernel(y0, y1);
  }
}

// ---- acos -----------------------------------------------------------------------

// (asin(sqrt(z)) / sqrt(z) - 1) / z as msun's rational approximation, for
// 0 <= z <= 0.5.
inline double asin_rational(double z) noexcept {
  constexpr double pS0 = 1.66666666666666657415e-01;
  constexpr double pS1 = -3.25565818622400915405e-01;
  constexpr double pS2 = 2.01212532134862925881e-01;
  constexpr double pS3 = -4.00555345006794114027e-02;
  constexpr double pS4 = 7.91534994289814532176e-04;
  constexpr double pS5 = 3.47933107596021167570e-05;
  constexpr double qS1 = -2.40339491173441421878e+00;
  constexpr double qS2 = 2.02094576023350569471e+00;
  constexpr double qS3 = -6.88283971605453293030e-01;
  constexpr double qS4 = 7.70381505559019352791e-02;
  const double p = z * (pS0 + z * (pS1 + z * (pS2 + z * (pS3 + z * (pS4 + z * pS5)))));
  const double q = 1.0 + z * (qS1 + z * (qS2 + z * (qS3 + z * qS4)));
  return p / q;
}

// Arc cosine in [0, pi]. acos(1) = 0, acos(-1) = pi rounded, NaN outside
// [-1, 1] and for NaN.
inline double acos(double x) noexcept {
  constexpr double kPio2Hi = 1.57079632679489655800e+00;
  constexpr double kPio2Lo = 6.12323399573676603587e-17;
  if (x != x) return x;
  if (x >= 1.0 || x <= -1.0) {
    if (x == 1.0) return 0.0;
    if (x == -1.0) return 2.0 * kPio2Hi + 2.0 * kPio2Lo;
    return std::numeric_limits<double>::quiet_NaN();
  }
  if (x < 0.5 && x > -0.5) {
    if (x < 0x1p-57 && x > -0x1p-57) return kPio2Hi + kPio2Lo;
    return kPio2Hi - (x - (kPio2Lo - x * asin_rational(x * x)));
  }
  if (x < 0.0) {  // acos(x) = pi - 2 asin(sqrt((1 + x) / 2))
    const double z = (1.0 + x) * 0.5;
    const double s = std::sqrt(z);
    const double w = asin_rational(z) * s - kPio2Lo;
    return 2.0 * (kPio2Hi - (s + w));
  }
  // acos(x) = 2 asin(sqrt((1 - x) / 2)), sqrt split into a head of 26 bits
  // (exactly squared) and a correction.
  const double z = (1.0 - x) * 0.5;
  const double s = std::sqrt(z);
  const double head = double_of(bits_of(s) & 0xffffffff00000000ULL);
  const double c = (z - head * head) / (s + head);
  const double w = asin_rational(z) * s + c;
  return 2.0 * (head + w);
}

}  // namespace vorn::elementary
