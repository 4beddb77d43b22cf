// Targets grouped by the box that holds them at one level, and kernel sums
// over a shared list of point sources for a group of targets.
//
// Targets in one box share that box's neighbour and interaction lists, so
// the lists (and the positions of the points they contribute) are built once
// per group instead of once per target. The sum of each target still runs
// over the sources strictly in list order, starting from the target's
// current result; only independent targets are interleaved, which lets the
// compiled kernels vectorise across targets without changing a bit.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <vector>

#include "vorn/box_location.hpp"
#include "vorn/kernel.hpp"
#include "vorn/kernel_loops.hpp"
#include "vorn/parallel.hpp"
#include "vorn/tuning.hpp"
#include "vorn/types.hpp"

namespace vorn {

// Targets order[begin .. end) all lie in box `box` (linear index).
struct TargetChunk {
  std::uint64_t box;
  std::size_t begin;
  std::size_t end;
};

// Targets sorted by box (ascending target index within a box), cut into
// chunks of at most `chunk_size` targets that never straddle two boxes.
struct TargetGroups {
  std::vector<std::size_t> order;
  std::vector<TargetChunk> chunks;
};

// The indices 0 .. key.size() - 1 sorted by their box key[i] (of `boxes`
// boxes), ascending index within a box.
inline std::vector<std::size_t> order_by_box(const std::vector<std::uint64_t>& key,
                                             std::uint64_t boxes) {
  const std::size_t N = key.size();
  std::vector<std::size_t> order(N);
  if (boxes <= 2 * static_cast<std::uint64_t>(N) + 1024) {
    // Counting sort: stable, so each box keeps its indices in order.
    std::vector<std::size_t> start(static_cast<std::size_t>(boxes) + 1, 0);
    for (std::size_t i = 0; i < N; ++i) ++start[key[i] + 1];
    for (std::size_t b = 0; b < boxes; ++b) start[b + 1] += start[b];
    for (std::size_t i = 0; i < N; ++i) order[start[key[i]]++] = i;
  } else {
    for (std::size_t i = 0; i < N; ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
      return key[a] < key[b] || (key[a] == key[b] && a < b);
    });
  }
  return order;
}

template <class Scalar, int dim>
TargetGroups group_targets_by_box(PointView<Scalar, dim> targets,
                                  const Point<Scalar, dim>& origin, Scalar h, int n,
                                  std::size_t chunk_size, bool allow_threads) {
  const std::size_t N = targets.size();
  const std::uint64_t side = static_cast<std::uint64_t>(n);
  std::vector<std::uint64_t> key(N);
  parallel_for(N, allow_threads, [&](std::size_t i) {
    const IntMultiIndex<dim> b = locate_box<Scalar, dim>(targets[i], origin, h, n);
    std::uint64_t index = 0;
    for (int k = 0; k < dim; ++k) index = index * side + static_cast<std::uint64_t>(b[k]);
    key[i] = index;
  });

  TargetGroups groups;
  std::uint64_t boxes = 1;
  for (int k = 0; k < dim; ++k) boxes *= side;
  groups.order = order_by_box(key, boxes);

  chunk_size = std::max<std::size_t>(chunk_size, 1);
  for (std::size_t begin = 0; begin < N;) {
    const std::uint64_t box = key[groups.order[begin]];
    std::size_t end = begin + 1;
    while (end < N && end - begin < chunk_size && key[groups.order[end]] == box) ++end;
    groups.chunks.push_back({box, begin, end});
    begin = end;
  }
  return groups;
}

// Point sources in the order in which every target adds them.
template <class Scalar, int dim>
struct SourceBatch {
  std::vector<Point<Scalar, dim>> position;
  std::vector<Scalar> weight;

  void clear() {
    position.clear();
    weight.clear();
  }
  void add(const Point<Scalar, dim>& p, Scalar w) {
    position.push_back(p);
    weight.push_back(w);
  }
  // n sources at once, from consecutive memory.
  void append(const Point<Scalar, dim>* p, const Scalar* w, std::size_t n) {
    position.insert(position.end(), p, p + n);
    weight.insert(weight.end(), w, w + n);
  }
  std::size_t size() const { return weight.size(); }
};

// Sources copied box after box (each box's members in order), where a pass
// reads each box's sources many times: consecutive memory in place of
// reads by member index from all over the caller's arrays. Box b's sources
// are [first[b], first[b + 1]).
template <class Scalar, int dim>
struct SourcesInBoxOrder {
  std::vector<std::size_t> first;
  std::vector<Point<Scalar, dim>> position;
  std::vector<Scalar> weight;

  SourcesInBoxOrder(const MemberLists& members, PointView<Scalar, dim> points,
                    ValueView<Scalar> weights, bool allow_threads)
      : first(members.size() + 1, 0) {
    for (std::size_t b = 0; b < members.size(); ++b)
      first[b + 1] = first[b] + members[b].size();
    position.resize(first.back());
    weight.resize(first.back());
    parallel_for_blocks(members.size(), 256, allow_threads,
                        [&](std::size_t begin, std::size_t end) {
      for (std::size_t b = begin; b < end; ++b)
        for (std::size_t m = 0; m < members[b].size(); ++m) {
          position[first[b] + m] = points[members[b][m]];
          weight[first[b] + m] = weights[members[b][m]];
        }
    });
  }
  std::size_t count(std::uint64_t box) const { return first[box + 1] - first[box]; }
};

// result[i] = K(x_i, y_s) * w_s + result[i] for s in order (sources y =
// position, weights w = weight, read where they lie), for every target
// i = targets_index[0 .. count); with exclude_self, sources equal to the
// target in every coordinate are left out. A compiled kernel runs its block
// loop on copies of the targets laid out by coordinate; any other is called
// pair by pair, target by target.
template <class Scalar, int dim, class K>
void add_batch_to_targets(const K& kernel, PointView<Scalar, dim> targets,
                          const std::size_t* target_index, std::size_t count,
                          PointView<Scalar, dim> position, ValueView<Scalar> weight,
                          Scalar* result, bool exclude_self) {
  const std::size_t S = weight.size();
  if (S == 0) return;
  if constexpr (is_compiled_kernel_v<K>) {
    alignas(64) Scalar tx[dim][kTargetChunk];
    alignas(64) Scalar acc[kTargetChunk];
    const Scalar* x[dim];
    for (int k = 0; k < dim; ++k) x[k] = tx[k];
    for (std::size_t first = 0; first < count; first += kTargetChunk) {
      const std::size_t c = std::min(kTargetChunk, count - first);
      for (std::size_t j = 0; j < c; ++j) {
        const std::size_t i = target_index[first + j];
        for (int k = 0; k < dim; ++k) tx[k][j] = targets[i][k];
        acc[j] = result[i];
      }
      kernel.accumulate(x, c, position.data(), weight.data(), S, acc, nullptr, exclude_self);
      for (std::size_t j = 0; j < c; ++j) result[target_index[first + j]] = acc[j];
    }
  } else {
    for (std::size_t j = 0; j < count; ++j) {
      const std::size_t i = target_index[j];
      for (std::size_t s = 0; s < S; ++s) {
        if (exclude_self && same_point<Scalar, dim>(targets[i], position[s])) continue;
        result[i] = kernel(targets[i], position[s]) * weight[s] + result[i];
      }
    }
  }
}

// add_batch_to_targets for a catalogue kernel, with the gradient beside the
// sum: result[i] gets the bits add_batch_to_targets gives it, and
// grad[i * dim + k] = dK/dx_k(x_i, y_s) * w_s + grad[i * dim + k] for s in
// order. Other kernels have no gradient; callers refuse them first
// (VORN::require_kernel_gradient).
template <class Scalar, int dim>
void add_batch_with_gradient(const CompiledKernelLoops<Scalar, dim>& kernel,
                             PointView<Scalar, dim> targets, const std::size_t* target_index,
                             std::size_t count, PointView<Scalar, dim> position,
                             ValueView<Scalar> weight, Scalar* result, Scalar* grad,
                             bool exclude_self) {
  const std::size_t S = weight.size();
  if (S == 0) return;
  alignas(64) Scalar tx[dim][kTargetChunk];
  alignas(64) Scalar acc[kTargetChunk];
  alignas(64) Scalar tg[dim][kTargetChunk];
  const Scalar* x[dim];
  Scalar* g[dim];
  for (int k = 0; k < dim; ++k) {
    x[k] = tx[k];
    g[k] = tg[k];
  }
  for (std::size_t first = 0; first < count; first += kTargetChunk) {
    const std::size_t c = std::min(kTargetChunk, count - first);
    for (std::size_t j = 0; j < c; ++j) {
      const std::size_t i = target_index[first + j];
      for (int k = 0; k < dim; ++k) {
        tx[k][j] = targets[i][k];
        tg[k][j] = grad[i * dim + k];
      }
      acc[j] = result[i];
    }
    kernel.accumulate_gradient(x, c, position.data(), weight.data(), S, acc, g, nullptr,
                               exclude_self);
    for (std::size_t j = 0; j < c; ++j) {
      const std::size_t i = target_index[first + j];
      result[i] = acc[j];
      for (int k = 0; k < dim; ++k) grad[i * dim + k] = tg[k][j];
    }
  }
}

// The same for the sources gathered in a batch.
template <class Scalar, int dim, class K>
void add_batch_to_targets(const K& kernel, PointView<Scalar, dim> targets,
                          const std::size_t* target_index, std::size_t count,
                          const SourceBatch<Scalar, dim>& batch, Scalar* result,
                          bool exclude_self) {
  add_batch_to_targets<Scalar, dim>(kernel, targets, target_index, count,
                                    PointView<Scalar, dim>(batch.position),
                                    ValueView<Scalar>(batch.weight), result, exclude_self);
}

}  // namespace vorn
