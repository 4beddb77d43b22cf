// Values a hierarchical solve computes before it sees the weights, kept by a
// plan so that evaluating it again skips them: where the sources lie, the
// M2L matrices of each level's offsets and the near-field kernel values of a
// user kernel.
#pragma once

#include <cstddef>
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

// The M2L matrices of one level for trans_sym_flag 1: one per far offset
// between two boxes, each stored by columns of `stride` entries (N rows,
// zero padded to whole vectors); slots no interaction list reaches get no
// storage (compact[slot] = -1).
template <class Scalar>
struct OffsetTable {
  std::size_t N = 0;
  std::size_t stride = 0;
  std::vector<int> compact;  // slot -> matrix number, -1 for unused slots
  std::vector<Scalar> columns;

  const Scalar* matrix(int slot) const {
    return columns.data() + static_cast<std::size_t>(compact[slot]) * N * stride;
  }
  Scalar* matrix(int slot) {
    return columns.data() + static_cast<std::size_t>(compact[slot]) * N * stride;
  }
  Scalar element(int slot, std::size_t r, std::size_t c) const {
    return matrix(slot)[c * stride + r];
  }
  std::size_t bytes() const { return columns.size() * sizeof(Scalar); }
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
