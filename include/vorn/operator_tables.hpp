// Values a hierarchical solve computes before it sees the weights, kept by a
// plan so that evaluating it again skips them: where the sources lie, the
// M2L matrices of each level's offsets and the near-field kernel values of a
// user kernel.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "vorn/types.hpp"

namespace vorn {

// Sources located in the boxes of one level: each box's member list
// (ascending source index) and every source's coordinates scaled to its box.
template <class Scalar, int dim>
struct LocatedSources {
  MemberLists members;
  std::vector<Point<Scalar, dim>> scaled;
};

// Box offsets -3 .. 3 along every axis: the slots of an offset table are
// numbered in base kOffsetRange, axis 0 the most significant digit.
inline constexpr int kOffsetRange = 7;

// The M2L matrices of one level for trans_sym_flag 1: one per far offset
// between two boxes, each stored by columns of `stride` entries (N rows,
// zero padded to whole vectors); slots no interaction list reaches get no
// storage (compact[slot] = -1).
//
// Compressed (rank > 0, set_m2l_compression; `columns` is then empty): each
// matrix is U C_slot U^T with one basis U (N x rank, orthonormal columns)
// for every slot of the level (src/fmm_core/m2l_compression.cpp). U is kept
// by rows (`basis_rows`, rank_stride entries each: U^T m is a sum of rows)
// and by columns (`basis_columns`, N entries each: U l is a sum of columns);
// C_slot (rank x rank) by columns of rank_stride entries in `small`, or,
// where two thin factors cost fewer multiply-adds, C_slot ~ A B in their
// place: A (rank x k) by columns of rank_stride entries, then B (k x rank)
// by columns of padded k entries (src/fmm_core/m2l_compression.cpp). The
// block of matrix number m starts at small_offset[m]; factor_rank[m] is its
// k, 0 for C itself.
//
// Full with symmetries (rank 0, node_maps not empty; a compression that did
// not pay, src/fmm_core/m2l.cpp): `columns` holds the matrices of the
// offsets' orbit representatives only (a radial kernel's matrices are each
// other's under the symmetries of the cube), and every used slot is numbered
// as its representative: K_slot[phi(r)][phi(c)] = K_matrix(slot)[r][c] with
// phi = node_maps[slot_map[slot]] (0: the identity).
template <class Scalar>
struct OffsetTable {
  std::size_t N = 0;
  std::size_t stride = 0;
  std::vector<int> compact;  // slot -> matrix number, -1 for unused slots
  std::vector<Scalar> columns;
  std::vector<std::vector<std::uint32_t>> node_maps;  // phi_g; empty: a matrix per slot
  std::vector<std::vector<std::uint32_t>> inverse_node_maps;
  std::vector<int> slot_map;                          // slot -> g

  std::size_t rank = 0;         // 0: the full matrices above
  std::size_t rank_stride = 0;  // rank rounded up to whole vectors
  std::vector<Scalar> basis_rows;
  std::vector<Scalar> basis_columns;
  std::vector<Scalar> small;
  std::vector<std::size_t> small_offset;
  std::vector<std::size_t> factor_rank;

  bool compressed() const { return rank > 0; }

  const Scalar* matrix(int slot) const {
    return columns.data() + static_cast<std::size_t>(compact[slot]) * N * stride;
  }
  Scalar* matrix(int slot) {
    return columns.data() + static_cast<std::size_t>(compact[slot]) * N * stride;
  }
  // The symmetry that carries the slot's matrix number to the slot: 0 for
  // the identity (every slot of a table without symmetries).
  int slot_symmetry(int slot) const {
    return node_maps.empty() ? 0 : slot_map[static_cast<std::size_t>(slot)];
  }
  Scalar element(int slot, std::size_t r, std::size_t c) const {
    const int g = slot_symmetry(slot);
    if (g != 0) {
      // K_slot[r][c] = K_matrix[phi^-1(r)][phi^-1(c)]
      const std::vector<std::uint32_t>& inverse = inverse_node_maps[static_cast<std::size_t>(g)];
      r = inverse[r];
      c = inverse[c];
    }
    return matrix(slot)[c * stride + r];
  }
  // The block of a slot: C, or A followed by B.
  const Scalar* small_matrix(int slot) const {
    return small.data() + small_offset[static_cast<std::size_t>(compact[slot])];
  }
  Scalar* small_matrix(int slot) {
    return small.data() + small_offset[static_cast<std::size_t>(compact[slot])];
  }
  std::size_t slot_factor_rank(int slot) const {
    return factor_rank[static_cast<std::size_t>(compact[slot])];
  }
  std::size_t bytes() const {
    std::size_t maps = 0;
    for (const auto& phi : node_maps) maps += 2 * phi.size() * sizeof(std::uint32_t);
    return (columns.size() + basis_rows.size() + basis_columns.size() + small.size()) *
               sizeof(Scalar) +
           maps;
  }
};

// The near-field kernel values of a user kernel, in the order in which the
// near field calls it (targets ascending, then neighbour-list and member
// order); first[i] is where target i's values start. Replaying them gives
// the bits of the calls without making them.
template <class Scalar>
struct NearFieldValues {
  std::vector<std::size_t> first;
  std::vector<Scalar> values;
  bool filled() const { return !first.empty(); }
  std::size_t bytes() const {
    return values.size() * sizeof(Scalar) + first.size() * sizeof(std::size_t);
  }
};

}  // namespace vorn
