// Interpolation weights between the Chebyshev nodes of a parent box and those
// of its children, shared by M2M (children onto the parent) and L2L (the
// parent onto its children). A child node with reference coordinate x lies
// at (s + x) * 0.5 in its parent, s = +1 where the child position has the
// axis bit set and -1 otherwise.
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

#include "vorn/box_location.hpp"
#include "vorn/math.hpp"
#include "vorn/types.hpp"

namespace vorn {

enum class TransferDirection {
  // weights[(c * q + a) * q + b], a child node, b parent node:
  // prod_k S_m(node_b[k], (s_k(c) + node_a[k]) * 0.5).
  kChildToParent,
  // weights[(c * q + a) * q + b], a parent node, b child node:
  // prod_k S_m((s_k(c) + node_b[k]) * 0.5, node_a[k]).
  kParentToChild,
};

// The one-axis factors of the transfer weights: factor[side][k][u * parents
// + v] for distinct mapped child coordinate u (the child on `side` of axis
// k) and distinct parent coordinate v of axis k.
template <class Scalar>
struct TransferFactors {
  std::vector<TabulatedCoordinates<Scalar>> parent_values, child_values[2];
  std::vector<std::vector<Scalar>> factor[2];
};

template <class Scalar, int dim>
TransferFactors<Scalar> transfer_factors(int m, PointView<Scalar, dim> nodes, bool child_first) {
  const std::size_t q = nodes.size();
  TransferFactors<Scalar> f;
  for (int k = 0; k < dim; ++k) {
    f.parent_values.push_back(TabulatedCoordinates<Scalar>::along_axis(m, nodes, k));
    const TabulatedCoordinates<Scalar>& parents = f.parent_values.back();
    for (int side = 0; side < 2; ++side) {
      const Scalar shift = side ? Scalar(1) : Scalar(-1);
      std::vector<Scalar> mapped(q);
      for (std::size_t t = 0; t < q; ++t) mapped[t] = (shift + nodes[t][k]) * Scalar(0.5);
      f.child_values[side].emplace_back(m, mapped);
      const TabulatedCoordinates<Scalar>& children = f.child_values[side].back();
      std::vector<Scalar> weights(children.values.size() * parents.values.size());
      for (std::size_t u = 0; u < children.values.size(); ++u)
        for (std::size_t v = 0; v < parents.values.size(); ++v)
          weights[u * parents.values.size() + v] =
              child_first ? SChebyshev_from_rows(m, children.row(u), parents.row(v))
                          : SChebyshev_from_rows(m, parents.row(v), children.row(u));
      f.factor[side].push_back(std::move(weights));
    }
  }
  return f;
}

// The product runs over the axes from the last down to axis 0, each factor
// multiplied in from the left onto 1. Factors come from the Chebyshev rows of
// the distinct coordinates of each axis, so they are the bits SChebyshev
// returns. The last index is contiguous: applications run along it.
template <class Scalar, int dim>
std::vector<Scalar> transfer_weights(int m, PointView<Scalar, dim> nodes,
                                     TransferDirection direction) {
  constexpr int positions = 1 << dim;
  const std::size_t q = nodes.size();
  const bool child_first = direction == TransferDirection::kParentToChild;
  if (q == 0) return {};
  if (m < 1) {
    // No node count below one is valid: the first factor's SChebyshev call
    // reports it.
    const Scalar parent = nodes[0][dim - 1];
    const Scalar mapped = (Scalar(-1) + nodes[0][dim - 1]) * Scalar(0.5);
    if (child_first) {
      SChebyshev<Scalar>(m, mapped, parent);
    } else {
      SChebyshev<Scalar>(m, parent, mapped);
    }
  }

  const TransferFactors<Scalar> f = transfer_factors<Scalar, dim>(m, nodes, child_first);
  const auto& parent_values = f.parent_values;
  const auto& child_values = f.child_values;
  const auto& factor = f.factor;

  std::vector<Scalar> weights(positions * q * q);
  for (std::size_t a = 0; a < q; ++a) {
    for (std::size_t b = 0; b < q; ++b) {
      const std::size_t child = child_first ? b : a;
      const std::size_t parent = child_first ? a : b;
      for (int c = 0; c < positions; ++c) {
        Scalar v = Scalar(1);
        for (int k = dim - 1; k >= 0; --k) {
          const int side = child_position_bit<dim>(c, k);
          const std::size_t u = child_values[side][k].index_of[child];
          const std::size_t w = parent_values[k].index_of[parent];
          v = factor[side][k][u * parent_values[k].values.size() + w] * v;
        }
        weights[(static_cast<std::size_t>(c) * q + a) * q + b] = v;
      }
    }
  }
  return weights;
}

// The transfer weights one axis at a time, for nodes in the tensor layout
// (ChebyshevBasis::tensor_axes: m coordinates per axis, node t taking
// coordinate t / m^(dim-1-k) % m along axis k): weights[((side * dim + k) *
// m + i) * m + j] is the factor of axis k from coordinate i to coordinate j
// (child to parent for kChildToParent, parent to child otherwise) for the
// child on `side` of that axis, so that transfer_weights' entry (c, a, b)
// is the product over k of those of a's and b's coordinates. Applied axis
// by axis (M2M and L2L with by_axis) they cost dim m^(dim+1) multiply-adds
// per child instead of m^(2 dim); the products' order, and so the bits,
// differ from the one table's.
template <class Scalar, int dim>
std::vector<Scalar> axis_transfer_weights(int m, PointView<Scalar, dim> nodes,
                                          TransferDirection direction) {
  if (m < 1 || nodes.size() != grid_cells<dim>(static_cast<std::uint64_t>(m))) return {};
  const bool child_first = direction == TransferDirection::kParentToChild;
  const TransferFactors<Scalar> f = transfer_factors<Scalar, dim>(m, nodes, child_first);
  const std::size_t per_axis = static_cast<std::size_t>(m);
  std::vector<Scalar> weights(2 * dim * per_axis * per_axis);
  for (int k = 0; k < dim; ++k) {
    std::size_t step = 1;  // nodes per step of axis k
    for (int d = k + 1; d < dim; ++d) step *= per_axis;
    const std::size_t parents = f.parent_values[k].values.size();
    for (int side = 0; side < 2; ++side)
      for (std::size_t i = 0; i < per_axis; ++i)
        for (std::size_t j = 0; j < per_axis; ++j) {
          const std::size_t child = (child_first ? j : i) * step;
          const std::size_t parent = (child_first ? i : j) * step;
          const std::size_t u = f.child_values[side][k].index_of[child];
          const std::size_t v = f.parent_values[k].index_of[parent];
          weights[((static_cast<std::size_t>(side) * dim + k) * per_axis + i) * per_axis + j] =
              f.factor[side][k][u * parents + v];
        }
  }
  return weights;
}

// out[b] += sum_a in[a] T(position)[a][b] through the axis weights of
// axis_transfer_weights (m per axis, m^dim entries in and out): one axis at
// a time into `scratch` (2 m^dim entries), then added to out.
template <class Scalar, int dim>
void add_transfer_by_axis(const std::vector<Scalar>& axis_weights, int m, int position,
                          const Scalar* in, Scalar* out, Scalar* scratch) {
  const std::size_t per_axis = static_cast<std::size_t>(m);
  std::size_t q = 1;
  for (int k = 0; k < dim; ++k) q *= per_axis;
  const Scalar* from = in;
  Scalar* to = scratch;
  for (int k = 0; k < dim; ++k) {
    std::size_t stride = 1;  // entries per step of axis k
    for (int d = k + 1; d < dim; ++d) stride *= per_axis;
    const std::size_t outer = q / (stride * per_axis);
    const int side = child_position_bit<dim>(position, k);
    const Scalar* weights =
        axis_weights.data() + (static_cast<std::size_t>(side) * dim + k) * per_axis * per_axis;
    for (std::size_t e = 0; e < q; ++e) to[e] = Scalar(0);
    for (std::size_t o = 0; o < outer; ++o)
      for (std::size_t i = 0; i < per_axis; ++i) {
        const Scalar* __restrict source = from + (o * per_axis + i) * stride;
        for (std::size_t j = 0; j < per_axis; ++j) {
          const Scalar w = weights[i * per_axis + j];
          Scalar* __restrict target = to + (o * per_axis + j) * stride;
          for (std::size_t t = 0; t < stride; ++t) target[t] = target[t] + source[t] * w;
        }
      }
    from = to;
    to = to == scratch ? scratch + q : scratch;
  }
  for (std::size_t b = 0; b < q; ++b) out[b] = out[b] + from[b];
}

}  // namespace vorn
