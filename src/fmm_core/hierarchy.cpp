// The weight-independent part of "tree" and "fmm": checks, bounding cube,
// levels used, where the sources lie, the Chebyshev nodes and (for a plan
// evaluated again) the kernel tables.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "vorn/m2l_compression.hpp"
#include "vorn/memory_estimate.hpp"
#include "vorn/timing.hpp"
#include "vorn/tolerance_model.hpp"
#include "vorn/vorn.hpp"

namespace vorn {

namespace {

// The sources located on the hierarchy's grid and the basis of poly_ord
// with what the passes over these levels read: M2M and L2L run from three
// levels below the top (finest >= 3), L2P from two; "tree" has no L2L or
// L2P; by_axis: "fmm"'s M2M and L2L run one axis at a time. A near region's
// grid (near_region) also runs M2M up to its whole cube and L2L down from
// it (the walks around the region), at any depth.
template <class Scalar, int dim, class Hierarchy>
void locate_hierarchy(Solver solver, int poly_ord, bool by_axis, bool rows_by_recurrence,
                      bool near_region, PointView<Scalar, dim> source, Hierarchy& hierarchy) {
  using Basis = ChebyshevBasis<Scalar, dim>;
  const int finest = hierarchy.grid.finest_level();
  const bool transfers = finest >= 3 || (near_region && finest >= 1);
  unsigned parts = Basis::kRows;
  if (transfers) parts |= Basis::kToParent;
  if (solver == Solver::fmm && transfers) parts |= Basis::kToChild;
  if (solver == Solver::fmm && finest >= 2) parts |= Basis::kAxes;
  // M2M and L2L by axis (VORN::transfers_by_axis) read the axis weights only.
  if (solver == Solver::fmm && by_axis) parts |= Basis::kAxisTransfersOnly;
  ops::locate_sources(hierarchy.grid, finest, source, hierarchy.sources);
  hierarchy.basis = Basis(poly_ord, parts);
  hierarchy.basis.rows_by_recurrence = rows_by_recurrence;
  hierarchy.empty = false;
}

// Near regions at every depth.
template <class Hierarchy>
std::size_t count_near_regions(const Hierarchy& hierarchy) {
  std::size_t count = hierarchy.near_regions.regions.size();
  for (const auto& region : hierarchy.near_regions.regions)
    count += count_near_regions(*region.hierarchy);
  return count;
}

template <class Hierarchy>
std::size_t count_targets_beside_regions(const Hierarchy& hierarchy) {
  std::size_t count = 0;
  for (const auto& region : hierarchy.near_regions.regions)
    count += region.beside_targets.size() + count_targets_beside_regions(*region.hierarchy);
  return count;
}

template <class Hierarchy>
std::size_t count_regions_with_surroundings(const Hierarchy& hierarchy) {
  std::size_t count = 0;
  for (const auto& region : hierarchy.near_regions.regions)
    count += (region.takes_surroundings ? 1 : 0) +
             count_regions_with_surroundings(*region.hierarchy);
  return count;
}

template <class Hierarchy>
std::size_t count_regions_with_far_field(const Hierarchy& hierarchy) {
  std::size_t count = 0;
  for (const auto& region : hierarchy.near_regions.regions)
    count += (region.takes_far_field ? 1 : 0) + count_regions_with_far_field(*region.hierarchy);
  return count;
}

template <class Hierarchy>
std::size_t count_far_pairs(const Hierarchy& hierarchy) {
  std::size_t count = hierarchy.far_pairs.count();
  for (const auto& region : hierarchy.near_regions.regions)
    count += count_far_pairs(*region.hierarchy);
  return count;
}

}  // namespace

template <class Scalar, int dim>
typename VORN<Scalar, dim>::Hierarchy VORN<Scalar, dim>::build_hierarchy(
    Solver solver, point_view target, point_view source,
    const weight_view* source_weight) {
  Hierarchy hierarchy;
  near_regions_used = 0;
  targets_beside_regions_used = 0;
  near_regions_with_surroundings_used = 0;
  near_regions_with_far_field_used = 0;
  far_pairs_used = 0;
  if (target.empty() || source.empty()) return hierarchy;
  require_valid_poly_ord();
  require_finite_points(target, source);
  if (source_weight) require_finite_weights(*source_weight);
  require_depth_fits();
  BoxGrid<Scalar, dim>& grid = hierarchy.grid;
  solve_bounding_cube(target, source, grid.origin, grid.length);
  // With a tolerance, the Depth follows the boxes the points occupy (with
  // the modelled rank where the model chose compression; an eps given by
  // set_m2l_compression is not the model's, which then counts full tables,
  // as apply_fmm_rules does).
  // Where the error grows with the Depth, the poly_ord apply_fmm_rules took
  // for uniform points is chosen again with it.
  if (solver == Solver::fmm && tolerance > 0 && model_error_grows_with_depth()) {
    const FmmSettings chosen =
        cheapest_settings_on_points(target, source, grid.origin, grid.length);
    poly_ord = chosen.poly_ord;
    Depth = chosen.Depth;
    m2l_compression_chosen = chosen.m2l_compression;
  } else if (solver == Solver::fmm && tolerance > 0) {
    const bool compressed = !(m2l_compression > 0) && m2l_compression_chosen > 0;
    const CompressionOptions options = model_options();
    Depth = cheapest_depth_for(poly_ord, target, source, grid.origin, grid.length,
                               compressed ? modelled_m2l_rank<Scalar, dim>(poly_ord) : 0,
                               options.once, options.near_pair_cost, takes_near_regions());
  }
  require_memory_fits(*this, solver, "Depth", Depth, target.size(), source.size());
  Depth_used = usable_depth(grid.origin, grid.length);
  poly_ord_used = poly_ord;
  m2l_compression_used =
      solver == Solver::fmm && compresses_m2l() ? m2l_compression_in_effect() : 0.0;
  grid.levels = Depth_used;

  // Timed with P2M; the progress phase "locate" (not counted).
  run_phase("locate", 0, [&] {
    run_timed(*this, "P2M", [&] {
      locate_hierarchy<Scalar, dim>(solver, poly_ord, transfers_by_axis(),
                                    rows_by_recurrence(solver), false, source, hierarchy);
    });
  });
  if (solver == Solver::fmm) hierarchy.far_pairs = direct_far_pairs_of(hierarchy, target);
  if (solver == Solver::fmm && takes_near_regions()) find_near_regions(hierarchy, target, source);
  near_regions_used = count_near_regions(hierarchy);
  targets_beside_regions_used = count_targets_beside_regions(hierarchy);
  near_regions_with_surroundings_used = count_regions_with_surroundings(hierarchy);
  near_regions_with_far_field_used = count_regions_with_far_field(hierarchy);
  far_pairs_used = count_far_pairs(hierarchy);
  return hierarchy;
}

template <class Scalar, int dim>
DirectFarPairs VORN<Scalar, dim>::direct_far_pairs_of(const Hierarchy& hierarchy,
                                                      point_view target) const {
  if (hierarchy.empty || !takes_direct_far_pairs()) return DirectFarPairs{};
  const FarPairCosts costs = far_pair_costs<dim>(
      poly_ord, modelled_m2l_rank<Scalar, dim>(poly_ord), model_options().near_pair_cost);
  return find_direct_far_pairs<Scalar, dim>(hierarchy.grid, target, hierarchy.sources.members,
                                            costs);
}


template <class Scalar, int dim>
typename VORN<Scalar, dim>::Hierarchy VORN<Scalar, dim>::region_hierarchy(
    const Hierarchy& outer, point_view target, point_view source) const {
  Hierarchy hierarchy;
  point_type origin{};
  Scalar length = 0;
  region_cube(target, source, origin, length);
  // Compressed at the rank the model knows for this poly_ord (its paired
  // eps), as find_near_regions counts the region. Its Depth counts no
  // regions inside it: what clusters inside a cluster is often a clump of
  // coincident points, which takes no region (a grid made for one would
  // only add work).
  // No deeper than the solve's error allows (error_growth).
  const CompressionOptions options = model_options();
  const int deepest =
      tolerance > 0 && model_error_grows_with_depth()
          ? deepest_depth_within<dim>(
                options,
                modelled_setting_error(
                    model_error_table<Scalar, dim>(modelled_kernel(target, source)), poly_ord,
                    compresses_m2l() ? m2l_compression_in_effect() : 0.0),
                model_aim())
          : kUnboundedDepth;
  const int depth = cheapest_depth_for(
      poly_ord, target, source, origin, length,
      compresses_m2l() ? modelled_m2l_rank<Scalar, dim>(poly_ord) : 0, options.once,
      options.near_pair_cost, false, deepest);
  require_memory_fits(*this, Solver::fmm, "Depth", depth, target.size(), source.size());
  const std::uint64_t boxes =
      usable_boxes_per_side(origin, length, std::uint64_t{1} << (std::max(depth, 1) - 1));
  int levels = 1;
  while (levels < depth && (std::uint64_t{1} << levels) <= boxes) ++levels;
  if (levels < 3) return hierarchy;
  hierarchy.grid = BoxGrid<Scalar, dim>(origin, length, levels);
  hierarchy.top_edge_ratio = outer.top_edge_ratio * (static_cast<double>(outer.grid.length) /
                                                     static_cast<double>(length));
  hierarchy.nesting = outer.nesting + 1;
  locate_hierarchy<Scalar, dim>(Solver::fmm, poly_ord, transfers_by_axis(),
                                rows_by_recurrence(Solver::fmm), true, source, hierarchy);
  hierarchy.far_pairs = direct_far_pairs_of(hierarchy, target);
  if (hierarchy.nesting < kNearRegionNesting) find_near_regions(hierarchy, target, source);
  return hierarchy;
}

template <class Scalar, int dim>
void VORN<Scalar, dim>::region_cube(point_view target, point_view source, point_type& origin,
                                    Scalar& length) const {
  point_type high{};
  get_minmax(target, source, origin, high);
  length = 0;
  for (int k = 0; k < dim; ++k) length = std::max(length, static_cast<Scalar>(high[k] - origin[k]));
}

template <class Scalar, int dim>
void VORN<Scalar, dim>::keep_tables(Solver solver, Hierarchy& hierarchy, point_view target,
                                    point_view source, std::uint64_t budget_bytes) const {
  if (hierarchy.empty) return;
  const BoxGrid<Scalar, dim>& grid = hierarchy.grid;
  std::uint64_t used = 0;
  // Tables beyond the budget are not kept: each evaluation then makes them
  // as a solve does (the same bits).
  if (budget_bytes == 0) return;
  if (solver == Solver::fmm && trans_sym_flag == 1) {
    build_m2l_tables(hierarchy, hierarchy.m2l_tables);
    for (const OffsetTable<Scalar>& table : hierarchy.m2l_tables) used += table.bytes();
    if (used > budget_bytes) {
      hierarchy.m2l_tables.clear();
      used = 0;
    }
  }
  // A compiled kernel recomputes its near-field values faster than they
  // could be read back; a user kernel's are kept while they fit.
  if (uses_compiled_kernel()) return;
  const std::uint64_t pairs =
      ops::count_near_pairs(grid, target, source, hierarchy.sources.members, exclude_self);
  const std::uint64_t bytes =
      pairs * sizeof(Scalar) + (target.size() + 1) * sizeof(std::size_t);
  if (used + bytes > budget_bytes) return;
  with_kernel([&](const auto& kernel) {
    ops::record_near_field(grid, kernel, target, source, hierarchy.sources.members,
                           hierarchy.near_values, exclude_self);
  });
}

template <class Scalar, int dim>
void VORN<Scalar, dim>::build_m2l_tables(const Hierarchy& hierarchy,
                                         std::vector<OffsetTable<Scalar>>& tables) const {
  const BoxGrid<Scalar, dim>& grid = hierarchy.grid;
  const int finest = grid.finest_level();
  tables.assign(static_cast<std::size_t>(std::max(grid.levels, 0)), OffsetTable<Scalar>{});
  const bool homogeneous = compressed_tables_scale();
  const ops::M2LOptions options = m2l_options();
  with_kernel([&](const auto& kernel) {
    for (int level = 2; level <= finest; ++level) {
      if (homogeneous && level > 2 && tables[2].compressed()) {
        tables[level] = scaled_offset_table(tables[2], level - 2);
        continue;
      }
      tables[level] = ops::M2L_offset_table(grid, level, hierarchy.basis, kernel,
                                            options.compression, execution(), !homogeneous,
                                            options.shared_representatives);
    }
  });
}

#define VORN_INSTANTIATE(S, D)                                                               \
  template VORN<S, D>::Hierarchy VORN<S, D>::build_hierarchy(                                \
      Solver, PointView<S, D>, PointView<S, D>, const ValueView<S>*);        \
  template DirectFarPairs VORN<S, D>::direct_far_pairs_of(const Hierarchy&, PointView<S, D>) \
      const;                                                                                 \
  template VORN<S, D>::Hierarchy VORN<S, D>::region_hierarchy(const Hierarchy&,              \
                                                              PointView<S, D>, PointView<S, D>) const; \
  template void VORN<S, D>::region_cube(PointView<S, D>, PointView<S, D>, Point<S, D>&, S&)       \
      const;                                                                                     \
  template void VORN<S, D>::keep_tables(Solver, Hierarchy&, PointView<S, D>,          \
                                        PointView<S, D>, std::uint64_t) const;          \
  template void VORN<S, D>::build_m2l_tables(const Hierarchy&,                               \
                                             std::vector<OffsetTable<S>>&) const;
VORN_FOR_EACH_VARIANT(VORN_INSTANTIATE)
#undef VORN_INSTANTIATE

}  // namespace vorn
