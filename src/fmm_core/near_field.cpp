// The direct near field of "tree" and "fmm": each target adds the sources of
// the finest boxes touching its own box, in neighbour-list order and, within
// a box, in member order.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "vorn/box_location.hpp"
#include "vorn/elementary.hpp"
#include "vorn/parallel.hpp"
#include "vorn/target_groups.hpp"
#include "vorn/vorn.hpp"

namespace vorn {
namespace {

template <class Scalar, int dim>
BoxList neighbour_boxes(const VORN<Scalar, dim>& engine, std::uint64_t box, int n) {
  const BoxMultiIndex<dim> index = engine.get_box_ind_of_ind(box, n);
  IntMultiIndex<dim> own;
  for (int k = 0; k < dim; ++k) own[k] = static_cast<int>(index[k]);
  return engine.exact_calc_box_indices(own, n);
}

// The targets grouped by finest box in chunks; apply(rows, count, batch) for
// each chunk, with the batch of its neighbour boxes' sources in list and
// member order (built once per box).
template <class Scalar, int dim, class Apply>
void for_each_near_batch(const VORN<Scalar, dim>& engine, PointView<Scalar, dim> targets,
                         ValueView<Scalar> weights, PointView<Scalar, dim> sources,
                         const Point<Scalar, dim>& origin, Scalar h, int n_finest,
                         const MemberLists& members, Apply&& apply) {
  const TargetGroups groups =
      group_targets_by_box<Scalar, dim>(targets, origin, h, n_finest, kTargetChunk, true);
  counted_for_blocks(groups.chunks.size(), 4, engine.uses_compiled_kernel(),
                     [&](std::size_t first, std::size_t last) {
    SourceBatch<Scalar, dim> batch;
    std::uint64_t batch_box = 0;
    bool have_batch = false;
    for (std::size_t c = first; c < last; ++c) {
      const TargetChunk& chunk = groups.chunks[c];
      if (!have_batch || chunk.box != batch_box) {
        batch.clear();
        for (const std::uint64_t b : neighbour_boxes(engine, chunk.box, n_finest))
          for (const std::uint64_t j : members[b]) batch.add(sources[j], weights[j]);
        batch_box = chunk.box;
        have_batch = true;
      }
      apply(&groups.order[chunk.begin], chunk.end - chunk.begin, batch);
    }
    return groups.chunks[last - 1].end - groups.chunks[first].begin;  // targets done
  });
}

// With block loops (a compiled or user batch kernel), targets that share a
// finest box share its neighbour list: their sources are gathered once and
// summed across the targets of the box together (each target still in its
// own order). Threads only when the kernel allows them.
template <class Scalar, int dim, class K>
void add_near_field_grouped(const VORN<Scalar, dim>& engine, const K& kernel,
                            PointView<Scalar, dim> targets,
                            ValueView<Scalar> weights,
                            PointView<Scalar, dim> sources, const Point<Scalar, dim>& origin,
                            Scalar h, int n_finest, const MemberLists& members,
                            std::vector<Scalar>& result) {
  for_each_near_batch<Scalar, dim>(
      engine, targets, weights, sources, origin, h, n_finest, members,
      [&](const std::size_t* rows, std::size_t count, const SourceBatch<Scalar, dim>& batch) {
        add_batch_to_targets<Scalar, dim>(kernel, targets, rows, count, batch, result.data(),
                                          engine.exclude_self);
      });
}

// Any other kernel is called target by target in ascending order, on the
// caller's thread, so a callable sees the calls in the documented order.
template <class Scalar, int dim, class K>
void add_near_field_in_order(const VORN<Scalar, dim>& engine, const K& kernel,
                             PointView<Scalar, dim> targets,
                             ValueView<Scalar> weights,
                             PointView<Scalar, dim> sources,
                             const Point<Scalar, dim>& origin, Scalar h, int n_finest,
                             const MemberLists& members, std::vector<Scalar>& result) {
  for (std::size_t k = 0; k < targets.size(); ++k) {
    checkpoint();
    const IntMultiIndex<dim> box = locate_box<Scalar, dim>(targets[k], origin, h, n_finest);
    for (const std::uint64_t b : engine.exact_calc_box_indices(box, n_finest))
      for (const std::uint64_t j : members[b]) {
        if (engine.exclude_self && same_point<Scalar, dim>(targets[k], sources[j])) continue;
        result[k] = kernel(targets[k], sources[j]) * weights[j] + result[k];
      }
    count_done(1);
  }
}

// add_near_field_grouped for k weight columns: each kernel value of a chunk
// of targets against one source (the block loop `values`) serves every
// column, and each column's sums take the terms in the one-column order,
// each the very product and sum of the block loop `accumulate`.
template <class Scalar, int dim, class K>
void add_near_field_grouped_columns(const VORN<Scalar, dim>& engine, const K& kernel,
                                    PointView<Scalar, dim> targets, const Scalar* weights,
                                    std::size_t k, PointView<Scalar, dim> sources,
                                    const Point<Scalar, dim>& origin, Scalar h, int n_finest,
                                    const MemberLists& members, Scalar* result) {
  const TargetGroups groups =
      group_targets_by_box<Scalar, dim>(targets, origin, h, n_finest, kTargetChunk, true);
  counted_for_blocks(groups.chunks.size(), 4, engine.uses_compiled_kernel(),
                     [&](std::size_t first, std::size_t last) {
    std::vector<Point<Scalar, dim>> batch_points;
    std::vector<Scalar> batch_weights;  // k per source
    std::vector<Scalar> sums(k * kTargetChunk);
    alignas(64) Scalar tx[dim][kTargetChunk];
    alignas(64) Scalar value[kTargetChunk];
    const Scalar* x[dim];
    for (int d = 0; d < dim; ++d) x[d] = tx[d];
    std::uint64_t batch_box = 0;
    bool have_batch = false;
    for (std::size_t c = first; c < last; ++c) {
      const TargetChunk& chunk = groups.chunks[c];
      if (!have_batch || chunk.box != batch_box) {
        batch_points.clear();
        batch_weights.clear();
        for (const std::uint64_t b : neighbour_boxes(engine, chunk.box, n_finest))
          for (const std::uint64_t j : members[b]) {
            batch_points.push_back(sources[j]);
            batch_weights.insert(batch_weights.end(), weights + j * k, weights + j * k + k);
          }
        batch_box = chunk.box;
        have_batch = true;
      }
      const std::size_t count = chunk.end - chunk.begin;
      const std::size_t* index = &groups.order[chunk.begin];
      for (std::size_t j = 0; j < count; ++j) {
        for (int d = 0; d < dim; ++d) tx[d][j] = targets[index[j]][d];
        for (std::size_t col = 0; col < k; ++col)
          sums[col * kTargetChunk + j] = result[index[j] * k + col];
      }
      for (std::size_t f = 0; f < batch_points.size(); ++f) {
        const Point<Scalar, dim>& y = batch_points[f];
        kernel.values(x, count, y, value);
        for (std::size_t col = 0; col < k; ++col) {
          const Scalar w = batch_weights[f * k + col];
          Scalar* sum = &sums[col * kTargetChunk];
          if (engine.exclude_self) {
            for (std::size_t j = 0; j < count; ++j) {
              const Scalar added = value[j] * w + sum[j];
              const bool same = same_point<dim>([&](int d) { return tx[d][j]; },
                                                [&](int d) { return y[d]; });
              sum[j] = elementary::choose(same, sum[j], added);
            }
          } else {
            for (std::size_t j = 0; j < count; ++j) sum[j] = value[j] * w + sum[j];
          }
        }
      }
      for (std::size_t j = 0; j < count; ++j)
        for (std::size_t col = 0; col < k; ++col)
          result[index[j] * k + col] = sums[col * kTargetChunk + j];
    }
    return groups.chunks[last - 1].end - groups.chunks[first].begin;  // targets done
  });
}

// Replays kept kernel values: the terms of add_near_field_in_order, in its
// order, without calling the kernel; targets are independent outputs.
template <class Scalar, int dim>
void add_near_field_kept(const VORN<Scalar, dim>& engine, const NearFieldValues<Scalar>& kept,
                         PointView<Scalar, dim> targets, ValueView<Scalar> weights,
                         PointView<Scalar, dim> sources, const Point<Scalar, dim>& origin,
                         Scalar h, int n_finest, const MemberLists& members,
                         std::vector<Scalar>& result) {
  counted_for_blocks(targets.size(), kTargetChunk, true, [&](std::size_t begin, std::size_t end) {
    for (std::size_t k = begin; k < end; ++k) {
      const Scalar* value = kept.values.data() + kept.first[k];
      const IntMultiIndex<dim> box = locate_box<Scalar, dim>(targets[k], origin, h, n_finest);
      for (const std::uint64_t b : engine.exact_calc_box_indices(box, n_finest))
        for (const std::uint64_t j : members[b]) {
          if (engine.exclude_self && same_point<Scalar, dim>(targets[k], sources[j])) continue;
          result[k] = *value++ * weights[j] + result[k];
        }
    }
  });
}

}  // namespace

template <class Scalar, int dim>
void VORN<Scalar, dim>::add_near_field(point_view targets, weight_view weights,
                                       point_view sources, const point_type& origin,
                                       Scalar length, int n_finest, const MemberLists& members,
                                       vector_type& result) const {
  add_near_field(targets, weights, sources, origin, length, n_finest, members, result, nullptr);
}

template <class Scalar, int dim>
void VORN<Scalar, dim>::add_near_field(point_view targets, weight_view weights,
                                       point_view sources, const point_type& origin,
                                       Scalar length, int n_finest, const MemberLists& members,
                                       vector_type& result,
                                       const NearFieldValues<Scalar>* kept) const {
  const Scalar h = length / static_cast<Scalar>(n_finest);
  if (kept && kept->filled()) {
    add_near_field_kept<Scalar, dim>(*this, *kept, targets, weights, sources, origin, h, n_finest,
                                     members, result);
    return;
  }
  with_kernel([&](const auto& kernel) {
    if constexpr (is_compiled_kernel_v<decltype(kernel)>) {
      add_near_field_grouped<Scalar, dim>(*this, kernel, targets, weights, sources, origin, h,
                                          n_finest, members, result);
    } else {
      add_near_field_in_order<Scalar, dim>(*this, kernel, targets, weights, sources, origin, h,
                                           n_finest, members, result);
    }
  });
}

template <class Scalar, int dim>
void VORN<Scalar, dim>::add_near_field_gradient(point_view targets, weight_view weights,
                                                point_view sources, const point_type& origin,
                                                Scalar length, int n_finest,
                                                const MemberLists& members, vector_type& result,
                                                vector_type& grad) const {
  require_kernel_gradient();
  const Scalar h = length / static_cast<Scalar>(n_finest);
  const auto compiled = compiled_kernel();
  const CompiledKernelLoops<Scalar, dim> kernel{compiled->constants(),
                                                &kernel_loops<Scalar, dim>(compiled->kind)};
  // add_near_field_grouped's groups, batches and order, with the gradient.
  for_each_near_batch<Scalar, dim>(
      *this, targets, weights, sources, origin, h, n_finest, members,
      [&](const std::size_t* rows, std::size_t count, const SourceBatch<Scalar, dim>& batch) {
        add_batch_with_gradient<Scalar, dim>(kernel, targets, rows, count,
                                             PointView<Scalar, dim>(batch.position),
                                             ValueView<Scalar>(batch.weight), result.data(),
                                             grad.data(), exclude_self);
      });
}

template <class Scalar, int dim>
void VORN<Scalar, dim>::add_near_field_columns(point_view targets, const Scalar* weights,
                                               std::size_t k, point_view sources,
                                               const point_type& origin, Scalar length,
                                               int n_finest, const MemberLists& members,
                                               Scalar* result,
                                               const NearFieldValues<Scalar>* kept) const {
  if (uses_compiled_kernel()) {
    with_kernel([&](const auto& kernel) {
      if constexpr (is_compiled_kernel_v<decltype(kernel)>) {
        add_near_field_grouped_columns<Scalar, dim>(*this, kernel, targets, weights, k, sources,
                                                    origin, length / static_cast<Scalar>(n_finest),
                                                    n_finest, members, result);
      }
    });
    return;
  }
  // A user kernel: column by column (kept values are replayed; otherwise
  // each column calls the kernel in the one-column order).
  const std::size_t N = targets.size(), M = sources.size();
  vector_type column_weights(M), column_result(N);
  for (std::size_t c = 0; c < k; ++c) {
    for (std::size_t j = 0; j < M; ++j) column_weights[j] = weights[j * k + c];
    for (std::size_t i = 0; i < N; ++i) column_result[i] = result[i * k + c];
    add_near_field(targets, column_weights, sources, origin, length, n_finest, members,
                   column_result, kept);
    for (std::size_t i = 0; i < N; ++i) result[i * k + c] = column_result[i];
  }
}

template <class Scalar, int dim>
std::size_t VORN<Scalar, dim>::count_near_pairs(point_view targets,
                                                point_view sources,
                                                const point_type& origin, Scalar length,
                                                int n_finest, const MemberLists& members) const {
  const Scalar h = length / static_cast<Scalar>(n_finest);
  std::size_t pairs = 0;
  for (std::size_t k = 0; k < targets.size(); ++k) {
    checkpoint_every(k);
    const IntMultiIndex<dim> box = locate_box<Scalar, dim>(targets[k], origin, h, n_finest);
    for (const std::uint64_t b : exact_calc_box_indices(box, n_finest)) {
      if (!exclude_self) {
        pairs += members[b].size();
        continue;
      }
      for (const std::uint64_t j : members[b])
        pairs += same_point<Scalar, dim>(targets[k], sources[j]) ? 0 : 1;
    }
  }
  return pairs;
}

template <class Scalar, int dim>
void VORN<Scalar, dim>::record_near_field(point_view targets, point_view sources,
                                          const point_type& origin, Scalar length, int n_finest,
                                          const MemberLists& members,
                                          NearFieldValues<Scalar>& kept) const {
  const Scalar h = length / static_cast<Scalar>(n_finest);
  std::vector<std::size_t> first(targets.size() + 1, 0);
  std::vector<Scalar> values;
  with_kernel([&](const auto& kernel) {
    // Only user kernels are recorded (keep_tables never asks for others).
    if constexpr (!is_compiled_kernel_v<decltype(kernel)>) {
      for (std::size_t k = 0; k < targets.size(); ++k) {
        checkpoint();
        first[k] = values.size();
        const IntMultiIndex<dim> box = locate_box<Scalar, dim>(targets[k], origin, h, n_finest);
        for (const std::uint64_t b : exact_calc_box_indices(box, n_finest))
          for (const std::uint64_t j : members[b]) {
            if (exclude_self && same_point<Scalar, dim>(targets[k], sources[j])) continue;
            values.push_back(kernel(targets[k], sources[j]));
          }
      }
    }
  });
  first[targets.size()] = values.size();
  kept.first = std::move(first);
  kept.values = std::move(values);
}

#define VORN_INSTANTIATE(S, D)                                                                \
  template void VORN<S, D>::add_near_field(PointView<S, D>, ValueView<S>,      \
                                           PointView<S, D>, const Point<S, D>&, S, int, \
                                           const MemberLists&, std::vector<S>&) const;        \
  template void VORN<S, D>::add_near_field(PointView<S, D>, ValueView<S>,      \
                                           PointView<S, D>, const Point<S, D>&, S, int, \
                                           const MemberLists&, std::vector<S>&,                \
                                           const NearFieldValues<S>*) const;                   \
  template void VORN<S, D>::add_near_field_gradient(                                           \
      PointView<S, D>, ValueView<S>, PointView<S, D>, const Point<S, D>&, S, int,               \
      const MemberLists&, std::vector<S>&, std::vector<S>&) const;                              \
  template void VORN<S, D>::add_near_field_columns(                                            \
      PointView<S, D>, const S*, std::size_t, PointView<S, D>, const Point<S, D>&, \
      S, int, const MemberLists&, S*, const NearFieldValues<S>*) const;                         \
  template std::size_t VORN<S, D>::count_near_pairs(PointView<S, D>,                    \
                                                    PointView<S, D>, const Point<S, D>&, \
                                                    S, int, const MemberLists&) const;          \
  template void VORN<S, D>::record_near_field(PointView<S, D>, PointView<S, D>,  \
                                              const Point<S, D>&, S, int, const MemberLists&,  \
                                              NearFieldValues<S>&) const;
VORN_FOR_EACH_VARIANT(VORN_INSTANTIATE)
#undef VORN_INSTANTIATE

}  // namespace vorn
