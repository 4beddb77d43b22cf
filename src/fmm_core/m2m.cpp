// Multipole-to-multipole: the coefficients of every parent box are the child
// coefficients re-interpolated onto the parent's Chebyshev nodes.
//
// The interpolation weights depend only on (child node, parent node, child
// position), so one transfer table serves the whole level. Each parent sums
// its children in ascending linear index (child positions 0 .. 2^dim - 1)
// and, within a child, the child nodes in order; parents are independent.
#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "vorn/box_location.hpp"
#include "vorn/fatal.hpp"
#include "vorn/operators.hpp"
#include "vorn/parallel.hpp"
#include "vorn/transfer_weights.hpp"
#include "vorn/vorn.hpp"

namespace vorn {
namespace {

// Linear indices of a parent's children, by position c = 0 .. 2^dim - 1
// (ascending linear index).
template <int dim>
std::array<std::uint64_t, (1 << dim)> children_of(std::uint64_t parent_index,
                                                  std::uint64_t n_child) {
  const int n_parent = static_cast<int>(n_child / 2);
  const BoxMultiIndex<dim> p = box_multi_index<dim>(parent_index, n_parent);
  std::array<std::uint64_t, (1 << dim)> children;
  for (int c = 0; c < (1 << dim); ++c) {
    std::uint64_t i = 0;
    for (int k = 0; k < dim; ++k) i = i * n_child + 2 * p[k] + child_position_bit<dim>(c, k);
    children[c] = i;
  }
  return children;
}

// parent[b] += child[a] * T[a][b][c] for the children of one parent, children
// in ascending linear index and child nodes in order.
template <class Scalar, int dim>
void gather_children(std::uint64_t parent_index, std::uint64_t n_child,
                     const std::vector<Scalar>& transfer, const CoefficientTable<Scalar>& child,
                     std::size_t q, Scalar* parent) {
  const auto children = children_of<dim>(parent_index, n_child);
  for (int c = 0; c < (1 << dim); ++c) {
    const std::uint64_t i = children[c];
    if (child[i].empty()) continue;  // a box without sources: zeros add nothing
    const Scalar* coefficients = child[i].data();
    for (std::size_t a = 0; a < q; ++a) {
      const Scalar x = coefficients[a];
      const Scalar* __restrict weights = &transfer[(static_cast<std::size_t>(c) * q + a) * q];
      Scalar* __restrict out = parent;
      for (std::size_t b = 0; b < q; ++b) out[b] = out[b] + x * weights[b];
    }
  }
}

}  // namespace

namespace ops {

template <class Scalar, int dim>
void M2M(const ChebyshevBasis<Scalar, dim>& basis, std::uint64_t n_child,
         const CoefficientTable<Scalar>& child, CoefficientTable<Scalar>& parent,
         Execution execution, bool by_axis) {
  const std::uint64_t boxes = grid_cells<dim>(n_child);
  if (child.size() != boxes) VORN_FATAL("%s:%d ERROR : size error %zu != %zu\n", child.size(),
                                        static_cast<std::size_t>(boxes));
  parent.resize(boxes >> dim);
  if (child.size() != parent.size() << dim)
    VORN_FATAL("%s:%d ERROR : size error %zu != %zu\n", child.size(), parent.size() << dim);

  const std::size_t q = basis.nodes.size();
  for (std::size_t i = 0; i < child.size(); ++i)
    if (!child[i].empty() && child[i].size() != q)
      VORN_FATAL("%s:%d ERROR : size error %zu != %zu\n", child[i].size(), q);
  // A parent gets coefficients when some child has them (an empty vector
  // stands for a box without sources, all zeros): adding a child's zero
  // terms would not change a bit of a sum that starts at +0.
  for (std::size_t o = 0; o < parent.size(); ++o) {
    bool occupied = false;
    for (const std::uint64_t i : children_of<dim>(o, n_child))
      occupied = occupied || !child[i].empty();
    if (occupied) {
      parent[o].assign(q, Scalar(0));
    } else {
      parent[o].clear();
    }
  }

  // A node count below one is invalid: transfer_weights reports it.
  if (basis.m < 1 && q > 0)
    transfer_weights<Scalar, dim>(basis.m, basis.nodes, TransferDirection::kChildToParent);
  const std::vector<Scalar>& transfer = basis.to_parent;
  if (by_axis && !basis.axis_to_parent.empty()) {
    // Each child one axis at a time, children in ascending linear index.
    counted_for_blocks(parent.size(), 64, execution.threads,
                       [&](std::size_t begin, std::size_t end) {
      std::vector<Scalar> scratch(2 * q);
      for (std::size_t o = begin; o < end; ++o) {
        if (parent[o].empty()) continue;
        const auto children = children_of<dim>(o, n_child);
        for (int c = 0; c < (1 << dim); ++c) {
          const std::vector<Scalar>& coefficients = child[children[c]];
          if (coefficients.empty()) continue;
          add_transfer_by_axis<Scalar, dim>(basis.axis_to_parent, basis.m, c,
                                            coefficients.data(), parent[o].data(),
                                            scratch.data());
        }
      }
    });
    return;
  }
  counted_for(parent.size(), execution.threads, [&](std::size_t o) {
    if (parent[o].empty()) return;
    gather_children<Scalar, dim>(o, n_child, transfer, child, q, parent[o].data());
  });
}

}  // namespace ops

// The transfer weights of poly_ord on the nodes given.
template <class Scalar, int dim>
void VORN<Scalar, dim>::M2M(std::uint64_t n_child, point_view nodes,
                            const coefficient_table& child, coefficient_table& parent) const {
  const int m = poly_ord + 1;
  const ChebyshevBasis<Scalar, dim> basis(
      m, nodes, m >= 1 ? ChebyshevBasis<Scalar, dim>::kToParent : 0u);
  ops::M2M(basis, n_child, child, parent, ops::Execution{uses_compiled_kernel()});
}

#define VORN_INSTANTIATE(S, D)                                                               \
  template void ops::M2M(const ChebyshevBasis<S, D>&, std::uint64_t,                         \
                         const CoefficientTable<S>&, CoefficientTable<S>&, ops::Execution,  \
                         bool);                                                         \
  template void VORN<S, D>::M2M(std::uint64_t, PointView<S, D>, const CoefficientTable<S>&, \
                                CoefficientTable<S>&) const;
VORN_FOR_EACH_VARIANT(VORN_INSTANTIATE)
#undef VORN_INSTANTIATE

}  // namespace vorn
