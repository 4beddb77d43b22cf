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
//  * Targets in the same box share their whole sequence of runs, so a block
//    of them is summed together with the loop over the block innermost
//    (vector lanes), each target keeping its own sequential sum.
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

// A range of terms of one target's walk: sources of consecutive near boxes
// or nodes of consecutive far boxes.
struct Run {
  bool near;
  std::size_t begin, end;
};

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
void gather_sources(const MemberLists& members, const std::vector<Scalar>& weights,
                    const PointList<Scalar, dim>& sources, Terms<Scalar, dim>& terms) {
  terms.source_offsets.assign(members.size() + 1, 0);
  for (std::size_t j = 0; j < members.size(); ++j)
    terms.source_offsets[j + 1] = terms.source_offsets[j] + members[j].size();
  terms.source_points.reserve(sources.size());
  terms.source_weights.reserve(sources.size());
  for (const auto& list : members) {
    for (const std::uint64_t s : list) {
      terms.source_points.push_back(sources[s]);
      terms.source_weights.push_back(weights[s]);
    }
  }
}

// Node k of box j sits at ((node_k + 1) * 0.5) * h + corner with corner =
// c * h + origin in Scalar; the float engine maps in double and rounds once.
template <class Scalar, int dim>
Scalar node_coordinate(Scalar node, Scalar h, Scalar corner) {
  if constexpr (std::is_same_v<Scalar, float>) {
    const double p = ((static_cast<double>(node) + 1.0) * 0.5) * static_cast<double>(h) +
                     static_cast<double>(corner);
    return static_cast<float>(p);
  } else {
    return ((node + Scalar(1)) * Scalar(0.5)) * h + corner;
  }
}

template <class Scalar, int dim>
void place_nodes(const VORN<Scalar, dim>& engine, int n, const Point<Scalar, dim>& origin,
                 Scalar h, const PointList<Scalar, dim>& nodes, const CoefficientTable<Scalar>& table,
                 Terms<Scalar, dim>& terms) {
  const std::size_t q = nodes.size();
  terms.node_points.resize(static_cast<std::size_t>(terms.boxes) * q);
  terms.node_coefficients.resize(static_cast<std::size_t>(terms.boxes) * q);
  for (std::uint64_t j = 0; j < terms.boxes; ++j) {
    const BoxMultiIndex<dim> c = engine.get_box_ind_of_ind(j, n);
    Point<Scalar, dim> corner;
    for (int d = 0; d < dim; ++d) corner[d] = static_cast<Scalar>(c[d]) * h + origin[d];
    Point<Scalar, dim>* points = &terms.node_points[j * q];
    Scalar* coefficients = &terms.node_coefficients[j * q];
    for (std::size_t k = 0; k < q; ++k) {
      for (int d = 0; d < dim; ++d)
        points[k][d] = node_coordinate<Scalar, dim>(nodes[k][d], h, corner[d]);
      coefficients[k] = table[j][k];
    }
  }
}

// The walk of a target in box b as runs: boxes at Chebyshev distance <= 1
// are near, all others far. The near boxes come out of the neighbourhood
// enumeration (last axis fastest) in ascending linear order.
template <class Scalar, int dim>
void walk_of_box(const IntMultiIndex<dim>& b, int n, const Terms<Scalar, dim>& terms,
                 std::vector<Run>& runs) {
  int lo[dim], count[dim];
  int total = 1;
  for (int d = 0; d < dim; ++d) {
    lo[d] = b[d] > 0 ? b[d] - 1 : b[d];
    const int hi = b[d] + 1 < n ? b[d] + 1 : b[d];
    count[d] = hi - lo[d] + 1;
    total *= count[d];
  }
  const std::uint64_t side = static_cast<std::uint64_t>(n);
  const std::size_t q = terms.nodes_per_box;
  const auto far_run = [&](std::uint64_t first, std::uint64_t last) {
    runs.push_back({false, static_cast<std::size_t>(first) * q, static_cast<std::size_t>(last) * q});
  };
  runs.clear();
  std::uint64_t next = 0;  // first box not yet in a run
  for (int t = 0; t < total; ++t) {
    std::uint64_t j = 0;
    int rest = t;
    int c[dim];
    for (int d = dim - 1; d >= 0; --d) {
      c[d] = lo[d] + rest % count[d];
      rest /= count[d];
    }
    for (int d = 0; d < dim; ++d) j = j * side + static_cast<std::uint64_t>(c[d]);
    const std::size_t first_source = terms.source_offsets[j];
    const std::size_t last_source = terms.source_offsets[j + 1];
    if (!runs.empty() && runs.back().near && j == next) {
      runs.back().end = last_source;
    } else {
      if (j > next) far_run(next, j);
      runs.push_back({true, first_source, last_source});
    }
    next = j + 1;
  }
  if (next < terms.boxes) far_run(next, terms.boxes);
}

bool has_far_run(const std::vector<Run>& runs) {
  return std::any_of(runs.begin(), runs.end(),
                     [](const Run& run) { return !run.near && run.end > run.begin; });
}

struct StageNanoseconds {
  std::int64_t near = 0;
  std::int64_t far = 0;
};

// Reads the clock once per run boundary and charges each run to its stage.
class RunClock {
 public:
  explicit RunClock(StageNanoseconds& times) : times_(times), last_(wall_clock_ns()) {}
  void charge(const Run& run) {
    const std::int64_t now = wall_clock_ns();
    (run.near ? times_.near : times_.far) += now - last_;
    last_ = now;
  }

 private:
  StageNanoseconds& times_;
  std::int64_t last_;
};

// sum[b] = K(x_b, points[f]) * values[f] + sum[b] for f in order, with the
// arithmetic of DefaultKernel written out so that the lanes vectorise.
template <class Scalar, int dim, int W>
void add_terms_default(const Scalar (&x)[dim][W], Scalar (&sum)[W], const Point<Scalar, dim>* points,
                       const Scalar* values, std::size_t count) {
  for (std::size_t f = 0; f < count; ++f) {
    Scalar y[dim];
    for (int d = 0; d < dim; ++d) y[d] = points[f][d];
    const Scalar value = values[f];
#pragma GCC ivdep
    for (int b = 0; b < W; ++b) {
      double r2 = 0.0;
      for (int d = 0; d < dim; ++d) {
        const double diff = static_cast<double>(static_cast<Scalar>(x[d][b] - y[d]));
        r2 = r2 + diff * diff;
      }
      const Scalar kernel = static_cast<Scalar>(1.0 / std::sqrt(r2));
      sum[b] = kernel * value + sum[b];
    }
  }
}

// Up to W targets of one box (ids[0 .. count)); spare lanes repeat the last
// target and are discarded.
template <class Scalar, int dim, int W>
void walk_block_default(const PointList<Scalar, dim>& target, const std::size_t* ids,
                        std::size_t count, const Run* runs, std::size_t run_count,
                        const Terms<Scalar, dim>& terms, Scalar* result, StageNanoseconds& times) {
  alignas(64) Scalar x[dim][W];
  alignas(64) Scalar sum[W];
  for (int b = 0; b < W; ++b) {
    const std::size_t i = ids[std::min<std::size_t>(static_cast<std::size_t>(b), count - 1)];
    for (int d = 0; d < dim; ++d) x[d][b] = target[i][d];
    sum[b] = Scalar(0);
  }
  RunClock clock(times);
  for (std::size_t r = 0; r < run_count; ++r) {
    const Run& run = runs[r];
    const std::size_t length = run.end - run.begin;
    if (run.near) {
      add_terms_default<Scalar, dim, W>(x, sum, terms.source_points.data() + run.begin,
                                        terms.source_weights.data() + run.begin, length);
    } else {
      add_terms_default<Scalar, dim, W>(x, sum, terms.node_points.data() + run.begin,
                                        terms.node_coefficients.data() + run.begin, length);
    }
    clock.charge(run);
  }
  for (std::size_t b = 0; b < count; ++b) result[ids[b]] = sum[b];
}

// A slice of the targets of one box, summed by one thread.
struct TargetSlice {
  std::size_t group;
  std::size_t begin, end;  // positions in the box-ordered target ids
};

constexpr std::size_t kWideBlock = 16;
constexpr std::size_t kNarrowBlock = 4;
constexpr std::size_t kSliceTargets = 64;

// Built-in kernel: targets grouped by box, blocks of them walked together,
// slices shared between threads (each target is summed by one thread in the
// serial order, so the bits do not depend on the thread count).
template <class Scalar, int dim>
bool walk_grouped(const VORN<Scalar, dim>& engine, const PointList<Scalar, dim>& target, int n,
                  const Point<Scalar, dim>& origin, Scalar h, const Terms<Scalar, dim>& terms,
                  std::vector<Scalar>& result, StageNanoseconds& times) {
  std::vector<std::pair<std::int64_t, std::size_t>> by_box(target.size());
  for (std::size_t i = 0; i < target.size(); ++i) {
    const auto b = locate_box<Scalar, dim>(target[i], origin, h, n);
    by_box[i] = {engine.get_ind_of_box_ind(b, n), i};
  }
  std::sort(by_box.begin(), by_box.end());
  std::vector<std::size_t> ids(target.size());
  for (std::size_t p = 0; p < ids.size(); ++p) ids[p] = by_box[p].second;

  std::vector<Run> runs, walk;
  std::vector<std::size_t> run_offsets{0};
  std::vector<TargetSlice> slices;
  bool any_far = false;
  for (std::size_t begin = 0; begin < by_box.size();) {
    std::size_t end = begin + 1;
    while (end < by_box.size() && by_box[end].first == by_box[begin].first) ++end;
    const std::size_t group = run_offsets.size() - 1;
    walk_of_box<Scalar, dim>(locate_box<Scalar, dim>(target[ids[begin]], origin, h, n), n, terms,
                             walk);
    any_far = any_far || has_far_run(walk);
    runs.insert(runs.end(), walk.begin(), walk.end());
    run_offsets.push_back(runs.size());
    for (std::size_t s = begin; s < end; s += kSliceTargets)
      slices.push_back({group, s, std::min(end, s + kSliceTargets)});
    begin = end;
  }

  std::atomic<std::int64_t> near_ns{0}, far_ns{0};
  parallel_for_blocks(slices.size(), 1, engine.uses_default_kernel(),
                      [&](std::size_t first, std::size_t last) {
    StageNanoseconds local;
    for (std::size_t s = first; s < last; ++s) {
      const TargetSlice& slice = slices[s];
      const Run* group_runs = &runs[run_offsets[slice.group]];
      const std::size_t run_count = run_offsets[slice.group + 1] - run_offsets[slice.group];
      std::size_t p = slice.begin;
      for (; p + kWideBlock <= slice.end; p += kWideBlock)
        walk_block_default<Scalar, dim, kWideBlock>(target, &ids[p], kWideBlock, group_runs,
                                                    run_count, terms, result.data(), local);
      for (; p < slice.end; p += kNarrowBlock)
        walk_block_default<Scalar, dim, kNarrowBlock>(target, &ids[p],
                                                      std::min(kNarrowBlock, slice.end - p),
                                                      group_runs, run_count, terms,
                                                      result.data(), local);
    }
    near_ns += local.near;
    far_ns += local.far;
  });
  times.near += near_ns.load();
  times.far += far_ns.load();
  return any_far;
}

// Any other kernel (a Python callable among them): targets one at a time in
// input order on the calling thread, each term added straight into result.
template <class Scalar, int dim, class K>
bool walk_each_target(const K& kernel, const PointList<Scalar, dim>& target, int n,
                      const Point<Scalar, dim>& origin, Scalar h, const Terms<Scalar, dim>& terms,
                      std::vector<Scalar>& result, StageNanoseconds& times) {
  std::vector<Run> walk;
  bool any_far = false;
  for (std::size_t i = 0; i < target.size(); ++i) {
    walk_of_box<Scalar, dim>(locate_box<Scalar, dim>(target[i], origin, h, n), n, terms, walk);
    any_far = any_far || has_far_run(walk);
    const Point<Scalar, dim>& x = target[i];
    RunClock clock(times);
    for (const Run& run : walk) {
      const PointList<Scalar, dim>& points = run.near ? terms.source_points : terms.node_points;
      const std::vector<Scalar>& values = run.near ? terms.source_weights : terms.node_coefficients;
      for (std::size_t f = run.begin; f < run.end; ++f)
        result[i] = kernel(x, points[f]) * values[f] + result[i];
      clock.charge(run);
    }
  }
  return any_far;
}

}  // namespace

template <class Scalar, int dim>
void VORN<Scalar, dim>::nrnmm(const point_list& target, const vector_type& source_weight,
                              const point_list& source, vector_type& ans) {
  ans.resize(target.size());
  if (nrn_N <= 0) nrn_N = automatic_grid_size<Scalar, dim>(source.size());
  if (source.empty() || target.empty()) return;
  if (source_weight.size() != source.size()) {
    VORN_FATAL("%s:%d ERROR : source_weight size (%zu) != source size (%zu)\n",
               source_weight.size(), source.size());
  }
  require_valid_poly_ord();
  require_finite_points(target, source);
  require_grid_fits("nrn_N", nrn_N, static_cast<std::uint64_t>(nrn_N));

  const int n = nrn_N;
  point_type origin;
  Scalar length;
  solve_bounding_cube(target, source, origin, length);
  const Scalar h = length / static_cast<Scalar>(n);

  Terms<Scalar, dim> terms;
  {
    MemberLists members;
    coefficient_table table;
    point_list nodes;
    const std::int64_t start = wall_clock_ns();
    P2M(source_weight, source, n, origin, h, members, table, nodes);
    add_stage_time("P2M", wall_clock_ns() - start);

    terms.boxes = table.size();
    terms.nodes_per_box = nodes.size();
    gather_sources<Scalar, dim>(members, source_weight, source, terms);
    members = MemberLists();
    place_nodes<Scalar, dim>(*this, n, origin, h, nodes, table, terms);
  }

  std::fill(ans.begin(), ans.end(), Scalar(0));
  StageNanoseconds times;
  const bool any_far = with_kernel([&](const auto& kernel) {
    using K = std::decay_t<decltype(kernel)>;
    if constexpr (std::is_same_v<K, DefaultKernel<Scalar, dim>>) {
      return walk_grouped<Scalar, dim>(*this, target, n, origin, h, terms, ans, times);
    } else {
      return walk_each_target<Scalar, dim>(kernel, target, n, origin, h, terms, ans, times);
    }
  });
  add_stage_time("P2P", times.near);
  if (any_far) add_stage_time("M2P", times.far);
}

template <class Scalar, int dim>
void VORN<Scalar, dim>::nrnmm(const point_list& target, const point_list& source,
                              vector_type& ans) {
  nrnmm(target, vector_type(source.size(), Scalar(1)), source, ans);
}

#define VORN_INSTANTIATE(S, D)                                                                \
  template void VORN<S, D>::nrnmm(const PointList<S, D>&, const std::vector<S>&,              \
                                  const PointList<S, D>&, std::vector<S>&);                   \
  template void VORN<S, D>::nrnmm(const PointList<S, D>&, const PointList<S, D>&,             \
                                  std::vector<S>&);
VORN_FOR_EACH_VARIANT(VORN_INSTANTIATE)
#undef VORN_INSTANTIATE

}  // namespace vorn
