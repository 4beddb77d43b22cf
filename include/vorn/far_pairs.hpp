// Far pairs summed directly ("fmm" with a tolerance). On clustered points
// most finest boxes hold a handful of points (a blob's sparse rim, the
// background around it), yet each pair of well-separated boxes costs M2L a
// whole product, whatever they hold. Where the two boxes of a finest-level
// pair hold so few points that their direct sum costs less than that
// product (FarPairCosts, vorn/tolerance_model.hpp: the pair's kernel
// calls and the gathering of its sources against the product), M2L leaves
// the pair out and the source box's points are summed directly for the
// target box's targets instead, after their near field.
//
// The pairs are chosen once, with the hierarchy, from the targets it was
// built for: a plan's evaluations (all targets or chosen ones) and a
// one-shot solve leave out the same pairs. Every target of a box reads its
// box's local vector, so each box's pairs serve all its targets alike.
//
// A target's sum: its far field, its near field, then the far boxes'
// sources in ascending box and member order, each continuing the sum (the
// block loop's product and sum), so the bits do not depend on threads.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "vorn/box_grid.hpp"
#include "vorn/kernel_loops.hpp"
#include "vorn/parallel.hpp"
#include "vorn/target_groups.hpp"
#include "vorn/tolerance_model.hpp"
#include "vorn/tuning.hpp"
#include "vorn/types.hpp"

namespace vorn {

// Per finest box holding targets (ascending), which boxes of its
// interaction list it sums directly: bit p of its mask for the list's p-th
// box (interaction_list order), a few words beside the box's local vector
// of (poly_ord + 1)^dim entries. With the boxes, their targets among those
// the hierarchy was built for (ascending), so that evaluating all of them
// needs no grouping of every target.
struct DirectFarPairs {
  // Bits for the longest interaction list (189 boxes in 3-D).
  using Mask = std::array<std::uint64_t, 3>;
  std::vector<std::uint64_t> target_boxes;
  std::vector<Mask> masks;
  std::vector<std::size_t> rows;        // the boxes' targets, box after box
  std::vector<std::size_t> rows_first;  // target_boxes.size() + 1 offsets into rows
  std::size_t target_count = 0;         // of the targets the rows index
  // The boxes whose sources some target box sums directly (ascending), and
  // where each one's sources start in a copy of them box after box.
  std::vector<std::uint64_t> source_boxes;
  std::vector<std::size_t> sources_first;  // source_boxes.size() + 1 entries
  // Each target box's far boxes as positions in source_boxes, in its
  // interaction list's order, box after box, so that summing them needs
  // neither the list nor a search.
  std::vector<std::uint32_t> far_positions;
  std::vector<std::size_t> far_positions_first;  // target_boxes.size() + 1 offsets

  bool empty() const { return target_boxes.empty(); }
  // The position of box t in target_boxes, or target_boxes.size().
  std::size_t position_of(std::uint64_t t) const;
  static bool holds(const Mask& mask, std::size_t position) {
    return (mask[position / 64] >> (position % 64)) & 1u;
  }
  // Target box t's mask, or null where it sums none directly.
  const Mask* mask_of(std::uint64_t t) const {
    const std::size_t k = position_of(t);
    return k < masks.size() ? &masks[k] : nullptr;
  }
  // The pairs in all.
  std::size_t count() const;
};

// The pairs of the grid's finest level whose boxes hold t of `targets` and
// s sources (members) where costs.direct_pays(t, s)
// (vorn/tolerance_model.hpp).
template <class Scalar, int dim>
DirectFarPairs find_direct_far_pairs(const BoxGrid<Scalar, dim>& grid,
                                     PointView<Scalar, dim> targets, const MemberLists& members,
                                     const FarPairCosts& costs);

// result[i] (and grad[i * dim + k] when grad is given) += the far boxes'
// sources for every target i, a compiled catalogue kernel's block loops
// (add_batch_to_targets, add_batch_with_gradient). own_targets: `targets`
// are those the pairs were found for (their rows are kept); otherwise they
// are located on the grid's finest level.
template <class Scalar, int dim>
void add_direct_far_pairs(const DirectFarPairs& pairs, const BoxGrid<Scalar, dim>& grid,
                          const CompiledKernelLoops<Scalar, dim>& kernel,
                          PointView<Scalar, dim> targets, bool own_targets,
                          ValueView<Scalar> weights, PointView<Scalar, dim> sources,
                          const MemberLists& members, Scalar* result, Scalar* grad,
                          bool exclude_self, bool allow_threads) {
  if (pairs.empty() || targets.size() == 0) return;
  const int finest = grid.finest_level();
  // The work: a box of pairs (its position) and its targets.
  struct Box {
    std::size_t position;
    const std::size_t* rows;
    std::size_t count;
  };
  std::vector<Box> work;
  TargetGroups chosen;
  own_targets = own_targets && targets.size() == pairs.target_count;
  if (own_targets) {
    for (std::size_t k = 0; k < pairs.target_boxes.size(); ++k)
      work.push_back({k, pairs.rows.data() + pairs.rows_first[k],
                      pairs.rows_first[k + 1] - pairs.rows_first[k]});
  } else {
    chosen = group_targets_by_box<Scalar, dim>(targets, grid.origin, grid.box_width(finest),
                                               grid.boxes_per_side(finest), targets.size(),
                                               allow_threads);
    for (const TargetChunk& chunk : chosen.chunks) {
      const std::size_t k = pairs.position_of(chunk.box);
      if (k < pairs.target_boxes.size())
        work.push_back({k, &chosen.order[chunk.begin], chunk.end - chunk.begin});
    }
  }
  if (work.empty()) return;
  // The far boxes' sources copied once, box after box (member order), so
  // that each target box reads its far boxes' sources from consecutive
  // memory rather than from all over the caller's arrays. Chosen targets
  // (a plan evaluated in parts) copy only the boxes they read.
  std::vector<char> read(pairs.source_boxes.size(), own_targets ? 1 : 0);
  if (!own_targets)
    for (const Box& box : work)
      for (std::size_t f = pairs.far_positions_first[box.position];
           f < pairs.far_positions_first[box.position + 1]; ++f)
        read[pairs.far_positions[f]] = 1;
  const std::size_t copied = pairs.sources_first.back();
  std::vector<Point<Scalar, dim>> by_box(copied);
  std::vector<Scalar> weight_by_box(copied);
  parallel_for_blocks(pairs.source_boxes.size(), 64, allow_threads,
                      [&](std::size_t begin, std::size_t end) {
    for (std::size_t k = begin; k < end; ++k) {
      if (!read[k]) continue;
      std::size_t at = pairs.sources_first[k];
      for (const std::uint64_t j : members[pairs.source_boxes[k]]) {
        by_box[at] = sources[j];
        weight_by_box[at++] = weights[j];
      }
    }
  });
  parallel_for_blocks(work.size(), 4, allow_threads, [&](std::size_t begin, std::size_t end) {
    SourceBatch<Scalar, dim> batch;
    for (std::size_t w = begin; w < end; ++w) {
      const Box& box = work[w];
      const std::size_t far_first = pairs.far_positions_first[box.position];
      const std::uint32_t* far = pairs.far_positions.data() + far_first;
      const std::size_t far_boxes = pairs.far_positions_first[box.position + 1] - far_first;
      // Sized once and filled run by run (no growth per source).
      std::size_t held = 0;
      for (std::size_t f = 0; f < far_boxes; ++f)
        held += pairs.sources_first[far[f] + 1] - pairs.sources_first[far[f]];
      batch.position.resize(held);
      batch.weight.resize(held);
      std::size_t at = 0;
      for (std::size_t f = 0; f < far_boxes; ++f) {
        const std::size_t first = pairs.sources_first[far[f]];
        const std::size_t last = pairs.sources_first[far[f] + 1];
        std::copy(by_box.begin() + first, by_box.begin() + last, batch.position.begin() + at);
        std::copy(weight_by_box.begin() + first, weight_by_box.begin() + last,
                  batch.weight.begin() + at);
        at += last - first;
      }
      if (grad) {
        add_batch_with_gradient<Scalar, dim>(kernel, targets, box.rows, box.count,
                                             PointView<Scalar, dim>(batch.position),
                                             ValueView<Scalar>(batch.weight), result, grad,
                                             exclude_self);
      } else {
        add_batch_to_targets<Scalar, dim>(kernel, targets, box.rows, box.count, batch, result,
                                          exclude_self);
      }
    }
  });
}

}  // namespace vorn
