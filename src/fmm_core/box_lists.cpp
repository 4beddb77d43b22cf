// Neighbour and interaction lists of one box at one level.
//
// Both lists walk a per-axis candidate range with the last axis fastest, so
// the accepted boxes come out in ascending linear index: callers sum over
// them in that order, and the order fixes the rounding of every result.
#include <cstdint>
#include <cstdlib>

#include "vorn/vorn.hpp"

namespace vorn {
namespace {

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
bool well_separated(const IntMultiIndex<dim>& candidate, const IntMultiIndex<dim>& box) {
  for (int k = 0; k < dim; ++k)
    if (std::abs(candidate[k] - box[k]) >= 2) return true;
  return false;
}

template <class Scalar, int dim, class Accept>
BoxList collect(const VORN<Scalar, dim>& engine, const CandidateRanges<dim>& ranges, int n,
                Accept&& accept) {
  BoxList list;
  const int total = ranges.candidates();
  list.reserve(static_cast<std::size_t>(total));
  for (int t = 0; t < total; ++t) {
    const IntMultiIndex<dim> m = ranges.candidate(t);
    if (accept(m)) list.push_back(static_cast<std::uint64_t>(engine.get_ind_of_box_ind(m, n)));
  }
  return list;
}

}  // namespace

template <class Scalar, int dim>
BoxList VORN<Scalar, dim>::exact_calc_box_indices(const IntMultiIndex<dim>& box, int n) const {
  CandidateRanges<dim> ranges;
  for (int k = 0; k < dim; ++k) {
    const int lo = box[k] > 0 ? box[k] - 1 : box[k];
    const int hi = box[k] + 1 < n ? box[k] + 1 : box[k];
    ranges.lo[k] = lo;
    ranges.count[k] = hi - lo + 1;
  }
  return collect(*this, ranges, n, [](const IntMultiIndex<dim>&) { return true; });
}

// The children of the parent's neighbours, minus the boxes touching `box`.
template <class Scalar, int dim>
BoxList VORN<Scalar, dim>::multipole_calc_box_indices(const IntMultiIndex<dim>& box,
                                                      int n) const {
  const int half = n / 2;
  CandidateRanges<dim> ranges;
  for (int k = 0; k < dim; ++k) {
    const int parent = box[k] / 2;
    const int lowest = box[k] > 1 ? parent - 1 : parent;
    const int highest = parent + 1 < half ? parent + 1 : parent;
    ranges.lo[k] = 2 * lowest;
    ranges.count[k] = 2 * highest + 2 - ranges.lo[k];
  }
  return collect(*this, ranges, n,
                 [&](const IntMultiIndex<dim>& m) { return well_separated<dim>(m, box); });
}

// Multi-indices from get_box_ind_of_ind lie in [0, n), where the two
// component types agree.
template <class Scalar, int dim>
BoxList VORN<Scalar, dim>::multipole_calc_box_indices(const BoxMultiIndex<dim>& box,
                                                      int n) const {
  IntMultiIndex<dim> signed_box;
  for (int k = 0; k < dim; ++k) signed_box[k] = static_cast<int>(box[k]);
  return multipole_calc_box_indices(signed_box, n);
}

#define VORN_INSTANTIATE(S, D)                                                                \
  template BoxList VORN<S, D>::exact_calc_box_indices(const IntMultiIndex<D>&, int) const;    \
  template BoxList VORN<S, D>::multipole_calc_box_indices(const IntMultiIndex<D>&, int)       \
      const;                                                                                  \
  template BoxList VORN<S, D>::multipole_calc_box_indices(const BoxMultiIndex<D>&, int) const;
VORN_FOR_EACH_VARIANT(VORN_INSTANTIATE)
#undef VORN_INSTANTIATE

}  // namespace vorn
