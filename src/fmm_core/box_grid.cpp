// Bounding cube of a solve and the numbering of boxes (last axis fastest).
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "vorn/box_grid.hpp"
#include "vorn/box_location.hpp"

#include "vorn/vorn.hpp"

namespace vorn {

// Computes the bounding cube of a solve, chooses the tree depth, and answers which boxes hold
// given points and which near and far boxes a set of finest boxes reads. The box numbers returned
// by finest_boxes can be passed to near_boxes and far_boxes. Those queries agree on the numbering
// because they all take the cube and level count from given_cube and usable_depth, so both the
// cube and Depth must be set first. Boxes travel as single numbers and become multi-indices only
// where neighbours or parents are worked out.
template <class Scalar, int dim>
void VORN<Scalar, dim>::get_minmax(point_view target, point_view source,
                                   point_type& min, point_type& max) const {
  // The first available point seeds both bounds, so no artificial start value can leak into them.
  // With both views empty, min and max keep whatever the caller put there.
  if (!target.empty()) {
    min = max = target.front();
  } else if (!source.empty()) {
    min = max = source.front();
  }
  auto widen = [&](point_view points) {
    for (const point_type& p : points) {
      for (int k = 0; k < dim; ++k) {
        if (p[k] < min[k]) min[k] = p[k];
        if (p[k] > max[k]) max[k] = p[k];
      }
    }
  };
  widen(target);
  widen(source);
}

// The cube is centred on the bounding box of all points; the longest extent
// sets the edge and no margin is added, so extreme points lie on its faces.
template <class Scalar, int dim>
void VORN<Scalar, dim>::get_origin_and_length(point_view target, point_view source,
                                              point_type& origin, Scalar& length) const {
  // Zeroed because get_minmax writes nothing when there are no points; the result is then a cube
  // at the origin with edge 0.
  point_type min{}, max{};
  get_minmax(target, source, min, max);
  length = Scalar(0);
  for (int k = 0; k < dim; ++k) length = std::max(length, static_cast<Scalar>(max[k] - min[k]));
  // Half the edge is taken off the midpoint on each axis, so the shorter axes get equal slack on
  // both sides. In 2D, bounds (0,0) and (4,2) give length 4 and origin (0,-1).
  for (int k = 0; k < dim; ++k)
    origin[k] = (min[k] + max[k]) * Scalar(0.5) - length * Scalar(0.5);
}

// Here n is the number of boxes per side, not the level. With n = 4 in 2D, index 6 stands for
// (1,2), since 6 = 1*4 + 2.
template <class Scalar, int dim>
BoxMultiIndex<dim> VORN<Scalar, dim>::get_box_ind_of_ind(std::uint64_t index, int n) const {
  return box_multi_index<dim>(index, n);
}

template <class Scalar, int dim>
std::int64_t VORN<Scalar, dim>::get_ind_of_box_ind(const IntMultiIndex<dim>& box, int n) const {
  return box_index<dim>(box, n);
}

// The result runs parallel to points: entry i is the box of points[i], and points sharing a box
// repeat its number.
template <class Scalar, int dim>
std::vector<std::uint64_t> VORN<Scalar, dim>::finest_boxes(point_view points,
                                                           const point_type& origin,
                                                           Scalar length, int levels) const {
  const BoxGrid<Scalar, dim> grid(origin, length, levels);
  std::vector<std::uint64_t> boxes(points.size());
  for (std::size_t i = 0; i < points.size(); ++i)
    boxes[i] = grid.locate_index(points[i], grid.finest_level());
  return boxes;
}

namespace {

// Box numbers can be compared between calls only if the grid does not depend on the points passed.
// A Depth below 1 would be left to the rule based on the target count, so it is refused along with
// a missing cube.
template <class Engine>
void require_given_grid(const Engine& engine) {
  if (!engine.given_cube || engine.Depth < 1)
    throw std::invalid_argument(
        "finest boxes need a given bounding cube (set_bounding_cube) and Depth >= 1");
  engine.require_depth_fits();
}

}  // namespace

template <class Scalar, int dim>
std::vector<std::uint64_t> VORN<Scalar, dim>::finest_boxes(point_view points) const {
  require_given_grid(*this);
  point_type origin{};
  Scalar length = 0;
  solve_bounding_cube(points, point_view{}, origin, length);
  const int levels = usable_depth(origin, length);
  return finest_boxes(points, origin, length, levels);
}

template <class Scalar, int dim>
int VORN<Scalar, dim>::finest_boxes_per_side() const {
  require_given_grid(*this);
  point_type origin = given_cube->first;
  Scalar length = given_cube->second;
  // Level 0 is a single box and each further level doubles the side, so 4 levels give 1 << 3 = 8
  // boxes per side.
  return 1 << (usable_depth(origin, length) - 1);
}

template <class Scalar, int dim>
std::vector<std::uint64_t> VORN<Scalar, dim>::near_boxes(
    const std::vector<std::uint64_t>& boxes) const {
  const int n = finest_boxes_per_side();
  const std::uint64_t count = grid_cells<dim>(static_cast<std::uint64_t>(n));
  // One flag per finest box merges neighbours shared by several given boxes, and the scan at the
  // end returns them in ascending order without duplicates.
  std::vector<char> marked(count, 0);
  for (const std::uint64_t box : boxes) {
    // Checked before the number is used, as valid boxes run from 0 to count - 1; with n = 8 in 2D,
    // box 64 is refused.
    if (box >= count)
      throw std::invalid_argument("box " + std::to_string(box) + " is not on the grid (" +
                                  std::to_string(count) + " finest boxes)");
    const BoxMultiIndex<dim> index = get_box_ind_of_ind(box, n);
    IntMultiIndex<dim> own;
    for (int k = 0; k < dim; ++k) own[k] = static_cast<int>(index[k]);
    for (const std::uint64_t near : exact_calc_box_indices(own, n)) marked[near] = 1;
  }
  std::vector<std::uint64_t> near;
  for (std::uint64_t b = 0; b < count; ++b)
    if (marked[b]) near.push_back(b);
  return near;
}

// Entry level of the result lists, in ascending order, the boxes multipole_calc_box_indices yields
// for the given boxes or their ancestors at that level. Entries 0 and 1 stay empty because the
// climb stops at level 2.
template <class Scalar, int dim>
std::vector<std::vector<std::uint64_t>> VORN<Scalar, dim>::far_boxes(
    const std::vector<std::uint64_t>& boxes) const {
  const int n = finest_boxes_per_side();
  // The side is a power of two, so this recovers the finest level exactly: n = 8 gives 3.
  int finest = 0;
  while ((1 << finest) < n) ++finest;
  const std::uint64_t count = grid_cells<dim>(static_cast<std::uint64_t>(n));
  std::vector<std::vector<std::uint64_t>> far(static_cast<std::size_t>(finest) + 1);
  // The given boxes and their ancestors, level by level upward.
  std::vector<std::uint64_t> at_level;
  for (const std::uint64_t box : boxes) {
    if (box >= count)
      throw std::invalid_argument("box " + std::to_string(box) + " is not on the grid (" +
                                  std::to_string(count) + " finest boxes)");
    at_level.push_back(box);
  }
  for (int level = finest; level >= 2; --level) {
    const int side = 1 << level;
    std::vector<char> marked(grid_cells<dim>(static_cast<std::uint64_t>(side)), 0);
    // A parent level has 2^dim times fewer boxes: in 2D, 64 flags at level 3 need 16 for level 2.
    std::vector<char> parents(marked.size() >> dim, 0);
    for (const std::uint64_t box : at_level) {
      const BoxMultiIndex<dim> index = get_box_ind_of_ind(box, side);
      for (const std::uint64_t source : multipole_calc_box_indices(index, side))
        marked[source] = 1;
      IntMultiIndex<dim> parent;
      // Halving each coordinate gives the parent: (5,2) on side 8 becomes (2,1) on side 4.
      for (int k = 0; k < dim; ++k) parent[k] = static_cast<int>(index[k] >> 1);
      parents[get_ind_of_box_ind(parent, side >> 1)] = 1;
    }
    for (std::uint64_t b = 0; b < marked.size(); ++b)
      if (marked[b]) far[level].push_back(b);
    // Rebuilt from the flags, so siblings contribute their common parent once and the next level
    // does no repeated work.
    at_level.clear();
    for (std::uint64_t b = 0; b < parents.size(); ++b)
      if (parents[b]) at_level.push_back(b);
  }
  return far;
}

// Depth rule of "tree" and "fmm": max(1, trunc(q) + 1) with q = ln(Nt),
// ln(Nt) * 0.5 or ln(Nt) / 3 for dim 1, 2, 3 (ln in double). Nt = 0 or 1
// gives 1 (ln 0 = -inf, ln 1 = 0).
template <class Scalar, int dim>
void VORN<Scalar, dim>::apply_depth_rule(std::size_t target_count) {
  // A Depth already set is kept. The computed one is stored in the same member, so later calls
  // keep it too, even with another target count.
  if (Depth >= 1) return;
  // Returns before the logarithm, because converting the infinity of ln 0 to int would be
  // undefined.
  if (target_count <= 1) {
    Depth = 1;
    return;
  }
  const double ln = std::log(static_cast<double>(target_count));
  double q = ln;
  if constexpr (dim == 2) q = ln * 0.5;
  if constexpr (dim == 3) q = ln / 3.0;
  // For 1000 targets ln is about 6.91, so dim 3 gives 2.30, truncated to 2, and Depth 3; dim 2
  // gives 3.45 and Depth 4.
  Depth = std::max(1, static_cast<int>(q) + 1);
}

// The template bodies live in this source file, so other translation units can link only to what
// is instantiated here. A changed signature must be changed in this list as well.
#define VORN_INSTANTIATE(S, D)                                                                 \
  template void VORN<S, D>::get_minmax(PointView<S, D>, PointView<S, D>,         \
                                       Point<S, D>&, Point<S, D>&) const;                      \
  template void VORN<S, D>::get_origin_and_length(PointView<S, D>,                      \
                                                  PointView<S, D>, Point<S, D>&, S&)    \
      const;                                                                                   \
  template BoxMultiIndex<D> VORN<S, D>::get_box_ind_of_ind(std::uint64_t, int) const;          \
  template std::int64_t VORN<S, D>::get_ind_of_box_ind(const IntMultiIndex<D>&, int) const;   \
  template void VORN<S, D>::apply_depth_rule(std::size_t);                                     \
  template std::vector<std::uint64_t> VORN<S, D>::finest_boxes(PointView<S, D>) const;         \
  template int VORN<S, D>::finest_boxes_per_side() const;                                       \
  template std::vector<std::vector<std::uint64_t>> VORN<S, D>::far_boxes(                      \
      const std::vector<std::uint64_t>&) const;                                                 \
  template std::vector<std::uint64_t> VORN<S, D>::near_boxes(const std::vector<std::uint64_t>&) \
      const;                                                                                    \
  template std::vector<std::uint64_t> VORN<S, D>::finest_boxes(                                \
      PointView<S, D>, const Point<S, D>&, S, int) const;
VORN_FOR_EACH_VARIANT(VORN_INSTANTIATE)
#undef VORN_INSTANTIATE

}  // namespace vorn
