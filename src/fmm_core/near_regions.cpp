// Near regions of "fmm" with a tolerance: where points cluster far below the
// finest boxes' size (a Gaussian blob inside one box), the direct near field
// of that box would sum most of the cluster for each of its targets. Such a
// box takes the sources of its heavy neighbours (boxes holding at least
// kNearRegionHeavySources) from an "fmm" solve of its own, on a cube fitted
// to those points, whose Depth the tolerance model chooses from their
// occupancy; its other neighbours stay in the direct near field. Every term
// is still counted once: a target's near field is the sources of the boxes
// touching its own, whichever way each part is summed.
//
// A target of a region gets its far field, then its direct near field
// without the heavy boxes (neighbour-list and member order), then its
// region's sum added: one more addition, in the same order for any thread
// count and for a plan's reuse.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "vorn/m2l_compression.hpp"
#include "vorn/monitor.hpp"
#include "vorn/target_groups.hpp"
#include "vorn/tolerance_model.hpp"
#include "vorn/vorn.hpp"

namespace vorn {
namespace {

template <class Point, class View>
std::vector<Point> gathered(View points, const std::vector<std::size_t>& rows) {
  std::vector<Point> out(rows.size());
  for (std::size_t r = 0; r < rows.size(); ++r) out[r] = points[rows[r]];
  return out;
}

// The points a core of `points` points leaves out at either end of an axis.
inline std::size_t trimmed_at_either_end(std::size_t points) {
  return std::min(kRegionTrimmedAtMost,
                  static_cast<std::size_t>(kRegionTrim * static_cast<double>(points)));
}

// The core of a cluster: per axis, the range of the points' coordinates
// without the kRegionTrim share (at most kRegionTrimmedAtMost points) at
// either end.
template <class Scalar, int dim>
struct CoreBox {
  Point<Scalar, dim> low{}, high{};
  bool holds(const Point<Scalar, dim>& x) const {
    for (int k = 0; k < dim; ++k)
      if (!(x[k] >= low[k] && x[k] <= high[k])) return false;
    return true;
  }
};

template <class Scalar, int dim>
CoreBox<Scalar, dim> core_box(PointView<Scalar, dim> targets,
                              const std::vector<std::size_t>& target_rows,
                              PointView<Scalar, dim> sources,
                              const std::vector<std::size_t>& source_rows) {
  CoreBox<Scalar, dim> core;
  std::vector<Scalar> values(target_rows.size() + source_rows.size());
  const std::size_t trimmed = trimmed_at_either_end(values.size());
  for (int k = 0; k < dim; ++k) {
    std::size_t at = 0;
    for (const std::size_t i : target_rows) values[at++] = targets[i][k];
    for (const std::size_t j : source_rows) values[at++] = sources[j][k];
    std::nth_element(values.begin(), values.begin() + trimmed, values.end());
    core.low[k] = values[trimmed];
    std::nth_element(values.begin(), values.end() - 1 - trimmed, values.end());
    core.high[k] = values[values.size() - 1 - trimmed];
  }
  return core;
}

// The cluster's points inside its core (`inside`) and around it (`around`),
// in the order of `rows`.
template <class Scalar, int dim>
void split_by_core(const CoreBox<Scalar, dim>& core, PointView<Scalar, dim> points,
                   const std::vector<std::size_t>& rows, std::vector<std::size_t>& inside,
                   std::vector<std::size_t>& around) {
  for (const std::size_t j : rows) (core.holds(points[j]) ? inside : around).push_back(j);
}

// The sources summed directly (`direct`) that lie in the region's cube
// (origin, length) join its `sources` (both lists stay ascending): its
// solve takes them for little more than their P2M, where each would meet
// all of its targets directly. A pair of clusters' cube reaches past the
// cores (its edge is their distance), so many of the far cluster's tails
// lie in it. Whether any joined. (Not for a region whose targets are its
// sources: those pair their near field both ways, which sources apart from
// the targets would undo.)
template <class Scalar, int dim>
bool join_sources_inside(const Point<Scalar, dim>& origin, Scalar length,
                         PointView<Scalar, dim> points, std::vector<std::size_t>& sources,
                         std::vector<std::size_t>& direct) {
  CoreBox<Scalar, dim> cube;
  for (int k = 0; k < dim; ++k) {
    cube.low[k] = origin[k];
    cube.high[k] = origin[k] + length;
  }
  std::vector<std::size_t> inside, outside;
  split_by_core<Scalar, dim>(cube, points, direct, inside, outside);
  if (inside.empty()) return false;
  std::vector<std::size_t> joined;
  joined.reserve(sources.size() + inside.size());
  std::merge(sources.begin(), sources.end(), inside.begin(), inside.end(),
             std::back_inserter(joined));
  sources = std::move(joined);
  direct = std::move(outside);
  return true;
}

// The smallest box holding these points (the core without any trim).
template <class Scalar, int dim>
CoreBox<Scalar, dim> bounding_box(PointView<Scalar, dim> points,
                                  const std::vector<std::size_t>& rows) {
  CoreBox<Scalar, dim> box;
  box.low = box.high = points[rows.front()];
  for (const std::size_t j : rows)
    for (int k = 0; k < dim; ++k) {
      box.low[k] = std::min(box.low[k], points[j][k]);
      box.high[k] = std::max(box.high[k], points[j][k]);
    }
  return box;
}

// Whether no target of a group can lie in a core its heavy boxes make, so
// that the group takes no region (most groups: the few targets of a box
// beside a blob, outside it). A cluster's core lies within its sources'
// bounds; so does a core of targets and sources that leaves out at least
// as many points at either end as there are targets (some source is then
// among the points left out and the first kept). Then a target outside
// the bounds of all the heavy sources lies in no core.
template <class Scalar, int dim, class BoundsOf>
bool none_can_be_in_a_core(const std::vector<std::uint64_t>& heavy,
                           const std::vector<std::size_t>& targets, BoundsOf&& bounds_of,
                           const MemberLists& members, PointView<Scalar, dim> target) {
  std::size_t sources = 0;
  CoreBox<Scalar, dim> all = bounds_of(heavy.front());
  for (const std::uint64_t b : heavy) {  // the first again: min and max keep it
    const CoreBox<Scalar, dim> box = bounds_of(b);
    for (int k = 0; k < dim; ++k) {
      all.low[k] = std::min(all.low[k], box.low[k]);
      all.high[k] = std::max(all.high[k], box.high[k]);
    }
    sources += members[b].size();
  }
  if (trimmed_at_either_end(targets.size() + sources) < targets.size()) return false;
  for (const std::size_t i : targets)
    if (all.holds(target[i])) return false;
  return true;
}

// Whether two cores lie apart: their gap along the axis where they lie
// farthest apart (0 where they overlap) above kClusterGapPerExtent times
// the larger of their extents.
template <class Scalar, int dim>
bool cores_apart(const CoreBox<Scalar, dim>& a, const CoreBox<Scalar, dim>& b) {
  double gap = 0, extent = 0;
  for (int k = 0; k < dim; ++k) {
    gap = std::max({gap, static_cast<double>(a.low[k]) - static_cast<double>(b.high[k]),
                    static_cast<double>(b.low[k]) - static_cast<double>(a.high[k])});
    extent = std::max({extent, static_cast<double>(a.high[k]) - static_cast<double>(a.low[k]),
                       static_cast<double>(b.high[k]) - static_cast<double>(b.low[k])});
  }
  return gap > kClusterGapPerExtent * extent;
}

// A cluster of a region's heavy boxes: their sources (ascending) and the
// core of those sources.
template <class Scalar, int dim>
struct Cluster {
  std::vector<std::size_t> sources;
  CoreBox<Scalar, dim> core;
  std::vector<std::uint64_t> boxes;  // ascending
};

// The heavy boxes (ascending box numbers; `cores`, those of each box's
// sources) by cluster: boxes whose cores are not apart hold one cluster
// (joined through any chain of such boxes). Clusters in the order of their
// first box; a cluster of one box keeps that box's core.
template <class Scalar, int dim>
std::vector<Cluster<Scalar, dim>> separate_clusters(
    const std::vector<std::uint64_t>& heavy, const std::vector<CoreBox<Scalar, dim>>& cores,
    const MemberLists& members, PointView<Scalar, dim> source) {
  std::vector<std::size_t> cluster_of(heavy.size());
  for (std::size_t b = 0; b < heavy.size(); ++b) cluster_of[b] = b;
  const auto root = [&](std::size_t b) {
    while (cluster_of[b] != b) b = cluster_of[b];
    return b;
  };
  for (std::size_t a = 0; a < heavy.size(); ++a)
    for (std::size_t b = a + 1; b < heavy.size(); ++b)
      if (!cores_apart(cores[a], cores[b])) {
        const std::size_t ra = root(a), rb = root(b);
        cluster_of[std::max(ra, rb)] = std::min(ra, rb);
      }
  std::vector<Cluster<Scalar, dim>> clusters;
  std::vector<std::size_t> boxes_in;  // per cluster
  std::vector<std::size_t> index_of(heavy.size(), heavy.size());
  for (std::size_t b = 0; b < heavy.size(); ++b) {
    const std::size_t r = root(b);
    if (index_of[r] == heavy.size()) {
      index_of[r] = clusters.size();
      clusters.push_back({{}, cores[b], {}});
      boxes_in.push_back(0);
    }
    Cluster<Scalar, dim>& cluster = clusters[index_of[r]];
    cluster.sources.insert(cluster.sources.end(), members[heavy[b]].begin(),
                           members[heavy[b]].end());
    cluster.boxes.push_back(heavy[b]);
    ++boxes_in[index_of[r]];
  }
  for (std::size_t c = 0; c < clusters.size(); ++c) {
    std::sort(clusters[c].sources.begin(), clusters[c].sources.end());
    if (boxes_in[c] > 1)
      clusters[c].core = core_box<Scalar, dim>(source, {}, source, clusters[c].sources);
  }
  return clusters;
}

// A value per box, made by `make` the first time the box asks for it.
template <class Value>
class OncePerBox {
 public:
  template <class Make>
  const Value& operator()(std::uint64_t box, Make&& make) {
    auto at = values_.find(box);
    if (at == values_.end()) at = values_.emplace(box, make()).first;
    return at->second;
  }

 private:
  std::map<std::uint64_t, Value> values_;
};

// The regions' solves are part of the near-field phase: while this lives,
// their own phases are not reported, and the timing table gets back what
// it held (their time is the phase's).
template <class Engine>
class WithinPhase {
 public:
  explicit WithinPhase(Engine& engine) : engine_(engine), saved_(engine.timing) {}
  ~WithinPhase() { engine_.timing = saved_; }
  WithinPhase(const WithinPhase&) = delete;
  WithinPhase& operator=(const WithinPhase&) = delete;

 private:
  const QuietPhases quiet_;
  Engine& engine_;
  std::map<std::string, double> saved_;
};

// For the positions of a pass (all targets, or those of `subset`): the
// targets of regions and beside them (their positions in the pass), whose
// direct part leaves out the heavy boxes, and the rest.
template <class Regions>
void split_positions(const Regions& near, std::size_t count,
                     const std::vector<std::size_t>* subset, std::vector<std::size_t>& plain,
                     std::vector<std::size_t>& inside) {
  for (std::size_t r = 0; r < count; ++r) {
    const std::size_t i = subset ? (*subset)[r] : r;
    const char in = near.in_region[i];
    if (in == Regions::kInRegionWithSurroundings || in == Regions::kInRegionWhole)
      continue;  // its region sums them all
    (in != 0 ? inside : plain).push_back(r);
  }
}

// The region targets a pass over `subset` (null: all) evaluates: their
// indices in the region (`local`) and their positions in the pass (`rows`).
inline void region_rows(const std::vector<std::size_t>& region_targets,
                        const std::vector<std::size_t>* subset, std::vector<std::size_t>& local,
                        std::vector<std::size_t>& rows) {
  local.clear();
  rows.clear();
  for (std::size_t t = 0; t < region_targets.size(); ++t) {
    std::size_t position = region_targets[t];
    if (subset) {
      const auto at = std::lower_bound(subset->begin(), subset->end(), region_targets[t]);
      if (at == subset->end() || *at != region_targets[t]) continue;
      position = static_cast<std::size_t>(at - subset->begin());
    }
    local.push_back(t);
    rows.push_back(position);
  }
}

// Regions (by their clusters' boxes, ascending) whose boxes are these
// heavy boxes without overlap, in the order of their boxes; none where
// they do not cover them all.
inline std::vector<std::size_t> regions_covering(
    const std::map<std::vector<std::uint64_t>, std::size_t>& region_of_boxes,
    const std::vector<std::uint64_t>& heavy) {
  const auto whole = region_of_boxes.find(heavy);
  if (whole != region_of_boxes.end()) return {whole->second};
  std::vector<std::size_t> serving;
  std::vector<std::uint64_t> covered;
  for (const auto& [boxes, r] : region_of_boxes) {
    if (!std::includes(heavy.begin(), heavy.end(), boxes.begin(), boxes.end())) continue;
    std::vector<std::uint64_t> common;
    std::set_intersection(covered.begin(), covered.end(), boxes.begin(), boxes.end(),
                          std::back_inserter(common));
    if (!common.empty()) continue;
    serving.push_back(r);
    std::vector<std::uint64_t> joined;
    std::set_union(covered.begin(), covered.end(), boxes.begin(), boxes.end(),
                   std::back_inserter(joined));
    covered = std::move(joined);
  }
  if (covered.size() != heavy.size()) return {};
  return serving;
}

// A region whose targets all lie in one finest box takes that box's light
// neighbours (the direct near field its targets would sum beside the
// heavy boxes) and its direct_sources as its surroundings.
template <class Regions, class Grid, class View>
void take_surroundings(Regions& near, std::size_t r, const Grid& grid, View target, View source) {
  auto& region = near.regions[r];
  const int finest = grid.finest_level();
  const std::uint64_t box = grid.locate_index(target[region.targets.front()], finest);
  for (const std::size_t i : region.targets)
    if (grid.locate_index(target[i], finest) != box) return;
  region.takes_surroundings = true;
  region.top_box = box;
  for (const std::uint64_t b : grid.neighbours(box, finest))
    region.around_sources.insert(region.around_sources.end(), near.light_members[b].begin(),
                                 near.light_members[b].end());
  region.around_sources.insert(region.around_sources.end(), region.direct_sources.begin(),
                               region.direct_sources.end());
  using Point = typename decltype(region.around_points)::value_type;
  region.around_points = gathered<Point>(source, region.around_sources);
  for (const std::size_t i : region.targets) near.in_region[i] = Regions::kInRegionWithSurroundings;
}

}  // namespace

template <class Scalar, int dim>
void VORN<Scalar, dim>::find_near_regions(Hierarchy& hierarchy, point_view target,
                                          point_view source) const {
  const BoxGrid<Scalar, dim>& grid = hierarchy.grid;
  const int finest = grid.finest_level();
  if (hierarchy.empty || finest < 2) return;
  const MemberLists& members = hierarchy.sources.members;
  // One chunk per box holding targets, ascending boxes.
  const TargetGroups by_box = group_targets_by_box<Scalar, dim>(
      target, grid.origin, grid.box_width(finest), grid.boxes_per_side(finest),
      target.size(), false);

  const CompressionOptions options = model_options();
  const std::size_t rank = compresses_m2l() ? modelled_m2l_rank<Scalar, dim>(poly_ord) : 0;
  const bool two_stage = rank > 0 && takes_two_stage_factorisation(m2l_compression_in_effect());
  const bool shared = compressed_tables_scale();

  NearRegions& near = hierarchy.near_regions;
  // Boxes holding many targets with the same heavy neighbours (a cluster
  // across a face or a corner of the boxes) share one region: their
  // targets sum the same sources, which one solve then takes up once.
  // Boxes with fewer targets each make their own (their few targets would
  // stretch a shared core). Groups in ascending order of their keys.
  constexpr std::uint64_t kShared = ~std::uint64_t{0};
  std::map<std::pair<std::vector<std::uint64_t>, std::uint64_t>, std::vector<std::size_t>>
      groups;
  for (const TargetChunk& chunk : by_box.chunks) {
    std::vector<std::uint64_t> heavy;
    for (const std::uint64_t b : grid.neighbours(chunk.box, finest))
      if (members[b].size() >= kNearRegionHeavySources) heavy.push_back(b);
    if (heavy.empty()) continue;
    const bool many = chunk.end - chunk.begin >= kNearRegionHeavySources;
    std::vector<std::size_t>& rows = groups[{heavy, many ? kShared : chunk.box}];
    rows.insert(rows.end(), by_box.order.begin() + chunk.begin, by_box.order.begin() + chunk.end);
  }
  // A region of these targets and sources made ready (points gathered, its
  // hierarchy built) where its solve pays; false where it does not.
  const auto prepared = [&](NearRegion& region) {
    if (region.targets.empty() || region.sources.empty() ||
        !near_region_pays<dim>(poly_ord, region.targets.size(), region.sources.size(), rank,
                               shared, two_stage, options.near_pair_cost))
      return false;
    region.target_points = gathered<point_type>(target, region.targets);
    region.source_points = gathered<point_type>(source, region.sources);
    // Points on themselves stay so: their near field pairs both ways.
    if (region.sources != region.targets) {
      point_type origin{};
      Scalar length = 0;
      region_cube(region.target_points, region.source_points, origin, length);
      if (join_sources_inside<Scalar, dim>(origin, length, source, region.sources,
                                           region.direct_sources))
        region.source_points = gathered<point_type>(source, region.sources);
    }
    region.direct_points = gathered<point_type>(source, region.direct_sources);
    Hierarchy own = region_hierarchy(hierarchy, region.target_points, region.source_points);
    if (own.empty) return false;
    region.hierarchy = std::make_shared<const Hierarchy>(std::move(own));
    return true;
  };
  const auto take = [&](NearRegion&& region) {
    if (near.regions.empty()) near.in_region.assign(target.size(), 0);
    for (const std::size_t i : region.targets) near.in_region[i] = NearRegions::kInRegion;
    near.regions.push_back(std::move(region));
  };
  // The regions of one cluster by its heavy boxes (their sources, core and
  // around it, are those boxes' members): the one with most sources.
  std::map<std::vector<std::uint64_t>, std::size_t> region_of_heavy;
  // The regions whose targets take no other region's sum but a pair's.
  std::vector<std::size_t> own_regions;
  const auto take_for = [&](const std::vector<std::uint64_t>& heavy, NearRegion&& region) {
    const auto at = region_of_heavy.find(heavy);
    if (at == region_of_heavy.end() ||
        near.regions[at->second].sources.size() < region.sources.size())
      region_of_heavy[heavy] = near.regions.size();
    take(std::move(region));
  };
  // The cores and the bounds of the heavy boxes' sources, each found once
  // (boxes are heavy neighbours of many groups).
  OncePerBox<CoreBox<Scalar, dim>> source_cores, source_bounds;
  const auto source_core = [&](std::uint64_t b) {
    return source_cores(b, [&] { return core_box<Scalar, dim>(source, {}, source, members[b]); });
  };
  const auto bounds_of = [&](std::uint64_t b) {
    return source_bounds(b, [&] { return bounding_box<Scalar, dim>(source, members[b]); });
  };
  for (auto& [key, box_targets] : groups) {
    const std::vector<std::uint64_t>& heavy = key.first;
    if (none_can_be_in_a_core<Scalar, dim>(heavy, box_targets, bounds_of, members, target))
      continue;
    std::sort(box_targets.begin(), box_targets.end());
    std::vector<CoreBox<Scalar, dim>> heavy_cores;
    for (const std::uint64_t b : heavy) heavy_cores.push_back(source_core(b));
    const std::vector<Cluster<Scalar, dim>> clusters =
        separate_clusters<Scalar, dim>(heavy, heavy_cores, members, source);
    if (clusters.size() == 1) {
      // The region's solve covers the cluster's core; the few points around
      // it would stretch that solve's cube: its targets outside stay in the
      // direct near field, its sources outside are summed directly.
      const std::vector<std::size_t>& heavy_members = clusters.front().sources;
      const CoreBox<Scalar, dim> core =
          core_box<Scalar, dim>(target, box_targets, source, heavy_members);
      NearRegion region;
      for (const std::size_t i : box_targets)
        if (core.holds(target[i])) region.targets.push_back(i);
      split_by_core<Scalar, dim>(core, source, heavy_members, region.sources,
                                 region.direct_sources);
      if (prepared(region)) {
        own_regions.push_back(near.regions.size());
        take_for(heavy, std::move(region));
      }
      continue;
    }
    // Clusters apart: the targets in a cluster's core take that cluster
    // from one region and every other cluster from a region of the pair
    // (or directly with the first, where the pair's solve does not pay).
    // The targets in no core stay in the direct near field.
    std::vector<std::vector<std::size_t>> cluster_targets(clusters.size());
    for (const std::size_t i : box_targets)
      for (std::size_t c = 0; c < clusters.size(); ++c)
        if (clusters[c].core.holds(target[i])) {
          cluster_targets[c].push_back(i);
          break;
        }
    for (std::size_t c = 0; c < clusters.size(); ++c) {
      NearRegion own;
      own.targets = cluster_targets[c];
      split_by_core<Scalar, dim>(clusters[c].core, source, clusters[c].sources, own.sources,
                                 own.direct_sources);
      std::vector<NearRegion> pairs;
      bool own_cluster_only = true;  // no other cluster among own's sources
      for (std::size_t other = 0; other < clusters.size(); ++other) {
        if (other == c) continue;
        NearRegion pair;
        pair.targets = cluster_targets[c];
        split_by_core<Scalar, dim>(clusters[other].core, source, clusters[other].sources,
                                   pair.sources, pair.direct_sources);
        if (prepared(pair)) {
          pairs.push_back(std::move(pair));
        } else {
          own_cluster_only = false;
          own.direct_sources.insert(own.direct_sources.end(), clusters[other].sources.begin(),
                                    clusters[other].sources.end());
        }
      }
      std::sort(own.direct_sources.begin(), own.direct_sources.end());
      // Without its own region the targets keep their whole direct near
      // field, and the pairs' regions go with it.
      if (!prepared(own)) continue;
      own_regions.push_back(near.regions.size());
      if (own_cluster_only) {
        take_for(clusters[c].boxes, std::move(own));
      } else {
        take(std::move(own));
      }
      for (NearRegion& pair : pairs) take(std::move(pair));
    }
  }
  if (near.regions.empty()) return;
  // The targets left with heavy neighbours that regions of one cluster
  // each have for their sources, together, read those regions' multipoles.
  for (const auto& [key, box_targets] : groups) {
    const std::vector<std::size_t> serving = regions_covering(region_of_heavy, key.first);
    if (serving.empty()) continue;
    for (const std::size_t i : box_targets) {
      if (near.in_region[i] != 0) continue;
      near.in_region[i] = NearRegions::kBesideRegion;
      for (const std::size_t r : serving) near.regions[r].beside_targets.push_back(i);
    }
  }
  for (NearRegion& region : near.regions) {
    std::sort(region.beside_targets.begin(), region.beside_targets.end());
    region.beside_points = gathered<point_type>(target, region.beside_targets);
  }
  // Every heavy neighbour of a region's box (and of a box beside a region)
  // is in that region's sources or summed directly with them.
  near.light_members = members;
  for (std::vector<std::uint64_t>& list : near.light_members)
    if (list.size() >= kNearRegionHeavySources) list.clear();
  for (const std::size_t r : own_regions) {
    take_surroundings(near, r, grid, target, source);
    NearRegion& region = near.regions[r];
    if (!region.takes_surroundings) continue;
    bool inside = true;
    for (const point_type& node : cube_nodes(*region.hierarchy))
      inside = inside && grid.locate_index(node, finest) == region.top_box;
    if (!inside) continue;
    region.takes_far_field = true;
    for (const std::size_t i : region.targets) near.in_region[i] = NearRegions::kInRegionWhole;
  }
}

template <class Scalar, int dim>
const std::vector<OffsetTable<Scalar>>& VORN<Scalar, dim>::tables_for_m2l(
    const Hierarchy& hierarchy, std::vector<OffsetTable<Scalar>>& built,
    const OffsetTable<Scalar>* top_table) const {
  if (!hierarchy.m2l_tables.empty()) return hierarchy.m2l_tables;
  if (!compresses_m2l()) return built;
  if (top_table && compressed_tables_scale()) {
    // Level l's boxes are 2^(l - 2) top_edge_ratio times smaller than the
    // top solve's at level 2.
    // Into the tables `built` holds from an earlier region (their memory).
    built.resize(std::max(built.size(), static_cast<std::size_t>(hierarchy.grid.levels)));
    for (int level = 2; level <= hierarchy.grid.finest_level(); ++level)
      scale_offset_table_into(*top_table, std::ldexp(hierarchy.top_edge_ratio, level - 2),
                              built[level]);
    return built;
  }
  build_m2l_tables(hierarchy, built);
  return built;
}

template <class Scalar, int dim>
const OffsetTable<Scalar>* VORN<Scalar, dim>::table_for_regions(
    const Hierarchy& hierarchy, const std::vector<OffsetTable<Scalar>>& tables,
    const OffsetTable<Scalar>* top_table) const {
  if (top_table) return top_table;
  if (!compressed_tables_scale() || hierarchy.nesting != 0 || tables.size() < 3 ||
      !tables[2].compressed())
    return nullptr;
  return &tables[2];
}

template <class Scalar, int dim>
typename VORN<Scalar, dim>::vector_type VORN<Scalar, dim>::root_local(
    const Hierarchy& hierarchy, const coefficient_table& top_local,
    const NearRegion& region) const {
  if (!region.takes_far_field) return {};
  const point_list nodes = cube_nodes(*region.hierarchy);
  vector_type values(nodes.size());
  evaluate_locals(hierarchy, top_local, nodes, values.data(), nullptr);
  return values;
}

template <class Scalar, int dim>
void VORN<Scalar, dim>::add_direct_sources(const NearRegion& region, point_view points,
                                           weight_view source_weight, vector_type& sums,
                                           vector_type* grad) {
  if (region.direct_sources.empty()) return;
  vector_type weights(region.direct_sources.size());
  for (std::size_t j = 0; j < weights.size(); ++j)
    weights[j] = source_weight[region.direct_sources[j]];
  // "exact"'s sums from zero, then added: the same bits with the gradient
  // (exact_gradient's sums are exact()'s) and without.
  vector_type part(points.size(), Scalar(0)), part_grad;
  if (grad) {
    exact_gradient(points, weights, region.direct_points, part, part_grad);
  } else {
    add_exact_sums(points, weights, region.direct_points, part);
  }
  for (std::size_t r = 0; r < sums.size(); ++r) {
    sums[r] += part[r];
    if (grad)
      for (int d = 0; d < dim; ++d) (*grad)[r * dim + d] += part_grad[r * dim + d];
  }
}

template <class Scalar, int dim>
void VORN<Scalar, dim>::add_near_field_with_regions(
    const Hierarchy& hierarchy, point_view target, const coefficient_table& top_local,
    const std::vector<std::size_t>* subset,
    weight_view source_weight, point_view source, const OffsetTable<Scalar>* top_table,
    vector_type& ans, vector_type* grad) {
  const NearRegions& near = hierarchy.near_regions;
  std::vector<std::size_t> plain, inside;
  split_positions(near, target.size(), subset, plain, inside);
  // The direct part, for each group of targets with its member lists.
  const auto direct = [&](const std::vector<std::size_t>& rows, const MemberLists& members) {
    if (rows.empty()) return;
    const point_list points = gathered<point_type>(target, rows);
    vector_type part(rows.size()), part_grad(grad ? rows.size() * dim : 0);
    for (std::size_t r = 0; r < rows.size(); ++r) {
      part[r] = ans[rows[r]];
      if (grad)
        for (int d = 0; d < dim; ++d) part_grad[r * dim + d] = (*grad)[rows[r] * dim + d];
    }
    add_near_field_pass(hierarchy.grid, points, source_weight, source, members, part, nullptr,
                        grad ? &part_grad : nullptr);
    for (std::size_t r = 0; r < rows.size(); ++r) {
      ans[rows[r]] = part[r];
      if (grad)
        for (int d = 0; d < dim; ++d) (*grad)[rows[r] * dim + d] = part_grad[r * dim + d];
    }
  };
  direct(plain, hierarchy.sources.members);
  direct(inside, near.light_members);

  const WithinPhase<VORN> within(*this);
  // ans[rows[r]] (and grad) += a region's sums for those targets.
  const auto add_sums = [&](const std::vector<std::size_t>& rows, const vector_type& sums,
                            const vector_type& sums_grad) {
    for (std::size_t r = 0; r < rows.size(); ++r) {
      ans[rows[r]] += sums[r];
      if (grad)
        for (int d = 0; d < dim; ++d) (*grad)[rows[r] * dim + d] += sums_grad[r * dim + d];
    }
  };
  std::vector<std::size_t> local, rows, beside_local, beside_rows;
  // The regions' M2L tables, each region's made in the memory of the one
  // before.
  std::vector<OffsetTable<Scalar>> region_tables;
  for (const NearRegion& region : near.regions) {
    region_rows(region.targets, subset, local, rows);
    region_rows(region.beside_targets, subset, beside_local, beside_rows);
    if (rows.empty() && beside_rows.empty()) continue;
    vector_type weights(region.sources.size());
    for (std::size_t j = 0; j < weights.size(); ++j) weights[j] = source_weight[region.sources[j]];
    std::vector<coefficient_table> multipole = fmm_upward(*region.hierarchy, weights);
    vector_type sums, sums_grad;
    if (!rows.empty()) {
      const point_list chosen =
          subset ? gathered<point_type>(point_view(region.target_points), local) : point_list{};
      const point_view points = subset ? point_view(chosen) : point_view(region.target_points);
      if (region.takes_surroundings) {
        // Their local expansions join the region's own after M2L; the
        // targets near them take them directly after the region's sum.
        vector_type around_weights(region.around_sources.size());
        for (std::size_t j = 0; j < around_weights.size(); ++j)
          around_weights[j] = source_weight[region.around_sources[j]];
        std::vector<coefficient_table> expansions;
        vector_type near_sums(points.size(), Scalar(0)),
            near_grad(grad ? points.size() * dim : 0, Scalar(0));
        const vector_type root = root_local(hierarchy, top_local, region);
        add_region_surroundings(*region.hierarchy, region.target_points, region.around_points,
                                around_weights, points, region.takes_far_field ? &root : nullptr,
                                expansions, near_sums, grad ? &near_grad : nullptr);
        fmm_downward(*region.hierarchy, multipole, region.target_points, weights,
                     region.source_points, subset ? &local : nullptr, sums,
                     grad ? &sums_grad : nullptr, nullptr, top_table, &expansions,
                     &region_tables);
        for (std::size_t r = 0; r < sums.size(); ++r) {
          sums[r] += near_sums[r];
          if (grad)
            for (int d = 0; d < dim; ++d) sums_grad[r * dim + d] += near_grad[r * dim + d];
        }
      } else {
        fmm_downward(*region.hierarchy, multipole, region.target_points, weights,
                     region.source_points, subset ? &local : nullptr, sums,
                     grad ? &sums_grad : nullptr, nullptr, top_table, nullptr, &region_tables);
        add_direct_sources(region, points, source_weight, sums, grad ? &sums_grad : nullptr);
      }
      add_sums(rows, sums, sums_grad);
    }
    if (!beside_rows.empty()) {
      const point_list points =
          subset ? gathered<point_type>(point_view(region.beside_points), beside_local)
                 : region.beside_points;
      add_region_beside(*region.hierarchy, multipole, points, weights, region.source_points,
                        sums, grad ? &sums_grad : nullptr);
      add_direct_sources(region, points, source_weight, sums, grad ? &sums_grad : nullptr);
      add_sums(beside_rows, sums, sums_grad);
    }
  }
}

template <class Scalar, int dim>
void VORN<Scalar, dim>::add_near_field_columns_with_regions(
    const Hierarchy& hierarchy, point_view target,
    const std::vector<const coefficient_table*>& top_locals, const Scalar* weights, std::size_t k,
    point_view source, const OffsetTable<Scalar>* top_table, Scalar* ans) {
  const NearRegions& near = hierarchy.near_regions;
  std::vector<std::size_t> plain, inside;
  split_positions(near, target.size(), nullptr, plain, inside);
  const auto direct = [&](const std::vector<std::size_t>& rows, const MemberLists& members) {
    if (rows.empty()) return;
    const point_list points = gathered<point_type>(target, rows);
    vector_type part(rows.size() * k);
    for (std::size_t r = 0; r < rows.size(); ++r)
      std::copy(ans + rows[r] * k, ans + rows[r] * k + k, part.begin() + r * k);
    with_kernel([&](const auto& kernel) {
      ops::add_near_field_columns(hierarchy.grid, kernel, point_view(points), weights, k, source,
                                  members, part.data(), nullptr, exclude_self, execution(),
                                  near_field_order());
    });
    for (std::size_t r = 0; r < rows.size(); ++r)
      std::copy(part.begin() + r * k, part.begin() + r * k + k, ans + rows[r] * k);
  };
  direct(plain, hierarchy.sources.members);
  direct(inside, near.light_members);

  const WithinPhase<VORN> within(*this);
  for (const NearRegion& region : near.regions) {
    vector_type region_weights(region.sources.size() * k);
    for (std::size_t j = 0; j < region.sources.size(); ++j)
      std::copy(weights + region.sources[j] * k, weights + region.sources[j] * k + k,
                region_weights.begin() + j * k);
    vector_type sums(region.targets.size() * k);
    // Column by column as fmm_downward's: the surroundings' expansions join
    // the region's after M2L, then the targets near them take them
    // directly.
    std::vector<std::vector<coefficient_table>> expansions(k), multipole;
    std::vector<vector_type> near_sums(k);
    if (region.takes_surroundings) {
      vector_type around_weights(region.around_sources.size());
      for (std::size_t c = 0; c < k; ++c) {
        for (std::size_t j = 0; j < around_weights.size(); ++j)
          around_weights[j] = weights[region.around_sources[j] * k + c];
        near_sums[c].assign(region.targets.size(), Scalar(0));
        const vector_type root = root_local(hierarchy, *top_locals[c], region);
        add_region_surroundings(*region.hierarchy, region.target_points, region.around_points,
                                around_weights, region.target_points,
                                region.takes_far_field ? &root : nullptr, expansions[c],
                                near_sums[c], nullptr);
      }
    }
    // The multipoles too where targets beside the region read them.
    fmm_passes_columns(*region.hierarchy, region.target_points, region_weights.data(), k,
                       region.source_points, sums.data(), top_table,
                       region.takes_surroundings ? &expansions : nullptr,
                       region.beside_targets.empty() ? nullptr : &multipole);
    if (region.takes_surroundings)
      for (std::size_t t = 0; t < region.targets.size(); ++t)
        for (std::size_t c = 0; c < k; ++c) sums[t * k + c] += near_sums[c][t];
    // The sources around the core, column by column.
    if (!region.takes_surroundings && !region.direct_sources.empty()) {
      vector_type column_weights(region.direct_sources.size()), column(region.targets.size());
      for (std::size_t c = 0; c < k; ++c) {
        for (std::size_t j = 0; j < column_weights.size(); ++j)
          column_weights[j] = weights[region.direct_sources[j] * k + c];
        std::fill(column.begin(), column.end(), Scalar(0));
        add_exact_sums(region.target_points, column_weights, region.direct_points, column);
        for (std::size_t t = 0; t < column.size(); ++t) sums[t * k + c] += column[t];
      }
    }
    for (std::size_t t = 0; t < region.targets.size(); ++t)
      for (std::size_t c = 0; c < k; ++c) ans[region.targets[t] * k + c] += sums[t * k + c];
    // The targets beside it, column by column as one column's solve.
    if (region.beside_targets.empty()) continue;
    vector_type column_weights(region.sources.size()), column;
    for (std::size_t c = 0; c < k; ++c) {
      for (std::size_t j = 0; j < column_weights.size(); ++j)
        column_weights[j] = weights[region.sources[j] * k + c];
      add_region_beside(*region.hierarchy, multipole[c], region.beside_points, column_weights,
                        region.source_points, column, nullptr);
      if (!region.direct_sources.empty()) {
        // As add_direct_sources: from zero, then added.
        vector_type direct_weights(region.direct_sources.size()),
            part(region.beside_points.size(), Scalar(0));
        for (std::size_t j = 0; j < direct_weights.size(); ++j)
          direct_weights[j] = weights[region.direct_sources[j] * k + c];
        add_exact_sums(region.beside_points, direct_weights, region.direct_points, part);
        for (std::size_t t = 0; t < part.size(); ++t) column[t] += part[t];
      }
      for (std::size_t t = 0; t < region.beside_targets.size(); ++t)
        ans[region.beside_targets[t] * k + c] += column[t];
    }
  }
}

#define VORN_INSTANTIATE(S, D)                                                                \
  template void VORN<S, D>::find_near_regions(Hierarchy&, PointView<S, D>, PointView<S, D>)    \
      const;                                                                                  \
  template const std::vector<OffsetTable<S>>& VORN<S, D>::tables_for_m2l(                     \
      const Hierarchy&, std::vector<OffsetTable<S>>&, const OffsetTable<S>*) const;           \
  template const OffsetTable<S>* VORN<S, D>::table_for_regions(                               \
      const Hierarchy&, const std::vector<OffsetTable<S>>&, const OffsetTable<S>*) const;     \
  template void VORN<S, D>::add_near_field_with_regions(                                      \
      const Hierarchy&, PointView<S, D>, const CoefficientTable<S>&,                          \
      const std::vector<std::size_t>*, ValueView<S>,                                          \
      PointView<S, D>, const OffsetTable<S>*, std::vector<S>&, std::vector<S>*);              \
  template void VORN<S, D>::add_direct_sources(const NearRegion&, PointView<S, D>,               \
                                              ValueView<S>, std::vector<S>&, std::vector<S>*);  \
  template void VORN<S, D>::add_near_field_columns_with_regions(                              \
      const Hierarchy&, PointView<S, D>, const std::vector<const CoefficientTable<S>*>&,      \
      const S*, std::size_t, PointView<S, D>,                                                 \
      const OffsetTable<S>*, S*);
VORN_FOR_EACH_VARIANT(VORN_INSTANTIATE)
#undef VORN_INSTANTIATE

}  // namespace vorn
