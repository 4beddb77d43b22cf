// The expansion operators as functions of the values they read: the box grid
// (vorn/box_grid.hpp), the Chebyshev basis (vorn/chebyshev_basis.hpp) and how
// they may run (Execution). None reads an engine setting; the engine's
// member operators (vorn/vorn.hpp) are entry points that build these values
// from their arguments and settings and call them, and the drivers call them
// with the values their hierarchy holds.
//
// Definitions live with the members in src/fmm_core/ (p2m.cpp, m2m.cpp,
// l2l.cpp, l2p.cpp, m2p.cpp), instantiated for every (Scalar, dim) variant
// (and M2P for each kind of kernel loops).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "vorn/box_grid.hpp"
#include "vorn/chebyshev_basis.hpp"
#include "vorn/operator_tables.hpp"
#include "vorn/types.hpp"

namespace vorn {
namespace ops {

// Whether the loops may share their work between threads: true while the
// kernel is compiled (never a Python callable; the engine's
// uses_compiled_kernel()). Results do not depend on it.
struct Execution {
  bool threads = false;
};

// A parameter of type Given<T> takes no part in deducing the variant (that
// comes from the grid or the basis), so vectors and braced lists convert to
// the views as they do for the engine's members.
template <class T>
struct given_type {
  using type = T;
};
template <class T>
using Given = typename given_type<T>::type;

// P2M onto the located sources' boxes: table[box] gets (adds onto what is
// there) the coefficients of the box's sources; a box without sources gets
// no vector. Reads basis.m and basis.node_rows.
template <class Scalar, int dim>
void P2M(const ChebyshevBasis<Scalar, dim>& basis, Given<ValueView<Scalar>> weights,
         const LocatedSources<Scalar, dim>& located, CoefficientTable<Scalar>& table,
         Execution execution);

// P2M for k weight columns (weights[j * k + c]), one table per column.
template <class Scalar, int dim>
void P2M_columns(const ChebyshevBasis<Scalar, dim>& basis, const Scalar* weights, std::size_t k,
                 const LocatedSources<Scalar, dim>& located,
                 std::vector<CoefficientTable<Scalar>>& tables, Execution execution);

// M2M from a level with n_child boxes per side to its parent level. Reads
// basis.nodes and basis.to_parent.
template <class Scalar, int dim>
void M2M(const ChebyshevBasis<Scalar, dim>& basis, std::uint64_t n_child,
         const CoefficientTable<Scalar>& child, CoefficientTable<Scalar>& parent,
         Execution execution);

// L2L from a parent level onto the level with n_child boxes per side, into
// the children marked in `wanted` only (null: every box). Reads basis.nodes
// and basis.to_child.
template <class Scalar, int dim>
void L2L(const ChebyshevBasis<Scalar, dim>& basis, std::uint64_t n_child,
         const CoefficientTable<Scalar>& parent, CoefficientTable<Scalar>& child,
         const std::vector<char>* wanted, Execution execution);

// L2P at the grid's finest level for k local tables into result[i * k + c]
// (overwritten). Reads basis.m, basis.nodes and basis.axes.
template <class Scalar, int dim>
void L2P_columns(const BoxGrid<Scalar, dim>& grid, const ChebyshevBasis<Scalar, dim>& basis,
                 Given<PointView<Scalar, dim>> targets,
                 const CoefficientTable<Scalar>* const* locals,
                 std::size_t k, Scalar* result, Execution execution);

template <class Scalar, int dim>
void L2P(const BoxGrid<Scalar, dim>& grid, const ChebyshevBasis<Scalar, dim>& basis,
         Given<PointView<Scalar, dim>> targets, const CoefficientTable<Scalar>& local,
         std::vector<Scalar>& result, Execution execution);

// grad[i * dim + k] = d/dx_k of L2P's interpolant at target i (overwritten).
template <class Scalar, int dim>
void L2P_gradient(const BoxGrid<Scalar, dim>& grid, const ChebyshevBasis<Scalar, dim>& basis,
                  Given<PointView<Scalar, dim>> targets,
                  const CoefficientTable<Scalar>& local,
                  Scalar* grad, Execution execution);

// M2P at a level of the grid: every target adds the kernel at the nodes of
// the boxes in its interaction list, weighted by their coefficients, onto
// result (and, with grad, a compiled kernel's gradient onto grad). `kernel`
// is what the engine's with_kernel hands out (CompiledKernelLoops,
// UserKernelLoops or StoredKernel). Reads basis.nodes.
template <class Scalar, int dim, class K>
void M2P(const BoxGrid<Scalar, dim>& grid, int level, const ChebyshevBasis<Scalar, dim>& basis,
         const K& kernel, Given<PointView<Scalar, dim>> targets,
         const CoefficientTable<Scalar>& table, std::vector<Scalar>& result, Scalar* grad,
         Execution execution);

}  // namespace ops
}  // namespace vorn
