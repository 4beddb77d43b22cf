// Fitting and evaluating the tensor-product Chebyshev series of
// CHEBYSHEV_APPROX. Basis values T_k(c) are tabulated once per call with
// tabulate_chebyshev, which yields exactly the values Chebyshev computes, so
// the collocation matrix and the sums equal the per-entry evaluations bit for
// bit while costing m values per axis instead of dim per matrix entry.
#include "vorn/chebyshev_approx.hpp"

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

  std::vector<Scalar> roots;
  for (const double root : chebyshev_roots(static_cast<int>(m)))
    roots.push_back(static_cast<Scalar>(root));
  const std::vector<std::size_t> digits = axis_digits<dim>(count, static_cast<std::size_t>(m));

  std::vector<Scalar> f(count);
  for (std::size_t i = 0; i < count; ++i) {
    point_type node;
    for (int d = 0; d < dim; ++d) node[d] = roots[digits[i * dim + d]];
    f[i] = fn(node);
  }

  // T_j(c_k) = node_values.row(node_values.index_of[k])[j]
  const TabulatedCoordinates<Scalar> node_values(static_cast<int>(m), roots);
  for (std::size_t i = 0; i < count; ++i) {
    Scalar* row = A.data() + i * count;
    for (std::size_t j = 0; j < count; ++j) {
      Scalar product = Scalar(1);
      for (int d = 0; d < dim; ++d) {
        const Scalar* node_row = node_values.row(node_values.index_of[digits[i * dim + d]]);
        product = product * node_row[digits[j * dim + d]];
      }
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
