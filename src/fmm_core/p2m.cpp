// Particle-to-multipole: sources of every box of one level interpolated onto
// the box's tensor grid of Chebyshev nodes.
//
// The coefficient of node t of box B is, added source by source in member
// order, w_l * S_m(node_t[dim-1], s_l[dim-1]) * ... * S_m(node_t[0], s_l[0]).
// S_m only ever pairs one of the m node coordinates with one of a source's
// dim scaled coordinates, so both sides are tabulated once
// (tabulate_chebyshev) and S_m is formed from the rows with the very
// operations of SChebyshev: dim * m weights per source instead of
// dim * m^dim, with identical bits.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "vorn/box_grid.hpp"
#include "vorn/box_location.hpp"
#include "vorn/math.hpp"
#include "vorn/monitor.hpp"
#include "vorn/operators.hpp"
#include "vorn/parallel.hpp"
#include "vorn/vorn.hpp"

namespace vorn {
namespace {

// Box of every source (linear index) and its scaled coordinates; member
// lists are appended in input order, so each stays ascending.
template <class Scalar, int dim>
void locate_sources_in_boxes(PointView<Scalar, dim> sources, int n,
                             const Point<Scalar, dim>& origin, Scalar h,
                             std::vector<Point<Scalar, dim>>& scaled, MemberLists& members) {
  const std::uint64_t side = static_cast<std::uint64_t>(n);
  scaled.resize(sources.size());
  for (std::size_t l = 0; l < sources.size(); ++l) {
    checkpoint_every(l);
    std::uint64_t index = 0;
    for (int k = 0; k < dim; ++k) {
      const Scalar u = box_units(sources[l][k], origin[k], h);
      const int i = box_component(u, n);
      scaled[l][k] = scaled_coordinate(u, i);
      index = index * side + static_cast<std::uint64_t>(i);
    }
    members[index].push_back(l);
  }
}

// weight[k * m + j] = S_m(c_j, s[k]) for the scaled coordinates s of one
// source; node_rows holds the tabulated T_0 .. T_{m-1} of every c_j.
template <class Scalar, int dim>
void axis_weights(int m, const std::vector<Scalar>& node_rows, bool by_recurrence,
                  const Point<Scalar, dim>& s, Scalar* source_row, Scalar* weight) {
  for (int k = 0; k < dim; ++k) {
    tabulate_point_row(by_recurrence, m, s[k], source_row);
    for (int j = 0; j < m; ++j)
      weight[k * m + j] = SChebyshev_from_rows(m, &node_rows[static_cast<std::size_t>(j) * m],
                                               source_row);
  }
}

// coefficients[t] += (prod_k S_m(node_t[k], s[k])) * w, the product formed
// as v = S * v from axis 0 upward (the leading S * 1 is exact).
template <class Scalar, int dim>
void add_source(int m, const Scalar* weight, Scalar w, Scalar* coefficients) {
  const Scalar* S0 = weight;
  if constexpr (dim == 1) {
    for (int j0 = 0; j0 < m; ++j0) coefficients[j0] = S0[j0] * w + coefficients[j0];
  } else if constexpr (dim == 2) {
    const Scalar* S1 = weight + m;
    for (int j0 = 0; j0 < m; ++j0) {
      Scalar* row = coefficients + static_cast<std::size_t>(j0) * m;
      for (int j1 = 0; j1 < m; ++j1) row[j1] = (S1[j1] * S0[j0]) * w + row[j1];
    }
  } else {
    const Scalar* S1 = weight + m;
    const Scalar* S2 = weight + 2 * m;
    for (int j0 = 0; j0 < m; ++j0) {
      for (int j1 = 0; j1 < m; ++j1) {
        const Scalar v01 = S1[j1] * S0[j0];
        Scalar* row = coefficients + (static_cast<std::size_t>(j0) * m + j1) * m;
        for (int j2 = 0; j2 < m; ++j2) row[j2] = (S2[j2] * v01) * w + row[j2];
      }
    }
  }
}

}  // namespace

template <class Scalar, int dim>
void VORN<Scalar, dim>::locate_sources(point_view sources, int n, const point_type& origin,
                                       Scalar h, LocatedSources<Scalar, dim>& located) const {
  // Lists already present are appended to, as P2M always has.
  located.members.resize(grid_cells<dim>(static_cast<std::uint64_t>(n)));
  locate_sources_in_boxes<Scalar, dim>(sources, n, origin, h, located.scaled, located.members);
}

template <class Scalar, int dim>
void VORN<Scalar, dim>::chebyshev_nodes(point_list& nodes) const {
  fill_node_set<Scalar, dim>(chebyshev_roots(poly_ord + 1), nodes);
}

namespace ops {

template <class Scalar, int dim>
void locate_sources(const BoxGrid<Scalar, dim>& grid, int level,
                    Given<PointView<Scalar, dim>> sources, LocatedSources<Scalar, dim>& located) {
  // Lists already present are appended to, as P2M always has.
  located.members.resize(grid.boxes(level));
  locate_sources_in_boxes<Scalar, dim>(sources, grid.boxes_per_side(level), grid.origin,
                                       grid.box_width(level), located.scaled, located.members);
}

template <class Scalar, int dim>
void P2M(const ChebyshevBasis<Scalar, dim>& basis, Given<ValueView<Scalar>> weights,
         const LocatedSources<Scalar, dim>& located, CoefficientTable<Scalar>& table,
         Execution execution) {
  const int m = basis.m;
  const std::size_t boxes = located.members.size();
  const std::size_t q = grid_cells<dim>(static_cast<std::uint64_t>(m));
  const MemberLists& members = located.members;

  // Sources are added onto the coefficients present (zero in a new table).
  // A box without sources gets no vector (an empty one stands for zeros):
  // the table's memory follows the occupied boxes.
  table.resize(boxes);
  for (std::size_t box = 0; box < boxes; ++box)
    if (!members[box].empty()) table[box].resize(q);

  const std::vector<Scalar>& node_rows = basis.node_rows;

  // Each coefficient belongs to one box: boxes are independent outputs.
  counted_for_blocks(boxes, 16, execution.threads, [&](std::size_t begin, std::size_t end) {
    std::vector<Scalar> source_row(static_cast<std::size_t>(m));
    std::vector<Scalar> weight(static_cast<std::size_t>(dim) * m);
    for (std::size_t box = begin; box < end; ++box) {
      if (members[box].empty()) continue;
      Scalar* coefficients = table[box].data();
      for (const std::uint64_t l : members[box]) {
        axis_weights<Scalar, dim>(m, node_rows, basis.rows_by_recurrence, located.scaled[l],
                                  source_row.data(), weight.data());
        add_source<Scalar, dim>(m, weight.data(), weights[l], coefficients);
      }
    }
  });
}

template <class Scalar, int dim>
void P2M_columns(const ChebyshevBasis<Scalar, dim>& basis, const Scalar* weights, std::size_t k,
                 const LocatedSources<Scalar, dim>& located,
                 std::vector<CoefficientTable<Scalar>>& tables, Execution execution) {
  const int m = basis.m;
  const std::size_t boxes = located.members.size();
  const std::size_t q = grid_cells<dim>(static_cast<std::uint64_t>(m));
  const MemberLists& members = located.members;

  tables.resize(k);
  for (auto& table : tables) {
    table.resize(boxes);
    for (std::size_t box = 0; box < boxes; ++box)
      if (!members[box].empty()) table[box].resize(q);
  }
  const std::vector<Scalar>& node_rows = basis.node_rows;

  // A source's axis weights serve every column; each column's coefficients
  // receive the terms of the one-column P2M in its order.
  counted_for_blocks(boxes, 16, execution.threads, [&](std::size_t begin, std::size_t end) {
    std::vector<Scalar> source_row(static_cast<std::size_t>(m));
    std::vector<Scalar> weight(static_cast<std::size_t>(dim) * m);
    for (std::size_t box = begin; box < end; ++box) {
      for (const std::uint64_t l : members[box]) {
        axis_weights<Scalar, dim>(m, node_rows, basis.rows_by_recurrence, located.scaled[l],
                                  source_row.data(), weight.data());
        for (std::size_t c = 0; c < k; ++c)
          add_source<Scalar, dim>(m, weight.data(), weights[l * k + c], tables[c][box].data());
      }
    }
  });
}

}  // namespace ops

// The rows of poly_ord's roots (the nodes themselves are not read).
template <class Scalar, int dim>
void VORN<Scalar, dim>::P2M(weight_view weights, const LocatedSources<Scalar, dim>& located,
                            coefficient_table& table) const {
  const ChebyshevBasis<Scalar, dim> basis(poly_ord + 1, point_view{},
                                          ChebyshevBasis<Scalar, dim>::kRows);
  ops::P2M(basis, weights, located, table, ops::Execution{uses_compiled_kernel()});
}

template <class Scalar, int dim>
void VORN<Scalar, dim>::P2M_columns(const Scalar* weights, std::size_t k,
                                    const LocatedSources<Scalar, dim>& located,
                                    std::vector<coefficient_table>& tables) const {
  const ChebyshevBasis<Scalar, dim> basis(poly_ord + 1, point_view{},
                                          ChebyshevBasis<Scalar, dim>::kRows);
  ops::P2M_columns(basis, weights, k, located, tables, ops::Execution{uses_compiled_kernel()});
}

template <class Scalar, int dim>
void VORN<Scalar, dim>::P2M(weight_view weights, point_view sources, int n,
                            const point_type& origin, Scalar h, MemberLists& members,
                            coefficient_table& table, point_list& nodes) const {
  LocatedSources<Scalar, dim> located;
  located.members = std::move(members);
  locate_sources(sources, n, origin, h, located);
  chebyshev_nodes(nodes);
  // This form gives every box its coefficients, sources or not.
  table.resize(located.members.size());
  for (auto& coefficients : table) coefficients.resize(nodes.size());
  P2M(weights, located, table);
  members = std::move(located.members);
}

#define VORN_INSTANTIATE(S, D)                                                                \
  template void ops::locate_sources(const BoxGrid<S, D>&, int, PointView<S, D>,               \
                                    LocatedSources<S, D>&);                                     \
  template void ops::P2M(const ChebyshevBasis<S, D>&, ValueView<S>, const LocatedSources<S, D>&, \
                         CoefficientTable<S>&, ops::Execution);                                \
  template void ops::P2M_columns(const ChebyshevBasis<S, D>&, const S*, std::size_t,           \
                                 const LocatedSources<S, D>&, std::vector<CoefficientTable<S>>&, \
                                 ops::Execution);                                              \
  template void VORN<S, D>::locate_sources(PointView<S, D>, int, const Point<S, D>&, S, \
                                           LocatedSources<S, D>&) const;                       \
  template void VORN<S, D>::chebyshev_nodes(PointList<S, D>&) const;                           \
  template void VORN<S, D>::P2M_columns(const S*, std::size_t, const LocatedSources<S, D>&,      \
                                        std::vector<CoefficientTable<S>>&) const;              \
  template void VORN<S, D>::P2M(ValueView<S>, const LocatedSources<S, D>&,             \
                                CoefficientTable<S>&) const;                                   \
  template void VORN<S, D>::P2M(ValueView<S>, PointView<S, D>, int,           \
                                const Point<S, D>&, S, MemberLists&, CoefficientTable<S>&,    \
                                PointList<S, D>&) const;
VORN_FOR_EACH_VARIANT(VORN_INSTANTIATE)
#undef VORN_INSTANTIATE

}  // namespace vorn
