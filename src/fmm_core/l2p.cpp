// Local-to-particle: the far field of every target, interpolated from the
// local coefficients of its finest-level box.
//
// The weights S_m(s, node) come from Chebyshev rows tabulated once per node
// coordinate and once per target coordinate; they are the very values
// SChebyshev returns, so only the number of arc cosines changes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "vorn/box_location.hpp"
#include "vorn/math.hpp"
#include "vorn/operators.hpp"
#include "vorn/parallel.hpp"
#include "vorn/target_groups.hpp"
#include "vorn/tuning.hpp"
#include "vorn/vorn.hpp"

namespace vorn {
namespace {

template <class Scalar, int dim>
struct LocatedTarget {
  std::uint64_t box;
  Point<Scalar, dim> scaled;
};

// The finest box of every target and its coordinates in that box, scaled to
// [-1, 1]: what L2P and its gradient interpolate at.
template <class Scalar, int dim>
std::vector<LocatedTarget<Scalar, dim>> locate_targets(const BoxGrid<Scalar, dim>& grid,
                                                       PointView<Scalar, dim> targets) {
  const int level = grid.finest_level();
  const int n = grid.boxes_per_side(level);
  const Scalar h = grid.box_width(level);
  const Point<Scalar, dim>& origin = grid.origin;
  std::vector<LocatedTarget<Scalar, dim>> located(targets.size());
  for (std::size_t i = 0; i < targets.size(); ++i) {
    IntMultiIndex<dim> box;
    for (int d = 0; d < dim; ++d) {
      const Scalar u = box_units(targets[i][d], origin[d], h);
      box[d] = box_component(u, n);
      located[i].scaled[d] = scaled_coordinate(u, box[d]);
    }
    located[i].box = static_cast<std::uint64_t>(grid.index(box, level));
  }
  return located;
}

// The targets box after box, the order in which L2P visits them: those of
// a box read its local vector while it is at hand (targets in any order
// would fetch one from all over memory for each). Each target's sums are
// its own, so the bits are the same in any order.
template <class Scalar, int dim>
std::vector<std::size_t> in_box_order(const BoxGrid<Scalar, dim>& grid,
                                      const std::vector<LocatedTarget<Scalar, dim>>& located) {
  std::vector<std::uint64_t> box(located.size());
  for (std::size_t i = 0; i < located.size(); ++i) box[i] = located[i].box;
  return order_by_box(box, grid.boxes(grid.finest_level()));
}

// v[t] = f_{dim-1}[u_{dim-1}] * (... * (f_0[u_0] * 1)), u_d the index of
// node t's coordinate along axis d: the product from axis 0 upward, the same
// operations with the tensor layout (u_d = j_d, no look-up) or without.
template <class Scalar, int dim>
void node_weights(const ChebyshevBasis<Scalar, dim>& basis, const Scalar* const* factors,
                  Scalar* v) {
  const std::vector<TabulatedCoordinates<Scalar>>& axes = basis.axes;
  if (!basis.tensor_axes) {
    for (std::size_t t = 0; t < basis.nodes.size(); ++t) {
      Scalar weight = Scalar(1);
      for (int d = 0; d < dim; ++d) weight = factors[d][axes[d].index_of[t]] * weight;
      v[t] = weight;
    }
    return;
  }
  const int m = basis.m;
  const Scalar* f0 = factors[0];
  if constexpr (dim == 1) {
    for (int j0 = 0; j0 < m; ++j0) v[j0] = f0[j0] * Scalar(1);
  } else if constexpr (dim == 2) {
    const Scalar* f1 = factors[1];
    for (int j0 = 0; j0 < m; ++j0) {
      const Scalar v0 = f0[j0] * Scalar(1);
      Scalar* row = v + static_cast<std::size_t>(j0) * m;
      for (int j1 = 0; j1 < m; ++j1) row[j1] = f1[j1] * v0;
    }
  } else {
    const Scalar* f1 = factors[1];
    const Scalar* f2 = factors[2];
    for (int j0 = 0; j0 < m; ++j0) {
      const Scalar v0 = f0[j0] * Scalar(1);
      for (int j1 = 0; j1 < m; ++j1) {
        const Scalar v01 = f1[j1] * v0;
        Scalar* row = v + (static_cast<std::size_t>(j0) * m + j1) * m;
        for (int j2 = 0; j2 < m; ++j2) row[j2] = f2[j2] * v01;
      }
    }
  }
}

// S_m(s, u) at every node coordinate u of the axis into weights and, with
// slopes (not null), d/ds S_m(s, u) times `slope` into slopes (the rows of
// T and T' at s go through target_row and derivative_row, m entries each).
template <class Scalar>
void axis_weights_at(int m, bool by_recurrence, Scalar s,
                     const TabulatedCoordinates<Scalar>& axis, Scalar* target_row,
                     Scalar* derivative_row, Scalar slope, Scalar* weights, Scalar* slopes) {
  tabulate_point_row(by_recurrence, m, s, target_row);
  if (slopes) tabulate_chebyshev_derivative(m, s, derivative_row);
  for (std::size_t u = 0; u < axis.values.size(); ++u) {
    weights[u] = SChebyshev_from_rows(m, target_row, axis.row(u));
    if (slopes) slopes[u] = SChebyshev_slope_from_rows(m, derivative_row, axis.row(u)) * slope;
  }
}

}  // namespace

namespace ops {

template <class Scalar, int dim>
void L2P(const BoxGrid<Scalar, dim>& grid, const ChebyshevBasis<Scalar, dim>& basis,
         Given<PointView<Scalar, dim>> targets, const CoefficientTable<Scalar>& local,
         std::vector<Scalar>& result, Execution execution) {
  const CoefficientTable<Scalar>* tables[1] = {&local};
  L2P_columns(grid, basis, targets, tables, 1, result.data(), execution);
}

// result[i * k + c] = 0, then the interpolant of column c's local table at
// target i added to it; the interpolation weights of a target serve every
// column.
template <class Scalar, int dim>
void L2P_columns(const BoxGrid<Scalar, dim>& grid, const ChebyshevBasis<Scalar, dim>& basis,
                 Given<PointView<Scalar, dim>> targets,
                 const CoefficientTable<Scalar>* const* locals,
                 std::size_t k, Scalar* result, Execution execution) {
  const PointList<Scalar, dim>& nodes = basis.nodes;
  const std::size_t q = nodes.size();
  const int m = basis.m;

  std::fill(result, result + targets.size() * k, Scalar(0));
  const auto located = locate_targets<Scalar, dim>(grid, targets);
  // Without nodes every expansion is the empty sum, 0.
  if (q == 0 || targets.empty()) return;
  // A node count below one is invalid: SChebyshev reports it.
  if (m < 1) SChebyshev(m, located[0].scaled[0], nodes[0][0]);

  const std::vector<TabulatedCoordinates<Scalar>>& axes = basis.axes;
  const std::vector<std::size_t> order =
      in_box_order<Scalar, dim>(grid, located);

  // kL2PInterleave targets at a time (in box order): their weights, then
  // each column's sums side by side (lanes past the last target repeat the
  // first, unused).
  constexpr int G = kL2PInterleave;
  counted_for_blocks(targets.size(), kL2PTargetBlock, execution.threads,
                      [&](std::size_t begin, std::size_t end) {
    std::vector<Scalar> target_row(m), v(G * q);
    std::vector<Scalar> axis_weights[dim];
    for (std::size_t first = begin; first < end; first += G) {
      const std::size_t n = std::min<std::size_t>(G, end - first);
      for (std::size_t j = 0; j < n; ++j) {
        const std::size_t i = order[first + j];
        for (int d = 0; d < dim; ++d) {
          axis_weights[d].resize(axes[d].values.size());
          axis_weights_at(m, basis.rows_by_recurrence, located[i].scaled[d], axes[d],
                          target_row.data(), static_cast<Scalar*>(nullptr), Scalar(0),
                          axis_weights[d].data(), static_cast<Scalar*>(nullptr));
        }
        const Scalar* factors[dim];
        for (int d = 0; d < dim; ++d) factors[d] = axis_weights[d].data();
        node_weights(basis, factors, v.data() + j * q);
      }
      for (std::size_t c = 0; c < k; ++c) {
        const Scalar* x[G];
        const Scalar* y[G];
        Scalar sums[G];
        for (std::size_t j = 0; j < static_cast<std::size_t>(G); ++j) {
          const std::size_t lane = j < n ? j : 0;
          x[j] = (*locals[c])[located[order[first + lane]].box].data();
          y[j] = v.data() + lane * q;
        }
        interleaved_dots<Scalar, G>(q, x, y, sums);
        for (std::size_t j = 0; j < n; ++j) {
          const std::size_t i = order[first + j];
          result[i * k + c] = sums[j] + result[i * k + c];
        }
      }
    }
  });
}

template <class Scalar, int dim>
void L2P_gradient(const BoxGrid<Scalar, dim>& grid, const ChebyshevBasis<Scalar, dim>& basis,
                  Given<PointView<Scalar, dim>> targets,
                  const CoefficientTable<Scalar>& local,
                  Scalar* grad, Execution execution) {
  const PointList<Scalar, dim>& nodes = basis.nodes;
  const std::size_t q = nodes.size();
  const int m = basis.m;
  const Scalar h = grid.box_width(grid.finest_level());
  // d(scaled)/dx: the scaled coordinate is 2 (x - origin) / h - 2 box - 1.
  const Scalar slope = Scalar(2) / h;

  std::fill(grad, grad + targets.size() * dim, Scalar(0));
  const auto located = locate_targets<Scalar, dim>(grid, targets);
  if (q == 0 || targets.empty()) return;
  if (m < 1) SChebyshev(m, located[0].scaled[0], nodes[0][0]);

  const std::vector<TabulatedCoordinates<Scalar>>& axes = basis.axes;
  const std::vector<std::size_t> order =
      in_box_order<Scalar, dim>(grid, located);

  counted_for_blocks(targets.size(), kL2PTargetBlock, execution.threads,
                     [&](std::size_t begin, std::size_t end) {
    std::vector<Scalar> target_row(m), derivative_row(m), v(dim * q);
    std::vector<Scalar> axis_weights[dim], axis_slopes[dim];
    for (std::size_t p = begin; p < end; ++p) {
      const std::size_t i = order[p];
      for (int d = 0; d < dim; ++d) {
        axis_weights[d].resize(axes[d].values.size());
        axis_slopes[d].resize(axes[d].values.size());
        axis_weights_at(m, basis.rows_by_recurrence, located[i].scaled[d], axes[d],
                        target_row.data(), derivative_row.data(), slope, axis_weights[d].data(),
                        axis_slopes[d].data());
      }
      const Scalar* coefficients = local[located[i].box].data();
      // The dim components' sums side by side.
      const Scalar* x[dim];
      const Scalar* y[dim];
      for (int g = 0; g < dim; ++g) {
        const Scalar* factors[dim];
        for (int d = 0; d < dim; ++d)
          factors[d] = d == g ? axis_slopes[d].data() : axis_weights[d].data();
        node_weights(basis, factors, v.data() + g * q);
        x[g] = coefficients;
        y[g] = v.data() + g * q;
      }
      interleaved_dots<Scalar, dim>(q, x, y, grad + i * dim);
    }
  });
}

namespace {

// sum_j f[j] * c[j], j ascending.
template <class Scalar>
Scalar axis_sum(int m, const Scalar* f, const Scalar* c) {
  Scalar sum = Scalar(0);
  for (int j = 0; j < m; ++j) sum = sum + f[j] * c[j];
  return sum;
}

// The interpolant of the coefficients c (tensor layout, the last axis
// fastest) at one target from its weights w[d] and, with slopes, its
// gradient from s[d]: the last axis contracted first, each partial sum
// formed once for the value and every component that shares it.
template <class Scalar, int dim>
void contract_by_axis(int m, const Scalar* c, const Scalar* const* w, const Scalar* const* s,
                      Scalar* scratch, Scalar& value, Scalar* grad) {
  const std::size_t M = static_cast<std::size_t>(m);
  if constexpr (dim == 1) {
    value = axis_sum(m, w[0], c);
    if (s) grad[0] = axis_sum(m, s[0], c);
  } else if constexpr (dim == 2) {
    Scalar* a = scratch;      // over j1 with w1, by j0
    Scalar* b = scratch + M;  // over j1 with s1
    for (std::size_t j0 = 0; j0 < M; ++j0) {
      a[j0] = axis_sum(m, w[1], c + j0 * M);
      if (s) b[j0] = axis_sum(m, s[1], c + j0 * M);
    }
    value = axis_sum(m, w[0], a);
    if (s) {
      grad[0] = axis_sum(m, s[0], a);
      grad[1] = axis_sum(m, w[0], b);
    }
  } else {
    Scalar* a = scratch;              // over j2 with w2, by (j0, j1)
    Scalar* b = scratch + M * M;      // over j2 with s2
    Scalar* rows = scratch + 2 * M * M;  // a over j1 with w1, s1; b with w1 (by j0)
    for (std::size_t r = 0; r < M * M; ++r) {
      a[r] = axis_sum(m, w[2], c + r * M);
      if (s) b[r] = axis_sum(m, s[2], c + r * M);
    }
    Scalar* aw = rows;
    Scalar* as = rows + M;
    Scalar* bw = rows + 2 * M;
    for (std::size_t j0 = 0; j0 < M; ++j0) {
      aw[j0] = axis_sum(m, w[1], a + j0 * M);
      if (s) {
        as[j0] = axis_sum(m, s[1], a + j0 * M);
        bw[j0] = axis_sum(m, w[1], b + j0 * M);
      }
    }
    value = axis_sum(m, w[0], aw);
    if (s) {
      grad[0] = axis_sum(m, s[0], aw);
      grad[1] = axis_sum(m, w[0], as);
      grad[2] = axis_sum(m, w[0], bw);
    }
  }
}

}  // namespace

template <class Scalar, int dim>
void L2P_by_axis(const BoxGrid<Scalar, dim>& grid, const ChebyshevBasis<Scalar, dim>& basis,
                 Given<PointView<Scalar, dim>> targets,
                 const CoefficientTable<Scalar>* const* locals, std::size_t k, Scalar* result,
                 Scalar* grad, Execution execution) {
  const std::size_t q = basis.nodes.size();
  const int m = basis.m;
  if (!basis.tensor_axes || m < 1 || q == 0) {
    // The literal operators (they report an invalid node count).
    L2P_columns(grid, basis, targets, locals, k, result, execution);
    if (grad) L2P_gradient(grid, basis, targets, *locals[0], grad, execution);
    return;
  }
  const Scalar h = grid.box_width(grid.finest_level());
  const Scalar slope = Scalar(2) / h;
  const auto located = locate_targets<Scalar, dim>(grid, targets);
  const std::vector<std::size_t> order =
      in_box_order<Scalar, dim>(grid, located);
  const std::vector<TabulatedCoordinates<Scalar>>& axes = basis.axes;
  const std::size_t M = static_cast<std::size_t>(m);
  counted_for_blocks(targets.size(), kL2PTargetBlock, execution.threads,
                     [&](std::size_t begin, std::size_t end) {
    std::vector<Scalar> target_row(M), derivative_row(M), scratch(2 * M * M + 3 * M);
    std::vector<Scalar> weights(dim * M), slopes(dim * M);
    const Scalar* w[dim];
    const Scalar* s[dim];
    for (int d = 0; d < dim; ++d) {
      w[d] = weights.data() + d * M;
      s[d] = slopes.data() + d * M;
    }
    for (std::size_t p = begin; p < end; ++p) {
      const std::size_t i = order[p];
      for (int d = 0; d < dim; ++d)
        axis_weights_at(m, basis.rows_by_recurrence, located[i].scaled[d], axes[d],
                        target_row.data(), derivative_row.data(), slope,
                        weights.data() + d * M, grad ? slopes.data() + d * M : nullptr);
      // The weights serve every column; the gradient is column 0's (k = 1).
      for (std::size_t c = 0; c < k; ++c)
        contract_by_axis<Scalar, dim>(m, (*locals[c])[located[i].box].data(), w,
                                      grad ? s : nullptr, scratch.data(), result[i * k + c],
                                      grad ? grad + i * dim : nullptr);
    }
  });
}

}  // namespace ops

// The grid of the given cube with Depth levels, the basis of poly_ord on the
// nodes given.
template <class Scalar, int dim>
void VORN<Scalar, dim>::L2P(point_view targets, const point_type& origin, Scalar length,
                            point_view nodes, const coefficient_table& local,
                            vector_type& result) const {
  const coefficient_table* tables[1] = {&local};
  L2P_columns(targets, origin, length, nodes, tables, 1, result.data());
}

namespace {

// The rows of the node coordinates only when they are valid: with fewer
// than one node per axis the operator's own check reports it.
template <class Scalar, int dim>
ChebyshevBasis<Scalar, dim> interpolation_basis(int m, PointView<Scalar, dim> nodes) {
  return ChebyshevBasis<Scalar, dim>(m, nodes, m >= 1 ? ChebyshevBasis<Scalar, dim>::kAxes : 0u);
}

}  // namespace

template <class Scalar, int dim>
void VORN<Scalar, dim>::L2P_columns(point_view targets, const point_type& origin,
                                    Scalar length, point_view nodes,
                                    const coefficient_table* const* locals, std::size_t k,
                                    Scalar* result) const {
  ops::L2P_columns(BoxGrid<Scalar, dim>(origin, length, Depth),
                   interpolation_basis<Scalar, dim>(poly_ord + 1, nodes), targets, locals, k,
                   result, ops::Execution{uses_compiled_kernel()});
}

template <class Scalar, int dim>
void VORN<Scalar, dim>::L2P_gradient(point_view targets, const point_type& origin,
                                     Scalar length, point_view nodes,
                                     const coefficient_table& local, Scalar* grad) const {
  ops::L2P_gradient(BoxGrid<Scalar, dim>(origin, length, Depth),
                    interpolation_basis<Scalar, dim>(poly_ord + 1, nodes), targets, local, grad,
                    ops::Execution{uses_compiled_kernel()});
}

#define VORN_INSTANTIATE(S, D)                                                                \
  template void ops::L2P(const BoxGrid<S, D>&, const ChebyshevBasis<S, D>&, PointView<S, D>,  \
                         const CoefficientTable<S>&, std::vector<S>&, ops::Execution);        \
  template void ops::L2P_columns(const BoxGrid<S, D>&, const ChebyshevBasis<S, D>&,           \
                                 PointView<S, D>, const CoefficientTable<S>* const*,          \
                                 std::size_t, S*, ops::Execution);                            \
  template void ops::L2P_gradient(const BoxGrid<S, D>&, const ChebyshevBasis<S, D>&,          \
                                  PointView<S, D>, const CoefficientTable<S>&, S*,            \
                                  ops::Execution);                                            \
  template void ops::L2P_by_axis(const BoxGrid<S, D>&, const ChebyshevBasis<S, D>&,           \
                                 PointView<S, D>, const CoefficientTable<S>* const*,          \
                                 std::size_t, S*, S*, ops::Execution);                        \
  template void VORN<S, D>::L2P(PointView<S, D>, const Point<S, D>&, S,               \
                                PointView<S, D>, const CoefficientTable<S>&,          \
                                std::vector<S>&) const;                                      \
  template void VORN<S, D>::L2P_columns(PointView<S, D>, const Point<S, D>&, S,       \
                                        PointView<S, D>, const CoefficientTable<S>* const*, \
                                        std::size_t, S*) const;                        \
  template void VORN<S, D>::L2P_gradient(PointView<S, D>, const Point<S, D>&, S,              \
                                         PointView<S, D>, const CoefficientTable<S>&, S*) const;
VORN_FOR_EACH_VARIANT(VORN_INSTANTIATE)
#undef VORN_INSTANTIATE

}  // namespace vorn
