// "tree": a tree code over the uniform box hierarchy of the bounding cube.
//
// Sources are condensed into multipole coefficients at the finest level and
// aggregated upward; every target then evaluates, level by level, the
// coefficients of the boxes well separated from its own box, and sums the
// sources of the boxes touching its finest box directly. For each target the
// far field of levels 2 .. L comes first, then the near field in
// neighbour-list order with the sources of each box in member order.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "vorn/box_location.hpp"
#include "vorn/fatal.hpp"
#include "vorn/memory_estimate.hpp"
#include "vorn/timing.hpp"
#include "vorn/vorn.hpp"

namespace vorn {

template <class Scalar, int dim>
void VORN<Scalar, dim>::tree(point_view target, weight_view source_weight,
                             point_view source, vector_type& ans) {
  ans.resize(target.size());
  apply_depth_rule(target.size());
  if (target.empty() || source.empty()) return;
  if (source_weight.size() != source.size())
    VORN_FATAL("%s:%d ERROR : source_weight size (%zu) != source size (%zu)\n",
               source_weight.size(), source.size());
  const Hierarchy hierarchy = build_hierarchy(Solver::tree, target, source, &source_weight);
  tree_passes(hierarchy, target, source_weight, source, ans);
}

template <class Scalar, int dim>
void VORN<Scalar, dim>::tree_passes(const Hierarchy& hierarchy, point_view target,
                                    weight_view source_weight, point_view source,
                                    vector_type& ans, vector_type* grad) {
  ans.resize(target.size());
  if (grad) {
    require_kernel_gradient();
    grad->assign(target.size() * dim, Scalar(0));
  }
  if (hierarchy.empty) return;
  const BoxGrid<Scalar, dim>& grid = hierarchy.grid;
  const ChebyshevBasis<Scalar, dim>& basis = hierarchy.basis;
  const int finest = grid.finest_level();
  std::vector<coefficient_table> multipole(static_cast<std::size_t>(grid.levels));

  // Progress phases count the boxes of P2M, the parent boxes of M2M, and
  // the targets of M2P (once per level) and of P2P.
  run_timed(*this, "P2M", hierarchy.sources.members.size(), [&] {
    ops::P2M(basis, source_weight, hierarchy.sources, multipole[finest], execution());
  });
  // Each M2M level is timed on its own (with Depth <= 3 there is no entry),
  // all of them one progress phase.
  if (finest >= 3) {
    run_phase("M2M", boxes_of_levels<dim>(2, finest - 1), [&] {
      for (int child = finest; child >= 3; --child) {
        run_timed(*this, "M2M", [&] {
          ops::M2M(basis, std::uint64_t{1} << child, multipole[child], multipole[child - 1],
                   execution());
        });
      }
    });
  }
  const std::uint64_t far_levels = finest >= 2 ? static_cast<std::uint64_t>(finest - 1) : 0;
  run_timed(*this, "M2P", far_levels * target.size(), [&] {
    std::fill(ans.begin(), ans.end(), Scalar(0));
    with_kernel([&](const auto& kernel) {
      for (int level = 2; level <= finest; ++level)
        ops::M2P(grid, level, basis, kernel, target, multipole[level], ans,
                 grad ? grad->data() : nullptr, execution());
    });
  });
  // As in fmm_downward: a target's gradient is summed directly when its
  // far-field sum or gradient is not finite.
  std::vector<char> far_field_bad, gradient_bad;
  const bool any_bad = mark_non_finite(ans, far_field_bad);
  const bool any_gradient_bad =
      grad && mark_non_finite_gradients<dim>(far_field_bad, *grad, gradient_bad);
  run_timed(*this, "P2P", target.size(), [&] {
    add_near_field_pass(grid, target, source_weight, source, hierarchy.sources.members, ans,
                        &hierarchy.near_values, grad);
    if (any_bad) sum_directly(target, source_weight, source, far_field_bad, ans);
    if (any_gradient_bad) gradient_directly(target, source_weight, source, gradient_bad, *grad);
  });
}

template <class Scalar, int dim>
void VORN<Scalar, dim>::tree(point_view target, point_view source,
                             vector_type& ans) {
  tree(target, vector_type(source.size(), Scalar(1)), source, ans);
}

#define VORN_INSTANTIATE(S, D)                                                          \
  template void VORN<S, D>::tree(PointView<S, D>, ValueView<S>,         \
                                 PointView<S, D>, std::vector<S>&);              \
  template void VORN<S, D>::tree(PointView<S, D>, PointView<S, D>,        \
                                 std::vector<S>&);                                      \
  template void VORN<S, D>::tree_passes(const Hierarchy&, PointView<S, D>,       \
                                        ValueView<S>, PointView<S, D>,  \
                                        std::vector<S>&, std::vector<S>*);
VORN_FOR_EACH_VARIANT(VORN_INSTANTIATE)
#undef VORN_INSTANTIATE

}  // namespace vorn
