// The Depth the tolerance model chooses for given points: the cost terms of
// the model counted on the points' occupied boxes (vorn/tolerance_model.hpp),
// so that clustered points, which fill few boxes of a fine grid, get the
// deeper grid they need.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "vorn/box_grid.hpp"
#include "vorn/box_location.hpp"
#include "vorn/m2l_compression.hpp"
#include "vorn/tolerance_model.hpp"
#include "vorn/tuning.hpp"
#include "vorn/vorn.hpp"

namespace vorn {
namespace {

// Points per box of one level (linear index), by the point-location rule.
template <class Scalar, int dim>
std::vector<std::uint32_t> points_per_box(PointView<Scalar, dim> points,
                                          const Point<Scalar, dim>& origin, Scalar length,
                                          int side) {
  std::vector<std::uint32_t> count(grid_cells<dim>(static_cast<std::uint64_t>(side)), 0);
  const Scalar h = length / static_cast<Scalar>(side);
  for (const Point<Scalar, dim>& x : points)
    ++count[static_cast<std::uint64_t>(
        box_index<dim>(locate_box<Scalar, dim>(x, origin, h, side), side))];
  return count;
}

// The multi-index of every box of a grid with `side` boxes per axis in
// linear order (the last axis fastest), without a division per box: visit
// (box, index) for each.
template <int dim, class Visit>
void for_each_box_in_order(int side, Visit visit) {
  std::array<int, dim> index{};
  const std::uint64_t boxes = grid_cells<dim>(static_cast<std::uint64_t>(side));
  for (std::uint64_t box = 0; box < boxes; ++box) {
    visit(box, index);
    for (int k = dim - 1; k >= 0 && ++index[k] == side; --k) index[k] = 0;
  }
}

// Sums of a value per box over axis-aligned blocks of boxes, by prefix sums
// over the grid ((side + 1)^dim entries; the last axis fastest, as the
// linear box index).
template <int dim>
class BlockSums {
 public:
  template <class Value>
  BlockSums(int side, const std::vector<std::uint32_t>& per_box, Value value) : side_(side) {
    const std::size_t stride = static_cast<std::size_t>(side) + 1;
    sums_.assign(grid_cells<dim>(stride), 0);
    for_each_box_in_order<dim>(side, [&](std::uint64_t box, const std::array<int, dim>& index) {
      std::size_t at = 0;
      for (int k = 0; k < dim; ++k) at = at * stride + static_cast<std::size_t>(index[k]) + 1;
      sums_[at] = value(per_box[box]);
    });
    // Along each axis in turn: entry (outer, a, inner) += entry (outer, a - 1, inner).
    std::size_t step = 1;
    for (int k = dim - 1; k >= 0; --k, step *= stride) {
      const std::size_t outers = sums_.size() / (stride * step);
      for (std::size_t outer = 0; outer < outers; ++outer)
        for (std::size_t a = 1; a < stride; ++a) {
          std::uint32_t* row = sums_.data() + (outer * stride + a) * step;
          for (std::size_t inner = 0; inner < step; ++inner) row[inner] += row[inner - step];
        }
    }
  }

  // The sum over boxes lo[k] <= i[k] < hi[k], the bounds clipped to the grid.
  double over(std::array<int, dim> lo, std::array<int, dim> hi) const {
    const std::size_t stride = static_cast<std::size_t>(side_) + 1;
    for (int k = 0; k < dim; ++k) {
      lo[k] = std::clamp(lo[k], 0, side_);
      hi[k] = std::clamp(hi[k], 0, side_);
      if (hi[k] <= lo[k]) return 0;
    }
    double total = 0;
    for (int corner = 0; corner < (1 << dim); ++corner) {
      std::size_t at = 0;
      int lows = 0;
      for (int k = 0; k < dim; ++k) {
        const bool low = (corner >> k) & 1;
        lows += low;
        at = at * stride + static_cast<std::size_t>(low ? lo[k] : hi[k]);
      }
      total += (lows % 2 ? -1.0 : 1.0) * static_cast<double>(sums_[at]);
    }
    return total;
  }

 private:
  int side_;
  std::vector<std::uint32_t> sums_;  // points of all levels < 2^32
};

// At one level: the near-field pairs if it were the finest, and its M2L
// pairs (boxes holding targets against listed boxes holding sources). A
// box's neighbours are the 3^dim block around it; its interaction list is
// the 6^dim block of its parent's neighbours' children without them (the
// list rule of multipole_calc_box_indices, as blocks, so that each count
// takes 2^dim look-ups).
struct LevelPairs {
  double near = 0;
  double m2l = 0;
  double boxes_with_targets = 0;
};

// region_pairs (null: no near regions): for a box's targets and the
// sources of its heavy neighbours (boxes of at least kNearRegionHeavySources
// sources), the pairs of 1/r whose direct sum costs what their part of the
// near field is modelled to cost (the pairs, or their region's solve where
// that is cheaper).
// `same`: the targets are the sources (counted once).
template <class Scalar, int dim, class RegionPairs>
LevelPairs level_pairs(PointView<Scalar, dim> targets, PointView<Scalar, dim> sources, bool same,
                       const Point<Scalar, dim>& origin, Scalar length, int level,
                       const RegionPairs* region_pairs) {
  const int side = 1 << level;
  const std::vector<std::uint32_t> at_target =
      points_per_box<Scalar, dim>(targets, origin, length, side);
  const std::vector<std::uint32_t> sources_apart =
      same ? std::vector<std::uint32_t>{}
           : points_per_box<Scalar, dim>(sources, origin, length, side);
  const std::vector<std::uint32_t>& at_source = same ? at_target : sources_apart;
  const BlockSums<dim> source_count(side, at_source, [](std::uint32_t c) { return c; });
  const BlockSums<dim> occupied(side, at_source, [](std::uint32_t c) { return c > 0 ? 1 : 0; });
  // Near regions are found below the two coarsest levels only, next to
  // heavy boxes (a level without any counts none).
  const auto heavy = [](std::uint32_t c) { return c >= kNearRegionHeavySources ? c : 0; };
  if (level < 2 || std::none_of(at_source.begin(), at_source.end(), heavy))
    region_pairs = nullptr;
  std::optional<BlockSums<dim>> heavy_count;
  if (region_pairs) heavy_count.emplace(side, at_source, heavy);
  LevelPairs pairs;
  for_each_box_in_order<dim>(side, [&](std::uint64_t box, const std::array<int, dim>& index) {
    if (at_target[box] == 0) return;
    pairs.boxes_with_targets += 1;
    std::array<int, dim> near_lo, near_hi, far_lo, far_hi;
    for (int k = 0; k < dim; ++k) {
      const int i = index[k];
      near_lo[k] = i - 1;
      near_hi[k] = i + 2;
      far_lo[k] = 2 * ((i >> 1) - 1);
      far_hi[k] = 2 * ((i >> 1) + 2);
    }
    double near_sources = source_count.over(near_lo, near_hi);
    if (region_pairs) {
      const double heavy = heavy_count->over(near_lo, near_hi);
      if (heavy > 0) {
        near_sources -= heavy;
        pairs.near += std::min(static_cast<double>(at_target[box]) * heavy,
                               (*region_pairs)(at_target[box], heavy));
      }
    }
    pairs.near += static_cast<double>(at_target[box]) * near_sources;
    if (level >= 2) pairs.m2l += occupied.over(far_lo, far_hi) - occupied.over(near_lo, near_hi);
  });
  return pairs;
}

// The occupancy of every Depth 1 .. deepest counted (entry Depth - 1): up
// to 8 finest boxes per point (deeper grids only add empty boxes to walk,
// and their counting would cost a good part of a solve). region_pairs as
// for level_pairs.
template <class Scalar, int dim, class RegionPairs>
std::vector<GridOccupancy> occupancy_by_depth(PointView<Scalar, dim> target,
                                              PointView<Scalar, dim> source,
                                              const Point<Scalar, dim>& origin, Scalar length,
                                              double near_pair_cost,
                                              const RegionPairs* region_pairs) {
  const std::size_t N = target.size(), M = source.size();
  const double most_boxes = std::min(static_cast<double>(kOccupancyGridBoxes),
                                     8.0 * static_cast<double>(std::max(N, M)));
  int deepest = 1;
  while (deepest < 30 &&
         static_cast<double>(grid_cells<dim>(std::uint64_t{1} << deepest)) <= most_boxes)
    ++deepest;
  const bool same = same_point_lists<Scalar, dim>(target, source);
  std::vector<GridOccupancy> by_depth;
  GridOccupancy occupancy;  // levels 0 .. depth - 1
  for (int depth = 1; depth <= deepest; ++depth) {
    const int finest = depth - 1;
    const LevelPairs pairs =
        level_pairs<Scalar, dim>(target, source, same, origin, length, finest, region_pairs);
    occupancy.boxes += static_cast<double>(grid_cells<dim>(std::uint64_t{1} << finest));
    occupancy.near_pairs = near_pair_cost * pairs.near;  // in pairs of 1/r
    if (finest >= 2) {
      occupancy.m2l_pairs += pairs.m2l;
      occupancy.m2l_boxes += pairs.boxes_with_targets;
      occupancy.m2l_levels += 1;
    }
    by_depth.push_back(occupancy);
  }
  return by_depth;
}

// Counts no pairs of near regions (level_pairs' region_pairs, always null).
struct NoRegionPairs {
  double operator()(std::uint32_t, double) const { return 0; }
};

struct DepthCost {
  int Depth = 1;
  double cost = std::numeric_limits<double>::infinity();
};

// The Depth of least modelled cost among the counted ones up to
// deepest_allowed (the shallowest of equal costs).
template <int dim>
DepthCost cheapest_counted_depth(const std::vector<GridOccupancy>& by_depth, int order,
                                 std::size_t N, std::size_t M, std::size_t rank, bool once,
                                 bool two_stage, int deepest_allowed) {
  DepthCost best;
  const int deepest = std::min(static_cast<int>(by_depth.size()), deepest_allowed);
  for (int depth = 1; depth <= deepest; ++depth) {
    const double cost =
        modelled_fmm_cost<dim>(order, by_depth[depth - 1], N, M, rank, once, two_stage);
    if (cost < best.cost) best = {depth, cost};
  }
  return best;
}

}  // namespace

template <class Scalar, int dim>
int VORN<Scalar, dim>::cheapest_depth_for(int order, point_view target, point_view source,
                                          const point_type& origin, Scalar length,
                                          std::size_t rank, bool once,
                                          double near_pair_cost, bool near_regions,
                                          int deepest_allowed) const {
  const std::size_t N = target.size(), M = source.size();
  if (N == 0 || M == 0)
    return cheapest_depth<dim>(order, N, M, near_pair_cost, deepest_allowed);
  const double eps = m2l_compression_in_effect();
  const bool two_stage = rank > 0 && takes_two_stage_factorisation(eps);
  const double region_factor = near_regions ? near_region_depth_factor<dim>() : 0.0;
  const bool counts_regions = region_factor > 0;
  // A region's solve in pairs of 1/r (find_near_regions' model).
  const bool shared = compressed_tables_scale();
  const auto region_pairs = [&](std::uint32_t n_targets, double heavy_sources) {
    const double seconds = modelled_region_cost<dim>(
        order, n_targets, static_cast<std::size_t>(heavy_sources), rank, shared, two_stage,
        near_pair_cost);
    return region_factor * seconds / modelled_direct_cost<dim>(1.0, near_pair_cost);
  };
  const std::vector<GridOccupancy> by_depth =
      occupancy_by_depth<Scalar, dim>(target, source, origin, length, near_pair_cost,
                                      counts_regions ? &region_pairs : nullptr);
  return cheapest_counted_depth<dim>(by_depth, order, N, M, rank, once, two_stage,
                                     deepest_allowed)
      .Depth;
}

template <class Scalar, int dim>
FmmSettings VORN<Scalar, dim>::cheapest_settings_on_points(point_view target,
                                                          point_view source,
                                                          const point_type& origin,
                                                          Scalar length) const {
  const std::size_t N = target.size(), M = source.size();
  const double aim = model_aim();
  const std::vector<double> errors =
      model_error_table<Scalar, dim>(modelled_kernel(target, source));
  const CompressionOptions options = model_options();
  // The grid's Depth counts no near regions here (none in 1-D, the one
  // class whose error grows with the Depth: near_region_depth_factor).
  const std::vector<GridOccupancy> by_depth = occupancy_by_depth<Scalar, dim>(
      target, source, origin, length, options.near_pair_cost,
      static_cast<const NoRegionPairs*>(nullptr));
  FmmSettings best;
  double best_cost = std::numeric_limits<double>::infinity();
  for (int p = 1; p <= static_cast<int>(errors.size()); ++p) {
    if (modelled_setting_error(errors, p, 0) > aim) continue;
    // Compressed or full tables as for uniform points of these counts.
    const double eps =
        cheapest_settings_for<Scalar, dim>(p, aim, N, M, options, &errors).m2l_compression;
    const std::size_t rank = eps > 0 ? modelled_m2l_rank<Scalar, dim>(p) : 0;
    const DepthCost cheapest = cheapest_counted_depth<dim>(
        by_depth, p, N, M, rank, options.once, rank > 0 && takes_two_stage_factorisation(eps),
        deepest_depth_within<dim>(options, modelled_setting_error(errors, p, eps), aim));
    if (cheapest.cost < best_cost) {
      best = {p, cheapest.Depth, eps};
      best_cost = cheapest.cost;
    }
  }
  return best;
}

#define VORN_INSTANTIATE(S, D)                                                             \
  template int VORN<S, D>::cheapest_depth_for(int, PointView<S, D>, PointView<S, D>,     \
                                              const Point<S, D>&, S, std::size_t, bool, \
                                              double, bool, int) const;                 \
  template FmmSettings VORN<S, D>::cheapest_settings_on_points(                          \
      PointView<S, D>, PointView<S, D>, const Point<S, D>&, S) const;
VORN_FOR_EACH_VARIANT(VORN_INSTANTIATE)
#undef VORN_INSTANTIATE

}  // namespace vorn
