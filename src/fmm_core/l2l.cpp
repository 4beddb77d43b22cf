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

#include "vorn/box_location.hpp"
#include "vorn/fatal.hpp"
#include "vorn/math.hpp"
#include "vorn/parallel.hpp"
#include "vorn/vorn.hpp"

namespace vorn {
namespace {

// S_m(x_u, y_v) for all pairs of distinct coordinates, row u, column v.
template <class Scalar>
std::vector<Scalar> interpolation_weights(const TabulatedCoordinates<Scalar>& xs,
                                          const TabulatedCoordinates<Scalar>& ys) {
  const std::size_t columns = ys.values.size();
  std::vector<Scalar> weights(xs.values.size() * columns);
  for (std::size_t u = 0; u < xs.values.size(); ++u)
    for (std::size_t v = 0; v < columns; ++v)
      weights[u * columns + v] = SChebyshev_from_rows(xs.m, xs.row(u), ys.row(v));
  return weights;
}

// transfer[c][a][b] = prod over axes k = dim-1 .. 0 of
// S_m((s_k(c) + node_b[k]) * 0.5, node_a[k]), each factor multiplied in from
// the left onto a product that starts at 1. Laid out child node fastest so
// that the application runs along contiguous rows.
template <class Scalar, int dim>
std::vector<Scalar> local_transfer_table(int m, const PointList<Scalar, dim>& nodes) {
  constexpr int positions = 1 << dim;
  const std::size_t q = nodes.size();
  // No node count below one is valid: SChebyshev reports it.
  if (m < 1) SChebyshev<Scalar>(m, (Scalar(-1) + nodes[0][0]) * Scalar(0.5), nodes[0][0]);
  // weights[side][k][row * columns + column]: the factor of axis k, over the
  // distinct mapped child and parent coordinates.
  std::vector<TabulatedCoordinates<Scalar>> parent_values, child_values[2];
  std::vector<std::vector<Scalar>> weights[2];
  for (int k = 0; k < dim; ++k) {
    parent_values.push_back(TabulatedCoordinates<Scalar>::along_axis(m, nodes, k));
    for (int side = 0; side < 2; ++side) {
      const Scalar shift = side ? Scalar(1) : Scalar(-1);
      std::vector<Scalar> mapped(q);
      for (std::size_t b = 0; b < q; ++b) mapped[b] = (shift + nodes[b][k]) * Scalar(0.5);
      child_values[side].emplace_back(m, mapped);
      weights[side].push_back(interpolation_weights(child_values[side][k], parent_values[k]));
    }
  }
  std::vector<Scalar> transfer(positions * q * q);
  for (std::size_t a = 0; a < q; ++a) {
    for (std::size_t b = 0; b < q; ++b) {
      for (int c = 0; c < positions; ++c) {
        Scalar v = Scalar(1);
        for (int k = dim - 1; k >= 0; --k) {
          const int side = child_position_bit<dim>(c, k);
          const std::size_t columns = parent_values[k].values.size();
          const std::size_t row = child_values[side][k].index_of[b];
          v = weights[side][k][row * columns + parent_values[k].index_of[a]] * v;
        }
        transfer[(static_cast<std::size_t>(c) * q + a) * q + b] = v;
      }
    }
  }
  return transfer;
}

}  // namespace

template <class Scalar, int dim>
void VORN<Scalar, dim>::L2L(std::uint64_t n_child, const point_list& nodes,
                            const coefficient_table& parent, coefficient_table& child) const {
  const std::uint64_t half = n_child >> 1;
  const std::uint64_t expected = grid_cells<dim>(half);
  if (parent.size() != expected)
    VORN_FATAL("%s:%d ERROR : size error %zu != %zu\n", parent.size(),
               static_cast<std::size_t>(expected));
  const std::size_t q = nodes.size();
  child.resize(parent.size() << dim);
  for (auto& vector : child) vector.resize(q);
  if (child.empty() || q == 0) return;

  const std::vector<Scalar> transfer = local_transfer_table<Scalar, dim>(poly_ord + 1, nodes);
  const int side = static_cast<int>(n_child);
  const int parent_side = static_cast<int>(half);
  parallel_for_blocks(child.size(), 64, uses_default_kernel(),
                      [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      const BoxMultiIndex<dim> box = get_box_ind_of_ind(i, side);
      IntMultiIndex<dim> parent_box;
      int position = 0;
      for (int k = 0; k < dim; ++k) {
        parent_box[k] = static_cast<int>(box[k] >> 1);
        position = position * 2 + static_cast<int>(box[k] & 1);
      }
      const Scalar* from = parent[get_ind_of_box_ind(parent_box, parent_side)].data();
      const Scalar* table = transfer.data() + static_cast<std::size_t>(position) * q * q;
      Scalar* to = child[i].data();
      // child[b] gets parent[a] * T[a][b] for a ascending, b independent.
      for (std::size_t a = 0; a < q; ++a) {
        const Scalar pa = from[a];
        const Scalar* row = table + a * q;
        for (std::size_t b = 0; b < q; ++b) to[b] = to[b] + pa * row[b];
      }
    }
  });
}

#define VORN_INSTANTIATE(S, D)                                                         \
  template void VORN<S, D>::L2L(std::uint64_t, const PointList<S, D>&,                 \
                                const CoefficientTable<S>&, CoefficientTable<S>&) const;
VORN_FOR_EACH_VARIANT(VORN_INSTANTIATE)
#undef VORN_INSTANTIATE

}  // namespace vorn
