// Fitting and evaluating the tensor-product Chebyshev series of
// CHEBYSHEV_APPROX. Basis values T_k(c) are tabulated once per call with
// tabulate_chebyshev, which yields exactly the values Chebyshev computes, so
// the collocation matrix and the sums equal the per-entry evaluations bit for
// bit while costing m values per axis instead of dim per matrix entry.
#include "vorn/chebyshev_approx.hpp"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "vorn/math.hpp"
#include "vorn/types.hpp"

namespace vorn {
namespace {

constexpr double kPi = 3.141592653589793;

// In the float variant the squares are rounded to float but summed in double,
// so that the sum itself is rounded only once.
template <class Scalar, int dim>
Scalar squared_norm(const Point<Scalar, dim>& x) {
  double sum = 0.0;
  for (int d = 0; d < dim; ++d) {
    const Scalar square = x[d] * x[d];
    sum = sum + static_cast<double>(square);
  }
  return static_cast<Scalar>(sum);
}

void require_non_negative_order(int order) {
  if (order < 0) throw std::invalid_argument("order must be >= 0 but " + std::to_string(order));
}

// m^dim, refused as an allocation failure when the m^dim-by-m^dim collocation
// matrix could not even be counted in a size_t.
template <int dim>
std::size_t basis_count(std::int64_t m) {
  const std::size_t limit = std::numeric_limits<std::size_t>::max();
  const std::size_t per_axis = static_cast<std::size_t>(m);
  std::size_t count = 1;
  for (int d = 0; d < dim; ++d) {
    if (count > limit / per_axis) throw std::bad_alloc();
    count *= per_axis;
  }
  if (count > limit / count) throw std::bad_alloc();
  return count;
}

// Roots of T_m in decreasing order; the ratio is taken in double before the
// multiplication by pi.
template <class Scalar>
std::vector<Scalar> chebyshev_roots(std::int64_t order) {
  const std::int64_t m = order + 1;
  const double denominator = static_cast<double>(2 * order + 2);
  std::vector<Scalar> roots(static_cast<std::size_t>(m));
  for (std::int64_t k = 0; k < m; ++k)
    roots[k] = static_cast<Scalar>(std::cos((static_cast<double>(2 * k + 1) / denominator) * kPi));
  return roots;
}

// Row k holds T_0 .. T_{degrees-1} at coordinate[k].
template <class Scalar>
std::vector<Scalar> chebyshev_table(const std::vector<Scalar>& coordinates, int degrees) {
  std::vector<Scalar> table(coordinates.size() * static_cast<std::size_t>(degrees));
  for (std::size_t k = 0; k < coordinates.size(); ++k)
    tabulate_chebyshev(degrees, coordinates[k], table.data() + k * degrees);
  return table;
}

// digits[i * dim + d] = i_d for every flat index i < count, axis 0 fastest.
template <int dim>
std::vector<std::size_t> axis_digits(std::size_t count, std::size_t m) {
  std::vector<std::size_t> digits(count * dim);
  for (std::size_t i = 0; i < count; ++i) {
    std::size_t rest = i;
    for (int d = 0; d < dim; ++d) {
      digits[i * dim + d] = rest % m;
      rest /= m;
    }
  }
  return digits;
}

}  // namespace

template <class Scalar, int dim>
CHEBYSHEV_APPROX<Scalar, dim>::CHEBYSHEV_APPROX() : fn(squared_norm<Scalar, dim>) {}

template <class Scalar, int dim>
void CHEBYSHEV_APPROX<Scalar, dim>::initialize() {
  require_non_negative_order(order);
  const std::int64_t m = static_cast<std::int64_t>(order) + 1;
  const std::size_t count = basis_count<dim>(m);
  std::vector<Scalar> A(count * count);
  coef_num = count;
  coef.resize(count);

  const std::vector<Scalar> roots = chebyshev_roots<Scalar>(order);
  const std::vector<std::size_t> digits = axis_digits<dim>(count, static_cast<std::size_t>(m));

  std::vector<Scalar> f(count);
  for (std::size_t i = 0; i < count; ++i) {
    point_type node;
    for (int d = 0; d < dim; ++d) node[d] = roots[digits[i * dim + d]];
    f[i] = fn(node);
  }

  // node_values[k * m + j] = T_j(c_k)
  const std::vector<Scalar> node_values = chebyshev_table(roots, static_cast<int>(m));
  for (std::size_t i = 0; i < count; ++i) {
    Scalar* row = A.data() + i * count;
    for (std::size_t j = 0; j < count; ++j) {
      Scalar product = Scalar(1);
      for (int d = 0; d < dim; ++d)
        product = product * node_values[digits[i * dim + d] * m + digits[j * dim + d]];
      row[j] = product;
    }
  }

  solve(A, coef, f);
}

template <class Scalar, int dim>
Scalar CHEBYSHEV_APPROX<Scalar, dim>::predict(const point_type& x) const {
  if (coef_num == 0) return Scalar(0);
  // The flat index is split with the current order, whatever order the
  // coefficients were fitted with.
  require_non_negative_order(order);
  const std::size_t m = static_cast<std::size_t>(order) + 1;
  // No digit of an index below coef_num reaches coef_num itself.
  const int degrees = static_cast<int>(m < coef_num ? m : coef_num);

  // Axis 0 is tabulated first, so an out-of-range coordinate is reported
  // for the lowest axis that has one.
  std::vector<Scalar> values(static_cast<std::size_t>(dim) * degrees);
  for (int d = 0; d < dim; ++d) tabulate_chebyshev(degrees, x[d], values.data() + d * degrees);

  Scalar sum = Scalar(0);
  for (std::size_t i = 0; i < coef_num; ++i) {
    std::size_t rest = i;
    Scalar product = Scalar(1);
    for (int d = 0; d < dim; ++d) {
      product = product * values[d * degrees + rest % m];
      rest /= m;
    }
    const Scalar term = product * coef[i];
    sum = term + sum;
  }
  return sum;
}

#define VORN_INSTANTIATE(S, D) template class CHEBYSHEV_APPROX<S, D>;
VORN_FOR_EACH_VARIANT(VORN_INSTANTIATE)
#undef VORN_INSTANTIATE

}  // namespace vorn
