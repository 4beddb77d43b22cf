// "nrnmm": one uniform grid of nrn_N boxes per side. Sources are condensed
// per box into Chebyshev multipole coefficients (P2M); every target then
// walks all boxes in ascending order, summing the sources of the boxes that
// touch its own directly and the nodes of every other box with their
// coefficients, each term added into that target's running sum.
//
// Two observations make this fast without changing a single rounding:
//  * The walk of a target is a sequence of runs of consecutive boxes, near
//    or far. Sources gathered box by box (member order inside a box) make a
//    near run one contiguous range of points, and the nodes laid out box by
//    box make a far run one contiguous range too; both are summed by the same
//    loop, term = K(x, point) * value, sum = term + sum.
//  * Targets are independent, so a block of them walks the boxes together
//    with the loop over the block innermost (vector lanes), each target
//    keeping its own sequential sum. Blocks are filled with targets of one
//    box where possible (identical walks); a box that is near some lanes of
//    a block and far for others is added as sources to the former and as
//    nodes to the latter, so every lane still sees exactly its own terms.
// A compiled kernel takes that vectorised path (its block loops,
// vorn/kernel_loops.hpp); any other kernel (Python callables among them)
// walks one target at a time on the calling thread. With exclude_self, a
// source equal to the target is left out (node terms never coincide).
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <utility>
#include <vector>

#include "vorn/box_location.hpp"
#include "vorn/fatal.hpp"
#include "vorn/monitor.hpp"
#include "vorn/tuning.hpp"
#include "vorn/memory_estimate.hpp"
#include "vorn/parallel.hpp"
#include "vorn/timing.hpp"
#include "vorn/vorn.hpp"

namespace vorn {
namespace {

constexpr double kSqrt3 = 1.7320508075688772;

// trunc(sqrt(3) * N_y^(1 / (2 dim))) + 1, which keeps the number of boxes
// near 3^(dim/2) * sqrt(N_y). The float engine converts the count to float
// before the power.
template <class Scalar, int dim>
int automatic_grid_size(std::size_t source_count) {
  const double count = static_cast<double>(static_cast<Scalar>(source_count));
  const double root = std::pow(count, 1.0 / static_cast<double>(2 * dim));
  return static_cast<int>(kSqrt3 * root) + 1;
}

// Everything the walks read, laid out so that every run is contiguous.
template <class Scalar, int dim>
struct Terms {
  std::uint64_t boxes = 0;
  std::size_t nodes_per_box = 0;
  std::vector<std::size_t> source_offsets;  // box j's sources: [offsets[j], offsets[j + 1])
  PointList<Scalar, dim> source_points;     // sources in box order, member order inside
  std::vector<Scalar> source_weights;
  PointList<Scalar, dim> node_points;  // node k of box j at j * nodes_per_box + k
  std::vector<Scalar> node_coefficients;
};

template <class Scalar, int dim>
void gather_sources(const MemberLists& members, ValueView<Scalar> weights,
                    PointView<Scalar, dim> sources, Terms<Scalar, dim>& terms) {
  terms.source_offsets.assign(members.size() + 1, 0);
  for (std::size_t j = 0; j < members.size(); ++j)
    terms.source_offsets[j + 1] = terms.source_offsets[j] + members[j].size();
  terms.source_points.reserve(sources.size());
  terms.source_weights.reserve(sources.size());
  for (const auto& list : members) {
    checkpoint();
    for (const std::uint64_t s : list) {
      terms.source_points.push_back(sources[s]);
      terms.source_weights.push_back(weights[s]);
    }
  }
}

template <class Scalar, int dim>
void place_nodes(const VORN<Scalar, dim>& engine, int n, const Point<Scalar, dim>& origin,
                 Scalar h, PointView<Scalar, dim> nodes, const CoefficientTable<Scalar>& table,
                 Terms<Scalar, dim>& terms) {
  const std::size_t q = nodes.size();
  terms.node_points.resize(static_cast<std::size_t>(terms.boxes) * q);
  terms.node_coefficients.resize(static_cast<std::size_t>(terms.boxes) * q);
  for (std::uint64_t j = 0; j < terms.boxes; ++j) {
    checkpoint_every(j);
    const BoxMultiIndex<dim> c = engine.get_box_ind_of_ind(j, n);
    Point<Scalar, dim> corner;
    for (int d = 0; d < dim; ++d) corner[d] = box_corner(c[d], h, origin[d]);
    Point<Scalar, dim>* points = &terms.node_points[j * q];
    Scalar* coefficients = &terms.node_coefficients[j * q];
    for (std::size_t k = 0; k < q; ++k) {
      for (int d = 0; d < dim; ++d)
        points[k][d] = node_in_box(nodes[k][d], h, corner[d]);
      coefficients[k] = table[j][k];
    }
  }
}

constexpr int kLanes = static_cast<int>(kMaskedLanes);


struct StageNanoseconds {
  std::int64_t near = 0;
  std::int64_t far = 0;
};

// Reads the clock at every switch between near and far work and charges the
// time since the previous reading to the work just done.
class StageClock {
 public:
  explicit StageClock(StageNanoseconds& times) : times_(times), last_(wall_clock_ns()) {}
  void charge(bool near) {
    const std::int64_t now = wall_clock_ns();
    (near ? times_.near : times_.far) += now - last_;
    last_ = now;
  }

 private:
  StageNanoseconds& times_;
  std::int64_t last_;
};

// Targets in the order in which they fill the lanes of the blocks: for each
// box, its full blocks of kLanes targets; then the remaining targets of all
// boxes, still in box order, so that a shared block holds targets of nearby
// boxes. The last block is padded with copies of the last target.
template <int dim>
struct LaneLayout {
  std::vector<std::size_t> ids;
  std::vector<IntMultiIndex<dim>> boxes;
  std::size_t targets = 0;
};

template <class Scalar, int dim>
LaneLayout<dim> lay_out_lanes(const VORN<Scalar, dim>& engine, PointView<Scalar, dim> target,
                              int n, const Point<Scalar, dim>& origin, Scalar h) {
  std::vector<std::pair<std::int64_t, std::size_t>> by_box(target.size());
  std::vector<IntMultiIndex<dim>> box_of(target.size());
  for (std::size_t i = 0; i < target.size(); ++i) {
    checkpoint_every(i);
    box_of[i] = locate_box<Scalar, dim>(target[i], origin, h, n);
    by_box[i] = {engine.get_ind_of_box_ind(box_of[i], n), i};
  }
  std::sort(by_box.begin(), by_box.end());

  LaneLayout<dim> layout;
  layout.targets = target.size();
  std::vector<std::size_t> rest;
  for (std::size_t begin = 0; begin < by_box.size();) {
    std::size_t end = begin + 1;
    while (end < by_box.size() && by_box[end].first == by_box[begin].first) ++end;
    const std::size_t full_end = begin + (end - begin) / kLanes * kLanes;
    for (std::size_t p = begin; p < full_end; ++p) layout.ids.push_back(by_box[p].second);
    for (std::size_t p = full_end; p < end; ++p) rest.push_back(by_box[p].second);
    begin = end;
  }
  layout.ids.insert(layout.ids.end(), rest.begin(), rest.end());
  while (layout.ids.size() % kLanes != 0) layout.ids.push_back(layout.ids.back());
  layout.boxes.reserve(layout.ids.size());
  for (const std::size_t i : layout.ids) layout.boxes.push_back(box_of[i]);
  return layout;
}

// One block of kLanes targets (`real` of them distinct). Every lane walks
// the boxes in ascending order. Boxes near no lane are far for all of them
// and are summed in runs; a box near some lanes is summed as sources for
// those and as nodes for the others, each lane taking exactly one of the
// two. Returns whether some lane had a far box.
template <class Scalar, int dim, class K>
bool walk_block_compiled(const VORN<Scalar, dim>& engine, const K& kernel,
                         PointView<Scalar, dim> target,
                        const std::size_t* ids, const IntMultiIndex<dim>* lane_box,
                        std::size_t real, int n, const Terms<Scalar, dim>& terms, Scalar* result,
                        Scalar* grad_result, StageNanoseconds& times) {
  alignas(64) Scalar x[dim][kLanes];
  alignas(64) Scalar sum[kLanes];
  alignas(64) Scalar grad[dim][kLanes];
  Scalar* grad_lanes[dim];
  for (int b = 0; b < kLanes; ++b) {
    for (int d = 0; d < dim; ++d) {
      x[d][b] = target[ids[b]][d];
      grad[d][b] = Scalar(0);
    }
    sum[b] = Scalar(0);
  }
  for (int d = 0; d < dim; ++d) grad_lanes[d] = grad[d];

  // The boxes near some lane, ascending.
  BoxList near_boxes;
  for (int b = 0; b < kLanes; ++b) {
    if (b > 0 && lane_box[b] == lane_box[b - 1]) continue;
    const BoxList neighbours = engine.exact_calc_box_indices(lane_box[b], n);
    near_boxes.insert(near_boxes.end(), neighbours.begin(), neighbours.end());
  }
  std::sort(near_boxes.begin(), near_boxes.end());
  near_boxes.erase(std::unique(near_boxes.begin(), near_boxes.end()), near_boxes.end());
  const std::size_t near_count = near_boxes.size();

  const std::size_t q = terms.nodes_per_box;
  const std::size_t* offsets = terms.source_offsets.data();
  const Point<Scalar, dim>* source_points = terms.source_points.data();
  const Scalar* source_weights = terms.source_weights.data();
  const Point<Scalar, dim>* node_points = terms.node_points.data();
  const Scalar* node_coefficients = terms.node_coefficients.data();
  bool near[kLanes], far[kLanes];
  const Scalar* lanes[dim];
  for (int d = 0; d < dim; ++d) lanes[d] = x[d];
  const bool exclude = engine.exclude_self;
  // Every term goes through accumulate, or with grad_result (a catalogue
  // kernel) through accumulate_gradient: the same sums, gradients beside them.
  const auto add = [&](const Point<Scalar, dim>* points, const Scalar* values, std::size_t count,
                       const bool* on, bool leave_out_same) {
    if constexpr (std::is_same_v<K, CompiledKernelLoops<Scalar, dim>>) {
      if (grad_result) {
        kernel.accumulate_gradient(lanes, kLanes, points, values, count, sum, grad_lanes,
                                   on, leave_out_same);
        return;
      }
    }
    kernel.accumulate(lanes, kLanes, points, values, count, sum, on, leave_out_same);
  };

  StageClock clock(times);
  bool any_far = false;
  // Sources of consecutive boxes near every lane, summed as one run.
  std::size_t near_begin = 0, near_end = 0;
  const auto flush_near = [&] {
    if (near_end == near_begin) return;
    add(source_points + near_begin, source_weights + near_begin, near_end - near_begin, nullptr,
        exclude);
    clock.charge(true);
    near_begin = near_end = 0;
  };
  const auto far_run = [&](std::uint64_t first, std::uint64_t last) {
    flush_near();
    add(node_points + first * q, node_coefficients + first * q, (last - first) * q, nullptr,
        false);
    clock.charge(false);
    any_far = true;
  };

  std::uint64_t next = 0;  // first box not summed yet
  for (std::size_t e = 0; e < near_count; ++e) {
    const std::uint64_t j = near_boxes[e];
    if (j > next) far_run(next, j);
    const BoxMultiIndex<dim> c = engine.get_box_ind_of_ind(j, n);
    bool near_all = true;
    for (int b = 0; b < kLanes; ++b) {
      long long distance = 0;
      for (int d = 0; d < dim; ++d)
        distance = std::max(distance, std::llabs(static_cast<long long>(c[d]) - lane_box[b][d]));
      near[b] = distance <= 1;
      far[b] = !near[b];
      near_all = near_all && near[b];
    }
    if (near_all) {
      if (near_end != offsets[j]) flush_near();
      if (near_end == near_begin) near_begin = offsets[j];
      near_end = offsets[j + 1];
    } else {
      flush_near();
      add(source_points + offsets[j], source_weights + offsets[j], offsets[j + 1] - offsets[j],
          near, exclude);
      clock.charge(true);
      add(node_points + j * q, node_coefficients + j * q, q, far, false);
      clock.charge(false);
      any_far = true;
    }
    next = j + 1;
  }
  flush_near();
  if (next < terms.boxes) far_run(next, terms.boxes);

  for (std::size_t b = 0; b < real; ++b) result[ids[b]] = sum[b];
  if (grad_result)
    for (std::size_t b = 0; b < real; ++b)
      for (int d = 0; d < dim; ++d) grad_result[ids[b] * dim + d] = grad[d][b];
  return any_far;
}

// Block loops (a compiled or user batch kernel): blocks of targets walked together, slices of blocks
// shared between threads. Each target is summed by one thread in the serial
// order, so the bits do not depend on the thread count.
template <class Scalar, int dim, class K>
bool walk_in_blocks(const VORN<Scalar, dim>& engine, const K& kernel,
                    PointView<Scalar, dim> target, int n,
                    const Point<Scalar, dim>& origin, Scalar h, const Terms<Scalar, dim>& terms,
                    std::vector<Scalar>& result, Scalar* grad, StageNanoseconds& times) {
  const LaneLayout<dim> layout = lay_out_lanes<Scalar, dim>(engine, target, n, origin, h);
  const std::size_t blocks = layout.ids.size() / kLanes;
  // Waking a second thread costs more than a small walk.
  const double far_terms = static_cast<double>(layout.ids.size()) *
                           static_cast<double>(terms.node_coefficients.size());
  const bool share = engine.uses_compiled_kernel() && far_terms >= kNrnmmTermsWorthThreads;
  std::atomic<std::int64_t> near_ns{0}, far_ns{0};
  std::atomic<bool> any_far{false};
  counted_for_blocks(blocks, kNrnmmBlocksPerSlice, share,
                     [&](std::size_t first, std::size_t last) {
                        StageNanoseconds local;
                        bool local_far = false;
                        for (std::size_t k = first; k < last; ++k) {
                          const std::size_t lane = k * kLanes;
                          const std::size_t real = std::min<std::size_t>(
                              kLanes, layout.targets - std::min(layout.targets, lane));
                          local_far |= walk_block_compiled<Scalar, dim>(
                              engine, kernel, target, &layout.ids[lane], &layout.boxes[lane], real, n,
                              terms, result.data(), grad, local);
                        }
                        near_ns += local.near;
                        far_ns += local.far;
                        if (local_far) any_far = true;
                        // Targets done (the padding of the last block is none).
                        return std::min(layout.targets, last * kLanes) - first * kLanes;
                      });
  times.near += near_ns.load();
  times.far += far_ns.load();
  return any_far.load();
}

// Any other kernel (a Python callable among them): targets one at a time in
// input order on the calling thread, boxes in ascending order, each term
// added straight into result.
template <class Scalar, int dim, class K>
bool walk_each_target(const VORN<Scalar, dim>& engine, const K& kernel,
                      PointView<Scalar, dim> target, int n,
                      const Point<Scalar, dim>& origin, Scalar h, const Terms<Scalar, dim>& terms,
                      std::vector<Scalar>& result, StageNanoseconds& times) {
  const std::size_t q = terms.nodes_per_box;
  const std::size_t* offsets = terms.source_offsets.data();
  bool any_far = false;
  for (std::size_t i = 0; i < target.size(); ++i) {
    checkpoint();
    const Point<Scalar, dim>& x = target[i];
    const auto add_terms = [&](PointView<Scalar, dim> points,
                               const std::vector<Scalar>& values, std::size_t begin,
                               std::size_t end, bool exclude) {
      for (std::size_t f = begin; f < end; ++f) {
        if (exclude && same_point<Scalar, dim>(x, points[f])) continue;
        result[i] = kernel(x, points[f]) * values[f] + result[i];
      }
    };
    const BoxList near_boxes =
        engine.exact_calc_box_indices(locate_box<Scalar, dim>(x, origin, h, n), n);
    const std::size_t near_count = near_boxes.size();
    StageClock clock(times);
    std::uint64_t next = 0;  // first box not summed yet
    for (std::size_t e = 0; e <= near_count; ++e) {
      const std::uint64_t j = e < near_count ? near_boxes[e] : terms.boxes;
      if (j > next) {
        add_terms(terms.node_points, terms.node_coefficients, next * q, j * q, false);
        clock.charge(false);
        any_far = true;
      }
      if (e == near_count) break;
      // Consecutive near boxes are one run of sources.
      std::size_t e_last = e;
      while (e_last + 1 < near_count && near_boxes[e_last + 1] == near_boxes[e_last] + 1) ++e_last;
      add_terms(terms.source_points, terms.source_weights, offsets[j],
                offsets[near_boxes[e_last] + 1], engine.exclude_self);
      clock.charge(true);
      next = near_boxes[e_last] + 1;
      e = e_last;
    }
    count_done(1);
  }
  return any_far;
}

}  // namespace

template <class Scalar, int dim>
void VORN<Scalar, dim>::apply_nrn_N_rule(std::size_t source_count) {
  if (nrn_N <= 0) nrn_N = automatic_grid_size<Scalar, dim>(source_count);
}

template <class Scalar, int dim>
void VORN<Scalar, dim>::nrnmm(point_view target, weight_view source_weight,
                              point_view source, vector_type& ans, vector_type* grad) {
  ans.resize(target.size());
  if (grad) {
    require_kernel_gradient();
    grad->assign(target.size() * dim, Scalar(0));
  }
  apply_nrn_N_rule(source.size());
  if (source.empty() || target.empty()) return;
  if (source_weight.size() != source.size()) {
    VORN_FATAL("%s:%d ERROR : source_weight size (%zu) != source size (%zu)\n",
               source_weight.size(), source.size());
  }
  require_valid_poly_ord();
  require_finite_points(target, source);
  require_finite_weights(source_weight);
  require_memory_fits(*this, Solver::nrnmm, "nrn_N", nrn_N, target.size(), source.size());

  point_type origin;
  Scalar length;
  solve_bounding_cube(target, source, origin, length);
  const int n = static_cast<int>(
      usable_boxes_per_side(origin, length, static_cast<std::uint64_t>(nrn_N)));
  nrn_N_used = n;
  const Scalar h = length / static_cast<Scalar>(n);

  Terms<Scalar, dim> terms;
  {
    MemberLists members;
    coefficient_table table;
    point_list nodes;
    const std::int64_t start = wall_clock_ns();
    // Progress: "P2M" counts the grid's boxes, "walk" the targets.
    run_phase("P2M", grid_cells<dim>(static_cast<std::uint64_t>(n)),
              [&] { P2M(source_weight, source, n, origin, h, members, table, nodes); });
    add_stage_time("P2M", wall_clock_ns() - start);

    // An expansion that overflowed would poison every far sum: such a grid
    // is not used, and the sum is formed directly.
    for (const auto& coefficients : table) {
      for (const Scalar c : coefficients) {
        if (!std::isfinite(c)) {
          nrn_N_used = 1;
          if (grad) {
            exact_gradient(target, source_weight, source, ans, *grad);
          } else {
            exact(target, source_weight, source, ans);
          }
          return;
        }
      }
    }
    terms.boxes = table.size();
    terms.nodes_per_box = nodes.size();
    gather_sources<Scalar, dim>(members, source_weight, source, terms);
    members = MemberLists();
    place_nodes<Scalar, dim>(*this, n, origin, h, nodes, table, terms);
  }

  std::fill(ans.begin(), ans.end(), Scalar(0));
  StageNanoseconds times;
  bool any_far = false;
  run_phase("walk", target.size(), [&] {
    any_far = with_kernel([&](const auto& kernel) {
      if constexpr (is_compiled_kernel_v<decltype(kernel)>) {
        return walk_in_blocks<Scalar, dim>(*this, kernel, target, n, origin, h, terms, ans,
                                           grad ? grad->data() : nullptr, times);
      } else {
        return walk_each_target<Scalar, dim>(*this, kernel, target, n, origin, h, terms, ans,
                                             times);
      }
    });
  });
  add_stage_time("P2P", times.near);
  if (any_far) add_stage_time("M2P", times.far);
}

template <class Scalar, int dim>
void VORN<Scalar, dim>::nrnmm(point_view target, point_view source,
                              vector_type& ans) {
  nrnmm(target, vector_type(source.size(), Scalar(1)), source, ans);
}

#define VORN_INSTANTIATE(S, D)                                                                \
  template void VORN<S, D>::apply_nrn_N_rule(std::size_t);                                    \
  template void VORN<S, D>::nrnmm(PointView<S, D>, ValueView<S>,              \
                                  PointView<S, D>, std::vector<S>&, std::vector<S>*);  \
  template void VORN<S, D>::nrnmm(PointView<S, D>, PointView<S, D>,             \
                                  std::vector<S>&);
VORN_FOR_EACH_VARIANT(VORN_INSTANTIATE)
#undef VORN_INSTANTIATE

}  // namespace vorn
