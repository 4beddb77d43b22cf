// "fmm": the kernel-independent fast multipole method with Chebyshev
// interpolation over the uniform box hierarchy of the bounding cube.
//
// Upward pass (P2M at the finest level, M2M up to level 2), transfer (M2L at
// levels 2 .. L), downward pass (L2L from coarse to fine, L2P at the finest
// level), then the sources of the boxes touching each target's finest box
// summed directly. Every target's result is its far field followed by the
// near-field terms in neighbour-list order, sources of a box in member order.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "vorn/box_location.hpp"
#include "vorn/fatal.hpp"
#include "vorn/kernel.hpp"
#include "vorn/parallel.hpp"
#include "vorn/target_groups.hpp"
#include "vorn/timing.hpp"
#include "vorn/vorn.hpp"

namespace vorn {
namespace {

// max(1, trunc(ln(Nt) / dim) + 1), the division of the logarithm written per
// dimension as the rule states it.
template <int dim>
int depth_for_target_count(std::size_t target_count) {
  if (target_count <= 1) return 1;  // ln 0 = -inf, ln 1 = 0
  const double ln = std::log(static_cast<double>(target_count));
  double q = ln;
  if constexpr (dim == 2) q = ln * 0.5;
  if constexpr (dim == 3) q = ln / 3.0;
  return std::max(1, static_cast<int>(q) + 1);
}

// Adds the elapsed whole milliseconds of `phase` to the timing entry `key`.
template <class Engine, class Phase>
void run_timed(Engine& engine, const char* key, Phase&& phase) {
  const std::int64_t start = wall_clock_ns();
  phase();
  engine.add_stage_time(key, wall_clock_ns() - start);
}

template <class Scalar, int dim>
BoxList neighbour_boxes(const VORN<Scalar, dim>& engine, std::uint64_t box, int n) {
  const BoxMultiIndex<dim> index = engine.get_box_ind_of_ind(box, n);
  IntMultiIndex<dim> own;
  for (int k = 0; k < dim; ++k) own[k] = static_cast<int>(index[k]);
  return engine.exact_calc_box_indices(own, n);
}

// With the built-in kernel, targets that share a finest box share its
// neighbour list: their sources are gathered once and summed across the
// targets of the box together (each target still in its own order).
template <class Scalar, int dim>
void add_near_field_grouped(const VORN<Scalar, dim>& engine, const PointList<Scalar, dim>& targets,
                            const std::vector<Scalar>& weights,
                            const PointList<Scalar, dim>& sources, const Point<Scalar, dim>& origin,
                            Scalar h, int n_finest, const MemberLists& members,
                            std::vector<Scalar>& result) {
  const TargetGroups groups =
      group_targets_by_box<Scalar, dim>(targets, origin, h, n_finest, kTargetChunk, true);
  parallel_for_blocks(groups.chunks.size(), 4, true, [&](std::size_t first, std::size_t last) {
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
      add_batch_to_targets<Scalar, dim>(DefaultKernel<Scalar, dim>{}, targets,
                                        &groups.order[chunk.begin], chunk.end - chunk.begin,
                                        batch, result.data());
    }
  });
}

// Any other kernel is called target by target in ascending order, on the
// caller's thread.
template <class Scalar, int dim, class K>
void add_near_field_in_order(const VORN<Scalar, dim>& engine, const K& kernel,
                             const PointList<Scalar, dim>& targets,
                             const std::vector<Scalar>& weights,
                             const PointList<Scalar, dim>& sources,
                             const Point<Scalar, dim>& origin, Scalar h, int n_finest,
                             const MemberLists& members, std::vector<Scalar>& result) {
  for (std::size_t k = 0; k < targets.size(); ++k) {
    const IntMultiIndex<dim> box = locate_box<Scalar, dim>(targets[k], origin, h, n_finest);
    for (const std::uint64_t b : engine.exact_calc_box_indices(box, n_finest))
      for (const std::uint64_t j : members[b])
        result[k] = kernel(targets[k], sources[j]) * weights[j] + result[k];
  }
}

template <class Scalar, int dim>
void add_near_field(const VORN<Scalar, dim>& engine, const PointList<Scalar, dim>& targets,
                    const std::vector<Scalar>& weights, const PointList<Scalar, dim>& sources,
                    const Point<Scalar, dim>& origin, Scalar length, int n_finest,
                    const MemberLists& members, std::vector<Scalar>& result) {
  const Scalar h = length / static_cast<Scalar>(n_finest);
  if (engine.uses_default_kernel()) {
    add_near_field_grouped<Scalar, dim>(engine, targets, weights, sources, origin, h, n_finest, members,
                           result);
    return;
  }
  engine.with_kernel([&](const auto& kernel) {
    add_near_field_in_order<Scalar, dim>(engine, kernel, targets, weights, sources, origin, h, n_finest,
                            members, result);
  });
}

}  // namespace

template <class Scalar, int dim>
void VORN<Scalar, dim>::fmm(const point_list& target, const vector_type& source_weight,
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

  run_timed(*this, "P2M", [&] {
    P2M(source_weight, source, n_finest, origin, length / static_cast<Scalar>(n_finest), members,
        multipole[finest], nodes);
  });
  run_timed(*this, "M2M", [&] {
    for (int child = finest; child >= 3; --child)
      M2M(std::uint64_t{1} << child, nodes, multipole[child], multipole[child - 1]);
  });

  std::vector<coefficient_table> local(static_cast<std::size_t>(Depth));
  for (int level = 2; level <= finest; ++level)
    local[level].assign(multipole[level].size(), vector_type(nodes.size(), Scalar(0)));

  run_timed(*this, "M2L", [&] {
    for (int level = 2; level <= finest; ++level)
      M2L(std::size_t{1} << level, origin, length, nodes, multipole[level], local[level]);
  });
  run_timed(*this, "L2L", [&] {
    for (int level = 2; level < finest; ++level)
      L2L(std::uint64_t{1} << (level + 1), nodes, local[level], local[level + 1]);
  });
  run_timed(*this, "L2P", [&] {
    if (finest >= 2) {
      L2P(target, origin, length, nodes, local[finest], ans);
    } else {
      // Every box is a neighbour: the near field alone is the whole sum.
      std::fill(ans.begin(), ans.end(), Scalar(0));
    }
  });
  run_timed(*this, "P2P", [&] {
    add_near_field<Scalar, dim>(*this, target, source_weight, source, origin, length, n_finest,
                                members, ans);
  });
}

template <class Scalar, int dim>
void VORN<Scalar, dim>::fmm(const point_list& target, const point_list& source,
                            vector_type& ans) {
  fmm(target, vector_type(source.size(), Scalar(1)), source, ans);
}

#define VORN_INSTANTIATE(S, D)                                                         \
  template void VORN<S, D>::fmm(const PointList<S, D>&, const std::vector<S>&,         \
                                const PointList<S, D>&, std::vector<S>&);              \
  template void VORN<S, D>::fmm(const PointList<S, D>&, const PointList<S, D>&,        \
                                std::vector<S>&);
VORN_FOR_EACH_VARIANT(VORN_INSTANTIATE)
#undef VORN_INSTANTIATE

}  // namespace vorn
