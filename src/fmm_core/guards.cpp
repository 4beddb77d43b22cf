// Checks shared by "nrnmm", "tree" and "fmm", run before any table is sized
// or any box index is computed. They throw std::invalid_argument, which
// reaches Python as ValueError.
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>

#include "vorn/vorn.hpp"

namespace vorn {
namespace {

template <class Scalar, int dim>
void require_finite(const PointList<Scalar, dim>& points, const char* name) {
  for (std::size_t i = 0; i < points.size(); ++i) {
    for (int k = 0; k < dim; ++k) {
      if (!std::isfinite(points[i][k])) {
        throw std::invalid_argument(std::string(name) + " has a non-finite coordinate (row " +
                                    std::to_string(i) + ", column " + std::to_string(k) +
                                    "); the hierarchical solvers need finite points");
      }
    }
  }
}

// a * b, or false when it does not fit in 64 bits.
bool multiply_fits(std::uint64_t a, std::uint64_t b, std::uint64_t& product) {
  return !__builtin_mul_overflow(a, b, &product);
}

bool power_fits(std::uint64_t base, int exponent, std::uint64_t& power) {
  power = 1;
  for (int k = 0; k < exponent; ++k)
    if (!multiply_fits(power, base, power)) return false;
  return true;
}

std::uint64_t physical_memory_bytes() {
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long page_size = sysconf(_SC_PAGE_SIZE);
  if (pages <= 0 || page_size <= 0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page_size);
}

}  // namespace

template <class Scalar, int dim>
void VORN<Scalar, dim>::require_finite_points(const point_list& target,
                                              const point_list& source) const {
  require_finite<Scalar, dim>(target, "target");
  require_finite<Scalar, dim>(source, "source");
}

template <class Scalar, int dim>
void VORN<Scalar, dim>::require_valid_poly_ord() const {
  if (poly_ord < 0)
    throw std::invalid_argument("poly_ord must be >= 0 but " + std::to_string(poly_ord));
}

template <class Scalar, int dim>
void VORN<Scalar, dim>::require_grid_fits(const char* setting, long long value,
                                          std::uint64_t boxes_per_side) const {
  const auto too_large = [&](const std::string& why) {
    return std::invalid_argument(std::string(setting) + " = " + std::to_string(value) +
                                 " is too large: " + why);
  };
  std::uint64_t boxes = 0, coefficients = 0, per_box = 0, bytes = 0;
  if (!power_fits(boxes_per_side, dim, boxes))
    throw too_large("the number of boxes overflows 64 bits");
  if (!power_fits(static_cast<std::uint64_t>(poly_ord) + 1, dim, coefficients))
    throw too_large("the number of coefficients per box overflows 64 bits");
  // A box holds its coefficients and two sequence headers (coefficients and
  // member list).
  if (!multiply_fits(coefficients, sizeof(Scalar), per_box) ||
      per_box > std::numeric_limits<std::uint64_t>::max() - 2 * sizeof(std::vector<Scalar>) ||
      !multiply_fits(boxes, per_box + 2 * sizeof(std::vector<Scalar>), bytes))
    throw too_large("the grid's size in bytes overflows 64 bits");
  if (bytes > physical_memory_bytes()) {
    throw too_large(std::to_string(boxes) + " boxes of " + std::to_string(coefficients) +
                    " coefficients need " + std::to_string(bytes) +
                    " bytes, more than the machine's memory");
  }
}

template <class Scalar, int dim>
void VORN<Scalar, dim>::require_depth_fits() const {
  if (Depth > 31) {
    throw std::invalid_argument("Depth = " + std::to_string(Depth) +
                                " is too large: 2^(Depth - 1) boxes per side must fit a "
                                "32-bit signed integer (Depth <= 31)");
  }
  require_grid_fits("Depth", Depth, std::uint64_t{1} << (Depth - 1));
}

template <class Scalar, int dim>
void VORN<Scalar, dim>::solve_bounding_cube(const point_list& target, const point_list& source,
                                            point_type& origin, Scalar& length) const {
  get_origin_and_length(target, source, origin, length);
  if (!std::isfinite(length)) {
    throw std::invalid_argument(
        "the points span too large a range: the bounding cube's edge is not finite");
  }
  // Coincident input: any positive edge puts every point into box 0, where
  // the near field sums it directly.
  if (length == Scalar(0)) length = Scalar(1);
}

template <class Scalar, int dim>
void VORN<Scalar, dim>::prepare_hierarchy(const point_list& target, const point_list& source,
                                          point_type& origin, Scalar& length) const {
  require_valid_poly_ord();
  require_finite_points(target, source);
  require_depth_fits();
  solve_bounding_cube(target, source, origin, length);
}

#define VORN_INSTANTIATE(S, D)                                                                  \
  template void VORN<S, D>::require_finite_points(const PointList<S, D>&,                       \
                                                  const PointList<S, D>&) const;                \
  template void VORN<S, D>::require_valid_poly_ord() const;                                     \
  template void VORN<S, D>::require_grid_fits(const char*, long long, std::uint64_t) const;     \
  template void VORN<S, D>::require_depth_fits() const;                                         \
  template void VORN<S, D>::solve_bounding_cube(const PointList<S, D>&, const PointList<S, D>&, \
                                                Point<S, D>&, S&) const;                \
  template void VORN<S, D>::prepare_hierarchy(const PointList<S, D>&, const PointList<S, D>&,   \
                                              Point<S, D>&, S&) const;
VORN_FOR_EACH_VARIANT(VORN_INSTANTIATE)
#undef VORN_INSTANTIATE

}  // namespace vorn
