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
#include <cstddef>
#include <cstdint>
#include <vector>

#include "vorn/fatal.hpp"
#include "vorn/parallel.hpp"
#include "vorn/target_groups.hpp"
#include "vorn/timing.hpp"
#include "vorn/vorn.hpp"

namespace vorn {
namespace {

// max(1, trunc(ln(Nt) / dim) + 1), with the division of the logarithm
// written per dimension as the rule states it.
template <int dim>
int depth_for_target_count(std::size_t target_count) {
  if (target_count <= 1) return 1;  // ln 0 = -inf, ln 1 = 0
  const double ln = std::log(static_cast<double>(target_count));
  double q = ln;
  if constexpr (dim == 2) q = ln * 0.5;
  if constexpr (dim == 3) q = ln / 3.0;
  return std::max(1, static_cast<int>(q) + 1);
}

// The sources of the finest boxes touching one box, in neighbour-list order
// and member order within each box.
template <class Scalar, int dim>
void collect_near_sources(const BoxList& neighbours, const MemberLists& members,
                          const PointList<Scalar, dim>& sources, const std::vector<Scalar>& weights,
                          SourceBatch<Scalar, dim>& batch) {
  batch.clear();
  for (const std::uint64_t b : neighbours)
    for (const std::uint64_t j : members[b]) batch.add(sources[j], weights[j]);
}

template <class Scalar, int dim>
void add_near_field(const VORN<Scalar, dim>& engine, const PointList<Scalar, dim>& targets,
                    const std::vector<Scalar>& weights, const PointList<Scalar, dim>& sources,
                    const Point<Scalar, dim>& origin, Scalar length, int n_finest,
                    const MemberLists& members, std::vector<Scalar>& result) {
  const Scalar h = length / static_cast<Scalar>(n_finest);
  const bool allow_threads = engine.uses_default_kernel();
  const TargetGroups groups = group_targets_by_box<Scalar, dim>(targets, origin, h, n_finest,
                                                                kTargetChunk, allow_threads);
  engine.with_kernel([&](const auto& kernel) {
    parallel_for_blocks(
        groups.chunks.size(), 4, allow_threads, [&](std::size_t first, std::size_t last) {
          SourceBatch<Scalar, dim> batch;
          for (std::size_t c = first; c < last; ++c) {
            const TargetChunk& chunk = groups.chunks[c];
            const BoxMultiIndex<dim> box = engine.get_box_ind_of_ind(chunk.box, n_finest);
            IntMultiIndex<dim> own;
            for (int k = 0; k < dim; ++k) own[k] = static_cast<int>(box[k]);
            const BoxList neighbours = engine.exact_calc_box_indices(own, n_finest);
            collect_near_sources<Scalar, dim>(neighbours, members, sources, weights, batch);
            add_batch_to_targets<Scalar, dim>(kernel, targets, &groups.order[chunk.begin],
                                              chunk.end - chunk.begin, batch, result.data());
          }
        });
  });
}

}  // namespace

template <class Scalar, int dim>
void VORN<Scalar, dim>::tree(const point_list& target, const vector_type& source_weight,
                             const point_list& source, vector_type& ans) {
  ans.resize(target.size());
  if (Depth < 1) Depth = depth_for_target_count<dim>(target.size());
  if (target.empty() || source.empty()) return;
  if (source_weight.size() != source.size())
    VORN_FATAL("%s:%d ERROR : source_weight size (%zu) != source size (%zu)\n",
               source_weight.size(), source.size());
  require_valid_poly_ord();
  require_finite_points(target, source);
  require_depth_fits();

  point_type origin;
  Scalar length;
  solve_bounding_cube(target, source, origin, length);

  const int finest = Depth - 1;
  const int n_finest = 1 << finest;
  std::vector<coefficient_table> multipole(static_cast<std::size_t>(Depth));
  MemberLists members;
  point_list nodes;

  std::int64_t start = wall_clock_ns();
  P2M(source_weight, source, n_finest, origin, length / static_cast<Scalar>(n_finest), members,
      multipole[finest], nodes);
  add_stage_time("P2M", wall_clock_ns() - start);

  if (Depth > 3) {
    for (int child = finest; child >= 3; --child) {
      start = wall_clock_ns();
      M2M(std::uint64_t{1} << child, nodes, multipole[child], multipole[child - 1]);
      add_stage_time("M2M", wall_clock_ns() - start);
    }
  }

  start = wall_clock_ns();
  std::fill(ans.begin(), ans.end(), Scalar(0));
  for (int level = 2; level <= finest; ++level)
    M2P(target, std::uint64_t{1} << level, origin, length, nodes, multipole[level], ans);
  add_stage_time("M2P", wall_clock_ns() - start);

  start = wall_clock_ns();
  add_near_field<Scalar, dim>(*this, target, source_weight, source, origin, length, n_finest,
                              members, ans);
  add_stage_time("P2P", wall_clock_ns() - start);
}

template <class Scalar, int dim>
void VORN<Scalar, dim>::tree(const point_list& target, const point_list& source,
                             vector_type& ans) {
  tree(target, vector_type(source.size(), Scalar(1)), source, ans);
}

#define VORN_INSTANTIATE(S, D)                                                          \
  template void VORN<S, D>::tree(const PointList<S, D>&, const std::vector<S>&,         \
                                 const PointList<S, D>&, std::vector<S>&);              \
  template void VORN<S, D>::tree(const PointList<S, D>&, const PointList<S, D>&,        \
                                 std::vector<S>&);
VORN_FOR_EACH_VARIANT(VORN_INSTANTIATE)
#undef VORN_INSTANTIATE

}  // namespace vorn
