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

  // factor[side][k][u * parents + v] for distinct mapped child coordinate u
  // and distinct parent coordinate v of axis k.
  std::vector<TabulatedCoordinates<Scalar>> parent_values, child_values[2];
  std::vector<std::vector<Scalar>> factor[2];
  for (int k = 0; k < dim; ++k) {
    parent_values.push_back(TabulatedCoordinates<Scalar>::along_axis(m, nodes, k));
    const TabulatedCoordinates<Scalar>& parents = parent_values.back();
    for (int side = 0; side < 2; ++side) {
      const Scalar shift = side ? Scalar(1) : Scalar(-1);
      std::vector<Scalar> mapped(q);
      for (std::size_t t = 0; t < q; ++t) mapped[t] = (shift + nodes[t][k]) * Scalar(0.5);
      child_values[side].emplace_back(m, mapped);
      const TabulatedCoordinates<Scalar>& children = child_values[side].back();
      std::vector<Scalar> weights(children.values.size() * parents.values.size());
      for (std::size_t u = 0; u < children.values.size(); ++u)
        for (std::size_t v = 0; v < parents.values.size(); ++v)
          weights[u * parents.values.size() + v] =
              child_first ? SChebyshev_from_rows(m, children.row(u), parents.row(v))
                          : SChebyshev_from_rows(m, parents.row(v), children.row(u));
      factor[side].push_back(std::move(weights));
    }
  }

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

}  // namespace vorn
