// Plans: build once, evaluate for many weight vectors (vorn/plan.hpp).
#include "vorn/plan.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "vorn/box_location.hpp"
#include "vorn/memory_estimate.hpp"
#include "vorn/parallel.hpp"
#include "vorn/timing.hpp"

namespace vorn {

// The match is exact, case included. The constructor calls this in its initialiser list, so an
// unknown keyword throws before the constructor body runs and no rule, check or hand-back has
// taken place.
Solver solver_of(const std::string& keyword) {
  if (keyword == "exact") return Solver::exact;
  if (keyword == "exact_matvec") return Solver::exact_matvec;
  if (keyword == "nrnmm") return Solver::nrnmm;
  if (keyword == "tree") return Solver::tree;
  if (keyword == "fmm") return Solver::fmm;
  throw std::invalid_argument("solver_type \"" + keyword +
                              "\" is not a solver: use \"exact\", \"exact_matvec\", \"nrnmm\", "
                              "\"tree\" or \"fmm\"");
}

namespace {

bool is_hierarchy(Solver solver) { return solver == Solver::tree || solver == Solver::fmm; }

// Each caller runs this before it clears the timing or starts a pass. With 3 weights for 4 sources
// the text reads "weights have 3 entries but the plan has 4 sources".
void require_weights_fit(std::size_t weights, std::size_t sources) {
  if (weights != sources)
    throw std::invalid_argument("weights have " + std::to_string(weights) +
                                " entries but the plan has " + std::to_string(sources) +
                                " sources");
}

}  // namespace

// How much is done ahead depends on the solver. Tree and fmm build their hierarchy and tables
// here, and later solves only run passes over them. For nrnmm the build settles the grid size and
// checks the input, while boxes and coefficients are formed anew in each solve. The two exact
// solvers prepare nothing.
template <class Scalar, int dim>
Plan<Scalar, dim>::Plan(Engine& engine, point_list targets, point_list sources,
                        std::uint64_t table_budget_bytes, bool for_gradient)
    : engine_(engine),
      targets_(std::move(targets)),
      sources_(std::move(sources)),
      solver_(solver_of(engine.solver_type)),
      for_gradient_(for_gradient) {
  const ThreadCountScope threads(engine_.nthreads);
  // Both values are read before the rules run, because a rule may replace them: apply_nrn_N_rule,
  // for one, overwrites an nrn_N of 0 or less. The hand-back needs the values from before.
  const int Depth_at_start = engine.Depth;
  const int nrn_N_at_start = engine.nrn_N;
  engine_.timing.clear();
  // The rules and checks of a solve, in its order; what they decide is
  // handed back to the engine also when a check fails.
  try {
    if (is_hierarchy(solver_)) {
      if (solver_ == Solver::fmm) {
        // Here alone for_gradient_ influences the build; the depth rule of the tree and the grid
        // rule of nrnmm do not receive it.
        engine_.apply_fmm_rules(targets_, sources_, for_gradient_);
      } else {
        engine_.apply_depth_rule(targets_.size());
      }
      // No weights exist yet at this point; the passes receive them with each evaluation, so
      // whatever is built here has to hold for any weight vector.
      hierarchy_ = engine_.build_hierarchy(solver_, targets_, sources_, nullptr);
      // Progress phase "tables" (not counted).
      run_phase("tables", 0, [&] {
        engine_.keep_tables(solver_, hierarchy_, targets_, sources_, table_budget_bytes);
      });
    } else if (solver_ == Solver::nrnmm) {
      // This fixes nrn_N for the life of the plan: the same rule runs again inside each nrnmm
      // solve, but finds a positive value and leaves it. For 10000 sources in two dimensions the
      // root is 10, sqrt(3) * 10 is cut to 17, and the grid gets 18 boxes per side.
      engine_.apply_nrn_N_rule(sources_.size());
      // nrnmm returns early on the same condition, so a plan with no targets or no sources is
      // accepted without these checks, as a direct solve would be.
      if (!targets_.empty() && !sources_.empty()) {
        engine_.require_valid_poly_ord();
        engine_.require_finite_points(targets_, sources_);
      }
    }
  } catch (...) {
    engine.absorb_finished_solve(engine_, Depth_at_start, nrn_N_at_start);
    throw;
  }
  engine.absorb_finished_solve(engine_, Depth_at_start, nrn_N_at_start);
  // The copy is needed because each later solve clears engine_.timing, which would lose the stage
  // times of the build.
  build_timing_ = engine_.timing;
}

// Counts the near-field values and the M2L tables only; the points, box lists and other contents
// of the hierarchy are left out.
template <class Scalar, int dim>
std::uint64_t Plan<Scalar, dim>::kept_table_bytes() const {
  std::uint64_t bytes = hierarchy_.near_values.bytes();
  for (const auto& table : hierarchy_.m2l_tables) bytes += table.bytes();
  return bytes;
}

// Dispatch only: solve has already checked the weight count, set the thread count and cleared the
// timing. Tree and fmm weights are tested for finiteness here because their passes are entered
// directly, whereas nrnmm does that test itself.
template <class Scalar, int dim>
void Plan<Scalar, dim>::evaluate(weight_view weights, vector_type& ans) {
  switch (solver_) {
    case Solver::exact:
      return engine_.exact(targets_, weights, sources_, ans);
    case Solver::exact_matvec:
      return engine_.exact_matvec(targets_, weights, sources_, ans);
    case Solver::nrnmm:
      return engine_.nrnmm(targets_, weights, sources_, ans);
    case Solver::tree:
      if (!hierarchy_.empty) engine_.require_finite_weights(weights);
      return engine_.tree_passes(hierarchy_, targets_, weights, sources_, ans);
    case Solver::fmm:
      if (!hierarchy_.empty) engine_.require_finite_weights(weights);
      return engine_.fmm_passes(hierarchy_, targets_, weights, sources_, ans);
  }
}

template <class Scalar, int dim>
void Plan<Scalar, dim>::solve(weight_view weights, vector_type& ans) {
  // Checked ahead of the clear below, so a vector of the wrong length leaves the timing of the
  // previous solve in place.
  require_weights_fit(weights.size(), sources_.size());
  const ThreadCountScope threads(engine_.nthreads);
  engine_.timing.clear();
  const std::int64_t start = wall_clock_ns();
  evaluate(weights, ans);
  engine_.timing["total time(" + engine_.solver_type + ")"] =
      whole_milliseconds(wall_clock_ns() - start);
}

template <class Scalar, int dim>
void Plan<Scalar, dim>::solve(vector_type& ans) {
  // The temporary vector of ones lives until the call returns, which is as long as a view of it is
  // needed.
  solve(vector_type(sources_.size(), Scalar(1)), ans);
}

// Both arrays are stored point by point with the columns innermost: weights holds M * k values and
// ans N * k. The pointers carry no length, so the caller must supply that much room. With k = 3,
// source 2 in column 1 is at 2 * 3 + 1 = 7.
template <class Scalar, int dim>
void Plan<Scalar, dim>::solve_columns(const Scalar* weights, std::size_t k, Scalar* ans) {
  const std::size_t M = sources_.size(), N = targets_.size();
  if (solver_ == Solver::fmm && k > 1) {
    // The passes share kernel values and list walks between the columns.
    const ThreadCountScope threads(engine_.nthreads);
    engine_.timing.clear();
    const std::int64_t start = wall_clock_ns();
    if (!hierarchy_.empty) {
      // One flat index covers all columns, and division recovers the place for the message: with k
      // = 3, e = 7 is reported as index 2, column 1.
      for (std::size_t e = 0; e < M * k; ++e) {
        if (!std::isfinite(weights[e]))
          throw std::invalid_argument("source_weight has a non-finite value (index " +
                                      std::to_string(e / k) + ", column " +
                                      std::to_string(e % k) +
                                      "); the hierarchical solvers need finite weights");
      }
    }
    engine_.fmm_passes_columns(hierarchy_, targets_, weights, k, sources_, ans);
    engine_.timing["total time(fmm)"] = whole_milliseconds(wall_clock_ns() - start);
    return;
  }
  // Other solvers, and fmm with a single column, take one full solve per column. As each solve
  // clears the timing, what remains afterwards describes the last column only.
  vector_type column(M), result;
  for (std::size_t c = 0; c < k; ++c) {
    for (std::size_t j = 0; j < M; ++j) column[j] = weights[j * k + c];
    solve(column, result);
    for (std::size_t i = 0; i < N; ++i) ans[i * k + c] = result[i];
  }
}

template <class Scalar, int dim>
void Plan<Scalar, dim>::require_gradient() const {
  engine_.require_kernel_gradient();
}

// The kernel is checked before the weights, so a kernel without a gradient is refused first. On
// return grad holds dim components per target, component d of target i at i * dim + d.
template <class Scalar, int dim>
void Plan<Scalar, dim>::solve_gradient(weight_view weights, vector_type& ans,
                                       vector_type& grad) {
  require_gradient();
  if (weights.size() != sources_.size())
    throw std::invalid_argument("weights have " + std::to_string(weights.size()) +
                                " entries but the plan has " + std::to_string(sources_.size()) +
                                " sources");
  const ThreadCountScope threads(engine_.nthreads);
  engine_.timing.clear();
  const std::int64_t start = wall_clock_ns();
  if (solver_ == Solver::fmm) {
    if (!hierarchy_.empty) engine_.require_finite_weights(weights);
    engine_.fmm_gradient_passes(hierarchy_, targets_, weights, sources_, ans, grad);
  } else if (solver_ == Solver::nrnmm) {
    engine_.nrnmm(targets_, weights, sources_, ans, &grad);
  } else if (solver_ == Solver::tree) {
    if (!hierarchy_.empty) engine_.require_finite_weights(weights);
    engine_.tree_passes(hierarchy_, targets_, weights, sources_, ans, &grad);
  } else if (solver_ == Solver::exact_matvec) {
    // The matrix holds kernel values only: the gradient is exact's sum of
    // kernel gradients, the sums keep the matrix product's bits.
    vector_type exact_sums;
    // exact_sums only receives the sums that come along with the gradient and is then dropped; ans
    // is filled by the matrix product below.
    engine_.exact_gradient(targets_, weights, sources_, exact_sums, grad);
    engine_.exact_matvec(targets_, weights, sources_, ans);
  } else {
    engine_.exact_gradient(targets_, weights, sources_, ans, grad);
  }
  engine_.timing["total time(" + engine_.solver_type + ")"] =
      whole_milliseconds(wall_clock_ns() - start);
}

// Each column is a complete gradient solve, for fmm too. The output nests target, column,
// component: with k = 2 and dim = 3, component 2 of target 1 in column 1 lands at (1 * 2 + 1) * 3
// + 2 = 11.
template <class Scalar, int dim>
void Plan<Scalar, dim>::solve_columns_gradient(const Scalar* weights, std::size_t k, Scalar* ans,
                                               Scalar* grad) {
  require_gradient();
  const std::size_t M = sources_.size(), N = targets_.size();
  vector_type column(M), result, gradient;
  for (std::size_t c = 0; c < k; ++c) {
    for (std::size_t j = 0; j < M; ++j) column[j] = weights[j * k + c];
    solve_gradient(column, result, gradient);
    for (std::size_t i = 0; i < N; ++i) {
      ans[i * k + c] = result[i];
      for (int d = 0; d < dim; ++d) grad[(i * k + c) * dim + d] = gradient[i * dim + d];
    }
  }
}

namespace {

void require_fmm(Solver solver) {
  if (solver != Solver::fmm)
    throw std::invalid_argument(
        "evaluation in parts needs a plan of the \"fmm\" solver (solver_type \"fmm\")");
}

}  // namespace

template <class Scalar, int dim>
std::vector<std::uint64_t> Plan<Scalar, dim>::target_boxes() const {
  require_fmm(solver_);
  // An empty hierarchy has no grid to locate points in, so each target is reported in box 0 and
  // the result still has one entry per target.
  if (hierarchy_.empty) return std::vector<std::uint64_t>(targets_.size(), 0);
  return engine_.finest_boxes(targets_, hierarchy_.grid.origin, hierarchy_.grid.length,
                              hierarchy_.grid.levels);
}

// The result is indexed by level and is the form evaluate_targets accepts. That call takes the
// weights again and cannot tell whether they are the ones used here, so the caller must pass the
// same vector. An empty hierarchy gives no tables, which evaluate_targets accepts as well.
template <class Scalar, int dim>
std::vector<CoefficientTable<Scalar>> Plan<Scalar, dim>::upward(weight_view weights) {
  require_fmm(solver_);
  require_weights_fit(weights.size(), sources_.size());
  if (hierarchy_.empty) return {};
  engine_.require_finite_weights(weights);
  const ThreadCountScope threads(engine_.nthreads);
  engine_.timing.clear();
  return engine_.fmm_upward(hierarchy_, weights);
}

template <class Scalar, int dim>
void Plan<Scalar, dim>::finest_expansions(weight_view weights, std::vector<std::uint64_t>& boxes,
                                          std::vector<Scalar>& rows) {
  require_fmm(solver_);
  require_weights_fit(weights.size(), sources_.size());
  // Cleared before the early return, so an empty hierarchy yields empty lists instead of the
  // contents of an earlier call.
  boxes.clear();
  rows.clear();
  if (hierarchy_.empty) return;
  engine_.require_finite_weights(weights);
  const ThreadCountScope threads(engine_.nthreads);
  engine_.timing.clear();
  CoefficientTable<Scalar> table;
  run_timed(engine_, "P2M", hierarchy_.sources.members.size(), [&] {
    ops::P2M(hierarchy_.basis, weights, hierarchy_.sources, table, engine_.execution());
  });
  for (std::size_t box = 0; box < table.size(); ++box) {
    // Boxes without sources are skipped, which keeps boxes ascending and rows packed. With 16
    // coefficients per box and boxes {3, 9}, the values of box 9 are rows[16] to rows[31].
    if (hierarchy_.sources.members[box].empty()) continue;
    boxes.push_back(box);
    rows.insert(rows.end(), table[box].begin(), table[box].end());
  }
}

// Level -1 selects the finest level. Otherwise 2 up to the finest is accepted, and the finest
// itself even when it is below 2. With finest 5, level 1 throws; with finest 1, it passes.
template <class Scalar, int dim>
int Plan<Scalar, dim>::expansion_level(int level) const {
  const int finest = hierarchy_.empty ? -1 : hierarchy_.grid.finest_level();
  if (level == -1) return finest;
  if (level > finest || (level < 2 && level != finest))
    throw std::invalid_argument("the expansions' level must be 2 .. " + std::to_string(finest) +
                                ", got " + std::to_string(level));
  return level;
}

template <class Scalar, int dim>
std::size_t Plan<Scalar, dim>::box_count(int level) const {
  // Returned before the level is examined, so an empty hierarchy answers 0 for any level.
  if (hierarchy_.empty) return 0;
  return static_cast<std::size_t>(hierarchy_.grid.boxes(expansion_level(level)));
}

// Takes the table by value so that it can be moved into its level's slot. Only that slot is filled
// when fmm_m2m starts from it. evaluate_targets wants a full table for each level from 2 on, so
// after a start above the finest level the finer tables have to be supplied as well.
template <class Scalar, int dim>
std::vector<CoefficientTable<Scalar>> Plan<Scalar, dim>::expansions_from_level(
    CoefficientTable<Scalar> table, int level) {
  require_fmm(solver_);
  if (hierarchy_.empty) return {};
  const int from = expansion_level(level);
  const std::size_t q = hierarchy_.basis.nodes.size();
  if (table.size() != box_count(from))
    throw std::invalid_argument("the expansions of level " + std::to_string(from) + " need " +
                                std::to_string(box_count(from)) + " boxes");
  for (const std::vector<Scalar>& vector : table)
    if (!vector.empty() && vector.size() != q)
      throw std::invalid_argument("the expansions need " + std::to_string(q) +
                                  " coefficients per box");
  std::vector<CoefficientTable<Scalar>> multipole(static_cast<std::size_t>(hierarchy_.grid.levels));
  multipole[static_cast<std::size_t>(from)] = std::move(table);
  const ThreadCountScope threads(engine_.nthreads);
  engine_.timing.clear();
  engine_.fmm_m2m(hierarchy_, multipole, from);
  return multipole;
}

// ans is indexed by position in the list, not by target number: for targets {4, 9}, ans[1] belongs
// to target 9.
template <class Scalar, int dim>
void Plan<Scalar, dim>::evaluate_targets(const std::vector<CoefficientTable<Scalar>>& multipole,
                                         weight_view weights,
                                         const std::vector<std::size_t>& targets,
                                         vector_type& ans, std::vector<std::size_t>* unfinished) {
  require_fmm(solver_);
  require_weights_fit(weights.size(), sources_.size());
  for (std::size_t r = 0; r < targets.size(); ++r) {
    // Strictly ascending, so duplicates are refused too: {2, 5, 5} throws at r = 2. The r > 0 test
    // keeps the first entry from reading before the list.
    if (targets[r] >= targets_.size() || (r > 0 && targets[r] <= targets[r - 1]))
      throw std::invalid_argument("target indices must be ascending and below " +
                                  std::to_string(targets_.size()));
  }
  ans.assign(targets.size(), Scalar(0));
  if (hierarchy_.empty) return;
  const std::size_t q = hierarchy_.basis.nodes.size();
  // The shape is verified before the pass starts. Levels 0 and 1 are not inspected, and the loop
  // stops at the first mismatch. Level 3 in two dimensions must have 8 * 8 = 64 boxes.
  bool shaped = multipole.size() == static_cast<std::size_t>(hierarchy_.grid.levels);
  for (int level = 2; shaped && level < hierarchy_.grid.levels; ++level) {
    shaped = multipole[level].size() == grid_cells<dim>(std::uint64_t{1} << level);
    // An empty vector: a box without sources (or one these targets do not read).
    for (const auto& vector : multipole[level])
      shaped = shaped && (vector.size() == q || vector.empty());
  }
  if (!shaped)
    throw std::invalid_argument("the multipole expansions do not have this plan's shape (" +
                                std::to_string(hierarchy_.grid.levels) + " levels, " +
                                std::to_string(q) + " coefficients per box)");
  engine_.require_finite_weights(weights);
  const ThreadCountScope threads(engine_.nthreads);
  engine_.timing.clear();
  engine_.fmm_downward(hierarchy_, multipole, targets_, weights, sources_, &targets, ans,
                       nullptr, unfinished);
}

// Instantiates the whole class, so the template bodies can stay in this source file; every member
// has to compile for each scalar and dimension, whether or not it is called.
#define VORN_INSTANTIATE(S, D) template class Plan<S, D>;
VORN_FOR_EACH_VARIANT(VORN_INSTANTIATE)
#undef VORN_INSTANTIATE

}  // namespace vorn
