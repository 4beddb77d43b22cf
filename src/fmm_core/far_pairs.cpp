// The far pairs of "fmm" summed directly (vorn/far_pairs.hpp): which pairs
// of the finest level they are.
#include "vorn/far_pairs.hpp"

#include <algorithm>
#include <bitset>

#include "vorn/vorn.hpp"

namespace vorn {

// Bisection, so target_boxes must be ascending. A box without direct pairs gives
// target_boxes.size(), which callers must test before using the result as an index.
std::size_t DirectFarPairs::position_of(std::uint64_t t) const {
  const auto at = std::lower_bound(target_boxes.begin(), target_boxes.end(), t);
  return at != target_boxes.end() && *at == t
             ? static_cast<std::size_t>(at - target_boxes.begin())
             : target_boxes.size();
}

// Each set bit is one pair of a target box and a source box, so the population counts of the mask
// words add up to the pairs.
std::size_t DirectFarPairs::count() const {
  std::size_t pairs = 0;
  for (const Mask& mask : masks)
    for (const std::uint64_t word : mask)
      pairs += static_cast<std::size_t>(std::bitset<64>(word).count());
  return pairs;
}

// A first pass over the target boxes marks the pairs worth summing directly and gathers their
// source box ids; a second numbers those source boxes compactly and lays out their source offsets.
template <class Scalar, int dim>
DirectFarPairs find_direct_far_pairs(const BoxGrid<Scalar, dim>& grid,
                                     PointView<Scalar, dim> targets, const MemberLists& members,
                                     const FarPairCosts& costs) {
  DirectFarPairs pairs;
  const int finest = grid.finest_level();
  // Interaction lists begin at level 2. The cost test with one target and one source gives up
  // early, before any grouping.
  if (finest < 2 || targets.size() == 0 || !costs.direct_pays(1, 1)) return pairs;
  const TargetGroups groups = group_targets_by_box<Scalar, dim>(
      targets, grid.origin, grid.box_width(finest), grid.boxes_per_side(finest),
      targets.size(), true);  // one chunk per box
  // Both offset arrays start at 0, so entry k of target_boxes owns the half-open range from
  // element k to element k + 1.
  pairs.rows_first.push_back(0);
  pairs.far_positions_first.push_back(0);
  // Each target box's far boxes (their ids) in list order, box after box.
  std::vector<std::uint64_t> far_boxes;
  for (std::size_t c = 0; c < groups.chunks.size(); ++c) {
    checkpoint_every(c);
    const TargetChunk& chunk = groups.chunks[c];
    const double held = static_cast<double>(chunk.end - chunk.begin);
    // A nonempty source box holds at least one source; a target box failing at one is dropped
    // before its list is built.
    if (!costs.direct_pays(held, 1)) continue;
    const BoxList list = grid.interactions(chunk.box, finest);
    static_assert(sizeof(DirectFarPairs::Mask) * 8 >= 189, "a 3-D interaction list's bits");
    // Bit p stands for place p in this interaction list, so a reader must walk the list in the
    // same order. Place 70 is bit 6 of word 1.
    DirectFarPairs::Mask mask{};
    bool any = false;
    for (std::size_t p = 0; p < list.size(); ++p) {
      const std::size_t sources = members[list[p]].size();
      if (sources == 0 || !costs.direct_pays(held, static_cast<double>(sources))) continue;
      mask[p / 64] |= std::uint64_t{1} << (p % 64);
      any = true;
    }
    // Boxes without a pair get no entry at all, which keeps target_boxes, masks and both offset
    // arrays in step.
    if (!any) continue;
    pairs.target_boxes.push_back(chunk.box);
    pairs.masks.push_back(mask);
    pairs.rows.insert(pairs.rows.end(), groups.order.begin() + chunk.begin,
                      groups.order.begin() + chunk.end);
    pairs.rows_first.push_back(pairs.rows.size());
    // Pushed in ascending p, so the n-th set bit of the mask matches the n-th id of this box's
    // range.
    for (std::size_t p = 0; p < list.size(); ++p)
      if (DirectFarPairs::holds(mask, p)) far_boxes.push_back(list[p]);
    pairs.far_positions_first.push_back(far_boxes.size());
  }
  // A fresh object drops the leading zeros pushed above.
  if (pairs.target_boxes.empty()) return DirectFarPairs{};
  pairs.target_count = targets.size();
  // The far boxes ascending, each numbered by its place among them (a box
  // index per finest box, as the member lists hold; fewer boxes than
  // sources, so 32 bits number them).
  std::vector<std::uint32_t> position(members.size(), 0);
  // position first holds marks, then numbers. Far boxes 9, 4, 9 give source_boxes 4, 9 and
  // far_positions 1, 0, 1.
  for (const std::uint64_t b : far_boxes) position[b] = 1;
  for (std::uint64_t b = 0; b < position.size(); ++b)
    if (position[b]) {
      // The number is the size before the push; overwriting the mark is harmless, as the loop has
      // already tested it.
      position[b] = static_cast<std::uint32_t>(pairs.source_boxes.size());
      pairs.source_boxes.push_back(b);
    }
  pairs.far_positions.resize(far_boxes.size());
  for (std::size_t f = 0; f < far_boxes.size(); ++f)
    pairs.far_positions[f] = position[far_boxes[f]];
  // Running sums of the member counts: boxes of 3 and 5 sources give 0, 3, 8.
  pairs.sources_first.assign(1, 0);
  for (const std::uint64_t b : pairs.source_boxes)
    pairs.sources_first.push_back(pairs.sources_first.back() + members[b].size());
  return pairs;
}

// Only the finest level gets the direct pairs, since they were chosen there. The options point
// into the hierarchy, which must outlive them.
template <class Scalar, int dim>
ops::M2LOptions VORN<Scalar, dim>::m2l_options_at(const Hierarchy& hierarchy, int level) const {
  ops::M2LOptions options = m2l_options();
  if (level == hierarchy.grid.finest_level() && !hierarchy.far_pairs.empty())
    options.direct_pairs = &hierarchy.far_pairs;
  return options;
}

template <class Scalar, int dim>
void VORN<Scalar, dim>::add_direct_far_pairs(const Hierarchy& hierarchy, point_view target,
                                             bool own_targets, weight_view weights,
                                             point_view source, Scalar* result,
                                             Scalar* grad) const {
  // This return must precede the dereference of compiled below, which relies on pairs existing
  // only with a catalogue kernel.
  if (hierarchy.far_pairs.empty()) return;
  // Far pairs are taken with compressed tables, a catalogue kernel's.
  const auto compiled = compiled_kernel();
  const CompiledKernelLoops<Scalar, dim> kernel{compiled->constants(),
                                                &kernel_loops<Scalar, dim>(compiled->kind)};
  // The vorn:: qualifier reaches the free function; the bare name would find this member instead.
  vorn::add_direct_far_pairs<Scalar, dim>(hierarchy.far_pairs, hierarchy.grid, kernel, target,
                                          own_targets, weights, source,
                                          hierarchy.sources.members, result, grad, exclude_self,
                                          uses_compiled_kernel());
}

#define VORN_INSTANTIATE(S, D)                                                              \
  template DirectFarPairs find_direct_far_pairs<S, D>(const BoxGrid<S, D>&, PointView<S, D>, \
                                                const MemberLists&, const FarPairCosts&); \
  template ops::M2LOptions VORN<S, D>::m2l_options_at(const Hierarchy&, int) const;         \
  template void VORN<S, D>::add_direct_far_pairs(const Hierarchy&, PointView<S, D>, bool,  \
                                                 ValueView<S>, PointView<S, D>, S*, S*) const;
VORN_FOR_EACH_VARIANT(VORN_INSTANTIATE)
#undef VORN_INSTANTIATE

}  // namespace vorn
