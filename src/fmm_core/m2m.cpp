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
#include "vorn/parallel.hpp"
#include "vorn/transfer_weights.hpp"
#include "vorn/vorn.hpp"

namespace vorn {
namespace {

// Linear indices of a parent's children, by position c = 0 .. 2^dim - 1
// (ascending linear index).
template <class Scalar, int dim>
std::array<std::uint64_t, (1 << dim)> children_of(const VORN<Scalar, dim>& engine,
                                                  std::uint64_t parent_index,
                                                  std::uint64_t n_child) {
  const int n_parent = static_cast<int>(n_child / 2);
  const BoxMultiIndex<dim> p = engine.get_box_ind_of_ind(parent_index, n_parent);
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
void gather_children(const VORN<Scalar, dim>& engine, std::uint64_t parent_index,
                     std::uint64_t n_child, const std::vector<Scalar>& transfer,
                     const CoefficientTable<Scalar>& child, std::size_t q, Scalar* parent) {
  const auto children = children_of(engine, parent_index, n_child);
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

template <class Scalar, int dim>
void VORN<Scalar, dim>::M2M(std::uint64_t n_child, point_view nodes,
                            const coefficient_table& child, coefficient_table& parent) const {
  const std::uint64_t boxes = grid_cells<dim>(n_child);
  if (child.size() != boxes) VORN_FATAL("%s:%d ERROR : size error %zu != %zu\n", child.size(),
                                        static_cast<std::size_t>(boxes));
  parent.resize(boxes >> dim);
  if (child.size() != parent.size() << dim)
    VORN_FATAL("%s:%d ERROR : size error %zu != %zu\n", child.size(), parent.size() << dim);

  const std::size_t q = nodes.size();
  for (std::size_t i = 0; i < child.size(); ++i)
    if (!child[i].empty() && child[i].size() != q)
      VORN_FATAL("%s:%d ERROR : size error %zu != %zu\n", child[i].size(), q);
  // A parent gets coefficients when some child has them (an empty vector
  // stands for a box without sources, all zeros): adding a child's zero
  // terms would not change a bit of a sum that starts at +0.
  for (std::size_t o = 0; o < parent.size(); ++o) {
    bool occupied = false;
    for (const std::uint64_t i : children_of(*this, o, n_child))
      occupied = occupied || !child[i].empty();
    if (occupied) {
      parent[o].assign(q, Scalar(0));
    } else {
      parent[o].clear();
    }
  }

  const std::vector<Scalar> transfer =
      transfer_weights<Scalar, dim>(poly_ord + 1, nodes, TransferDirection::kChildToParent);
  counted_for(parent.size(), uses_compiled_kernel(), [&](std::size_t o) {
    if (parent[o].empty()) return;
    gather_children<Scalar, dim>(*this, o, n_child, transfer, child, q, parent[o].data());
  });
}

#define VORN_INSTANTIATE(S, D)                                                               \
  template void VORN<S, D>::M2M(std::uint64_t, PointView<S, D>, const CoefficientTable<S>&, \
                                CoefficientTable<S>&) const;
VORN_FOR_EACH_VARIANT(VORN_INSTANTIATE)
#undef VORN_INSTANTIATE

}  // namespace vorn
