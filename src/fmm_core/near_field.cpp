// The direct near field of "tree" and "fmm": each target adds the sources of
// the finest boxes touching its own box, in neighbour-list order (with a
// tolerance's compiled kernel, the order of the pairing of neighbours,
// ops::NearOrder) and, within a box, in member order. Points that are their
// own sources in a tolerance's solve take each pair of neighbouring boxes
// once for both (BothWaysNearField), in that same order.
//
// The loops are those of the free operators (vorn/operators.hpp) and of the
// engine's members alike; boxes are listed by the rule of vorn/box_grid.hpp.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "vorn/box_grid.hpp"
#include "vorn/box_location.hpp"
#include "vorn/elementary.hpp"
#include "vorn/monitor.hpp"
#include "vorn/operators.hpp"
#include "vorn/parallel.hpp"
#include "vorn/target_groups.hpp"
#include "vorn/vorn.hpp"

namespace vorn {
namespace {

template <int dim>
BoxList neighbour_boxes(std::uint64_t box, int n, ops::NearOrder order) {
  const IntMultiIndex<dim> at = signed_multi_index<dim>(box_multi_index<dim>(box, n));
  return order == ops::NearOrder::pairing ? neighbour_list_in_pairing_order<dim>(at, n)
                                          : neighbour_list<dim>(at, n);
}

// Whether a kernel's loops are compiled code (never a Python callable): the
// engine's uses_compiled_kernel() for the loops it hands out.
template <class K>
bool runs_compiled_code(const K& kernel) {
  // A user kernel has one type whether it wraps compiled code or a Python callable, so the type
  // cannot answer and the object is asked at run time. For other kernels the type settles it.
  if constexpr (is_user_kernel_v<K>) {
    return kernel.kernel->compiled();
  } else {
    return is_compiled_kernel_v<K>;
  }
}

// The sources of the boxes holding at least kNearBoxReadInPlace of them, each
// gathered once (member order) for every chunk beside it to read; in
// ascending box order while they hold at most kNearBoxesReadInPlaceAtMost
// sources in all.
template <class Scalar, int dim>
class BigBoxBatches {
 public:
  BigBoxBatches() = default;  // none
  BigBoxBatches(ValueView<Scalar> weights, PointView<Scalar, dim> sources,
                const MemberLists& members) {
    std::size_t held = 0;
    for (std::uint64_t b = 0; b < members.size(); ++b) {
      const std::size_t count = members[b].size();
      if (count < kNearBoxReadInPlace || held + count > kNearBoxesReadInPlaceAtMost) continue;
      held += count;
      boxes_.push_back(b);
      batches_.emplace_back();
      for (const std::uint64_t j : members[b]) batches_.back().add(sources[j], weights[j]);
    }
  }
  // Box b's batch, or null where b is not one of them.
  const SourceBatch<Scalar, dim>* find(std::uint64_t b) const {
    const auto at = std::lower_bound(boxes_.begin(), boxes_.end(), b);
    return at != boxes_.end() && *at == b ? &batches_[at - boxes_.begin()] : nullptr;
  }

 private:
  std::vector<std::uint64_t> boxes_;  // ascending
  std::vector<SourceBatch<Scalar, dim>> batches_;
};

// The targets grouped by finest box in chunks; apply(rows, count, batch) for
// each chunk and each piece of its neighbour boxes' sources, in list and
// member order (pieces built once per box). A piece is a run of boxes
// gathered together or, with `big_in_place`, one box of BigBoxBatches: a
// chunk's sources then come in several calls, each continuing the sums of
// the last (the block loops sum each target in source order, so the sums
// are those of one batch), and a per-pair callable would see its calls in
// another order, so only block loops of compiled code take it.
template <class Scalar, int dim, class Apply>
void for_each_near_batch(PointView<Scalar, dim> targets, ValueView<Scalar> weights,
                         PointView<Scalar, dim> sources, const Point<Scalar, dim>& origin,
                         Scalar h, int n_finest, const MemberLists& members, bool allow_threads,
                         bool big_in_place, ops::NearOrder order, Apply&& apply) {
  const TargetGroups groups =
      group_targets_by_box<Scalar, dim>(targets, origin, h, n_finest, kTargetChunk, true);
  const BigBoxBatches<Scalar, dim> big =
      big_in_place ? BigBoxBatches<Scalar, dim>(weights, sources, members)
                   : BigBoxBatches<Scalar, dim>();
  counted_for_blocks(groups.chunks.size(), 4, allow_threads,
                     [&](std::size_t first, std::size_t last) {
    // At most one run between two big boxes: never more runs than boxes in
    // a neighbour list, so `runs` never moves.
    std::vector<SourceBatch<Scalar, dim>> runs(neighbour_list_capacity<dim>());
    std::vector<const SourceBatch<Scalar, dim>*> pieces;
    std::uint64_t batch_box = 0;
    bool have_batch = false;
    for (std::size_t c = first; c < last; ++c) {
      const TargetChunk& chunk = groups.chunks[c];
      if (!have_batch || chunk.box != batch_box) {
        pieces.clear();
        std::size_t used = 0;
        SourceBatch<Scalar, dim>* run = nullptr;
        for (const std::uint64_t b : neighbour_boxes<dim>(chunk.box, n_finest, order)) {
          if (const SourceBatch<Scalar, dim>* in_place = big.find(b)) {
            pieces.push_back(in_place);
            run = nullptr;
            continue;
          }
          if (!run) {
            run = &runs[used++];
            run->clear();
            pieces.push_back(run);
          }
          for (const std::uint64_t j : members[b]) run->add(sources[j], weights[j]);
        }
        batch_box = chunk.box;
        have_batch = true;
      }
      for (const SourceBatch<Scalar, dim>* piece : pieces)
        apply(&groups.order[chunk.begin], chunk.end - chunk.begin, *piece);
    }
    return groups.chunks[last - 1].end - groups.chunks[first].begin;  // targets done
  });
}

// With block loops (a compiled or user batch kernel), targets that share a
// finest box share its neighbour list: their sources are gathered once and
// summed across the targets of the box together (each target still in its
// own order). Threads only when the kernel allows them.
template <class Scalar, int dim, class K>
void add_near_field_grouped(const K& kernel, PointView<Scalar, dim> targets,
                            ValueView<Scalar> weights, PointView<Scalar, dim> sources,
                            const Point<Scalar, dim>& origin, Scalar h, int n_finest,
                            const MemberLists& members, std::vector<Scalar>& result,
                            bool exclude_self, bool allow_threads, ops::NearOrder order) {
  for_each_near_batch<Scalar, dim>(
      targets, weights, sources, origin, h, n_finest, members, allow_threads,
      is_compiled_kernel_v<K>, order,
      [&](const std::size_t* rows, std::size_t count, const SourceBatch<Scalar, dim>& batch) {
        add_batch_to_targets<Scalar, dim>(kernel, targets, rows, count, batch, result.data(),
                                          exclude_self);
      });
}

// Any other kernel is called target by target in ascending order, on the
// caller's thread, so a callable sees the calls in the documented order.
template <class Scalar, int dim, class K>
void add_near_field_in_order(const K& kernel, PointView<Scalar, dim> targets,
                             ValueView<Scalar> weights, PointView<Scalar, dim> sources,
                             const Point<Scalar, dim>& origin, Scalar h, int n_finest,
                             const MemberLists& members, std::vector<Scalar>& result,
                             bool exclude_self) {
  // Results go straight to row k, so no grouping or scratch storage is needed, at the price of
  // locating the box and building its neighbour list again for each target.
  for (std::size_t k = 0; k < targets.size(); ++k) {
    checkpoint();
    const IntMultiIndex<dim> box = locate_box<Scalar, dim>(targets[k], origin, h, n_finest);
    for (const std::uint64_t b : neighbour_list<dim>(box, n_finest))
      for (const std::uint64_t j : members[b]) {
        // Self is decided by coordinates, not by index. If sources 3 and 7 both lie exactly on the
        // target, both are skipped. The test comes before the kernel call, so a kernel that is
        // singular at zero distance is never evaluated there.
        if (exclude_self && same_point<Scalar, dim>(targets[k], sources[j])) continue;
        // The term is added to what result[k] already holds, so the caller must have initialised
        // it, and contributions from other passes are kept. replay_near_field repeats this
        // expression with the same operand order; the two must change together to keep giving
        // equal results.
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
void add_near_field_grouped_columns(const K& kernel, PointView<Scalar, dim> targets,
                                    const Scalar* weights, std::size_t k,
                                    PointView<Scalar, dim> sources,
                                    const Point<Scalar, dim>& origin, Scalar h, int n_finest,
                                    const MemberLists& members, Scalar* result,
                                    bool exclude_self, bool allow_threads,
                                    ops::NearOrder order) {
  const TargetGroups groups =
      group_targets_by_box<Scalar, dim>(targets, origin, h, n_finest, kTargetChunk, true);
  counted_for_blocks(groups.chunks.size(), 4, allow_threads,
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
        for (const std::uint64_t b : neighbour_boxes<dim>(chunk.box, n_finest, order))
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
          if (exclude_self) {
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
void replay_near_field(const NearFieldValues<Scalar>& kept, PointView<Scalar, dim> targets,
                       ValueView<Scalar> weights, PointView<Scalar, dim> sources,
                       const Point<Scalar, dim>& origin, Scalar h, int n_finest,
                       const MemberLists& members, std::vector<Scalar>& result,
                       bool exclude_self) {
  // Threads are allowed unconditionally because no kernel, and so no Python callable, is called
  // here. Targets are split in their original order without grouping, since the kept values are
  // stored in that order.
  counted_for_blocks(targets.size(), kTargetChunk, true, [&](std::size_t begin, std::size_t end) {
    for (std::size_t k = begin; k < end; ++k) {
      // Each target starts at its own offset, so blocks can begin anywhere. If target 0 kept 3
      // values and target 1 kept 2, first is {0, 3, 5} and target 1 reads values[3] and values[4].
      const Scalar* value = kept.values.data() + kept.first[k];
      const IntMultiIndex<dim> box = locate_box<Scalar, dim>(targets[k], origin, h, n_finest);
      for (const std::uint64_t b : neighbour_list<dim>(box, n_finest))
        for (const std::uint64_t j : members[b]) {
          // A skipped pair must not advance value, because nothing was recorded for it. Targets,
          // sources, members, grid and exclude_self must therefore match those of the recording; a
          // difference would pair values with the wrong sources or read past the end. Weights may
          // differ.
          if (exclude_self && same_point<Scalar, dim>(targets[k], sources[j])) continue;
          result[k] = *value++ * weights[j] + result[k];
        }
    }
  });
}

// The near field on the finest level (n_finest boxes per side of edge h):
// kept values replayed when filled, otherwise the kernel's loops.
template <class Scalar, int dim, class K>
void near_field_on_level(const K& kernel, PointView<Scalar, dim> targets,
                         ValueView<Scalar> weights, PointView<Scalar, dim> sources,
                         const Point<Scalar, dim>& origin, Scalar h, int n_finest,
                         const MemberLists& members, std::vector<Scalar>& result,
                         const NearFieldValues<Scalar>* kept, bool exclude_self,
                         bool allow_threads, ops::NearOrder order = ops::NearOrder::list) {
  if (kept && kept->filled()) {
    replay_near_field<Scalar, dim>(*kept, targets, weights, sources, origin, h, n_finest,
                                   members, result, exclude_self);
    return;
  }
  if constexpr (is_compiled_kernel_v<K>) {
    add_near_field_grouped<Scalar, dim>(kernel, targets, weights, sources, origin, h, n_finest,
                                        members, result, exclude_self, allow_threads, order);
  } else {
    add_near_field_in_order<Scalar, dim>(kernel, targets, weights, sources, origin, h, n_finest,
                                         members, result, exclude_self);
  }
}

// add_near_field_grouped's groups, batches and order, with the gradient.
template <class Scalar, int dim>
void near_field_gradient_on_level(const CompiledKernelLoops<Scalar, dim>& kernel,
                                  PointView<Scalar, dim> targets, ValueView<Scalar> weights,
                                  PointView<Scalar, dim> sources,
                                  const Point<Scalar, dim>& origin, Scalar h, int n_finest,
                                  const MemberLists& members, std::vector<Scalar>& result,
                                  std::vector<Scalar>& grad, bool exclude_self,
                                  bool allow_threads, ops::NearOrder order) {
  for_each_near_batch<Scalar, dim>(
      targets, weights, sources, origin, h, n_finest, members, allow_threads, true, order,
      [&](const std::size_t* rows, std::size_t count, const SourceBatch<Scalar, dim>& batch) {
        add_batch_with_gradient<Scalar, dim>(kernel, targets, rows, count,
                                             PointView<Scalar, dim>(batch.position),
                                             ValueView<Scalar>(batch.weight), result.data(),
                                             grad.data(), exclude_self);
      });
}

template <class Scalar, int dim, class K>
void near_field_columns_on_level(const K& kernel, PointView<Scalar, dim> targets,
                                 const Scalar* weights, std::size_t k,
                                 PointView<Scalar, dim> sources,
                                 const Point<Scalar, dim>& origin, Scalar h, int n_finest,
                                 const MemberLists& members, Scalar* result,
                                 const NearFieldValues<Scalar>* kept, bool exclude_self,
                                 bool allow_threads, ops::NearOrder order) {
  if (runs_compiled_code(kernel)) {
    if constexpr (is_compiled_kernel_v<K>) {
      add_near_field_grouped_columns<Scalar, dim>(kernel, targets, weights, k, sources, origin,
                                                  h, n_finest, members, result, exclude_self,
                                                  allow_threads, order);
    }
    return;
  }
  // Any other kernel: column by column (kept values are replayed; otherwise
  // each column calls the kernel in the one-column order).
  const std::size_t N = targets.size(), M = sources.size();
  std::vector<Scalar> column_weights(M), column_result(N);
  for (std::size_t c = 0; c < k; ++c) {
    for (std::size_t j = 0; j < M; ++j) column_weights[j] = weights[j * k + c];
    for (std::size_t i = 0; i < N; ++i) column_result[i] = result[i * k + c];
    near_field_on_level<Scalar, dim>(kernel, targets, column_weights, sources, origin, h,
                                     n_finest, members, column_result, kept, exclude_self,
                                     allow_threads);
    for (std::size_t i = 0; i < N; ++i) result[i * k + c] = column_result[i];
  }
}

// Counts the pairs the near field sums, which is also the number of values a recording of a
// per-pair kernel would hold. It needs neither kernel nor weights, so a caller can learn the size
// before paying for the evaluations.
template <class Scalar, int dim>
std::size_t count_near_pairs_on_level(PointView<Scalar, dim> targets,
                                      PointView<Scalar, dim> sources,
                                      const Point<Scalar, dim>& origin, Scalar h, int n_finest,
                                      const MemberLists& members, bool exclude_self) {
  std::size_t pairs = 0;
  for (std::size_t k = 0; k < targets.size(); ++k) {
    checkpoint_every(k);
    const IntMultiIndex<dim> box = locate_box<Scalar, dim>(targets[k], origin, h, n_finest);
    for (const std::uint64_t b : neighbour_list<dim>(box, n_finest)) {
      // Without exclusion the list sizes are enough and no coordinates are compared: neighbour
      // boxes with 4, 0 and 2 members give 6 pairs for this target. With exclusion, one coincident
      // source among them brings the count to 5.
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

template <class Scalar, int dim, class K>
void record_near_field_on_level([[maybe_unused]] const K& kernel, PointView<Scalar, dim> targets,
                                PointView<Scalar, dim> sources,
                                const Point<Scalar, dim>& origin, Scalar h, int n_finest,
                                const MemberLists& members, NearFieldValues<Scalar>& kept,
                                bool exclude_self) {
  // Only per-pair kernels are recorded. Block loops (a Python batch
  // callback among them) leave `kept` unfilled: the near field then calls
  // the kernel, as a solve does, where replaying would read values never
  // recorded.
  if constexpr (is_compiled_kernel_v<K>) {
    // Assigning an empty object also discards values from an earlier recording, which would
    // otherwise be replayed for the wrong kernel.
    kept = NearFieldValues<Scalar>{};
  } else {
    // Offsets and values are collected in locals and moved into kept at the end, so a kernel that
    // throws midway leaves kept as it was and not half filled. The extra entry in first leaves
    // room for the closing offset.
    std::vector<std::size_t> first(targets.size() + 1, 0);
    std::vector<Scalar> values;
    for (std::size_t k = 0; k < targets.size(); ++k) {
      checkpoint();
      first[k] = values.size();
      const IntMultiIndex<dim> box = locate_box<Scalar, dim>(targets[k], origin, h, n_finest);
      for (const std::uint64_t b : neighbour_list<dim>(box, n_finest))
        for (const std::uint64_t j : members[b]) {
          if (exclude_self && same_point<Scalar, dim>(targets[k], sources[j])) continue;
          // The bare kernel value is stored, without the weight, which lets one recording serve
          // many weight vectors. The loops and the skip above must stay identical to those in
          // replay_near_field, as the position in values is the sole link between a value and its
          // pair.
          values.push_back(kernel(targets[k], sources[j]));
        }
    }
    // The closing offset makes target k own [first[k], first[k + 1]), including the last target
    // and targets without pairs, whose range is empty. With no targets at all, first is still {0}.
    first[targets.size()] = values.size();
    kept.first = std::move(first);
    kept.values = std::move(values);
  }
}

// The near field of points that are their own sources, each pair of
// neighbouring boxes evaluated once for both (accumulate_both): a point's
// sum takes its own box's sources first (member order, as
// add_batch_to_targets), then the boxes beside it offset by offset
// (paired_neighbour_offsets, vorn/box_grid.hpp). Each offset d is done in
// two phases, the pairs (A, A + d) whose A has an even, then an odd,
// component on d's pairing axis. Within a phase the pairs share no box, so
// each runs on one thread and every sum takes its terms in one order for
// any thread count: a box's points add, at each phase, the points of the
// pair's other box in member order. That is the order of
// neighbour_list_in_pairing_order, which the one-way loops follow with
// ops::NearOrder::pairing. The pass runs on copies of the points, weights
// and sums in box order (the same values, so the same bits).
template <class Scalar, int dim>
class BothWaysNearField {
 public:
  BothWaysNearField(const CompiledKernelLoops<Scalar, dim>& kernel,
                    PointView<Scalar, dim> points, ValueView<Scalar> weights, int n_finest,
                    const MemberLists& members, Scalar* result, bool exclude_self,
                    bool allow_threads)
      : kernel_(kernel), points_(points), weights_(weights), n_(n_finest),
        members_(members), result_(result), exclude_self_(exclude_self),
        allow_threads_(allow_threads) {
    for (std::uint64_t b = 0; b < members.size(); ++b)
      if (!members[b].empty()) occupied_.push_back(b);
  }

  void run() {
    gather_in_box_order();
    parallel_for_blocks(occupied_.size(), 16, allow_threads_,
                        [&](std::size_t begin, std::size_t end) {
      for (std::size_t k = begin; k < end; ++k) add_own_box(occupied_[k]);
    });
    for (const IntMultiIndex<dim>& d : paired_neighbour_offsets<dim>())
      for (int parity = 0; parity < 2; ++parity) {
        checkpoint();
        run_phase_of(d, pairing_axis<dim>(d), parity);
      }
    scatter_sums();
  }

 private:
  // The points and weights copied box after box for the pass, the sums
  // too and written back after it: the points come in any order, and each
  // box meets up to 3^dim boxes, so reading them by member index would
  // fetch every point from all over memory that many times.
  void gather_in_box_order() {
    copy_.emplace(members_, points_, weights_, allow_threads_);
    sum_.resize(copy_->first.back());
    for_each_member([&](std::uint64_t i, std::size_t at) { sum_[at] = result_[i]; });
  }

  void scatter_sums() {
    for_each_member([&](std::uint64_t i, std::size_t at) { result_[i] = sum_[at]; });
  }

  // body(member index, its place in the copies) for every member.
  template <class Body>
  void for_each_member(Body&& body) {
    parallel_for_blocks(occupied_.size(), 64, allow_threads_,
                        [&](std::size_t begin, std::size_t end) {
      for (std::size_t k = begin; k < end; ++k) {
        const std::uint64_t b = occupied_[k];
        for (std::size_t m = 0; m < members_[b].size(); ++m)
          body(members_[b][m], copy_->first[b] + m);
      }
    });
  }

  void add_own_box(std::uint64_t a) {
    const std::size_t first = copy_->first[a], count = copy_->count(a);
    thread_local std::vector<std::size_t> rows;
    rows.resize(count);
    for (std::size_t m = 0; m < count; ++m) rows[m] = first + m;
    add_batch_to_targets<Scalar, dim>(
        kernel_, PointView<Scalar, dim>(copy_->position), rows.data(), count,
        PointView<Scalar, dim>(copy_->position.data() + first, count),
        ValueView<Scalar>(copy_->weight.data() + first, count), sum_.data(), exclude_self_);
  }

  void run_phase_of(const IntMultiIndex<dim>& d, int axis, int parity) {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> pairs;
    for (const std::uint64_t a : occupied_) {
      const BoxMultiIndex<dim> at = box_multi_index<dim>(a, n_);
      if (static_cast<int>(at[axis] % 2) != parity) continue;
      IntMultiIndex<dim> beside;
      bool inside = true;
      for (int k = 0; k < dim; ++k) {
        beside[k] = static_cast<int>(at[k]) + d[k];
        inside = inside && beside[k] >= 0 && beside[k] < n_;
      }
      if (!inside) continue;
      const std::uint64_t b = static_cast<std::uint64_t>(box_index<dim>(beside, n_));
      if (!members_[b].empty()) pairs.emplace_back(a, b);
    }
    parallel_for_blocks(pairs.size(), 8, allow_threads_, [&](std::size_t begin, std::size_t end) {
      for (std::size_t k = begin; k < end; ++k) add_pair(pairs[k].first, pairs[k].second);
    });
  }

  // Box a's points take box b's sources and b's points take a's.
  void add_pair(std::uint64_t a, std::uint64_t b) {
    const std::vector<Point<Scalar, dim>>& point = copy_->position;
    const std::vector<Scalar>& weight = copy_->weight;
    const std::size_t a_first = copy_->first[a], a_count = copy_->count(a);
    const std::size_t b_first = copy_->first[b], b_count = copy_->count(b);
    alignas(64) Scalar tx[dim][kTargetChunk];
    const Scalar* x[dim];
    for (int k = 0; k < dim; ++k) x[k] = tx[k];
    for (std::size_t first = 0; first < a_count; first += kTargetChunk) {
      const std::size_t count = std::min(kTargetChunk, a_count - first);
      for (std::size_t j = 0; j < count; ++j)
        for (int k = 0; k < dim; ++k) tx[k][j] = point[a_first + first + j][k];
      kernel_.accumulate_both(x, weight.data() + a_first + first, count,
                              point.data() + b_first, weight.data() + b_first, b_count,
                              sum_.data() + a_first + first, sum_.data() + b_first);
    }
  }

  const CompiledKernelLoops<Scalar, dim>& kernel_;
  PointView<Scalar, dim> points_;
  ValueView<Scalar> weights_;
  int n_;
  const MemberLists& members_;
  Scalar* result_;
  bool exclude_self_;
  bool allow_threads_;
  std::vector<std::uint64_t> occupied_;  // ascending
  std::optional<SourcesInBoxOrder<Scalar, dim>> copy_;  // during run()
  std::vector<Scalar> sum_;                              // in the copy's order
};

}  // namespace

namespace ops {

// The grid's finest level: its boxes per side and edge.
#define VORN_FINEST(grid) \
  grid.origin, grid.box_width(grid.finest_level()), grid.boxes_per_side(grid.finest_level())

template <class Scalar, int dim, class K>
void add_near_field(const BoxGrid<Scalar, dim>& grid, const K& kernel,
                    Given<PointView<Scalar, dim>> targets, Given<ValueView<Scalar>> weights,
                    Given<PointView<Scalar, dim>> sources, const MemberLists& members,
                    std::vector<Scalar>& result, Given<const NearFieldValues<Scalar>*> kept,
                    bool exclude_self, Execution execution, NearOrder order) {
  near_field_on_level<Scalar, dim>(kernel, targets, weights, sources, VORN_FINEST(grid), members,
                                   result, kept, exclude_self, execution.threads, order);
}

template <class Scalar, int dim>
void add_near_field_both_ways(const BoxGrid<Scalar, dim>& grid,
                              const CompiledKernelLoops<Scalar, dim>& kernel,
                              Given<PointView<Scalar, dim>> points,
                              Given<ValueView<Scalar>> weights, const MemberLists& members,
                              std::vector<Scalar>& result, bool exclude_self,
                              Execution execution) {
  BothWaysNearField<Scalar, dim>(kernel, points, weights,
                                 grid.boxes_per_side(grid.finest_level()), members,
                                 result.data(), exclude_self, execution.threads)
      .run();
  count_done(points.size());
}

// Replays without needing a kernel object at all. Unlike add_near_field it does not test
// kept.filled() and has no kernel to fall back on, so the caller must pass a filled recording made
// with the same grid, points, members and exclude_self.
template <class Scalar, int dim>
void add_near_field_kept(const BoxGrid<Scalar, dim>& grid, const NearFieldValues<Scalar>& kept,
                         Given<PointView<Scalar, dim>> targets, Given<ValueView<Scalar>> weights,
                         Given<PointView<Scalar, dim>> sources, const MemberLists& members,
                         std::vector<Scalar>& result, bool exclude_self) {
  replay_near_field<Scalar, dim>(kept, targets, weights, sources, VORN_FINEST(grid), members,
                                 result, exclude_self);
}

template <class Scalar, int dim>
void add_near_field_gradient(const BoxGrid<Scalar, dim>& grid,
                             const CompiledKernelLoops<Scalar, dim>& kernel,
                             Given<PointView<Scalar, dim>> targets,
                             Given<ValueView<Scalar>> weights,
                             Given<PointView<Scalar, dim>> sources, const MemberLists& members,
                             std::vector<Scalar>& result, std::vector<Scalar>& grad,
                             bool exclude_self, Execution execution, NearOrder order) {
  near_field_gradient_on_level<Scalar, dim>(kernel, targets, weights, sources, VORN_FINEST(grid),
                                            members, result, grad, exclude_self,
                                            execution.threads, order);
}

template <class Scalar, int dim, class K>
void add_near_field_columns(const BoxGrid<Scalar, dim>& grid, const K& kernel,
                            Given<PointView<Scalar, dim>> targets, const Scalar* weights,
                            std::size_t k, Given<PointView<Scalar, dim>> sources,
                            const MemberLists& members, Scalar* result,
                            Given<const NearFieldValues<Scalar>*> kept, bool exclude_self,
                            Execution execution, NearOrder order) {
  near_field_columns_on_level<Scalar, dim>(kernel, targets, weights, k, sources,
                                           VORN_FINEST(grid), members, result, kept,
                                           exclude_self, execution.threads, order);
}

// members must be built for the finest level of this same grid, since box numbers from that level
// index it directly.
template <class Scalar, int dim>
std::size_t count_near_pairs(const BoxGrid<Scalar, dim>& grid,
                             Given<PointView<Scalar, dim>> targets,
                             Given<PointView<Scalar, dim>> sources, const MemberLists& members,
                             bool exclude_self) {
  return count_near_pairs_on_level<Scalar, dim>(targets, sources, VORN_FINEST(grid), members,
                                                exclude_self);
}

// The counterpart of add_near_field_kept. The kernel type decides whether anything is recorded, so
// callers should test kept.filled() before replaying directly; add_near_field makes that test
// itself.
template <class Scalar, int dim, class K>
void record_near_field(const BoxGrid<Scalar, dim>& grid, const K& kernel,
                       Given<PointView<Scalar, dim>> targets,
                       Given<PointView<Scalar, dim>> sources, const MemberLists& members,
                       NearFieldValues<Scalar>& kept, bool exclude_self) {
  record_near_field_on_level<Scalar, dim>(kernel, targets, sources, VORN_FINEST(grid), members,
                                          kept, exclude_self);
}

#undef VORN_FINEST

}  // namespace ops

// The members: n_finest boxes per side of the given cube, the engine's
// kernel, exclude_self and uses_compiled_kernel().
template <class Scalar, int dim>
void VORN<Scalar, dim>::add_near_field(point_view targets, weight_view weights,
                                       point_view sources, const point_type& origin,
                                       Scalar length, int n_finest, const MemberLists& members,
                                       vector_type& result) const {
  // Passing no kept values makes the longer overload evaluate the kernel.
  add_near_field(targets, weights, sources, origin, length, n_finest, members, result, nullptr);
}

// Handles the replay itself before asking for a kernel, so filled values can be used without going
// through with_kernel. Once past that test kept has nothing to offer, which is why null is passed
// on.
template <class Scalar, int dim>
void VORN<Scalar, dim>::add_near_field(point_view targets, weight_view weights,
                                       point_view sources, const point_type& origin,
                                       Scalar length, int n_finest, const MemberLists& members,
                                       vector_type& result,
                                       const NearFieldValues<Scalar>* kept) const {
  // The edge of a finest box: a cube of length 2 with n_finest = 8 gives h = 0.25. n_finest must
  // be positive. Sources must have been sorted into members with the same origin and edge, or
  // targets near a box face could be matched with the wrong neighbours.
  const Scalar h = length / static_cast<Scalar>(n_finest);
  if (kept && kept->filled()) {
    replay_near_field<Scalar, dim>(*kept, targets, weights, sources, origin, h, n_finest,
                                   members, result, exclude_self);
    return;
  }
  with_kernel([&](const auto& kernel) {
    // with_kernel passes the engine's kernel as its concrete type, so this generic lambda is
    // compiled once per kernel type and the choice between grouped and in-order loops is made
    // there. uses_compiled_kernel() decides threading separately, because a batch kernel may still
    // be a Python callable.
    near_field_on_level<Scalar, dim>(kernel, targets, weights, sources, origin, h, n_finest,
                                     members, result, nullptr, exclude_self,
                                     uses_compiled_kernel());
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
  near_field_gradient_on_level<Scalar, dim>(kernel, targets, weights, sources, origin, h,
                                            n_finest, members, result, grad, exclude_self,
                                            uses_compiled_kernel(), ops::NearOrder::list);
}

template <class Scalar, int dim>
void VORN<Scalar, dim>::add_near_field_pass(const BoxGrid<Scalar, dim>& grid, point_view targets,
                                            weight_view weights, point_view sources,
                                            const MemberLists& members, vector_type& result,
                                            const NearFieldValues<Scalar>* kept,
                                            vector_type* grad) const {
  with_kernel([&](const auto& kernel) {
    using Kernel = std::decay_t<decltype(kernel)>;
    if constexpr (std::is_same_v<Kernel, CompiledKernelLoops<Scalar, dim>>) {
      if (!grad && takes_near_field_both_ways(targets, sources)) {
        ops::add_near_field_both_ways(grid, kernel, targets, weights, members, result,
                                      exclude_self, execution());
        return;
      }
    }
    if (!grad) {
      ops::add_near_field(grid, kernel, targets, weights, sources, members, result, kept,
                          exclude_self, execution(), near_field_order());
    } else if constexpr (std::is_same_v<Kernel, CompiledKernelLoops<Scalar, dim>>) {
      ops::add_near_field_gradient(grid, kernel, targets, weights, sources, members, result,
                                   *grad, exclude_self, execution(), near_field_order());
    } else {
      require_kernel_gradient();
    }
  });
}

template <class Scalar, int dim>
bool VORN<Scalar, dim>::takes_near_field_both_ways(point_view targets,
                                                   point_view sources) const {
  return near_field_order() == ops::NearOrder::pairing &&
         same_point_lists<Scalar, dim>(targets, sources);
}

template <class Scalar, int dim>
void VORN<Scalar, dim>::add_near_field_columns(point_view targets, const Scalar* weights,
                                               std::size_t k, point_view sources,
                                               const point_type& origin, Scalar length,
                                               int n_finest, const MemberLists& members,
                                               Scalar* result,
                                               const NearFieldValues<Scalar>* kept) const {
  const Scalar h = length / static_cast<Scalar>(n_finest);
  with_kernel([&](const auto& kernel) {
    near_field_columns_on_level<Scalar, dim>(kernel, targets, weights, k, sources, origin, h,
                                             n_finest, members, result, kept, exclude_self,
                                             uses_compiled_kernel(), ops::NearOrder::list);
  });
}

// No kernel is fetched, so counting works the same for any kernel setting. The engine's
// exclude_self applies, which keeps the count in step with what add_near_field sums on the same
// inputs.
template <class Scalar, int dim>
std::size_t VORN<Scalar, dim>::count_near_pairs(point_view targets,
                                                point_view sources,
                                                const point_type& origin, Scalar length,
                                                int n_finest, const MemberLists& members) const {
  const Scalar h = length / static_cast<Scalar>(n_finest);
  return count_near_pairs_on_level<Scalar, dim>(targets, sources, origin, h, n_finest, members,
                                                exclude_self);
}

template <class Scalar, int dim>
void VORN<Scalar, dim>::record_near_field(point_view targets, point_view sources,
                                          const point_type& origin, Scalar length, int n_finest,
                                          const MemberLists& members,
                                          NearFieldValues<Scalar>& kept) const {
  const Scalar h = length / static_cast<Scalar>(n_finest);
  with_kernel([&](const auto& kernel) {
    record_near_field_on_level<Scalar, dim>(kernel, targets, sources, origin, h, n_finest,
                                            members, kept, exclude_self);
  });
}

#define VORN_NEAR_FIELD_FOR_KERNEL(S, D, K)                                                    \
  template void ops::add_near_field(const BoxGrid<S, D>&, const K<S, D>&, PointView<S, D>,     \
                                    ValueView<S>, PointView<S, D>, const MemberLists&,         \
                                    std::vector<S>&, const NearFieldValues<S>*, bool,          \
                                    ops::Execution, ops::NearOrder);                           \
  template void ops::add_near_field_columns(const BoxGrid<S, D>&, const K<S, D>&,              \
                                            PointView<S, D>, const S*, std::size_t,            \
                                            PointView<S, D>, const MemberLists&, S*,           \
                                            const NearFieldValues<S>*, bool, ops::Execution,   \
                                            ops::NearOrder);                                   \
  template void ops::record_near_field(const BoxGrid<S, D>&, const K<S, D>&, PointView<S, D>,  \
                                       PointView<S, D>, const MemberLists&,                    \
                                       NearFieldValues<S>&, bool);
#define VORN_INSTANTIATE(S, D)                                                                \
  VORN_NEAR_FIELD_FOR_KERNEL(S, D, CompiledKernelLoops)                                       \
  VORN_NEAR_FIELD_FOR_KERNEL(S, D, UserKernelLoops)                                           \
  VORN_NEAR_FIELD_FOR_KERNEL(S, D, StoredKernel)                                              \
  template void ops::add_near_field_kept(const BoxGrid<S, D>&, const NearFieldValues<S>&,     \
                                         PointView<S, D>, ValueView<S>, PointView<S, D>,      \
                                         const MemberLists&, std::vector<S>&, bool);          \
  template void ops::add_near_field_both_ways(const BoxGrid<S, D>&,                           \
                                              const CompiledKernelLoops<S, D>&,               \
                                              PointView<S, D>, ValueView<S>,                  \
                                              const MemberLists&, std::vector<S>&, bool,      \
                                              ops::Execution);                                \
  template void ops::add_near_field_gradient(const BoxGrid<S, D>&,                            \
                                             const CompiledKernelLoops<S, D>&,                \
                                             PointView<S, D>, ValueView<S>, PointView<S, D>,  \
                                             const MemberLists&, std::vector<S>&,             \
                                             std::vector<S>&, bool, ops::Execution,           \
                                             ops::NearOrder);                                 \
  template std::size_t ops::count_near_pairs(const BoxGrid<S, D>&, PointView<S, D>,           \
                                             PointView<S, D>, const MemberLists&, bool);      \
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
  template void VORN<S, D>::add_near_field_pass(                                               \
      const BoxGrid<S, D>&, PointView<S, D>, ValueView<S>, PointView<S, D>, const MemberLists&, \
      std::vector<S>&, const NearFieldValues<S>*, std::vector<S>*) const;                       \
  template bool VORN<S, D>::takes_near_field_both_ways(PointView<S, D>, PointView<S, D>) const; \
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
#undef VORN_NEAR_FIELD_FOR_KERNEL

}  // namespace vorn
