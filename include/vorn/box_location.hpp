// Geometry of the box grid, in one place: the point-location rule (P2M, L2P,
// M2P and the near-field loops of every driver must agree on it bit for bit)
// the physical position of a box's Chebyshev nodes (M2P, nrnmm), and the
// counting and child positions shared by the operators.
#pragma once

#include <cmath>
#include <cstdint>

#include "vorn/types.hpp"

namespace vorn {

// u = (x - origin) / h in Scalar: the coordinate in box units.
template <class Scalar>
inline Scalar box_units(Scalar x, Scalar origin, Scalar h) {
  return (x - origin) / h;
}

// Box component along one axis: u truncated toward zero, clamped to
// [0, n - 1]. A point on the upper face of the cube falls into the last box;
// rounding in the bounding cube can leave the smallest point a hair below
// the origin (u slightly negative) or the largest above the top face, and
// both land in the edge box. The clamp comes before the conversion, so no u
// (NaN or infinite included) ever reaches an out-of-range cast.
template <class Scalar>
inline int box_component(Scalar u, int n) {
  if (!(u > Scalar(0))) return 0;
  if (!(u < static_cast<Scalar>(n))) return n - 1;
  const int i = static_cast<int>(u);
  return i > n - 1 ? n - 1 : i;
}

// Box component along one axis of a point that may lie outside the grid
// (a target beside a near region's cube): u rounded toward minus infinity,
// not clamped, so that boxes outside the grid keep their distance from the
// boxes inside; within +-2^30 (any farther point is far from every box).
template <class Scalar>
inline int outside_box_component(Scalar u) {
  constexpr double kFar = 1073741824.0;  // 2^30
  const double v = static_cast<double>(u);
  if (!(v > -kFar)) return -(1 << 30);
  if (!(v < kFar)) return 1 << 30;
  return static_cast<int>(std::floor(v));
}

// Position inside box i mapped to [-1, 1]: (u - i) * 2 - 1, clamped. For float
// the difference is formed in float, the rest in double.
template <class Scalar>
inline Scalar scaled_coordinate(Scalar u, int i) {
  const Scalar offset = u - static_cast<Scalar>(i);
  double s = static_cast<double>(offset) * 2.0 - 1.0;
  if (s > 1.0) {
    s = 1.0;
  } else if (s < -1.0) {
    s = -1.0;
  }
  return static_cast<Scalar>(s);
}

// Box multi-index of a point at a level with n boxes per side and edge h.
template <class Scalar, int dim>
inline IntMultiIndex<dim> locate_box(const Point<Scalar, dim>& x, const Point<Scalar, dim>& origin,
                                     Scalar h, int n) {
  IntMultiIndex<dim> box;
  for (int k = 0; k < dim; ++k) box[k] = box_component(box_units(x[k], origin[k], h), n);
  return box;
}

// Cells of a dim-dimensional grid with `per_side` cells along every axis:
// the boxes of a level, or the nodes of a box.
template <int dim>
inline std::uint64_t grid_cells(std::uint64_t per_side) {
  std::uint64_t cells = 1;
  for (int k = 0; k < dim; ++k) cells *= per_side;
  return cells;
}

// Boxes of the levels first .. last of a hierarchy (level l has 2^l per
// side); 0 when last < first.
template <int dim>
inline std::uint64_t boxes_of_levels(int first, int last) {
  std::uint64_t boxes = 0;
  for (int level = first; level <= last; ++level) boxes += grid_cells<dim>(std::uint64_t{1} << level);
  return boxes;
}

// Bit of axis k in a child position (the corner of its parent that a child
// box occupies): axis 0 is the most significant bit.
template <int dim>
inline int child_position_bit(int position, int k) {
  return (position >> (dim - 1 - k)) & 1;
}

// Lower corner of a box along one axis: component * h + origin, in Scalar.
template <class Scalar>
inline Scalar box_corner(std::uint64_t component, Scalar h, Scalar origin) {
  return static_cast<Scalar>(component) * h + origin;
}

// A node's reference coordinate in [-1, 1] placed in the box whose lower
// corner is `corner`: ((node + 1) * 0.5) * h + corner, evaluated in double
// and rounded once to Scalar.
template <class Scalar>
inline Scalar node_in_box(Scalar node, Scalar h, Scalar corner) {
  const double offset = ((static_cast<double>(node) + 1.0) * 0.5) * static_cast<double>(h);
  return static_cast<Scalar>(offset + static_cast<double>(corner));
}

}  // namespace vorn
