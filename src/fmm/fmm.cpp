// "fmm": the kernel-independent fast multipole method with Chebyshev
// interpolation over the uniform box hierarchy of the bounding cube.
//
// Upward pass (P2M at the finest level, M2M up to level 2), transfer (M2L at
// levels 2 .. L), downward pass (L2L from coarse to fine, L2P at the finest
// level), then the sources of the boxes touching each target's finest box
// summed directly. Every target's result is its far field followed by the
// near-field terms in neighbour-list order, sources of a box in member order.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "vorn/fatal.hpp"
#include "vorn/memory_estimate.hpp"
#include "vorn/timing.hpp"
#include "vorn/vorn.hpp"

namespace vorn {

template <class Scalar, int dim>
void VORN<Scalar, dim>::fmm(const point_list& target, const vector_type& source_weight,
                            const point_list& source, vector_type& ans) {
  ans.resize(target.size());
  apply_depth_rule(target.size());
  if (target.empty() || source.empty()) return;
  if (source_weight.size() != source.size())
    VORN_FATAL("%s:%d ERROR : source_weight size (%zu) != source size (%zu)\n",
               source_weight.size(), source.size());
  const Hierarchy hierarchy = build_hierarchy(Solver::fmm, target, source, &source_weight);
  fmm_passes(hierarchy, target, source_weight, source, ans);
}

template <class Scalar, int dim>
void VORN<Scalar, dim>::fmm_passes(const Hierarchy& hierarchy, const point_list& target,
                                   const vector_type& source_weight, const point_list& source,
                                   vector_type& ans) {
  ans.resize(target.size());
  if (hierarchy.empty) return;
  // The operators read Depth: they run with the levels actually used.
  const ScopedSetting depth_for_passes(Depth, hierarchy.levels);
  const point_type& origin = hierarchy.origin;
  const Scalar length = hierarchy.length;
  const point_list& nodes = hierarchy.nodes;
  const int finest = Depth - 1;
  const int n_finest = 1 << finest;
  std::vector<coefficient_table> multipole(static_cast<std::size_t>(Depth));

  run_timed(*this, "P2M", [&] { P2M(source_weight, hierarchy.sources, multipole[finest]); });
  run_timed(*this, "M2M", [&] {
    for (int child = finest; child >= 3; --child)
      M2M(std::uint64_t{1} << child, nodes, multipole[child], multipole[child - 1]);
  });

  std::vector<coefficient_table> local(static_cast<std::size_t>(Depth));
  for (int level = 2; level <= finest; ++level)
    local[level].assign(multipole[level].size(), vector_type(nodes.size(), Scalar(0)));

  run_timed(*this, "M2L", [&] {
    for (int level = 2; level <= finest; ++level) {
      const OffsetTable<Scalar>* kept =
          hierarchy.m2l_tables.empty() ? nullptr : &hierarchy.m2l_tables[level];
      M2L(std::size_t{1} << level, origin, length, nodes, multipole[level], local[level], kept);
    }
  });
  run_timed(*this, "L2L", [&] {
    for (int level = 2; level < finest; ++level)
      L2L(std::uint64_t{1} << (level + 1), nodes, local[level], local[level + 1]);
  });
  run_timed(*this, "L2P", [&] {
    if (finest >= 2) {
      L2P(target, origin, length, nodes, local[finest], ans);
    } else {
      // Every box is a neighbour: the near field alone is the whole sum.
      std::fill(ans.begin(), ans.end(), Scalar(0));
    }
  });
  // Non-finite far fields are summed again directly once the near field is
  // in (an overflowing expansion must not hide or fake an infinity).
  std::vector<char> far_field_bad;
  const bool any_bad = mark_non_finite(ans, far_field_bad);
  run_timed(*this, "P2P", [&] {
    add_near_field(target, source_weight, source, origin, length, n_finest,
                   hierarchy.sources.members, ans, &hierarchy.near_values);
    if (any_bad) sum_directly(target, source_weight, source, far_field_bad, ans);
  });
}

template <class Scalar, int dim>
void VORN<Scalar, dim>::fmm(const point_list& target, const point_list& source,
                            vector_type& ans) {
  fmm(target, vector_type(source.size(), Scalar(1)), source, ans);
}

#define VORN_INSTANTIATE(S, D)                                                         \
  template void VORN<S, D>::fmm(const PointList<S, D>&, const std::vector<S>&,         \
                                const PointList<S, D>&, std::vector<S>&);              \
  template void VORN<S, D>::fmm(const PointList<S, D>&, const PointList<S, D>&,        \
                                std::vector<S>&);                                      \
  template void VORN<S, D>::fmm_passes(const Hierarchy&, const PointList<S, D>&,       \
                                       const std::vector<S>&, const PointList<S, D>&,  \
                                       std::vector<S>&);
VORN_FOR_EACH_VARIANT(VORN_INSTANTIATE)
#undef VORN_INSTANTIATE

}  // namespace vorn
