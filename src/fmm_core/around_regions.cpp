// Around a near region (VORN::NearRegion): the sums a blob's region leaves
// around it, taken through its grid instead of directly. One walk of the
// grid serves both directions (GridWalk).
//
// Beside it: targets beside its cube (those of a box beside a blob, a
// blob's own targets outside its core), whose near field would otherwise
// sum the blob's heavy boxes directly (about 10^5 sources each), read its
// multipoles: from the whole cube down, a box well separated from the
// target (not touching the box the target would lie in at that level, the
// grid extended beyond its cube) and holding more sources than its nodes
// gives its nodes; a box holding at most that many gives its sources; any
// other box its children, down to the finest level, whose boxes touching
// the target give their sources. The separation is that of M2L, so the
// error stays within the region's own. Targets in the same finest box of
// the extended grid take the same walk: its terms are gathered once and
// summed across them, each target in walk order (children in ascending
// linear index, nodes and members in order) from zero, for any thread
// count.
//
// Its surroundings (the sources around it) reach its targets by the same
// walk counting targets (P2L where apart, directly near them), and where
// its cube lies in its targets' box, the outer grid's local expansion
// there reaches them at its cube's nodes (cube_nodes, evaluated by the
// caller).
#include <algorithm>
#include <cstddef>
#include <cstdint>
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

// The walk of a grid from its whole cube for one point (in the box `at` of
// the extended finest level), by `counts`, the points on the other side of
// the sums (sources for a target, targets for a source): a box apart from
// the point (M2L's separation) holding more of them than `nodes` calls
// far(level, index, box); a box holding at most that many, or a finest box
// touching the point, near(index) for each finest box below it holding some;
// any other box hands on to its children. Children in ascending linear
// index, so the calls come in one order for a given point.
template <class Scalar, int dim, class Far, class Near>
class GridWalk {
 public:
  GridWalk(const BoxGrid<Scalar, dim>& grid, const std::vector<std::vector<std::size_t>>& counts,
           std::size_t nodes, Far& far, Near& near)
      : grid_(grid), counts_(counts), nodes_(nodes), far_(far), near_(near) {}

  void from_the_top(const IntMultiIndex<dim>& at) { visit(0, BoxMultiIndex<dim>{}, at); }

 private:
  std::uint64_t index_of(const BoxMultiIndex<dim>& box, int level) const {
    return static_cast<std::uint64_t>(grid_.index(signed_multi_index<dim>(box), level));
  }

  void visit(int level, const BoxMultiIndex<dim>& box, const IntMultiIndex<dim>& at) {
    const std::uint64_t index = index_of(box, level);
    const std::size_t count = counts_[level][index];
    if (count == 0) return;
    if (count > nodes_ && apart<Scalar, dim>(grid_, level, box, at)) {
      far_(level, index, box);
    } else if (count <= nodes_ || level == grid_.finest_level()) {
      below(level, box);
    } else {
      for (int c = 0; c < (1 << dim); ++c) visit(level + 1, child_box<dim>(box, c), at);
    }
  }

  void below(int level, const BoxMultiIndex<dim>& box) {
    const std::uint64_t index = index_of(box, level);
    if (counts_[level][index] == 0) return;
    if (level == grid_.finest_level()) {
      near_(index);
      return;
    }
    for (int c = 0; c < (1 << dim); ++c) below(level + 1, child_box<dim>(box, c));
  }

  const BoxGrid<Scalar, dim>& grid_;
  const std::vector<std::vector<std::size_t>>& counts_;
  std::size_t nodes_;
  Far& far_;
  Near& near_;
};

// Lists of indices by box of a grid's levels (a slot per box, as the
// grid's counts hold), each in the order added.
class BoxLists {
 public:
  template <class Grid>
  explicit BoxLists(const Grid& grid) : slot_(static_cast<std::size_t>(grid.levels)) {
    for (int level = 0; level < grid.levels; ++level) slot_[level].assign(grid.boxes(level), kNone);
  }
  void add(int level, std::uint64_t box, std::size_t index) {
    std::uint32_t& slot = slot_[level][box];
    if (slot == kNone) {
      slot = static_cast<std::uint32_t>(lists_.size());
      keys_.push_back({level, box});
      lists_.emplace_back();
    }
    lists_[slot].push_back(index);
  }
  bool empty() const { return lists_.empty(); }
  // Box `box` of `level`'s list, null where none was added.
  const std::vector<std::size_t>* find(int level, std::uint64_t box) const {
    const std::uint32_t slot = slot_[level][box];
    return slot == kNone ? nullptr : &lists_[slot];
  }
  // The lists by ascending (level, box).
  std::vector<std::pair<std::pair<int, std::uint64_t>, const std::vector<std::size_t>*>> in_order()
      const {
    std::vector<std::pair<std::pair<int, std::uint64_t>, const std::vector<std::size_t>*>> listed;
    for (std::size_t k = 0; k < keys_.size(); ++k) listed.push_back({keys_[k], &lists_[k]});
    std::sort(listed.begin(), listed.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    return listed;
  }

 private:
  static constexpr std::uint32_t kNone = ~std::uint32_t{0};
  std::vector<std::vector<std::uint32_t>> slot_;
  std::vector<std::pair<int, std::uint64_t>> keys_;
  std::vector<std::vector<std::size_t>> lists_;
};

template <class Scalar, int dim, class Far, class Near>
void walk_grid(const BoxGrid<Scalar, dim>& grid,
               const std::vector<std::vector<std::size_t>>& counts, std::size_t nodes,
               const IntMultiIndex<dim>& at, Far&& far, Near&& near) {
  GridWalk<Scalar, dim, std::remove_reference_t<Far>, std::remove_reference_t<Near>> walk(
      grid, counts, nodes, far, near);
  walk.from_the_top(at);
}

// result[rows] (and grad, null: none) += the batch's terms, as the block
// loops sum them; a gradient only with a catalogue kernel (callers refuse
// the others first).
template <class Scalar, int dim, class K>
void add_batch(const K& kernel, PointView<Scalar, dim> targets, const std::size_t* rows,
               std::size_t count, const SourceBatch<Scalar, dim>& batch, Scalar* result,
               Scalar* grad, bool exclude_self) {
  if constexpr (std::is_same_v<K, CompiledKernelLoops<Scalar, dim>>) {
    if (grad) {
      add_batch_with_gradient<Scalar, dim>(kernel, targets, rows, count,
                                           PointView<Scalar, dim>(batch.position),
                                           ValueView<Scalar>(batch.weight), result, grad,
                                           exclude_self);
      return;
    }
  }
  add_batch_to_targets<Scalar, dim>(kernel, targets, rows, count, batch, result, exclude_self);
}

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
  const MemberLists& members = region.sources.members;
  const std::size_t q = region.basis.nodes.size();
  // A walk takes a near box's sources as one run.
  const SourcesInBoxOrder<Scalar, dim> by_box(members, sources, weights, execution().threads);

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
    parallel_for_blocks(first.size() - 1, 4, execution().threads,
                        [&](std::size_t begin, std::size_t end) {
      SourceBatch<Scalar, dim> batch;
      point_list nodes;
      for (std::size_t g = begin; g < end; ++g) {
        // A far box's nodes with its coefficients; a near one's sources.
        batch.clear();
        walk_grid<Scalar, dim>(
            grid, counts, q, at[order[first[g]]],
            [&](int level, std::uint64_t index, const BoxMultiIndex<dim>& box) {
              place_nodes<Scalar, dim>(grid, level, box, region.basis.nodes, nodes);
              batch.append(nodes.data(), multipole[level][index].data(), q);
            },
            [&](std::uint64_t index) {
              const std::size_t first = by_box.first[index];
              batch.append(by_box.position.data() + first, by_box.weight.data() + first,
                           by_box.count(index));
            });
        add_batch<Scalar, dim>(kernel, targets, &order[first[g]], first[g + 1] - first[g], batch,
                               sums.data(), grad ? grad->data() : nullptr, exclude_self);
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
  // The walk of each source in order: (level, box) -> the sources of its
  // local expansion, finest box -> the sources its targets take directly,
  // each list in source order.
  BoxLists by_expansion(grid), direct(grid);
  for (std::size_t s = 0; s < around.size(); ++s)
    walk_grid<Scalar, dim>(
        grid, counts, q, extended_box<Scalar, dim>(grid, around[s]),
        [&](int level, std::uint64_t index, const BoxMultiIndex<dim>&) {
          by_expansion.add(level, index, s);
        },
        [&](std::uint64_t index) { direct.add(finest, index, s); });

  // P2L: each listed box's nodes take its sources in order, from zero.
  expansions.assign(static_cast<std::size_t>(grid.levels), coefficient_table{});
  for (int level = 0; level <= finest; ++level) expansions[level].resize(grid.boxes(level));
  const std::vector<std::pair<std::pair<int, std::uint64_t>, const std::vector<std::size_t>*>>
      listed = by_expansion.in_order();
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
  if (direct.empty()) return;
  const TargetGroups groups = group_targets_by_box<Scalar, dim>(
      chosen, grid.origin, grid.box_width(finest), grid.boxes_per_side(finest), kTargetChunk,
      true);
  vector_type part(chosen.size(), Scalar(0)), part_grad(grad ? chosen.size() * dim : 0, Scalar(0));
  with_kernel([&](const auto& kernel) {
    parallel_for_blocks(groups.chunks.size(), 4, execution().threads,
                        [&](std::size_t begin, std::size_t end) {
      SourceBatch<Scalar, dim> batch;
      for (std::size_t c = begin; c < end; ++c) {
        const TargetChunk& chunk = groups.chunks[c];
        const std::vector<std::size_t>* sources = direct.find(finest, chunk.box);
        if (!sources) continue;
        batch.clear();
        for (const std::size_t s : *sources) batch.add(around[s], around_weights[s]);
        add_batch<Scalar, dim>(kernel, chosen, &groups.order[chunk.begin],
                               chunk.end - chunk.begin, batch, part.data(),
                               grad ? part_grad.data() : nullptr, exclude_self);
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
