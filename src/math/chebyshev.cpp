// Chebyshev polynomials of the first kind and the interpolation weight S_n.
//
// T_n(x) is always the closed form cos(n * arccos(x)); the float variant
// rounds the arc cosine and the product n * arccos(x) to float, so that
// every caller (direct or tabulated) sees the very same values. cos and acos
// are the engine's own (vorn/elementary.hpp): the basis then has the same
// bits on every CPU, whichever version of its own the C library would pick.
#include <cmath>
#include <cstddef>
#include <vector>

#include "vorn/elementary.hpp"
#include "vorn/fatal.hpp"
#include "vorn/math.hpp"
#include "vorn/types.hpp"

namespace vorn {
namespace {

inline double chebyshev_closed_form(int n, double x) {
  return elementary::cos(static_cast<double>(n) * elementary::acos(x));
}

inline float chebyshev_closed_form(int n, float x) {
  const float angle = static_cast<float>(elementary::acos(static_cast<double>(x)));
  const float product = static_cast<float>(n) * angle;
  return static_cast<float>(elementary::cos(static_cast<double>(product)));
}

template <class Scalar>
void check_chebyshev_input(Scalar x) {
  if (x < Scalar(-1) || x > Scalar(1))
    VORN_FATAL("%s:%d ERROR : Chebyshev input should be in [-1.0, 1.0] but %lf\n",
               static_cast<double>(x));
}

}  // namespace

template <class Scalar>
Scalar Chebyshev(int n, Scalar x) {
  check_chebyshev_input(x);
  if (n < 0) VORN_FATAL("%s:%d ERROR : Chebyshev dim should be >= 0 but %d\n", n);
  return chebyshev_closed_form(n, x);
}

template <class Scalar>
Scalar SChebyshev(int n, Scalar x, Scalar y) {
  if (x < Scalar(-1) || x > Scalar(1))
    VORN_FATAL("%s:%d ERROR : SChebyshev input x should be in [-1.0, 1.0] but %lf\n",
               static_cast<double>(x));
  if (y < Scalar(-1) || y > Scalar(1))
    VORN_FATAL("%s:%d ERROR : SChebyshev input y should be in [-1.0, 1.0] but %lf\n",
               static_cast<double>(y));
  if (n <= 0) VORN_FATAL("%s:%d ERROR : SChebyshev dim should be > 0 but %d\n", n);
  Scalar s = Scalar(1) / static_cast<Scalar>(n);
  const Scalar c = Scalar(2) / static_cast<Scalar>(n);
  for (int k = 1; k < n; ++k) s = s + (Chebyshev(k, x) * c) * Chebyshev(k, y);
  return s;
}

std::vector<double> chebyshev_roots(int m) {
  constexpr double kPi = 3.141592653589793;
  std::vector<double> roots(static_cast<std::size_t>(m > 0 ? m : 0));
  for (int j = 0; j < m; ++j)
    roots[j] = elementary::cos(static_cast<double>(2 * j + 1) / static_cast<double>(2 * m) * kPi);
  return roots;
}

template <class Scalar>
void tabulate_chebyshev(int m, Scalar x, Scalar* T) {
  check_chebyshev_input(x);
  if constexpr (sizeof(Scalar) == sizeof(double)) {
    const double angle = elementary::acos(x);
    for (int k = 0; k < m; ++k) T[k] = elementary::cos(static_cast<double>(k) * angle);
  } else {
    const float angle = static_cast<float>(elementary::acos(static_cast<double>(x)));
    for (int k = 0; k < m; ++k) {
      const float product = static_cast<float>(k) * angle;
      T[k] = static_cast<float>(elementary::cos(static_cast<double>(product)));
    }
  }
}

template <class Scalar>
void tabulate_chebyshev_by_recurrence(int m, Scalar x, Scalar* T) {
  check_chebyshev_input(x);
  if (m > 0) T[0] = Scalar(1);
  if (m > 1) T[1] = x;
  double previous = 1.0, t = static_cast<double>(x);  // T_{k-2}, T_{k-1}
  const double x2 = 2.0 * t;
  for (int k = 2; k < m; ++k) {
    const double next = x2 * t - previous;
    previous = t;
    t = next;
    T[k] = static_cast<Scalar>(t);
  }
}

#define VORN_INSTANTIATE(S)                          \
  template S Chebyshev<S>(int, S);                   \
  template S SChebyshev<S>(int, S, S);               \
  template void tabulate_chebyshev<S>(int, S, S*);   \
  template void tabulate_chebyshev_by_recurrence<S>(int, S, S*);
VORN_FOR_EACH_SCALAR(VORN_INSTANTIATE)
#undef VORN_INSTANTIATE

}  // namespace vorn
