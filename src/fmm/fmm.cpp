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
#include "vorn/memory_estimate.hpp"
#include "vorn/timing.hpp"
#include "vorn/vorn.hpp"

namespace vorn {

template <class Scalar, int dim>
void VORN<Scalar, dim>::fmm(point_view target, weight_view source_weight,
                            point_view source, vector_type& ans) {
  ans.resize(target.size());
  apply_fmm_rules(target, source);
  if (target.empty() || source.empty()) return;
  if (source_weight.size() != source.size())
    VORN_FATAL("%s:%d ERROR : source_weight size (%zu) != source size (%zu)\n",
               source_weight.size(), source.size());
  const Hierarchy hierarchy = build_hierarchy(Solver::fmm, target, source, &source_weight);
  fmm_passes(hierarchy, target, source_weight, source, ans);
}

template <class Scalar, int dim>
void VORN<Scalar, dim>::fmm_passes(const Hierarchy& hierarchy, point_view target,
                                   weight_view source_weight, point_view source,
                                   vector_type& ans) {
  ans.resize(target.size());
  if (hierarchy.empty) return;
  const std::vector<coefficient_table> multipole = fmm_upward(hierarchy, source_weight);
  fmm_downward(hierarchy, multipole, target, source_weight, source, nullptr, ans);
}

template <class Scalar, int dim>
void VORN<Scalar, dim>::fmm_gradient_passes(const Hierarchy& hierarchy, point_view target,
                                            weight_view source_weight, point_view source,
                                            vector_type& ans, vector_type& grad) {
  require_kernel_gradient();
  ans.assign(target.size(), Scalar(0));
  grad.assign(target.size() * dim, Scalar(0));
  if (hierarchy.empty) return;
  const std::vector<coefficient_table> multipole = fmm_upward(hierarchy, source_weight);
  fmm_downward(hierarchy, multipole, target, source_weight, source, nullptr, ans, &grad);
}

template <class Scalar, int dim>
std::vector<typename VORN<Scalar, dim>::coefficient_table> VORN<Scalar, dim>::fmm_upward(
    const Hierarchy& hierarchy, weight_view source_weight) {
  const BoxGrid<Scalar, dim>& grid = hierarchy.grid;
  const int finest = grid.finest_level();
  std::vector<coefficient_table> multipole(static_cast<std::size_t>(grid.levels));
  // Progress phases count the boxes of P2M and the parent boxes of M2M.
  run_timed(*this, "P2M", hierarchy.sources.members.size(), [&] {
    ops::P2M(hierarchy.basis, source_weight, hierarchy.sources, multipole[finest], execution());
  });
  fmm_m2m(hierarchy, multipole);
  return multipole;
}

template <class Scalar, int dim>
void VORN<Scalar, dim>::fmm_m2m(const Hierarchy& hierarchy,
                                std::vector<coefficient_table>& multipole, int from) {
  const int first = from < 0 ? hierarchy.grid.finest_level() : from;
  run_timed(*this, "M2M", boxes_of_levels<dim>(2, first - 1), [&] {
    for (int child = first; child >= 3; --child)
      ops::M2M(hierarchy.basis, std::uint64_t{1} << child, multipole[child],
               multipole[child - 1], execution(), transfers_by_axis());
  });
}

namespace {

// wanted[level][box] for the finest boxes holding the listed targets and
// all their ancestors: the boxes whose local expansions those targets read.
template <class Scalar, int dim>
std::vector<std::vector<char>> boxes_of_targets(const BoxGrid<Scalar, dim>& grid,
                                                PointView<Scalar, dim> targets) {
  std::vector<std::vector<char>> wanted(static_cast<std::size_t>(grid.levels));
  for (int level = 0; level < grid.levels; ++level) wanted[level].assign(grid.boxes(level), 0);
  const int finest = grid.finest_level();
  for (const Point<Scalar, dim>& x : targets) {
    IntMultiIndex<dim> box = grid.locate(x, finest);
    for (int level = finest; level >= 0; --level) {
      wanted[level][grid.index(box, level)] = 1;
      for (int k = 0; k < dim; ++k) box[k] >>= 1;
    }
  }
  return wanted;
}

// The positions of a pass's targets (all, or those of `subset`) whose far
// field comes from the grid's L2P, in `rows`: all but the targets of near
// regions that take it themselves. False (rows unused) when that is all.
template <class Regions>
bool far_field_rows(const Regions& near, std::size_t count, const std::vector<std::size_t>* subset,
                    std::vector<std::size_t>& rows) {
  if (near.empty()) return false;
  rows.clear();
  for (std::size_t r = 0; r < count; ++r)
    if (near.in_region[subset ? (*subset)[r] : r] != Regions::kInRegionWhole) rows.push_back(r);
  return rows.size() < count;
}

// local[b] += extra[b] for the boxes with both (wanted: null, all; a wanted
// box without a local vector gets one).
template <class Scalar>
void add_expansions(const CoefficientTable<Scalar>& extra, const std::vector<char>* wanted,
                    std::size_t q, CoefficientTable<Scalar>& local) {
  for (std::size_t b = 0; b < extra.size(); ++b) {
    if (extra[b].empty() || (wanted && !(*wanted)[b])) continue;
    if (local[b].empty()) local[b].assign(q, Scalar(0));
    for (std::size_t t = 0; t < q; ++t) local[b][t] += extra[b][t];
  }
}

// The kept near-field values of the listed targets, in their order.
template <class Scalar>
NearFieldValues<Scalar> values_of_targets(const NearFieldValues<Scalar>& all,
                                          const std::vector<std::size_t>& subset) {
  NearFieldValues<Scalar> kept;
  if (!all.filled()) return kept;
  kept.first.reserve(subset.size() + 1);
  for (const std::size_t i : subset) {
    kept.first.push_back(kept.values.size());
    kept.values.insert(kept.values.end(), all.values.begin() + all.first[i],
                       all.values.begin() + all.first[i + 1]);
  }
  kept.first.push_back(kept.values.size());
  return kept;
}

}  // namespace

template <class Scalar, int dim>
void VORN<Scalar, dim>::fmm_downward(const Hierarchy& hierarchy,
                                     const std::vector<coefficient_table>& multipole,
                                     point_view all_targets,
                                     weight_view source_weight, point_view source,
                                     const std::vector<std::size_t>* subset, vector_type& ans,
                                     vector_type* grad, std::vector<std::size_t>* unfinished,
                                     const OffsetTable<Scalar>* top_table,
                                     const std::vector<coefficient_table>* expansions,
                                     std::vector<OffsetTable<Scalar>>* region_tables) {
  const BoxGrid<Scalar, dim>& grid = hierarchy.grid;
  const ChebyshevBasis<Scalar, dim>& basis = hierarchy.basis;
  const int finest = grid.finest_level();

  // Only the boxes the targets read (their finest boxes and the ancestors)
  // get local work: boxes without targets get no M2L or L2L. Every box and
  // target is its own output, so the sums are those of the pass over every
  // box. With chosen targets, only theirs.
  point_list chosen;
  NearFieldValues<Scalar> chosen_values;
  if (subset) {
    chosen.reserve(subset->size());
    for (const std::size_t i : *subset) chosen.push_back(all_targets[i]);
    chosen_values = values_of_targets(hierarchy.near_values, *subset);
  }
  point_view target = subset ? chosen : all_targets;
  const std::vector<std::vector<char>> wanted =
      boxes_of_targets<Scalar, dim>(grid, target);
  const NearFieldValues<Scalar>& near_values = subset ? chosen_values : hierarchy.near_values;
  const auto wanted_at = [&](int level) { return &wanted[level]; };
  ans.resize(target.size());

  // Local vectors only for the wanted boxes (M2L sizes them); the others
  // stay empty.
  std::vector<coefficient_table> local(static_cast<std::size_t>(grid.levels));
  for (int level = 2; level <= finest; ++level) local[level].resize(multipole[level].size());

  // Progress phases count the boxes of M2L and L2L and the targets of L2P
  // and P2P.
  // Compressed tables are made for all levels at once (one factorisation
  // serves every level of 1/r, and its near regions); full ones level by
  // level as M2L goes. A near region's are made in region_tables where
  // given, in the memory the region before left there.
  std::vector<OffsetTable<Scalar>> built;
  const std::vector<OffsetTable<Scalar>>* tables = &built;
  run_timed(*this, "M2L", boxes_of_levels<dim>(2, finest), [&] {
    tables = &tables_for_m2l(hierarchy, region_tables ? *region_tables : built, top_table);
    with_kernel([&](const auto& kernel) {
      for (int level = 2; level <= finest; ++level) {
        const OffsetTable<Scalar>* kept = tables->empty() ? nullptr : &(*tables)[level];
        ops::M2L(grid, level, basis, kernel, multipole[level], local[level], kept,
                 wanted_at(level), true, m2l_options_at(hierarchy, level), execution());
      }
    });
  });
  // Only near regions read the tables after M2L.
  if (hierarchy.near_regions.empty()) std::vector<OffsetTable<Scalar>>().swap(built);
  if (expansions)
    for (int level = 2; level <= finest; ++level)
      add_expansions((*expansions)[level], &wanted[level], basis.size(), local[level]);
  run_timed(*this, "L2L", boxes_of_levels<dim>(3, finest), [&] {
    for (int level = 2; level < finest; ++level)
      ops::L2L(basis, std::uint64_t{1} << (level + 1), local[level], local[level + 1],
               wanted_at(level + 1), execution(), transfers_by_axis());
  });
  if (grad) grad->assign(target.size() * dim, Scalar(0));
  // The targets of near regions that take their far field from these
  // local expansions get none here (their sums start from zero).
  std::vector<std::size_t> far_rows;
  const bool leaves_out = finest >= 2 && far_field_rows(hierarchy.near_regions, target.size(),
                                                        subset, far_rows);
  run_timed(*this, "L2P", finest >= 2 ? target.size() : 0, [&] {
    if (leaves_out) {
      point_list points(far_rows.size());
      for (std::size_t r = 0; r < far_rows.size(); ++r) points[r] = target[far_rows[r]];
      vector_type values(points.size()), values_grad(grad ? points.size() * dim : 0);
      evaluate_locals(hierarchy, local[finest], points, values.data(),
                      grad ? values_grad.data() : nullptr);
      std::fill(ans.begin(), ans.end(), Scalar(0));
      for (std::size_t r = 0; r < far_rows.size(); ++r) {
        ans[far_rows[r]] = values[r];
        if (grad)
          for (int d = 0; d < dim; ++d) (*grad)[far_rows[r] * dim + d] = values_grad[r * dim + d];
      }
    } else if (finest >= 2) {
      if (transfers_by_axis()) {
        const coefficient_table* tables[1] = {&local[finest]};
        ops::L2P_by_axis(grid, basis, target, tables, 1, ans.data(),
                         grad ? grad->data() : nullptr, execution());
      } else {
        ops::L2P(grid, basis, target, local[finest], ans, execution());
        if (grad)
          ops::L2P_gradient(grid, basis, target, local[finest], grad->data(), execution());
      }
    } else {
      // Every box is a neighbour: the near field alone is the whole sum.
      std::fill(ans.begin(), ans.end(), Scalar(0));
    }
  });
  // Non-finite far fields are summed again directly once the near field is
  // in (an overflowing expansion must not hide or fake an infinity); a
  // target's gradient as well when its sum or its gradient is.
  std::vector<char> far_field_bad, gradient_bad;
  const bool any_bad = mark_non_finite(ans, far_field_bad);
  const bool any_gradient_bad =
      grad && mark_non_finite_gradients<dim>(far_field_bad, *grad, gradient_bad);
  run_timed(*this, "P2P", target.size(), [&] {
    if (hierarchy.near_regions.empty()) {
      add_near_field_pass(grid, target, source_weight, source, hierarchy.sources.members, ans,
                          &near_values, grad);
    } else {
      add_near_field_with_regions(hierarchy, target, local[finest], subset, source_weight, source,
                                  table_for_regions(hierarchy, *tables, top_table), ans, grad);
    }
    add_direct_far_pairs(hierarchy, target, subset == nullptr, source_weight, source,
                         ans.data(), grad ? grad->data() : nullptr);
    if (any_bad) {
      if (unfinished) {
        for (std::size_t i = 0; i < far_field_bad.size(); ++i)
          if (far_field_bad[i]) unfinished->push_back(i);
      } else {
        sum_directly(target, source_weight, source, far_field_bad, ans);
      }
    }
    if (any_gradient_bad) gradient_directly(target, source_weight, source, gradient_bad, *grad);
  });
}

template <class Scalar, int dim>
void VORN<Scalar, dim>::evaluate_locals(const Hierarchy& hierarchy, const coefficient_table& local,
                                        point_view points, Scalar* values, Scalar* grad) const {
  if (transfers_by_axis()) {
    const coefficient_table* tables[1] = {&local};
    ops::L2P_by_axis(hierarchy.grid, hierarchy.basis, points, tables, 1, values, grad,
                     execution());
    return;
  }
  vector_type result(points.size());
  ops::L2P(hierarchy.grid, hierarchy.basis, points, local, result, execution());
  std::copy(result.begin(), result.end(), values);
  if (grad) ops::L2P_gradient(hierarchy.grid, hierarchy.basis, points, local, grad, execution());
}

template <class Scalar, int dim>
void VORN<Scalar, dim>::fmm_passes_columns(const Hierarchy& hierarchy, point_view target,
                                           const Scalar* weights, std::size_t k,
                                           point_view source, Scalar* ans,
                                           const OffsetTable<Scalar>* top_table,
                                           const std::vector<std::vector<coefficient_table>>* expansions,
                                           std::vector<std::vector<coefficient_table>>* multipole_out) {
  const std::size_t N = target.size(), M = source.size();
  if (multipole_out) multipole_out->clear();
  if (hierarchy.empty) {
    std::fill(ans, ans + N * k, Scalar(0));
    return;
  }
  const BoxGrid<Scalar, dim>& grid = hierarchy.grid;
  const ChebyshevBasis<Scalar, dim>& basis = hierarchy.basis;
  const int finest = grid.finest_level();
  const std::size_t levels = static_cast<std::size_t>(grid.levels);
  // multipole[c][level], local[c][level]: one hierarchy of tables per column.
  std::vector<std::vector<coefficient_table>> multipole(
      k, std::vector<coefficient_table>(levels));

  // Progress phases as in fmm_upward/fmm_downward, every column counted.
  run_timed(*this, "P2M", hierarchy.sources.members.size(), [&] {
    std::vector<coefficient_table> finest_tables;
    ops::P2M_columns(basis, weights, k, hierarchy.sources, finest_tables, execution());
    for (std::size_t c = 0; c < k; ++c) multipole[c][finest] = std::move(finest_tables[c]);
  });
  run_timed(*this, "M2M", k * boxes_of_levels<dim>(2, finest - 1), [&] {
    for (std::size_t c = 0; c < k; ++c)
      for (int child = finest; child >= 3; --child)
        ops::M2M(basis, std::uint64_t{1} << child, multipole[c][child], multipole[c][child - 1],
                 execution(), transfers_by_axis());
  });
  std::vector<std::vector<coefficient_table>> local(
      k, std::vector<coefficient_table>(levels));
  for (std::size_t c = 0; c < k; ++c)
    for (int level = 2; level <= finest; ++level)
      local[c][level].assign(multipole[c][level].size(), vector_type(basis.size(), Scalar(0)));

  std::vector<OffsetTable<Scalar>> compressed;
  const std::vector<OffsetTable<Scalar>>* kept_tables = &compressed;
  run_timed(*this, "M2L", k * boxes_of_levels<dim>(2, finest), [&] {
    kept_tables = &tables_for_m2l(hierarchy, compressed, top_table);
    const std::vector<OffsetTable<Scalar>>& tables = *kept_tables;
    with_kernel([&](const auto& kernel) {
      for (int level = 2; level <= finest; ++level) {
        const ops::M2LOptions options = m2l_options_at(hierarchy, level);
        // Without kept tables the level's offset table is built once for all
        // columns (a user kernel is then called once per matrix entry).
        OffsetTable<Scalar> built;
        const OffsetTable<Scalar>* table = tables.empty() ? nullptr : &tables[level];
        if (!table && options.offset_table) {
          built = ops::M2L_offset_table(grid, level, basis, kernel, options.compression,
                                        execution(), false, options.shared_representatives);
          table = &built;
        }
        std::vector<const coefficient_table*> sources(k);
        std::vector<coefficient_table*> targets(k);
        for (std::size_t c = 0; c < k; ++c) {
          sources[c] = &multipole[c][level];
          targets[c] = &local[c][level];
        }
        ops::M2L_columns(grid, level, basis, kernel, sources.data(), targets.data(), k, table,
                         options, execution());
      }
    });
  });
  if (hierarchy.near_regions.empty()) std::vector<OffsetTable<Scalar>>().swap(compressed);
  if (expansions)
    for (std::size_t c = 0; c < k; ++c)
      for (int level = 2; level <= finest; ++level)
        add_expansions((*expansions)[c][level], nullptr, basis.size(), local[c][level]);
  run_timed(*this, "L2L", k * boxes_of_levels<dim>(3, finest), [&] {
    for (std::size_t c = 0; c < k; ++c)
      for (int level = 2; level < finest; ++level)
        ops::L2L(basis, std::uint64_t{1} << (level + 1), local[c][level], local[c][level + 1],
                 nullptr, execution(), transfers_by_axis());
  });
  std::vector<const coefficient_table*> top_locals(k);
  for (std::size_t c = 0; c < k; ++c) top_locals[c] = &local[c][finest];
  std::vector<std::size_t> far_rows;
  const bool leaves_out = finest >= 2 && far_field_rows(hierarchy.near_regions, N, nullptr, far_rows);
  run_timed(*this, "L2P", finest >= 2 ? N : 0, [&] {
    if (leaves_out) {
      // As fmm_downward's: column by column, the far targets alone.
      point_list points(far_rows.size());
      for (std::size_t r = 0; r < far_rows.size(); ++r) points[r] = target[far_rows[r]];
      vector_type values(points.size());
      std::fill(ans, ans + N * k, Scalar(0));
      for (std::size_t c = 0; c < k; ++c) {
        evaluate_locals(hierarchy, local[c][finest], points, values.data(), nullptr);
        for (std::size_t r = 0; r < far_rows.size(); ++r) ans[far_rows[r] * k + c] = values[r];
      }
    } else if (finest >= 2) {
      std::vector<const coefficient_table*> tables(k);
      for (std::size_t c = 0; c < k; ++c) tables[c] = &local[c][finest];
      if (transfers_by_axis()) {
        ops::L2P_by_axis(grid, basis, target, tables.data(), k, ans,
                         static_cast<Scalar*>(nullptr), execution());
      } else {
        ops::L2P_columns(grid, basis, target, tables.data(), k, ans, execution());
      }
    } else {
      std::fill(ans, ans + N * k, Scalar(0));
    }
  });
  std::vector<char> bad(N * k, 0);
  bool any_bad = false;
  for (std::size_t e = 0; e < N * k; ++e)
    if (!std::isfinite(ans[e])) bad[e] = 1, any_bad = true;
  // The near field of a user kernel runs column by column.
  run_timed(*this, "P2P", uses_compiled_kernel() ? N : k * N, [&] {
    if (hierarchy.near_regions.empty()) {
      with_kernel([&](const auto& kernel) {
        ops::add_near_field_columns(grid, kernel, target, weights, k, source,
                                    hierarchy.sources.members, ans, &hierarchy.near_values,
                                    exclude_self, execution(), near_field_order());
      });
    } else {
      add_near_field_columns_with_regions(
          hierarchy, target, top_locals, weights, k, source,
          table_for_regions(hierarchy, *kept_tables, top_table), ans);
    }
    if (!hierarchy.far_pairs.empty()) {
      // Column by column: each column's terms in its one-column order.
      vector_type column_weights(M), column(N);
      for (std::size_t c = 0; c < k; ++c) {
        for (std::size_t j = 0; j < M; ++j) column_weights[j] = weights[j * k + c];
        for (std::size_t i = 0; i < N; ++i) column[i] = ans[i * k + c];
        add_direct_far_pairs(hierarchy, target, true, column_weights, source, column.data(),
                             nullptr);
        for (std::size_t i = 0; i < N; ++i) ans[i * k + c] = column[i];
      }
    }
    if (!any_bad) return;
    vector_type column_weights(M), column(N);
    std::vector<char> column_bad(N);
    for (std::size_t c = 0; c < k; ++c) {
      bool column_has_bad = false;
      for (std::size_t i = 0; i < N; ++i) {
        column_bad[i] = bad[i * k + c];
        column_has_bad = column_has_bad || column_bad[i];
        column[i] = ans[i * k + c];
      }
      if (!column_has_bad) continue;
      for (std::size_t j = 0; j < M; ++j) column_weights[j] = weights[j * k + c];
      sum_directly(target, column_weights, source, column_bad, column);
      for (std::size_t i = 0; i < N; ++i) ans[i * k + c] = column[i];
    }
  });
  if (multipole_out) *multipole_out = std::move(multipole);
}

template <class Scalar, int dim>
void VORN<Scalar, dim>::fmm(point_view target, point_view source,
                            vector_type& ans) {
  fmm(target, vector_type(source.size(), Scalar(1)), source, ans);
}

#define VORN_INSTANTIATE(S, D)                                                         \
  template void VORN<S, D>::fmm(PointView<S, D>, ValueView<S>,         \
                                PointView<S, D>, std::vector<S>&);              \
  template void VORN<S, D>::fmm(PointView<S, D>, PointView<S, D>,        \
                                std::vector<S>&);                                      \
  template void VORN<S, D>::fmm_passes(const Hierarchy&, PointView<S, D>,       \
                                       ValueView<S>, PointView<S, D>,  \
                                       std::vector<S>&);                               \
  template std::vector<CoefficientTable<S>> VORN<S, D>::fmm_upward(const Hierarchy&,   \
                                                                  ValueView<S>); \
  template void VORN<S, D>::fmm_downward(                                               \
      const Hierarchy&, const std::vector<CoefficientTable<S>>&, PointView<S, D>, \
      ValueView<S>, PointView<S, D>, const std::vector<std::size_t>*,    \
      std::vector<S>&, std::vector<S>*, std::vector<std::size_t>*, const OffsetTable<S>*, \
      const std::vector<CoefficientTable<S>>*, std::vector<OffsetTable<S>>*);           \
  template void VORN<S, D>::fmm_m2m(const Hierarchy&, std::vector<CoefficientTable<S>>&, int); \
  template void VORN<S, D>::fmm_gradient_passes(const Hierarchy&, PointView<S, D>,       \
                                                ValueView<S>, PointView<S, D>,           \
                                                std::vector<S>&, std::vector<S>&);      \
  template void VORN<S, D>::evaluate_locals(const Hierarchy&, const CoefficientTable<S>&,  \
                                            PointView<S, D>, S*, S*) const;              \
  template void VORN<S, D>::fmm_passes_columns(const Hierarchy&, PointView<S, D>, \
                                               const S*, std::size_t,                    \
                                               PointView<S, D>, S*, const OffsetTable<S>*, \
                                               const std::vector<std::vector<CoefficientTable<S>>>*, \
                                               std::vector<std::vector<CoefficientTable<S>>>*);
VORN_FOR_EACH_VARIANT(VORN_INSTANTIATE)
#undef VORN_INSTANTIATE

}  // namespace vorn
