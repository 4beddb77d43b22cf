// Multipole-to-multipole: the coefficients of every parent box are the child
// coefficients re-interpolated onto the parent's Chebyshev nodes.
//
// The interpolation weights depend only on (child node, parent node, child
// position), so one transfer table serves the whole level. Each parent sums
// its children in ascending linear index (child positions 0 .. 2^dim - 1)
// and, within a child, the child nodes in order; parents are independent.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "vorn/box_location.hpp"
#include "vorn/fatal.hpp"
#include "vorn/math.hpp"
#include "vorn/parallel.hpp"
#include "vorn/vorn.hpp"

namespace vorn {
namespace {

// Transfer weights laid out [position][child node a][parent node b], so that
// the innermost loop of the application runs over parent nodes.
template <class Scalar, int dim>
class TransferTable {
 public:
  static constexpr int kPositions = 1 << dim;

  TransferTable(int m, const PointList<Scalar, dim>& nodes) : q_(nodes.size()) {
    weights_.resize(kPositions * q_ * q_);
    if (q_ == 0) return;
    if (m <= 0) {
      // No interpolation with no nodes per axis: SChebyshev reports it.
      SChebyshev<Scalar>(m, nodes[0][0], nodes[0][0]);
      return;
    }
    const std::size_t row = static_cast<std::size_t>(m);
    // Chebyshev rows of every parent node coordinate and of every child node
    // coordinate mapped into the parent, for both shifts.
    std::vector<Scalar> parent_rows(q_ * dim * row);
    std::vector<Scalar> child_rows(q_ * dim * 2 * row);
    for (std::size_t a = 0; a < q_; ++a) {
      for (int k = 0; k < dim; ++k) {
        tabulate_chebyshev<Scalar>(m, nodes[a][k], &parent_rows[(a * dim + k) * row]);
        for (int bit = 0; bit < 2; ++bit) {
          const Scalar shift = bit ? Scalar(1) : Scalar(-1);
          const Scalar mapped = (shift + nodes[a][k]) * Scalar(0.5);
          tabulate_chebyshev<Scalar>(m, mapped, &child_rows[((a * dim + k) * 2 + bit) * row]);
        }
      }
    }
    for (std::size_t a = 0; a < q_; ++a) {
      for (std::size_t b = 0; b < q_; ++b) {
        for (int c = 0; c < kPositions; ++c) {
          // Axes from the last (lowest bit of c) down to axis 0.
          Scalar v = Scalar(1);
          for (int k = dim - 1; k >= 0; --k) {
            const Scalar* parent_row = &parent_rows[(b * dim + k) * row];
            const Scalar* child_row = &child_rows[((a * dim + k) * 2 + child_position_bit<dim>(c, k)) * row];
            v = SChebyshev_from_rows<Scalar>(m, parent_row, child_row) * v;
          }
          weights_[(c * q_ + a) * q_ + b] = v;
        }
      }
    }
  }

  // Weights of child node a for every parent node, at child position c.
  const Scalar* row(int position, std::size_t a) const {
    return &weights_[(position * q_ + a) * q_];
  }

 private:
  std::size_t q_;
  std::vector<Scalar> weights_;
};

// parent[b] += child[a] * T[a][b][c] for the children of one parent, children
// in ascending linear index and child nodes in order.
template <class Scalar, int dim>
void gather_children(const VORN<Scalar, dim>& engine, std::uint64_t parent_index,
                     std::uint64_t n_child, const TransferTable<Scalar, dim>& transfer,
                     const CoefficientTable<Scalar>& child, std::size_t q, Scalar* parent) {
  const int n_parent = static_cast<int>(n_child / 2);
  const BoxMultiIndex<dim> p = engine.get_box_ind_of_ind(parent_index, n_parent);
  for (int c = 0; c < TransferTable<Scalar, dim>::kPositions; ++c) {
    std::uint64_t i = 0;
    for (int k = 0; k < dim; ++k) i = i * n_child + 2 * p[k] + child_position_bit<dim>(c, k);
    const Scalar* coefficients = child[i].data();
    for (std::size_t a = 0; a < q; ++a) {
      const Scalar x = coefficients[a];
      const Scalar* __restrict weights = transfer.row(c, a);
      Scalar* __restrict out = parent;
      for (std::size_t b = 0; b < q; ++b) out[b] = out[b] + x * weights[b];
    }
  }
}

}  // namespace

template <class Scalar, int dim>
void VORN<Scalar, dim>::M2M(std::uint64_t n_child, const point_list& nodes,
                            const coefficient_table& child, coefficient_table& parent) const {
  const std::uint64_t boxes = grid_cells<dim>(n_child);
  if (child.size() != boxes) VORN_FATAL("%s:%d ERROR : size error %zu != %zu\n", child.size(),
                                        static_cast<std::size_t>(boxes));
  parent.resize(boxes >> dim);
  if (child.size() != parent.size() << dim)
    VORN_FATAL("%s:%d ERROR : size error %zu != %zu\n", child.size(), parent.size() << dim);

  const std::size_t q = nodes.size();
  for (auto& coefficients : parent) coefficients.assign(q, Scalar(0));

  const TransferTable<Scalar, dim> transfer(poly_ord + 1, nodes);
  parallel_for(parent.size(), uses_default_kernel(), [&](std::size_t o) {
    gather_children<Scalar, dim>(*this, o, n_child, transfer, child, q, parent[o].data());
  });
}

#define VORN_INSTANTIATE(S, D)                                                               \
  template void VORN<S, D>::M2M(std::uint64_t, const PointList<S, D>&, const CoefficientTable<S>&, \
                                CoefficientTable<S>&) const;
VORN_FOR_EACH_VARIANT(VORN_INSTANTIATE)
#undef VORN_INSTANTIATE

}  // namespace vorn
