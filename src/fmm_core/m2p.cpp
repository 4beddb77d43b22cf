// Multipole-to-particle: every target adds the kernel at the Chebyshev nodes
// of the boxes in its interaction list, weighted by their coefficients.
//
// With a compiled kernel, targets sharing a box at this level share its
// interaction list, so the list and its node positions are built once per
// chunk of such targets.
// Each target still adds boxes in list order and nodes in node order,
// starting from its current result.
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "vorn/box_grid.hpp"
#include "vorn/box_location.hpp"
#include "vorn/operators.hpp"
#include "vorn/parallel.hpp"
#include "vorn/target_groups.hpp"
#include "vorn/vorn.hpp"

namespace vorn {
namespace {

// Physical positions of the nodes of every listed box, with their
// coefficients as weights, in list order then node order. The node offset is
// formed in double even for float, then rounded once.
template <class Scalar, int dim>
void collect_far_nodes(const BoxList& list, int n,
                       const Point<Scalar, dim>& origin, Scalar h,
                       PointView<Scalar, dim> nodes, const CoefficientTable<Scalar>& table,
                       SourceBatch<Scalar, dim>& batch) {
  batch.clear();
  for (const std::uint64_t r : list) {
    const BoxMultiIndex<dim> box = box_multi_index<dim>(r, n);
    Point<Scalar, dim> corner;
    for (int k = 0; k < dim; ++k) corner[k] = box_corner(box[k], h, origin[k]);
    // A box without sources (an empty vector) has zero coefficients: its
    // nodes still come, so every target keeps its terms and their order.
    const std::vector<Scalar>& coefficients = table[r];
    for (std::size_t t = 0; t < nodes.size(); ++t) {
      Point<Scalar, dim> y;
      for (int k = 0; k < dim; ++k) y[k] = node_in_box(nodes[t][k], h, corner[k]);
      batch.add(y, coefficients.empty() ? Scalar(0) : coefficients[t]);
    }
  }
}

// Targets sharing a box at this level, a chunk at a time, against the
// nodes of the box's interaction list (block loops: a compiled or user batch
// kernel; threads only when the kernel allows them).
template <class Scalar, int dim, class K>
void M2P_grouped(const K& kernel, PointView<Scalar, dim> targets, int side,
                 const Point<Scalar, dim>& origin, Scalar h, PointView<Scalar, dim> nodes,
                 const CoefficientTable<Scalar>& table, std::vector<Scalar>& result,
                 Scalar* grad, ops::Execution execution) {
  const TargetGroups groups =
      group_targets_by_box<Scalar, dim>(targets, origin, h, side, kTargetChunk, true);
  counted_for_blocks(groups.chunks.size(), 4, execution.threads,
                     [&](std::size_t first, std::size_t last) {
    SourceBatch<Scalar, dim> batch;
    bool have_batch = false;
    std::uint64_t batch_box = 0;
    for (std::size_t c = first; c < last; ++c) {
      const TargetChunk& chunk = groups.chunks[c];
      // Consecutive chunks of one box share its list and node positions.
      if (!have_batch || chunk.box != batch_box) {
        const BoxList list =
            interaction_list<dim>(signed_multi_index<dim>(box_multi_index<dim>(chunk.box, side)),
                                  side);
        collect_far_nodes<Scalar, dim>(list, side, origin, h, nodes, table, batch);
        batch_box = chunk.box;
        have_batch = true;
      }
      if constexpr (std::is_same_v<K, CompiledKernelLoops<Scalar, dim>>) {
        if (grad) {
          add_batch_with_gradient<Scalar, dim>(kernel, targets, &groups.order[chunk.begin],
                                               chunk.end - chunk.begin,
                                               PointView<Scalar, dim>(batch.position),
                                               ValueView<Scalar>(batch.weight), result.data(),
                                               grad, false);
          continue;
        }
      }
      add_batch_to_targets<Scalar, dim>(kernel, targets, &groups.order[chunk.begin],
                                        chunk.end - chunk.begin, batch, result.data(), false);
    }
    return groups.chunks[last - 1].end - groups.chunks[first].begin;  // targets done
  });
}

// M2P on a level with `side` boxes per side of edge h: the loops of the
// free operator and of the engine's member.
template <class Scalar, int dim, class K>
void M2P_on_level(const K& kernel, PointView<Scalar, dim> targets, int side,
                  const Point<Scalar, dim>& origin, Scalar h, PointView<Scalar, dim> nodes,
                  const CoefficientTable<Scalar>& table, std::vector<Scalar>& result,
                  Scalar* grad, ops::Execution execution) {
  if constexpr (is_compiled_kernel_v<K>) {
    M2P_grouped<Scalar, dim>(kernel, targets, side, origin, h, nodes, table, result, grad,
                             execution);
  } else {
    // A user kernel is called target by target in input order, on the
    // caller's thread. Nodes of far boxes never coincide with a target.
    SourceBatch<Scalar, dim> batch;
    for (std::size_t i = 0; i < targets.size(); ++i) {
      checkpoint();
      const BoxList list =
          interaction_list<dim>(locate_box<Scalar, dim>(targets[i], origin, h, side), side);
      collect_far_nodes<Scalar, dim>(list, side, origin, h, nodes, table, batch);
      add_batch_to_targets<Scalar, dim>(kernel, targets, &i, 1, batch, result.data(), false);
      count_done(1);
    }
  }
}

}  // namespace

namespace ops {

template <class Scalar, int dim, class K>
void M2P(const BoxGrid<Scalar, dim>& grid, int level, const ChebyshevBasis<Scalar, dim>& basis,
         const K& kernel, Given<PointView<Scalar, dim>> targets,
         const CoefficientTable<Scalar>& table, std::vector<Scalar>& result, Scalar* grad,
         Execution execution) {
  M2P_on_level<Scalar, dim>(kernel, targets, grid.boxes_per_side(level), grid.origin,
                            grid.box_width(level), basis.nodes, table, result, grad, execution);
}

}  // namespace ops

template <class Scalar, int dim>
void VORN<Scalar, dim>::M2P(point_view targets, std::uint64_t n, const point_type& origin,
                            Scalar length, point_view nodes, const coefficient_table& table,
                            vector_type& result, Scalar* grad) const {
  const int side = static_cast<int>(n);
  const Scalar h = length / static_cast<Scalar>(n);
  if (grad) require_kernel_gradient();
  with_kernel([&](const auto& kernel) {
    M2P_on_level<Scalar, dim>(kernel, targets, side, origin, h, nodes, table, result, grad,
                              execution());
  });
}

#define VORN_M2P_FOR_KERNEL(S, D, K)                                                           \
  template void ops::M2P(const BoxGrid<S, D>&, int, const ChebyshevBasis<S, D>&, const K<S, D>&, \
                         PointView<S, D>, const CoefficientTable<S>&, std::vector<S>&, S*,     \
                         ops::Execution);
#define VORN_INSTANTIATE(S, D)                                                                \
  VORN_M2P_FOR_KERNEL(S, D, CompiledKernelLoops)                              \
  VORN_M2P_FOR_KERNEL(S, D, UserKernelLoops)                                  \
  VORN_M2P_FOR_KERNEL(S, D, StoredKernel)                                     \
  template void VORN<S, D>::M2P(PointView<S, D>, std::uint64_t, const Point<S, D>&, S, \
                                PointView<S, D>, const CoefficientTable<S>&,           \
                                std::vector<S>&, S*) const;
VORN_FOR_EACH_VARIANT(VORN_INSTANTIATE)
#undef VORN_INSTANTIATE
#undef VORN_M2P_FOR_KERNEL

}  // namespace vorn
