// The box grid of a "tree" or "fmm" solve as a value: the bounding cube
// (origin = lowest corner, edge length) and the number of levels. Level l
// cuts the cube into 2^l boxes per side; the finest level is levels - 1.
//
// The numbering of boxes (last axis fastest), the neighbour list and the
// interaction list of a box live here, once; the engine's members
// get_ind_of_box_ind, get_box_ind_of_ind, exact_calc_box_indices and
// multipole_calc_box_indices forward to them. Point location is the rule of
// vorn/box_location.hpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "vorn/box_location.hpp"
#include "vorn/types.hpp"

namespace vorn {

// Linear index of a box multi-index on a grid with n boxes per side, the
// last axis fastest.
template <int dim>
inline std::int64_t box_index(const IntMultiIndex<dim>& box, int n) {
  const std::int64_t side = n;
  std::int64_t index = static_cast<std::int64_t>(box[0]);
  for (int k = 1; k < dim; ++k) index = index * side + static_cast<std::int64_t>(box[k]);
  return index;
}

// The multi-index of linear index `index` on a grid with n boxes per side.
template <int dim>
inline BoxMultiIndex<dim> box_multi_index(std::uint64_t index, int n) {
  const std::uint64_t side = static_cast<std::uint64_t>(n);
  BoxMultiIndex<dim> box;
  if constexpr (dim == 1) {
    box[0] = index % side;
  } else if constexpr (dim == 2) {
    box[1] = index % side;
    box[0] = (index / side) % side;
  } else {
    box[2] = index % side;
    box[1] = (index / side) % side;
    box[0] = (index / side / side) % side;
  }
  return box;
}

// Neighbour and interaction lists of one box at one level.
//
// Both lists walk a per-axis candidate range with the last axis fastest, so
// the accepted boxes come out in ascending linear index: callers sum over
// them in that order, and the order fixes the rounding of every result.
namespace box_lists_detail {

// Inclusive per-axis candidate ranges [lo_k, lo_k + count_k - 1].
template <int dim>
struct CandidateRanges {
  IntMultiIndex<dim> lo;
  IntMultiIndex<dim> count;

  int candidates() const {
    int total = 1;
    for (int k = 0; k < dim; ++k) total *= count[k];
    return total;
  }

  // Candidate number t of the Cartesian product, last axis fastest.
  IntMultiIndex<dim> candidate(int t) const {
    IntMultiIndex<dim> m;
    for (int k = dim - 1; k >= 0; --k) {
      m[k] = lo[k] + t % count[k];
      t /= count[k];
    }
    return m;
  }
};

template <int dim>
inline bool well_separated(const IntMultiIndex<dim>& candidate, const IntMultiIndex<dim>& box) {
  for (int k = 0; k < dim; ++k)
    if (std::abs(candidate[k] - box[k]) >= 2) return true;
  return false;
}

template <int dim, class Accept>
BoxList collect(const CandidateRanges<dim>& ranges, int n, Accept&& accept) {
  BoxList list;
  const int total = ranges.candidates();
  list.reserve(static_cast<std::size_t>(total));
  for (int t = 0; t < total; ++t) {
    const IntMultiIndex<dim> m = ranges.candidate(t);
    if (accept(m)) list.push_back(static_cast<std::uint64_t>(box_index<dim>(m, n)));
  }
  return list;
}

}  // namespace box_lists_detail

// The most boxes a neighbour list holds: 3 per axis.
template <int dim>
constexpr std::size_t neighbour_list_capacity() {
  std::size_t boxes = 1;
  for (int k = 0; k < dim; ++k) boxes *= 3;
  return boxes;
}

// The boxes touching `box` (itself included) on a grid with n boxes per side.
template <int dim>
BoxList neighbour_list(const IntMultiIndex<dim>& box, int n) {
  box_lists_detail::CandidateRanges<dim> ranges;
  for (int k = 0; k < dim; ++k) {
    const int lo = box[k] > 0 ? box[k] - 1 : box[k];
    const int hi = box[k] + 1 < n ? box[k] + 1 : box[k];
    ranges.lo[k] = lo;
    ranges.count[k] = hi - lo + 1;
  }
  return box_lists_detail::collect(ranges, n, [](const IntMultiIndex<dim>&) { return true; });
}

// The offsets of the boxes beside a box that the near field of points with
// themselves pairs once (each pair of neighbours evaluated for both, see
// ops::add_near_field_both_ways): those whose first nonzero component is
// +1, in ascending order of their components (last axis fastest). Half the
// 3^dim - 1 offsets; the others are their negatives. Made once per dim (the
// near field asks for them box by box).
template <int dim>
const std::vector<IntMultiIndex<dim>>& paired_neighbour_offsets() {
  static const std::vector<IntMultiIndex<dim>> offsets = [] {
    std::vector<IntMultiIndex<dim>> made;
    int total = 1;
    for (int k = 0; k < dim; ++k) total *= 3;
    for (int code = 0; code < total; ++code) {
      IntMultiIndex<dim> d;
      int rest = code;
      for (int k = dim - 1; k >= 0; --k, rest /= 3) d[k] = rest % 3 - 1;
      int first = 0;
      while (first < dim && d[first] == 0) ++first;
      if (first < dim && d[first] == 1) made.push_back(d);
    }
    return made;
  }();
  return offsets;
}

// The first nonzero axis of a paired offset: the pairs (A, A + d) of one
// phase of the pairing all have the same parity of A's component on it.
template <int dim>
int pairing_axis(const IntMultiIndex<dim>& d) {
  int first = 0;
  while (first < dim - 1 && d[first] == 0) ++first;
  return first;
}

// The boxes touching `box` (itself included) in the order the pairing
// reaches them: itself, then for each paired offset d, box + d and box - d,
// box - d first where box's component on d's pairing axis is odd (the
// phase of even components comes first). The near field of a tolerance's
// solve takes its sources in this order, whether it evaluates pairs once
// for both boxes or not, so that both give the same bits.
template <int dim>
BoxList neighbour_list_in_pairing_order(const IntMultiIndex<dim>& box, int n) {
  BoxList list{static_cast<std::uint64_t>(box_index<dim>(box, n))};
  const auto add = [&](const IntMultiIndex<dim>& d, int sign) {
    IntMultiIndex<dim> m;
    for (int k = 0; k < dim; ++k) {
      m[k] = box[k] + sign * d[k];
      if (m[k] < 0 || m[k] >= n) return;
    }
    list.push_back(static_cast<std::uint64_t>(box_index<dim>(m, n)));
  };
  for (const IntMultiIndex<dim>& d : paired_neighbour_offsets<dim>()) {
    const bool odd = box[pairing_axis<dim>(d)] % 2 != 0;
    add(d, odd ? -1 : 1);
    add(d, odd ? 1 : -1);
  }
  return list;
}

// The children of the parent's neighbours, minus the boxes touching `box`.
template <int dim>
BoxList interaction_list(const IntMultiIndex<dim>& box, int n) {
  const int half = n / 2;
  box_lists_detail::CandidateRanges<dim> ranges;
  for (int k = 0; k < dim; ++k) {
    const int parent = box[k] / 2;
    const int lowest = box[k] > 1 ? parent - 1 : parent;
    const int highest = parent + 1 < half ? parent + 1 : parent;
    ranges.lo[k] = 2 * lowest;
    ranges.count[k] = 2 * highest + 2 - ranges.lo[k];
  }
  return box_lists_detail::collect(ranges, n, [&](const IntMultiIndex<dim>& m) {
    return box_lists_detail::well_separated<dim>(m, box);
  });
}

// Multi-indices from box_multi_index lie in [0, n), where the two component
// types agree.
template <int dim>
inline IntMultiIndex<dim> signed_multi_index(const BoxMultiIndex<dim>& box) {
  IntMultiIndex<dim> signed_box;
  for (int k = 0; k < dim; ++k) signed_box[k] = static_cast<int>(box[k]);
  return signed_box;
}

template <class Scalar, int dim>
struct BoxGrid {
  Point<Scalar, dim> origin{};
  Scalar length = 0;
  int levels = 0;

  BoxGrid() = default;
  BoxGrid(const Point<Scalar, dim>& origin_, Scalar length_, int levels_)
      : origin(origin_), length(length_), levels(levels_) {}

  int finest_level() const { return levels - 1; }
  // 2^level boxes per side.
  int boxes_per_side(int level) const { return 1 << level; }
  // Boxes of a level: (2^level)^dim.
  std::uint64_t boxes(int level) const {
    return grid_cells<dim>(static_cast<std::uint64_t>(boxes_per_side(level)));
  }
  // The edge of a box at a level: length / 2^level, in Scalar.
  Scalar box_width(int level) const {
    return length / static_cast<Scalar>(boxes_per_side(level));
  }
  // The box of a point at a level (vorn/box_location.hpp's rule).
  IntMultiIndex<dim> locate(const Point<Scalar, dim>& x, int level) const {
    return locate_box<Scalar, dim>(x, origin, box_width(level), boxes_per_side(level));
  }
  std::uint64_t locate_index(const Point<Scalar, dim>& x, int level) const {
    return static_cast<std::uint64_t>(box_index<dim>(locate(x, level), boxes_per_side(level)));
  }
  std::int64_t index(const IntMultiIndex<dim>& box, int level) const {
    return box_index<dim>(box, boxes_per_side(level));
  }
  BoxMultiIndex<dim> multi_index(std::uint64_t index, int level) const {
    return box_multi_index<dim>(index, boxes_per_side(level));
  }
  BoxList neighbours(const IntMultiIndex<dim>& box, int level) const {
    return neighbour_list<dim>(box, boxes_per_side(level));
  }
  BoxList neighbours(std::uint64_t box, int level) const {
    return neighbours(signed_multi_index<dim>(multi_index(box, level)), level);
  }
  BoxList interactions(const IntMultiIndex<dim>& box, int level) const {
    return interaction_list<dim>(box, boxes_per_side(level));
  }
  BoxList interactions(std::uint64_t box, int level) const {
    return interactions(signed_multi_index<dim>(multi_index(box, level)), level);
  }
};

}  // namespace vorn
