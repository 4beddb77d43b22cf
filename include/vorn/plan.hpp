// A plan: one solve's settings, points and weight-independent work, kept so
// that sums for many weight vectors over the same points pay for the set-up
// once (src/plan/plan.cpp).
//
// Building a plan takes a snapshot of the engine (settings and a shared copy
// of its kernel; later setters on the engine never reach the plan), copies
// the points, applies the Depth or nrn_N rule (storing an automatic choice
// back into the engine, as a solve does), runs the checks and, for "tree"
// and "fmm", locates the sources and computes the kernel tables (see
// VORN::keep_tables). Every evaluation gives the bits of the engine's
// one-shot solve with the same settings, points and weights.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "vorn/vorn.hpp"

namespace vorn {

template <class Scalar, int dim>
class Plan {
 public:
  using Engine = VORN<Scalar, dim>;
  using point_list = PointList<Scalar, dim>;
  using vector_type = std::vector<Scalar>;
  using weight_view = ValueView<Scalar>;  // weights are read where they lie

  // table_budget_bytes bounds the kept kernel tables (beyond it they are
  // computed again at every evaluation). for_gradient: an "fmm" plan with a
  // tolerance takes settings that hold its gradient to the tolerance (the
  // sums then beat it).
  Plan(Engine& engine, point_list targets, point_list sources, std::uint64_t table_budget_bytes,
       bool for_gradient = false);

  // ans = sum_j K(x_i, y_j) w_j (resized to the target count).
  void solve(weight_view weights, vector_type& ans);
  // Every weight 1.
  void solve(vector_type& ans);
  // k right-hand sides: weights[j * k + c] and ans[i * k + c] (row-major);
  // column c gets the bits of solve() with column c of the weights.
  void solve_columns(const Scalar* weights, std::size_t k, Scalar* ans);

  // solve() with the gradient with respect to the target beside the sums:
  // ans with the bits of solve(), grad[i * dim + k] = sum_j dK/dx_k(x_i, y_j)
  // w_j as the plan's solver approximates it. Catalogue kernels, every
  // solver but "exact_matvec"; std::invalid_argument otherwise
  // (require_gradient).
  void solve_gradient(weight_view weights, vector_type& ans, vector_type& grad);
  // k columns: ans[i * k + c] and grad[(i * k + c) * dim + d], column c the
  // bits of solve_gradient with column c of the weights.
  void solve_columns_gradient(const Scalar* weights, std::size_t k, Scalar* ans, Scalar* grad);
  // Whether this plan can give gradients; std::invalid_argument naming the
  // reason otherwise (checked before anything is evaluated).
  void require_gradient() const;
  // Whether the plan was built for gradients, and whether its gradient is
  // held to its engine's tolerance: false only for an "fmm" plan with a
  // tolerance that was not built for gradients (its settings hold the sums).
  bool built_for_gradient() const { return for_gradient_; }
  bool gradient_within_tolerance() const {
    return for_gradient_ || solver_ != Solver::fmm || !(engine_.tolerance > 0);
  }

  // "fmm" plans in parts (a plan shipped to several processes): the finest
  // box of every target (linear index; 0 for every target when there is
  // nothing to sum), the multipole expansions of every level for given
  // weights, and the sums of chosen targets from such expansions, each
  // with the bits of a full evaluation. std::invalid_argument for another
  // solver or expansions of the wrong shape.
  std::vector<std::uint64_t> target_boxes() const;
  std::vector<CoefficientTable<Scalar>> upward(weight_view weights);
  // The upward pass in two steps, for sources split between plans along
  // finest boxes: the finest-level expansions of the boxes holding this
  // plan's sources (ascending boxes; q = (poly_ord + 1)^dim coefficients
  // each, rows[r * q + c]), and every level from such rows gathered from
  // all parts (boxes not listed hold no source). A box's expansion has the
  // same bits in every plan holding all of its sources.
  void finest_expansions(weight_view weights, std::vector<std::uint64_t>& boxes,
                         std::vector<Scalar>& rows);
  // The rows of all parts go into the table of one level (-1: the finest):
  // box_count(level) vectors of q coefficients, empty for boxes without
  // sources. The coarser levels are filled by M2M, the finer ones left
  // empty (tables of no boxes). A parent depends on its own children only:
  // parts of the sources cut along boxes of a level L can each run M2M
  // from the finest level up to L alone, and M2M from level L over their
  // rows gives the bits of the full pass.
  std::vector<CoefficientTable<Scalar>> expansions_from_level(CoefficientTable<Scalar> table,
                                                              int level = -1);
  // The level whose expansions expansions_from_level takes for `level`
  // (-1: the finest; otherwise 2 .. the finest, or the finest itself when it
  // is below 2); std::invalid_argument for any other.
  int expansion_level(int level) const;
  // The boxes of a level (-1: the finest; 0 for a plan with nothing to sum).
  std::size_t box_count(int level) const;
  // `unfinished` (null: none): the plan may hold only the sources near the
  // chosen targets; targets whose far field is not finite are then listed
  // (positions in ans) instead of being summed directly, and must be summed
  // directly over all sources by the caller.
  void evaluate_targets(const std::vector<CoefficientTable<Scalar>>& multipole,
                        weight_view weights, const std::vector<std::size_t>& targets,
                        vector_type& ans, std::vector<std::size_t>* unfinished = nullptr);

  // The settings the plan was built with (Depth and nrn_N after their
  // rules), and the timing table and levels of its last evaluation.
  const Engine& engine() const { return engine_; }
  Engine& engine() { return engine_; }
  const point_list& targets() const { return targets_; }
  const point_list& sources() const { return sources_; }
  Solver solver() const { return solver_; }
  // Levels of the box hierarchy ("tree" and "fmm"; 0 when there is nothing
  // to sum).
  int levels() const { return hierarchy_.empty ? 0 : hierarchy_.grid.levels; }
  // Bytes of the kept kernel tables.
  std::uint64_t kept_table_bytes() const;
  // The kept M2L offset tables ("fmm", trans_sym_flag 1; index = level).
  const std::vector<OffsetTable<Scalar>>& m2l_tables() const { return hierarchy_.m2l_tables; }
  // Near regions of the top solve (not counting regions inside them).
  std::size_t near_regions() const { return hierarchy_.near_regions.regions.size(); }

 private:
  void evaluate(weight_view weights, vector_type& ans);

  Engine engine_;
  point_list targets_;
  point_list sources_;
  Solver solver_;
  bool for_gradient_ = false;
  typename Engine::Hierarchy hierarchy_;
  std::map<std::string, double> build_timing_;
};

// The solver named by a solver_type keyword; std::invalid_argument listing
// the keywords for an unknown one.
Solver solver_of(const std::string& keyword);

}  // namespace vorn
