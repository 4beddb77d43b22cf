// Local-to-local translation: the downward pass from parents to children.
//
// It is the transpose of the multipole-to-multipole step: every child node is
// mapped into its parent's reference box and the parent's local expansion is
// interpolated there. The interpolation weights are S_m values tabulated from
// the Chebyshev rows of the distinct node coordinates; they are the very
// values SChebyshev returns.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "vorn/fatal.hpp"
#include "vorn/operators.hpp"
#include "vorn/parallel.hpp"
#include "vorn/transfer_weights.hpp"
#include "vorn/vorn.hpp"

namespace vorn {

template <class Scalar, int dim>
void VORN<Scalar, dim>::L2L(std::uint64_t n_child, point_view nodes,
                            const coefficient_table& parent, coefficient_table& child) const {
  L2L(n_child, nodes, parent, child, nullptr);
}

namespace ops {

template <class Scalar, int dim>
void L2L(const ChebyshevBasis<Scalar, dim>& basis, std::uint64_t n_child,
         const CoefficientTable<Scalar>& parent, CoefficientTable<Scalar>& child,
         const std::vector<char>* wanted, Execution execution, bool by_axis) {
  const std::uint64_t half = n_child >> 1;
  const std::uint64_t expected = grid_cells<dim>(half);
  if (parent.size() != expected)
    VORN_FATAL("%s:%d ERROR : size error %zu != %zu\n", parent.size(),
               static_cast<std::size_t>(expected));
  const std::size_t q = basis.nodes.size();
  // Only the wanted children get vectors (the parent of a wanted box is
  // wanted too, so every vector read here exists).
  child.resize(parent.size() << dim);
  for (std::size_t i = 0; i < child.size(); ++i)
    if (!wanted || (*wanted)[i]) child[i].resize(q);
  if (child.empty() || q == 0) return;

  // A node count below one is invalid: transfer_weights reports it.
  if (basis.m < 1)
    transfer_weights<Scalar, dim>(basis.m, basis.nodes, TransferDirection::kParentToChild);
  const std::vector<Scalar>& transfer = basis.to_child;
  const int side = static_cast<int>(n_child);
  const int parent_side = static_cast<int>(half);
  const bool axis_by_axis = by_axis && !basis.axis_to_child.empty();
  counted_for_blocks(child.size(), 64, execution.threads,
                      [&](std::size_t begin, std::size_t end) {
    std::vector<Scalar> scratch(axis_by_axis ? 2 * q : 0);
    for (std::size_t i = begin; i < end; ++i) {
      if (wanted && !(*wanted)[i]) continue;
      const BoxMultiIndex<dim> box = box_multi_index<dim>(i, side);
      IntMultiIndex<dim> parent_box;
      int position = 0;
      for (int k = 0; k < dim; ++k) {
        parent_box[k] = static_cast<int>(box[k] >> 1);
        position = position * 2 + static_cast<int>(box[k] & 1);
      }
      const std::vector<Scalar>& parent_vector = parent[box_index<dim>(parent_box, parent_side)];
      if (parent_vector.empty()) continue;  // a parent without a local expansion adds nothing
      const Scalar* from = parent_vector.data();
      Scalar* to = child[i].data();
      if (axis_by_axis) {
        add_transfer_by_axis<Scalar, dim>(basis.axis_to_child, basis.m, position, from, to,
                                          scratch.data());
        continue;
      }
      const Scalar* table = transfer.data() + static_cast<std::size_t>(position) * q * q;
      // child[b] gets parent[a] * T[a][b] for a ascending, b independent.
      for (std::size_t a = 0; a < q; ++a) {
        const Scalar pa = from[a];
        const Scalar* row = table + a * q;
        for (std::size_t b = 0; b < q; ++b) to[b] = to[b] + pa * row[b];
      }
    }
  });
}

}  // namespace ops

// The transfer weights of poly_ord on the nodes given.
template <class Scalar, int dim>
void VORN<Scalar, dim>::L2L(std::uint64_t n_child, point_view nodes,
                            const coefficient_table& parent, coefficient_table& child,
                            const std::vector<char>* wanted) const {
  const int m = poly_ord + 1;
  const ChebyshevBasis<Scalar, dim> basis(
      m, nodes, m >= 1 ? ChebyshevBasis<Scalar, dim>::kToChild : 0u);
  ops::L2L(basis, n_child, parent, child, wanted, ops::Execution{uses_compiled_kernel()});
}

#define VORN_INSTANTIATE(S, D)                                                         \
  template void ops::L2L(const ChebyshevBasis<S, D>&, std::uint64_t,                    \
                         const CoefficientTable<S>&, CoefficientTable<S>&,              \
                         const std::vector<char>*, ops::Execution, bool);              \
  template void VORN<S, D>::L2L(std::uint64_t, PointView<S, D>,                 \
                                const CoefficientTable<S>&, CoefficientTable<S>&) const;       \
  template void VORN<S, D>::L2L(std::uint64_t, PointView<S, D>,                 \
                                const CoefficientTable<S>&, CoefficientTable<S>&,      \
                                const std::vector<char>*) const;
VORN_FOR_EACH_VARIANT(VORN_INSTANTIATE)
#undef VORN_INSTANTIATE

}  // namespace vorn
