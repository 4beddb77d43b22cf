// A near region's sources summed for targets beside its cube: the targets
// of a box beside a blob, and a blob's own targets outside its core, whose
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
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <type_traits>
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

// counts[level][box]: the sources of the box and all its descendants.
template <class Scalar, int dim>
std::vector<std::vector<std::size_t>> box_source_counts(const BoxGrid<Scalar, dim>& grid,
                                                        const MemberLists& members) {
  const int finest = grid.finest_level();
  std::vector<std::vector<std::size_t>> counts(static_cast<std::size_t>(grid.levels));
  for (int level = 0; level <= finest; ++level) counts[level].assign(grid.boxes(level), 0);
  for (std::uint64_t b = 0; b < members.size(); ++b) {
    if (members[b].empty()) continue;
    BoxMultiIndex<dim> box = grid.multi_index(b, finest);
    for (int level = finest; level >= 0; --level) {
      std::uint64_t index = 0;
      for (int k = 0; k < dim; ++k)
        index = index * static_cast<std::uint64_t>(grid.boxes_per_side(level)) + box[k];
      counts[level][index] += members[b].size();
      for (int k = 0; k < dim; ++k) box[k] >>= 1;
    }
  }
  return counts;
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
    for (int c = 0; c < (1 << dim); ++c) {
      BoxMultiIndex<dim> child;
      for (int k = 0; k < dim; ++k)
        child[k] = 2 * box[k] + static_cast<std::uint64_t>(child_position_bit<dim>(c, k));
      visit(child);
    }
  }

  void add_box(int level, const BoxMultiIndex<dim>& box, const IntMultiIndex<dim>& at,
               SourceBatch<Scalar, dim>& batch) const {
    const std::uint64_t index = index_of(box, level);
    const std::size_t count = counts_[level][index];
    if (count == 0) return;
    const int finest = grid_.finest_level();
    bool separated = false;
    for (int k = 0; k < dim; ++k) {
      const std::int64_t gap = static_cast<std::int64_t>(parent_component(at[k], finest - level)) -
                               static_cast<std::int64_t>(box[k]);
      separated = separated || gap >= 2 || gap <= -2;
    }
    if (separated && count > nodes_.size()) {
      add_nodes(level, box, multipole_[level][index], batch);
    } else if (count <= nodes_.size() || level == finest) {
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
  const Scalar h = grid.box_width(finest);
  std::vector<IntMultiIndex<dim>> at(targets.size());
  for (std::size_t i = 0; i < targets.size(); ++i)
    for (int k = 0; k < dim; ++k)
      at[i][k] = outside_box_component(box_units(targets[i][k], grid.origin[k], h));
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

#define VORN_INSTANTIATE(S, D)                                                           \
  template void VORN<S, D>::add_region_beside(const Hierarchy&,                          \
                                              std::vector<CoefficientTable<S>>&,         \
                                              PointView<S, D>, ValueView<S>, PointView<S, D>, \
                                              std::vector<S>&, std::vector<S>*) const;
VORN_FOR_EACH_VARIANT(VORN_INSTANTIATE)
#undef VORN_INSTANTIATE

}  // namespace vorn
