// Checks shared by "nrnmm", "tree" and "fmm", run before any table is sized
// or any box index is computed. They throw std::invalid_argument, which
// reaches Python as ValueError. Whether the grid can be represented and fits
// in memory is checked by require_memory_fits (memory_guard.cpp).
#include <cmath>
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
void VORN<Scalar, dim>::require_depth_fits() const {
  if (Depth > 31) {
    throw std::invalid_argument("Depth = " + std::to_string(Depth) +
                                " is too large: 2^(Depth - 1) boxes per side must fit a "
                                "32-bit signed integer (Depth <= 31)");
  }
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
  template void VORN<S, D>::require_depth_fits() const;                                         \
  template void VORN<S, D>::solve_bounding_cube(const PointList<S, D>&, const PointList<S, D>&, \
                                                Point<S, D>&, S&) const;                \
  template void VORN<S, D>::prepare_hierarchy(const PointList<S, D>&, const PointList<S, D>&,   \
                                              Point<S, D>&, S&) const;
VORN_FOR_EACH_VARIANT(VORN_INSTANTIATE)
#undef VORN_INSTANTIATE

}  // namespace vorn
