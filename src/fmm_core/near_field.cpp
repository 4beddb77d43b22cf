// The direct near field of "tree" and "fmm": each target adds the sources of
// the finest boxes touching its own box, in neighbour-list order and, within
// a box, in member order.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "vorn/box_location.hpp"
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

// With block loops (a compiled or user batch kernel), targets that share a
// finest box share its neighbour list: their sources are gathered once and
// summed across the targets of the box together (each target still in its
// own order). Threads only when the kernel allows them.
template <class Scalar, int dim, class K>
void add_near_field_grouped(const VORN<Scalar, dim>& engine, const K& kernel,
                            const PointList<Scalar, dim>& targets,
                            const std::vector<Scalar>& weights,
                            const PointList<Scalar, dim>& sources, const Point<Scalar, dim>& origin,
                            Scalar h, int n_finest, const MemberLists& members,
                            std::vector<Scalar>& result) {
  const TargetGroups groups =
      group_targets_by_box<Scalar, dim>(targets, origin, h, n_finest, kTargetChunk, true);
  parallel_for_blocks(groups.chunks.size(), 4, engine.uses_compiled_kernel(),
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
      add_batch_to_targets<Scalar, dim>(kernel, targets, &groups.order[chunk.begin],
                                        chunk.end - chunk.begin, batch, result.data(),
                                        engine.exclude_self);
    }
  });
}

// Any other kernel is called target by target in ascending order, on the
// caller's thread, so a callable sees the calls in the documented order.
template <class Scalar, int dim, class K>
void add_near_field_in_order(const VORN<Scalar, dim>& engine, const K& kernel,
                             const PointList<Scalar, dim>& targets,
                             const std::vector<Scalar>& weights,
                             const PointList<Scalar, dim>& sources,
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
  }
}

}  // namespace

template <class Scalar, int dim>
void VORN<Scalar, dim>::add_near_field(const point_list& targets, const vector_type& weights,
                                       const point_list& sources, const point_type& origin,
                                       Scalar length, int n_finest, const MemberLists& members,
                                       vector_type& result) const {
  const Scalar h = length / static_cast<Scalar>(n_finest);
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

#define VORN_INSTANTIATE(S, D)                                                                \
  template void VORN<S, D>::add_near_field(const PointList<S, D>&, const std::vector<S>&,      \
                                           const PointList<S, D>&, const Point<S, D>&, S, int, \
                                           const MemberLists&, std::vector<S>&) const;
VORN_FOR_EACH_VARIANT(VORN_INSTANTIATE)
#undef VORN_INSTANTIATE

}  // namespace vorn
