// The Depth the tolerance model chooses for given points: the cost terms of
// the model counted on the points' occupied boxes (vorn/tolerance_model.hpp),
// so that clustered points, which fill few boxes of a fine grid, get the
// deeper grid they need.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "vorn/box_location.hpp"
#include "vorn/tolerance_model.hpp"
#include "vorn/tuning.hpp"
#include "vorn/vorn.hpp"

namespace vorn {
namespace {

// Points per box of one level (linear index), by the point-location rule.
template <class Scalar, int dim>
std::vector<std::uint32_t> points_per_box(const VORN<Scalar, dim>& engine,
                                          PointView<Scalar, dim> points,
                                          const Point<Scalar, dim>& origin, Scalar length,
                                          int side) {
  std::vector<std::uint32_t> count(grid_cells<dim>(static_cast<std::uint64_t>(side)), 0);
  const Scalar h = length / static_cast<Scalar>(side);
  for (const Point<Scalar, dim>& x : points)
    ++count[static_cast<std::uint64_t>(
        engine.get_ind_of_box_ind(locate_box<Scalar, dim>(x, origin, h, side), side))];
  return count;
}

// At one level: the near-field pairs if it were the finest, and its M2L
// pairs (boxes holding targets against listed boxes holding sources).
struct LevelPairs {
  double near = 0;
  double m2l = 0;
};

template <class Scalar, int dim>
LevelPairs level_pairs(const VORN<Scalar, dim>& engine, PointView<Scalar, dim> targets,
                       PointView<Scalar, dim> sources, const Point<Scalar, dim>& origin,
                       Scalar length, int level) {
  const int side = 1 << level;
  const std::vector<std::uint32_t> at_target =
      points_per_box<Scalar, dim>(engine, targets, origin, length, side);
  const std::vector<std::uint32_t> at_source =
      points_per_box<Scalar, dim>(engine, sources, origin, length, side);
  LevelPairs pairs;
  for (std::uint64_t box = 0; box < at_target.size(); ++box) {
    if (at_target[box] == 0) continue;
    const BoxMultiIndex<dim> index = engine.get_box_ind_of_ind(box, side);
    IntMultiIndex<dim> own;
    for (int k = 0; k < dim; ++k) own[k] = static_cast<int>(index[k]);
    double near_sources = 0;
    for (const std::uint64_t near : engine.exact_calc_box_indices(own, side))
      near_sources += at_source[near];
    pairs.near += static_cast<double>(at_target[box]) * near_sources;
    if (level < 2) continue;
    for (const std::uint64_t far : engine.multipole_calc_box_indices(index, side))
      if (at_source[far] != 0) pairs.m2l += 1;
  }
  return pairs;
}

}  // namespace

template <class Scalar, int dim>
int VORN<Scalar, dim>::cheapest_depth_for(int order, point_view target, point_view source,
                                          const point_type& origin, Scalar length) const {
  const std::size_t N = target.size(), M = source.size();
  const int uniform = cheapest_depth<dim>(order, N, M);
  if (N == 0 || M == 0) return uniform;
  // Candidates: every Depth whose levels can be counted, up to 64 finest
  // boxes per point (deeper grids only add empty boxes to walk).
  const double most_boxes = std::min(static_cast<double>(kOccupancyGridBoxes),
                                     64.0 * static_cast<double>(std::max(N, M)));
  int deepest = 1;
  while (deepest < 30 &&
         static_cast<double>(grid_cells<dim>(std::uint64_t{1} << deepest)) <= most_boxes)
    ++deepest;
  int best = uniform;
  double best_cost = std::numeric_limits<double>::infinity();
  GridOccupancy occupancy;  // levels 0 .. depth - 1
  for (int depth = 1; depth <= deepest; ++depth) {
    const int finest = depth - 1;
    const LevelPairs pairs = level_pairs<Scalar, dim>(*this, target, source, origin, length, finest);
    occupancy.boxes += static_cast<double>(grid_cells<dim>(std::uint64_t{1} << finest));
    occupancy.m2l_pairs += pairs.m2l;
    occupancy.near_pairs = pairs.near;
    const double cost = modelled_fmm_cost<dim>(order, occupancy, N, M);
    if (cost < best_cost) {
      best = depth;
      best_cost = cost;
    }
  }
  return best;
}

#define VORN_INSTANTIATE(S, D)                                                             \
  template int VORN<S, D>::cheapest_depth_for(int, PointView<S, D>, PointView<S, D>,     \
                                              const Point<S, D>&, S) const;
VORN_FOR_EACH_VARIANT(VORN_INSTANTIATE)
#undef VORN_INSTANTIATE

}  // namespace vorn
