// The Chebyshev basis of a "tree" or "fmm" solve as a value, built once from
// poly_ord: m = poly_ord + 1 roots per axis, the tensor node set, the rows
// the operators tabulate from them and the M2M / L2L transfer weights.
//
// Every piece is what the operators computed for themselves before (the same
// calls in the same order), so an operator given a basis has the bits it had
// when it tabulated on every call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "vorn/box_location.hpp"
#include "vorn/math.hpp"
#include "vorn/transfer_weights.hpp"
#include "vorn/types.hpp"

namespace vorn {

// Node t has one-dimensional indices (j_0, ..., j_{dim-1}), last axis fastest.
template <class Scalar, int dim>
void fill_node_set(const std::vector<double>& roots, PointList<Scalar, dim>& nodes) {
  const std::size_t m = roots.size();
  nodes.resize(grid_cells<dim>(m));
  for (std::size_t t = 0; t < nodes.size(); ++t) {
    std::size_t rest = t;
    for (int k = dim - 1; k >= 0; --k) {
      nodes[t][k] = static_cast<Scalar>(roots[rest % m]);
      rest /= m;
    }
  }
}

template <class Scalar, int dim>
struct ChebyshevBasis {
  // The pieces a basis holds; an operator entry point that is handed a node
  // set builds only what its operator reads.
  enum Parts : unsigned {
    kRows = 1u,       // node_rows (P2M)
    kAxes = 2u,       // axes (L2P)
    kToParent = 4u,   // to_parent (M2M)
    kToChild = 8u,    // to_child (L2L)
    kAll = 15u,
    // With kToParent and kToChild on tensor axes: the per-axis weights only
    // (M2M and L2L by axis), not the 2^dim full matrices (at poly_ord 13 in
    // 3-D they take 0.5 GB each way).
    kAxisTransfersOnly = 16u,
  };

  int m = 0;                       // nodes per axis: poly_ord + 1
  PointList<Scalar, dim> nodes;    // m^dim nodes in [-1, 1]^dim, last axis fastest
  // node_rows[j * m + k] = T_k(root j) for the m roots, in Scalar.
  std::vector<Scalar> node_rows;
  // Whether P2M and L2P tabulate their points' rows by the recurrence
  // (tabulate_chebyshev_by_recurrence: "fmm" with a tolerance) rather than
  // as the node rows are made.
  bool rows_by_recurrence = false;
  // The distinct coordinates of the nodes along each axis and their rows.
  std::vector<TabulatedCoordinates<Scalar>> axes;
  // Whether the axes have m coordinates each and node t takes coordinate
  // j_d along axis d (the layout of fill_node_set): a node's weight is then
  // a tensor product, formed without looking its coordinates up.
  bool tensor_axes = false;
  // transfer_weights(m, nodes, kChildToParent) and (.., kParentToChild).
  std::vector<Scalar> to_parent;
  std::vector<Scalar> to_child;
  // Their axis_transfer_weights, where tensor_axes (empty otherwise).
  std::vector<Scalar> axis_to_parent;
  std::vector<Scalar> axis_to_child;

  ChebyshevBasis() = default;

  // The basis of a solve: every piece, from poly_ord (>= 0; checked by the
  // callers, require_valid_poly_ord).
  explicit ChebyshevBasis(int poly_ord, unsigned parts = kAll) : m(poly_ord + 1) {
    const std::vector<double> roots = chebyshev_roots(m);
    fill_node_set<Scalar, dim>(roots, nodes);
    if (parts & kRows) tabulate_roots(roots);
    build(parts & ~static_cast<unsigned>(kRows));
  }

  // A basis of m nodes per axis on a given node set (the engine's member
  // operators take their nodes as an argument). The rows of the roots come
  // from m, the other pieces from the nodes given.
  ChebyshevBasis(int m_, PointView<Scalar, dim> given, unsigned parts) : m(m_) {
    nodes.assign(given.begin(), given.end());
    if (parts & kRows) tabulate_roots(chebyshev_roots(m));
    build(parts & ~static_cast<unsigned>(kRows));
  }

  std::size_t size() const { return nodes.size(); }

 private:
  void tabulate_roots(const std::vector<double>& roots) {
    const std::size_t count = m > 0 ? static_cast<std::size_t>(m) : 0;
    node_rows.assign(count * count, Scalar(0));
    for (int j = 0; j < m; ++j)
      tabulate_chebyshev(m, static_cast<Scalar>(roots[j]),
                         &node_rows[static_cast<std::size_t>(j) * m]);
  }

  bool has_tensor_axes() const {
    if (m < 1 || nodes.size() != grid_cells<dim>(static_cast<std::uint64_t>(m))) return false;
    const std::size_t per_axis = static_cast<std::size_t>(m);
    for (int d = 0; d < dim; ++d) {
      if (axes[d].values.size() != per_axis) return false;
      std::size_t step = 1;  // nodes per step of axis d
      for (int k = d + 1; k < dim; ++k) step *= per_axis;
      for (std::size_t t = 0; t < nodes.size(); ++t)
        if (axes[d].index_of[t] != t / step % per_axis) return false;
    }
    return true;
  }

  void build(unsigned parts) {
    if (parts & kAxes) {
      for (int d = 0; d < dim; ++d)
        axes.push_back(TabulatedCoordinates<Scalar>::along_axis(m, nodes, d));
      tensor_axes = has_tensor_axes();
    }
    const bool axis_only = (parts & kAxisTransfersOnly) && tensor_axes;
    if (parts & kToParent) {
      if (!axis_only)
        to_parent = transfer_weights<Scalar, dim>(m, nodes, TransferDirection::kChildToParent);
      if (tensor_axes)
        axis_to_parent =
            axis_transfer_weights<Scalar, dim>(m, nodes, TransferDirection::kChildToParent);
    }
    if (parts & kToChild) {
      if (!axis_only)
        to_child = transfer_weights<Scalar, dim>(m, nodes, TransferDirection::kParentToChild);
      if (tensor_axes)
        axis_to_child =
            axis_transfer_weights<Scalar, dim>(m, nodes, TransferDirection::kParentToChild);
    }
  }
};

}  // namespace vorn
