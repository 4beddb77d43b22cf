// The expansion operators as functions of the values they read: the box grid
// (vorn/box_grid.hpp), the Chebyshev basis (vorn/chebyshev_basis.hpp) and how
// they may run (Execution). None reads an engine setting; the engine's
// member operators (vorn/vorn.hpp) are entry points that build these values
// from their arguments and settings and call them, and the drivers call them
// with the values their hierarchy holds.
//
// Definitions live with the members in src/fmm_core/ (p2m.cpp, m2m.cpp,
// m2l.cpp, l2l.cpp, l2p.cpp, m2p.cpp, near_field.cpp), instantiated for
// every (Scalar, dim) variant (and those taking kernel loops for each kind:
// CompiledKernelLoops, UserKernelLoops, StoredKernel, what the engine's
// with_kernel hands out).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "vorn/box_grid.hpp"
#include "vorn/chebyshev_basis.hpp"
#include "vorn/kernel_loops.hpp"
#include "vorn/operator_tables.hpp"
#include "vorn/types.hpp"

namespace vorn {

struct DirectFarPairs;  // vorn/far_pairs.hpp

namespace ops {

// Whether the loops may share their work between threads: true while the
// kernel is compiled (never a Python callable; the engine's
// uses_compiled_kernel()). Results do not depend on it.
struct Execution {
  bool threads = false;
};

// The order in which a target's near field takes the boxes touching its
// own with a compiled catalogue kernel: neighbour-list order, or the order
// of the pairing of neighbours (vorn/box_grid.hpp,
// neighbour_list_in_pairing_order), which add_near_field_both_ways sums in.
// Other kernels always take list order.
enum class NearOrder { list, pairing };

// A parameter of type Given<T> takes no part in deducing the variant (that
// comes from the grid or the basis), so vectors and braced lists convert to
// the views as they do for the engine's members.
template <class T>
struct given_type {
  using type = T;
};
template <class T>
using Given = typename given_type<T>::type;

// Where the sources lie at a level of the grid: the box of every source
// (members[box], appended in input order onto the lists present) and its
// coordinates scaled to the box. P2M's first, weight-independent step.
template <class Scalar, int dim>
void locate_sources(const BoxGrid<Scalar, dim>& grid, int level,
                    Given<PointView<Scalar, dim>> sources, LocatedSources<Scalar, dim>& located);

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
// basis.nodes and basis.to_parent. by_axis: where the basis has
// axis_to_parent, each child is transferred one axis at a time
// (vorn/transfer_weights.hpp): far fewer multiply-adds at high poly_ord,
// other bits.
template <class Scalar, int dim>
void M2M(const ChebyshevBasis<Scalar, dim>& basis, std::uint64_t n_child,
         const CoefficientTable<Scalar>& child, CoefficientTable<Scalar>& parent,
         Execution execution, bool by_axis = false);

// L2L from a parent level onto the level with n_child boxes per side, into
// the children marked in `wanted` only (null: every box). Reads basis.nodes
// and basis.to_child; by_axis as for M2M (basis.axis_to_child).
template <class Scalar, int dim>
void L2L(const ChebyshevBasis<Scalar, dim>& basis, std::uint64_t n_child,
         const CoefficientTable<Scalar>& parent, CoefficientTable<Scalar>& child,
         const std::vector<char>* wanted, Execution execution, bool by_axis = false);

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

// L2P and, with grad (not null), its gradient in one pass, the interpolant
// contracted one axis at a time (the last axis first): about a third of the
// multiply-adds of L2P and L2P_gradient together, other bits (a sum over the
// nodes becomes nested sums; the difference is rounding). For nodes in the
// Chebyshev layout (basis.tensor_axes); the engine takes it where M2M and L2L
// run by axis (VORN::transfers_by_axis). For k local tables, as
// L2P_columns: result[i * k + c] is overwritten, each target's weights
// serve every column, and a column's sums are those of a solve of that
// column alone; grad[i * dim + d] (k = 1 only) too.
template <class Scalar, int dim>
void L2P_by_axis(const BoxGrid<Scalar, dim>& grid, const ChebyshevBasis<Scalar, dim>& basis,
                 Given<PointView<Scalar, dim>> targets,
                 const CoefficientTable<Scalar>* const* locals, std::size_t k, Scalar* result,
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

// How M2L forms its kernel matrices; the caller decides from its settings
// (the engine: m2l_options()).
struct M2LOptions {
  // One matrix per relative offset of two boxes, an offset table (the
  // engine's trans_sym_flag 1); otherwise every pair's matrix at the boxes'
  // true positions.
  bool offset_table = false;
  // Offset tables built by the operators are compressed to this relative
  // accuracy (vorn/m2l_compression.hpp; compiled catalogue kernels only,
  // which are radial); 0, or below kM2LCompressionFloor: full tables.
  double compression = 0;
  // Full offset tables of a compiled kernel keep one matrix per orbit of the
  // offsets under the cube's symmetries, every other slot reading its
  // representative's through node permutations (vorn/operator_tables.hpp):
  // a sixteenth of the memory in 3-D, other bits than the table of every
  // slot (the permuted products add into the sums through scratch).
  bool shared_representatives = false;
  // Pairs of offset-table M2L left out, their points summed directly
  // instead (vorn/far_pairs.hpp): the finest level's of a tolerance's solve;
  // null: none.
  const DirectFarPairs* direct_pairs = nullptr;
};

// The offset table of a level of the grid: one matrix of the kernel between
// the basis nodes of two boxes per far offset, compressed to `compression`
// (see M2LOptions) where that pays. one_level: the table serves this level
// alone (not, scaled, every level of a homogeneous kernel), and compression
// stops where the level's pairs would not repay it; a compiled kernel's
// table that is not compressed then holds its offsets' orbit
// representatives only (vorn/operator_tables.hpp), as a full table does
// with shared_representatives (see M2LOptions).
template <class Scalar, int dim, class K>
OffsetTable<Scalar> M2L_offset_table(const BoxGrid<Scalar, dim>& grid, int level,
                                     const ChebyshevBasis<Scalar, dim>& basis, const K& kernel,
                                     double compression, Execution execution,
                                     bool one_level = false,
                                     bool shared_representatives = false);

// M2L at a level of the grid: every box's local vector receives, for each
// box of its interaction list in list order, the kernel matrix between the
// two boxes' nodes applied to that box's multipole vector. With
// options.offset_table the matrices come from `table` (null: the level's
// table is built here, as M2L_offset_table builds it), otherwise per pair.
// `wanted` (null: every box) marks the target boxes that receive terms
// (only their local vectors are sized). With absent_boxes, an empty
// multipole vector stands for a box without sources (its terms, exact
// zeros, are left out); otherwise it is a vector of the wrong length, which
// matvec reports. Reads basis.nodes.
template <class Scalar, int dim, class K>
void M2L(const BoxGrid<Scalar, dim>& grid, int level, const ChebyshevBasis<Scalar, dim>& basis,
         const K& kernel, const CoefficientTable<Scalar>& multipole,
         CoefficientTable<Scalar>& local, Given<const OffsetTable<Scalar>*> table,
         const std::vector<char>* wanted, bool absent_boxes, M2LOptions options,
         Execution execution);

// M2L for k columns (multipole[c] -> local[c]; every box wanted, absent
// boxes as above), each with the bits of M2L for its column; per pair, a
// compiled catalogue kernel's values are evaluated once for all columns.
template <class Scalar, int dim, class K>
void M2L_columns(const BoxGrid<Scalar, dim>& grid, int level,
                 const ChebyshevBasis<Scalar, dim>& basis, const K& kernel,
                 const CoefficientTable<Scalar>* const* multipole,
                 CoefficientTable<Scalar>* const* local, std::size_t k,
                 Given<const OffsetTable<Scalar>*> table, M2LOptions options, Execution execution);

// The direct near field at the grid's finest level: each target adds the
// sources of the finest boxes touching its own (members, as located there),
// in neighbour-list order and member order: result = K(x, y) * w + result.
// exclude_self leaves out pairs whose points are equal in every coordinate.
// Kept values (filled, recorded for these targets) are replayed without
// calling the kernel; null or unfilled: the kernel is called.
template <class Scalar, int dim, class K>
void add_near_field(const BoxGrid<Scalar, dim>& grid, const K& kernel,
                    Given<PointView<Scalar, dim>> targets, Given<ValueView<Scalar>> weights,
                    Given<PointView<Scalar, dim>> sources, const MemberLists& members,
                    std::vector<Scalar>& result, Given<const NearFieldValues<Scalar>*> kept,
                    bool exclude_self, Execution execution,
                    NearOrder order = NearOrder::list);

// add_near_field of points that are their own sources (targets and
// sources the same list), each pair of neighbouring boxes evaluated once
// for both: the terms of add_near_field, each sum in another fixed order
// (own box first, then the boxes beside it offset by offset; the same for
// any thread count), so the bits differ from add_near_field's by the
// rounding of that order.
template <class Scalar, int dim>
void add_near_field_both_ways(const BoxGrid<Scalar, dim>& grid,
                              const CompiledKernelLoops<Scalar, dim>& kernel,
                              Given<PointView<Scalar, dim>> points,
                              Given<ValueView<Scalar>> weights, const MemberLists& members,
                              std::vector<Scalar>& result, bool exclude_self,
                              Execution execution);

// The near field from kept values alone (record_near_field's, for these
// targets), in the order above; targets are independent outputs.
template <class Scalar, int dim>
void add_near_field_kept(const BoxGrid<Scalar, dim>& grid, const NearFieldValues<Scalar>& kept,
                         Given<PointView<Scalar, dim>> targets, Given<ValueView<Scalar>> weights,
                         Given<PointView<Scalar, dim>> sources, const MemberLists& members,
                         std::vector<Scalar>& result, bool exclude_self);

// add_near_field with a catalogue kernel's gradient beside the sums:
// grad[i * dim + k] += the same terms' gradients, in the same order.
template <class Scalar, int dim>
void add_near_field_gradient(const BoxGrid<Scalar, dim>& grid,
                             const CompiledKernelLoops<Scalar, dim>& kernel,
                             Given<PointView<Scalar, dim>> targets,
                             Given<ValueView<Scalar>> weights,
                             Given<PointView<Scalar, dim>> sources, const MemberLists& members,
                             std::vector<Scalar>& result, std::vector<Scalar>& grad,
                             bool exclude_self, Execution execution,
                             NearOrder order = NearOrder::list);

// The near field for k weight columns (weights[j * k + c], result[i * k + c]),
// each column with the bits of add_near_field; compiled kernels evaluate each
// value once for all columns, any other kernel runs column by column.
template <class Scalar, int dim, class K>
void add_near_field_columns(const BoxGrid<Scalar, dim>& grid, const K& kernel,
                            Given<PointView<Scalar, dim>> targets, const Scalar* weights,
                            std::size_t k, Given<PointView<Scalar, dim>> sources,
                            const MemberLists& members, Scalar* result,
                            Given<const NearFieldValues<Scalar>*> kept, bool exclude_self,
                            Execution execution, NearOrder order = NearOrder::list);

// Pairs the near field sums; and the kernel values of a per-pair kernel
// recorded in its order (other kernels record none).
template <class Scalar, int dim>
std::size_t count_near_pairs(const BoxGrid<Scalar, dim>& grid,
                             Given<PointView<Scalar, dim>> targets,
                             Given<PointView<Scalar, dim>> sources, const MemberLists& members,
                             bool exclude_self);
template <class Scalar, int dim, class K>
void record_near_field(const BoxGrid<Scalar, dim>& grid, const K& kernel,
                       Given<PointView<Scalar, dim>> targets,
                       Given<PointView<Scalar, dim>> sources, const MemberLists& members,
                       NearFieldValues<Scalar>& kept, bool exclude_self);

}  // namespace ops
}  // namespace vorn
