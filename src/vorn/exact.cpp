// "exact": the direct double loop over all target-source pairs.
//
// For every target the terms are added in ascending source order, starting
// from 0. With a compiled kernel a block of targets is processed together
// (one source against all targets of the block), which vectorises across
// targets while each target keeps its own sequential sum.
#include <algorithm>
#include <cstddef>
#include <numeric>
#include <vector>

#include "vorn/parallel.hpp"
#include "vorn/target_groups.hpp"
#include "vorn/vorn.hpp"

namespace vorn {
namespace {

// Every target against all sources, each target's sum running over the
// sources in ascending order from 0 (with exclude_self, skipping sources
// equal to the target). Weights of 1 give the unweighted sums bit for bit
// (K * 1 is K). Blocks of targets may go to different threads with a
// compiled kernel; any other kernel sees the targets in order on the calling
// thread.
template <class Scalar, int dim>
void exact_sum(const VORN<Scalar, dim>& engine, PointView<Scalar, dim> target,
               const Scalar* weights, PointView<Scalar, dim> source,
               std::vector<Scalar>& ans) {
  const std::size_t N = target.size();
  ans.resize(N);
  if (N == 0) return;
  std::fill(ans.begin(), ans.end(), Scalar(0));
  if (source.empty()) return;

  // The sources and weights are read where they lie; the unweighted form
  // makes weights of 1.
  std::vector<Scalar> ones;
  if (!weights) ones.assign(source.size(), Scalar(1));
  const ValueView<Scalar> weight(weights ? weights : ones.data(), source.size());

  // One progress phase, "exact", counting targets.
  run_phase("exact", N, [&] {
    engine.with_kernel([&](const auto& kernel) {
      counted_for_blocks(N, kTargetChunk, engine.uses_compiled_kernel(),
                         [&](std::size_t begin, std::size_t end) {
                           std::size_t targets_in_order[kTargetChunk];  // the block's targets
                           std::iota(targets_in_order, targets_in_order + (end - begin), begin);
                           add_batch_to_targets<Scalar, dim>(kernel, target, targets_in_order,
                                                             end - begin, source, weight,
                                                             ans.data(), engine.exclude_self);
                         });
    });
  });
}

// exact_sum with the gradient beside the sum; a catalogue kernel (checked
// by the caller), whose loops run on any number of threads.
template <class Scalar, int dim>
void exact_sum_with_gradient(const VORN<Scalar, dim>& engine, PointView<Scalar, dim> target,
                             ValueView<Scalar> weight, PointView<Scalar, dim> source,
                             std::vector<Scalar>& ans, std::vector<Scalar>& grad) {
  const std::size_t N = target.size();
  ans.assign(N, Scalar(0));
  grad.assign(N * dim, Scalar(0));
  if (N == 0 || source.empty()) return;
  const auto compiled = engine.compiled_kernel();
  const CompiledKernelLoops<Scalar, dim> kernel{compiled->constants(),
                                                &kernel_loops<Scalar, dim>(compiled->kind)};
  // One progress phase, "exact", counting targets.
  run_phase("exact", N, [&] {
    counted_for_blocks(N, kTargetChunk, true, [&](std::size_t begin, std::size_t end) {
      std::size_t targets_in_order[kTargetChunk];
      std::iota(targets_in_order, targets_in_order + (end - begin), begin);
      add_batch_with_gradient<Scalar, dim>(kernel, target, targets_in_order, end - begin, source,
                                           weight, ans.data(), grad.data(), engine.exclude_self);
    });
  });
}

}  // namespace

template <class Scalar, int dim>
void VORN<Scalar, dim>::exact_gradient(point_view target, weight_view source_weight,
                                       point_view source, vector_type& ans,
                                       vector_type& grad) {
  require_kernel_gradient();
  exact_sum_with_gradient<Scalar, dim>(*this, target, source_weight, source, ans, grad);
}

template <class Scalar, int dim>
void VORN<Scalar, dim>::exact(point_view target, point_view source,
                              vector_type& ans) {
  exact_sum<Scalar, dim>(*this, target, static_cast<const Scalar*>(nullptr), source, ans);
}

template <class Scalar, int dim>
void VORN<Scalar, dim>::exact(point_view target, weight_view source_weight,
                              point_view source, vector_type& ans) {
  exact_sum<Scalar, dim>(*this, target, source_weight.data(), source, ans);
}

#define VORN_INSTANTIATE(S, D)                                                           \
  template void VORN<S, D>::exact(PointView<S, D>, PointView<S, D>,        \
                                  std::vector<S>&);                                      \
  template void VORN<S, D>::exact(PointView<S, D>, ValueView<S>,         \
                                  PointView<S, D>, std::vector<S>&);              \
  template void VORN<S, D>::exact_gradient(PointView<S, D>, ValueView<S>, PointView<S, D>, \
                                           std::vector<S>&, std::vector<S>&);
VORN_FOR_EACH_VARIANT(VORN_INSTANTIATE)
#undef VORN_INSTANTIATE

}  // namespace vorn
