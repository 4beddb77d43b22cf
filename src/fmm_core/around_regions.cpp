// Around a near region (VORN::NearRegion), the sums a blob's region leaves
// taken through its grid instead of directly.
//
// Beside it: a near region's sources summed for targets beside its cube:
// the targets of a box beside a blob, and a blob's own targets outside its
// core, whose
// near field would otherwise sum the blob's heavy boxes directly (about 10^5
// sources each). They read the region's multipoles instead, walking its
// hierarchy from the top: a box well separated from the target (not
// touching the box the target would lie in at that level, the grid extended
// beyond its cube) and holding more sources than its nodes gives its nodes;
// a box holding at most that many gives its sources; any other box its
// children, down to the finest level, whose boxes touching the target give
// their sources. The separation is that of M2L, so the error stays within
// the region's own.
//
// Targets in the same finest box of the extended grid take the same walk:
// its terms are gathered once and summed across them, each target in walk
// order (children in ascending linear index, nodes and members in order)
// from zero, for any thread count.
//
// Its surroundings (the sources around it) reach its targets by the
// transposed walk (SurroundingsWalk), and where its cube lies in its
// targets' box, the outer grid's local expansion there reaches them at its
// cube's nodes (cube_nodes, evaluated by the caller).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <type_traits>
#include <utility>
#include <vector>

#include "vorn/box_grid.hpp"
#include "vorn/box_location.hpp"
#include "vorn/parallel.hpp"
#include "vorn/target_groups.hpp"
#include "vorn/vorn.hpp"

namespace vorn {
namespace {

// a / 2^shift rounded toward minus infinity (the box holding a box
// `shift` levels up, outside the grid too).
inline int parent_component(int a, int shift) {
  return a >= 0 ? a >> shift : -((-a - 1) >> shift) - 1;
}

// counts[level][box]: the points of the box and all its descendants, from
// those of the finest boxes.
template <class Scalar, int dim>
std::vector<std::vector<std::size_t>> counts_up_the_levels(const BoxGrid<Scalar, dim>& grid,
                                                           std::vector<std::size_t> finest_counts) {
  const int finest = grid.finest_level();
  std::vector<std::vector<std::size_t>> counts(static_cast<std::size_t>(grid.levels));
  counts[finest] = std::move(finest_counts);
  for (int level = 0; level < finest; ++level) counts[level].assign(grid.boxes(level), 0);
  for (std::uint64_t b = 0; b < counts[finest].size(); ++b) {
    if (counts[finest][b] == 0) continue;
    BoxMultiIndex<dim> box = grid.multi_index(b, finest);
    for (int level = finest - 1; level >= 0; --level) {
      for (int k = 0; k < dim; ++k) box[k] >>= 1;
      counts[level][grid.index(signed_multi_index<dim>(box), level)] += counts[finest][b];
    }
  }
  return counts;
}

template <class Scalar, int dim>
std::vector<std::vector<std::size_t>> box_source_counts(const BoxGrid<Scalar, dim>& grid,
                                                        const MemberLists& members) {
  std::vector<std::size_t> finest(members.size());
  for (std::size_t b = 0; b < members.size(); ++b) finest[b] = members[b].size();
  return counts_up_the_levels<Scalar, dim>(grid, std::move(finest));
}

template <class Scalar, int dim>
std::vector<std::vector<std::size_t>> box_target_counts(const BoxGrid<Scalar, dim>& grid,
                                                        PointView<Scalar, dim> targets) {
  std::vector<std::size_t> finest(grid.boxes(grid.finest_level()), 0);
  for (const Point<Scalar, dim>& x : targets) ++finest[grid.locate_index(x, grid.finest_level())];
  return counts_up_the_levels<Scalar, dim>(grid, std::move(finest));
}

// The box of a point at the finest level of the grid extended beyond its
// cube.
template <class Scalar, int dim>
IntMultiIndex<dim> extended_box(const BoxGrid<Scalar, dim>& grid, const Point<Scalar, dim>& x) {
  const Scalar h = grid.box_width(grid.finest_level());
  IntMultiIndex<dim> at;
  for (int k = 0; k < dim; ++k) at[k] = outside_box_component(box_units(x[k], grid.origin[k], h));
  return at;
}

// Whether a box of `level` lies apart from the extended finest box `at`:
// not touching the box holding it at that level (M2L's separation).
template <class Scalar, int dim>
bool apart(const BoxGrid<Scalar, dim>& grid, int level, const BoxMultiIndex<dim>& box,
           const IntMultiIndex<dim>& at) {
  for (int k = 0; k < dim; ++k) {
    const std::int64_t gap =
        static_cast<std::int64_t>(parent_component(at[k], grid.finest_level() - level)) -
        static_cast<std::int64_t>(box[k]);
    if (gap >= 2 || gap <= -2) return true;
  }
  return false;
}

template <int dim>
BoxMultiIndex<dim> child_box(const BoxMultiIndex<dim>& box, int c) {
  BoxMultiIndex<dim> child;
  for (int k = 0; k < dim; ++k)
    child[k] = 2 * box[k] + static_cast<std::uint64_t>(child_position_bit<dim>(c, k));
  return child;
}

// The physical positions of a box's nodes.
template <class Scalar, int dim>
void place_nodes(const BoxGrid<Scalar, dim>& grid, int level, const BoxMultiIndex<dim>& box,
                 PointView<Scalar, dim> nodes, std::vector<Point<Scalar, dim>>& out) {
  const Scalar h = grid.box_width(level);
  Point<Scalar, dim> corner;
  for (int k = 0; k < dim; ++k) corner[k] = box_corner(box[k], h, grid.origin[k]);
  out.resize(nodes.size());
  for (std::size_t t = 0; t < nodes.size(); ++t)
    for (int k = 0; k < dim; ++k) out[t][k] = node_in_box(nodes[t][k], h, corner[k]);
}

template <class Scalar, int dim>
class OutsideWalk {
 public:
  OutsideWalk(const BoxGrid<Scalar, dim>& grid, PointView<Scalar, dim> nodes,
              const std::vector<CoefficientTable<Scalar>>& multipole,
              const std::vector<std::vector<std::size_t>>& counts, const MemberLists& members,
              PointView<Scalar, dim> sources, ValueView<Scalar> weights)
      : grid_(grid), nodes_(nodes), multipole_(multipole), counts_(counts), members_(members),
        sources_(sources), weights_(weights), offsets_(static_cast<std::size_t>(grid.levels)) {
    for (int level = 0; level < grid.levels; ++level) {
      const Scalar h = grid.box_width(level);
      for (std::size_t t = 0; t < nodes.size(); ++t)
        for (int k = 0; k < dim; ++k) offsets_[level].push_back(node_offset(nodes[t][k], h));
    }
  }

  // The terms for targets in box `at` of the extended finest level.
  void gather(const IntMultiIndex<dim>& at, SourceBatch<Scalar, dim>& batch) const {
    batch.clear();
    add_box(0, BoxMultiIndex<dim>{}, at, batch);
  }

 private:
  std::uint64_t index_of(const BoxMultiIndex<dim>& box, int level) const {
    std::uint64_t index = 0;
    for (int k = 0; k < dim; ++k)
      index = index * static_cast<std::uint64_t>(grid_.boxes_per_side(level)) + box[k];
    return index;
  }

  template <class Visit>
  void for_each_child(const BoxMultiIndex<dim>& box, Visit&& visit) const {
    for (int c = 0; c < (1 << dim); ++c) visit(child_box<dim>(box, c));
  }

  void add_box(int level, const BoxMultiIndex<dim>& box, const IntMultiIndex<dim>& at,
               SourceBatch<Scalar, dim>& batch) const {
    const std::uint64_t index = index_of(box, level);
    const std::size_t count = counts_[level][index];
    if (count == 0) return;
    const bool separated = apart<Scalar, dim>(grid_, level, box, at);
    if (separated && count > nodes_.size()) {
      add_nodes(level, box, multipole_[level][index], batch);
    } else if (count <= nodes_.size() || level == grid_.finest_level()) {
      add_sources(level, box, batch);
    } else {
      for_each_child(box, [&](const BoxMultiIndex<dim>& child) {
        add_box(level + 1, child, at, batch);
      });
    }
  }

  void add_nodes(int level, const BoxMultiIndex<dim>& box,
                 const std::vector<Scalar>& coefficients, SourceBatch<Scalar, dim>& batch) const {
    const Scalar h = grid_.box_width(level);
    Point<Scalar, dim> corner;
    for (int k = 0; k < dim; ++k) corner[k] = box_corner(box[k], h, grid_.origin[k]);
    const double* offset = offsets_[level].data();
    for (std::size_t t = 0; t < nodes_.size(); ++t, offset += dim) {
      Point<Scalar, dim> y;
      for (int k = 0; k < dim; ++k) y[k] = node_at_offset(offset[k], corner[k]);
      batch.add(y, coefficients[t]);
    }
  }

  void add_sources(int level, const BoxMultiIndex<dim>& box,
                   SourceBatch<Scalar, dim>& batch) const {
    const std::uint64_t index = index_of(box, level);
    if (counts_[level][index] == 0) return;
    if (level == grid_.finest_level()) {
      for (const std::size_t j : members_[index]) batch.add(sources_[j], weights_[j]);
      return;
    }
    for_each_child(box, [&](const BoxMultiIndex<dim>& child) {
      add_sources(level + 1, child, batch);
    });
  }

  const BoxGrid<Scalar, dim>& grid_;
  PointView<Scalar, dim> nodes_;
  const std::vector<CoefficientTable<Scalar>>& multipole_;
  const std::vector<std::vector<std::size_t>>& counts_;
  const MemberLists& members_;
  PointView<Scalar, dim> sources_;
  ValueView<Scalar> weights_;
  // offsets_[level][t * dim + k]: node t's offset from a box's corner.
  std::vector<std::vector<double>> offsets_;
};

// The transpose for sources around a region (its box's light neighbours,
// the sources around its core): a box holding targets, well separated from
// the source and holding more targets than its nodes, takes the source into
// its local expansion (P2L); a box holding at most that many, or a finest
// box touching the source, its targets take it directly; any other box
// passes it to its children. Sources are walked in order, so every list
// below holds its sources in that order.
template <class Scalar, int dim>
class SurroundingsWalk {
 public:
  SurroundingsWalk(const BoxGrid<Scalar, dim>& grid, std::size_t nodes,
                   const std::vector<std::vector<std::size_t>>& target_counts)
      : grid_(grid), nodes_(nodes), counts_(target_counts) {}

  void add(std::size_t source, const IntMultiIndex<dim>& at) {
    add_box(0, BoxMultiIndex<dim>{}, source, at);
  }

  // (level, box) -> the sources of its local expansion; finest box -> the
  // sources its targets take directly.
  std::map<std::pair<int, std::uint64_t>, std::vector<std::size_t>> expansions;
  std::map<std::uint64_t, std::vector<std::size_t>> direct;

 private:
  std::uint64_t index_of(const BoxMultiIndex<dim>& box, int level) const {
    return static_cast<std::uint64_t>(grid_.index(signed_multi_index<dim>(box), level));
  }

  void add_box(int level, const BoxMultiIndex<dim>& box, std::size_t source,
               const IntMultiIndex<dim>& at) {
    const std::uint64_t index = index_of(box, level);
    const std::size_t count = counts_[level][index];
    if (count == 0) return;
    if (count > nodes_ && apart<Scalar, dim>(grid_, level, box, at)) {
      expansions[{level, index}].push_back(source);
    } else if (count <= nodes_ || level == grid_.finest_level()) {
      add_direct(level, box, source);
    } else {
      for (int c = 0; c < (1 << dim); ++c) add_box(level + 1, child_box<dim>(box, c), source, at);
    }
  }

  void add_direct(int level, const BoxMultiIndex<dim>& box, std::size_t source) {
    const std::uint64_t index = index_of(box, level);
    if (counts_[level][index] == 0) return;
    if (level == grid_.finest_level()) {
      direct[index].push_back(source);
      return;
    }
    for (int c = 0; c < (1 << dim); ++c) add_direct(level + 1, child_box<dim>(box, c), source);
  }

  const BoxGrid<Scalar, dim>& grid_;
  std::size_t nodes_;
  const std::vector<std::vector<std::size_t>>& counts_;
};

}  // namespace

template <class Scalar, int dim>
void VORN<Scalar, dim>::add_region_beside(const Hierarchy& region,
                                          std::vector<coefficient_table>& multipole,
                                          point_view targets, weight_view weights,
                                          point_view sources, vector_type& sums,
                                          vector_type* grad) const {
  const BoxGrid<Scalar, dim>& grid = region.grid;
  const int finest = grid.finest_level();
  // The levels above the passes' (M2M carries on to the whole cube).
  for (int child = std::min(finest, 2); child >= 1; --child)
    ops::M2M(region.basis, std::uint64_t{1} << child, multipole[child], multipole[child - 1],
             execution(), transfers_by_axis());
  const std::vector<std::vector<std::size_t>> counts =
      box_source_counts<Scalar, dim>(grid, region.sources.members);
  const OutsideWalk<Scalar, dim> walk(grid, region.basis.nodes, multipole, counts,
                                      region.sources.members, sources, weights);

  // The targets by their box of the extended finest level, in input order
  // within a box.
  std::vector<IntMultiIndex<dim>> at(targets.size());
  for (std::size_t i = 0; i < targets.size(); ++i) at[i] = extended_box<Scalar, dim>(grid, targets[i]);
  std::vector<std::size_t> order(targets.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return at[a] < at[b] || (at[a] == at[b] && a < b);
  });
  std::vector<std::size_t> first;  // group g: order[first[g] .. first[g + 1])
  for (std::size_t r = 0; r < order.size(); ++r)
    if (r == 0 || at[order[r]] != at[order[r - 1]]) first.push_back(r);
  first.push_back(order.size());

  sums.assign(targets.size(), Scalar(0));
  if (grad) grad->assign(targets.size() * dim, Scalar(0));
  with_kernel([&](const auto& kernel) {
    using K = std::decay_t<decltype(kernel)>;
    parallel_for_blocks(first.size() - 1, 4, execution().threads,
                        [&](std::size_t begin, std::size_t end) {
      SourceBatch<Scalar, dim> batch;
      for (std::size_t g = begin; g < end; ++g) {
        walk.gather(at[order[first[g]]], batch);
        const std::size_t* rows = &order[first[g]];
        const std::size_t count = first[g + 1] - first[g];
        if constexpr (std::is_same_v<K, CompiledKernelLoops<Scalar, dim>>) {
          if (grad) {
            add_batch_with_gradient<Scalar, dim>(kernel, targets, rows, count,
                                                 point_view(batch.position),
                                                 weight_view(batch.weight), sums.data(),
                                                 grad->data(), exclude_self);
            continue;
          }
        }
        add_batch_to_targets<Scalar, dim>(kernel, targets, rows, count, batch, sums.data(),
                                          exclude_self);
      }
    });
  });
}

template <class Scalar, int dim>
void VORN<Scalar, dim>::add_region_surroundings(const Hierarchy& region,
                                                point_view region_targets, point_view around,
                                                weight_view around_weights, point_view chosen,
                                                const vector_type* root_local,
                                                std::vector<coefficient_table>& expansions,
                                                vector_type& sums, vector_type* grad) const {
  const BoxGrid<Scalar, dim>& grid = region.grid;
  const int finest = grid.finest_level();
  const std::size_t q = region.basis.nodes.size();
  const std::vector<std::vector<std::size_t>> counts =
      box_target_counts<Scalar, dim>(grid, region_targets);
  SurroundingsWalk<Scalar, dim> walk(grid, q, counts);
  for (std::size_t s = 0; s < around.size(); ++s) walk.add(s, extended_box<Scalar, dim>(grid, around[s]));

  // P2L: each listed box's nodes take its sources in order, from zero.
  expansions.assign(static_cast<std::size_t>(grid.levels), coefficient_table{});
  for (int level = 0; level <= finest; ++level) expansions[level].resize(grid.boxes(level));
  std::vector<std::pair<std::pair<int, std::uint64_t>, const std::vector<std::size_t>*>> listed;
  for (const auto& [key, sources] : walk.expansions) listed.push_back({key, &sources});
  std::vector<std::size_t> node_rows(q);
  for (std::size_t t = 0; t < q; ++t) node_rows[t] = t;
  with_kernel([&](const auto& kernel) {
    parallel_for_blocks(listed.size(), 4, execution().threads,
                        [&](std::size_t begin, std::size_t end) {
      std::vector<Point<Scalar, dim>> nodes;
      SourceBatch<Scalar, dim> batch;
      for (std::size_t e = begin; e < end; ++e) {
        const auto [level, box] = listed[e].first;
        place_nodes<Scalar, dim>(grid, level, grid.multi_index(box, level), region.basis.nodes, nodes);
        batch.clear();
        for (const std::size_t s : *listed[e].second) batch.add(around[s], around_weights[s]);
        std::vector<Scalar>& coefficients = expansions[level][box];
        coefficients.assign(q, Scalar(0));
        add_batch_to_targets<Scalar, dim>(kernel, point_view(nodes), node_rows.data(), q, batch,
                                          coefficients.data(), false);
      }
    });
  });
  if (root_local) {
    std::vector<Scalar>& root = expansions[0][0];
    if (root.empty()) root.assign(q, Scalar(0));
    for (std::size_t t = 0; t < q; ++t) root[t] += (*root_local)[t];
  }
  // Levels 0 and 1 carried down to level 2, where the passes' own begin.
  bool above = false;
  for (int level = 0; level < std::min(2, finest); ++level)
    for (const std::vector<Scalar>& coefficients : expansions[level])
      above = above || !coefficients.empty();
  if (above)
    for (int level = 0; level < 2; ++level)
      ops::L2L(region.basis, std::uint64_t{2} << level, expansions[level], expansions[level + 1],
               nullptr, execution(), transfers_by_axis());

  // The sources taken directly, per finest box of the chosen targets: from
  // zero, then added.
  if (walk.direct.empty()) return;
  const TargetGroups groups = group_targets_by_box<Scalar, dim>(
      chosen, grid.origin, grid.box_width(finest), grid.boxes_per_side(finest), kTargetChunk,
      true);
  vector_type part(chosen.size(), Scalar(0)), part_grad(grad ? chosen.size() * dim : 0, Scalar(0));
  with_kernel([&](const auto& kernel) {
    using K = std::decay_t<decltype(kernel)>;
    parallel_for_blocks(groups.chunks.size(), 4, execution().threads,
                        [&](std::size_t begin, std::size_t end) {
      SourceBatch<Scalar, dim> batch;
      for (std::size_t c = begin; c < end; ++c) {
        const TargetChunk& chunk = groups.chunks[c];
        const auto at = walk.direct.find(chunk.box);
        if (at == walk.direct.end()) continue;
        batch.clear();
        for (const std::size_t s : at->second) batch.add(around[s], around_weights[s]);
        const std::size_t* rows = &groups.order[chunk.begin];
        const std::size_t count = chunk.end - chunk.begin;
        if constexpr (std::is_same_v<K, CompiledKernelLoops<Scalar, dim>>) {
          if (grad) {
            add_batch_with_gradient<Scalar, dim>(kernel, chosen, rows, count,
                                                 point_view(batch.position),
                                                 weight_view(batch.weight), part.data(),
                                                 part_grad.data(), exclude_self);
            continue;
          }
        }
        add_batch_to_targets<Scalar, dim>(kernel, chosen, rows, count, batch, part.data(),
                                          exclude_self);
      }
    });
  });
  for (std::size_t r = 0; r < part.size(); ++r) {
    sums[r] += part[r];
    if (grad)
      for (int d = 0; d < dim; ++d) (*grad)[r * dim + d] += part_grad[r * dim + d];
  }
}

template <class Scalar, int dim>
typename VORN<Scalar, dim>::point_list VORN<Scalar, dim>::cube_nodes(
    const Hierarchy& hierarchy) const {
  point_list nodes;
  place_nodes<Scalar, dim>(hierarchy.grid, 0, BoxMultiIndex<dim>{}, hierarchy.basis.nodes, nodes);
  return nodes;
}

#define VORN_INSTANTIATE(S, D)                                                           \
  template void VORN<S, D>::add_region_beside(const Hierarchy&,                          \
                                              std::vector<CoefficientTable<S>>&,         \
                                              PointView<S, D>, ValueView<S>, PointView<S, D>, \
                                              std::vector<S>&, std::vector<S>*) const;     \
  template void VORN<S, D>::add_region_surroundings(                                     \
      const Hierarchy&, PointView<S, D>, PointView<S, D>, ValueView<S>, PointView<S, D>,  \
      const std::vector<S>*, std::vector<CoefficientTable<S>>&, std::vector<S>&,          \
      std::vector<S>*) const;                                                            \
  template PointList<S, D> VORN<S, D>::cube_nodes(const Hierarchy&) const;
VORN_FOR_EACH_VARIANT(VORN_INSTANTIATE)
#undef VORN_INSTANTIATE

}  // namespace vorn
