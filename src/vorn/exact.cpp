// "exact": the direct double loop over all target-source pairs.
//
// For every target the terms are added in ascending source order, starting
// from 0. With the built-in kernel a block of targets is processed together
// (one source against all targets of the block), which vectorises across
// targets while each target keeps its own sequential sum.
#include <algorithm>
#include <cstddef>

#include "vorn/parallel.hpp"
#include "vorn/vorn.hpp"

namespace vorn {
namespace {

constexpr std::size_t kTargetBlock = 16;

// Sums for targets [begin, end) with the inlined 1/|x - y|. `weights` may be
// null (unweighted form). Same arithmetic as DefaultKernel, laid out so that
// the loop over the block compiles to vector instructions.
template <class Scalar, int dim>
void exact_default_block(const PointList<Scalar, dim>& target, std::size_t begin, std::size_t end,
                         const Scalar* weights, const PointList<Scalar, dim>& source,
                         Scalar* ans) {
  constexpr std::size_t B = kTargetBlock;
  Scalar tx[dim][B];
  Scalar acc[B];
  for (std::size_t b = 0; b < B; ++b) {
    const std::size_t i = std::min(begin + b, end - 1);  // pad with the last target
    for (int k = 0; k < dim; ++k) tx[k][b] = target[i][k];
    acc[b] = Scalar(0);
  }
  const std::size_t M = source.size();
  for (std::size_t j = 0; j < M; ++j) {
    Scalar y[dim];
    for (int k = 0; k < dim; ++k) y[k] = source[j][k];
    const Scalar w = weights ? weights[j] : Scalar(1);
    for (std::size_t b = 0; b < B; ++b) {
      const Scalar kv = DefaultKernel<Scalar, dim>::evaluate([&](int k) { return tx[k][b]; },
                                                             [&](int k) { return y[k]; });
      acc[b] = weights ? kv * w + acc[b] : kv + acc[b];
    }
  }
  for (std::size_t i = begin; i < end; ++i) ans[i] = acc[i - begin];
}

template <class Scalar, int dim, class K>
void exact_general(const K& kernel, const PointList<Scalar, dim>& target, const Scalar* weights,
                   const PointList<Scalar, dim>& source, std::vector<Scalar>& ans) {
  for (std::size_t i = 0; i < target.size(); ++i) {
    for (std::size_t j = 0; j < source.size(); ++j) {
      const Scalar kv = kernel(target[i], source[j]);
      ans[i] = weights ? kv * weights[j] + ans[i] : kv + ans[i];
    }
  }
}

template <class Scalar, int dim>
void exact_sum(const VORN<Scalar, dim>& engine, const PointList<Scalar, dim>& target,
               const Scalar* weights, const PointList<Scalar, dim>& source,
               std::vector<Scalar>& ans) {
  const std::size_t N = target.size();
  ans.resize(N);
  if (N == 0) return;
  std::fill(ans.begin(), ans.end(), Scalar(0));
  if (source.empty()) return;
  if (engine.uses_default_kernel()) {
    parallel_for_blocks(N, kTargetBlock, true, [&](std::size_t begin, std::size_t end) {
      exact_default_block<Scalar, dim>(target, begin, end, weights, source, ans.data());
    });
  } else {
    engine.with_kernel([&](const auto& kernel) {
      exact_general<Scalar, dim>(kernel, target, weights, source, ans);
    });
  }
}

}  // namespace

template <class Scalar, int dim>
void VORN<Scalar, dim>::exact(const point_list& target, const point_list& source,
                              vector_type& ans) {
  exact_sum<Scalar, dim>(*this, target, static_cast<const Scalar*>(nullptr), source, ans);
}

template <class Scalar, int dim>
void VORN<Scalar, dim>::exact(const point_list& target, const vector_type& source_weight,
                              const point_list& source, vector_type& ans) {
  exact_sum<Scalar, dim>(*this, target, source_weight.data(), source, ans);
}

#define VORN_INSTANTIATE(S, D)                                                           \
  template void VORN<S, D>::exact(const PointList<S, D>&, const PointList<S, D>&,        \
                                  std::vector<S>&);                                      \
  template void VORN<S, D>::exact(const PointList<S, D>&, const std::vector<S>&,         \
                                  const PointList<S, D>&, std::vector<S>&);
VORN_FOR_EACH_VARIANT(VORN_INSTANTIATE)
#undef VORN_INSTANTIATE

}  // namespace vorn
