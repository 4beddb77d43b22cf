// Engine state, settings and the solver dispatch.
#include <cmath>
#include <sstream>
#include <type_traits>
#include <stdexcept>
#include <string>
#include <utility>

#include "vorn/fatal.hpp"
#include "vorn/m2l_compression.hpp"
#include "vorn/parallel.hpp"
#include "vorn/timing.hpp"
#include "vorn/tolerance_model.hpp"
#include "vorn/tuning.hpp"
#include "vorn/vorn.hpp"

namespace vorn {

// Holds the engine's kernel and settings, derives from them which M2L variant applies, and runs
// the solver chosen by keyword. The kernel lives in one callable, fn, and later decisions depend
// on which concrete type that callable holds. Both solve overloads work on a copy of the engine,
// so rules that rewrite settings during a solve act on the copy; selected results are then handed
// back. With a positive tolerance, apply_fmm_rules must run before the M2L queries, since they
// read the order, the compression and the flag it stores.
template <class Scalar, int dim>
VORN<Scalar, dim>::VORN() : fn(DefaultKernel<Scalar, dim>{}) {}

template <class Scalar, int dim>
void VORN<Scalar, dim>::set_fn(Kernel f) {
  fn = std::move(f);
}

// Wraps a function of the displacement x - y as a two-point kernel. For x = (3, 1) and y = (1, 1)
// it receives (2, 0); swapping the operands would flip the sign of odd functions.
template <class Scalar, int dim>
void VORN<Scalar, dim>::set_fn(OnePointFunction g) {
  // An empty g must leave fn empty as well: the lambda below would make fn look set and fail only
  // when called.
  if (!g) {
    fn = nullptr;
    return;
  }
  fn = [g = std::move(g)](const point_type& x, const point_type& y) {
    point_type d;
    for (int k = 0; k < dim; ++k) d[k] = x[k] - y[k];
    return g(d);
  };
}

// Stores any string unchecked; an unknown keyword is reported only when solve dispatches on it.
template <class Scalar, int dim>
void VORN<Scalar, dim>::set_solver_type(const std::string& keyword) {
  solver_type = keyword;
}

template <class Scalar, int dim>
void VORN<Scalar, dim>::set_nrn_N(int value) {
  nrn_N = value;
}

template <class Scalar, int dim>
void VORN<Scalar, dim>::set_poly_ord(int value) {
  poly_ord = value;
}

template <class Scalar, int dim>
void VORN<Scalar, dim>::set_Depth(int value) {
  Depth = value;
}

template <class Scalar, int dim>
void VORN<Scalar, dim>::set_trans_sym_flag(int value) {
  trans_sym_flag = value;
}

template <class Scalar, int dim>
void VORN<Scalar, dim>::set_bounding_cube(const point_type& origin, Scalar length) {
  bool finite = std::isfinite(length) && length > Scalar(0);
  // Checks the far corner too, because finite inputs can overflow when added: in float, origin
  // 3e38 with edge 1e38 gives infinity. The cube is stored only after the check, so a refused call
  // keeps the previous one.
  for (int k = 0; k < dim; ++k)
    finite = finite && std::isfinite(origin[k]) && std::isfinite(origin[k] + length);
  if (!finite)
    throw std::invalid_argument(
        "the bounding cube needs a finite origin and a finite, positive edge (with origin + "
        "edge finite along every axis)");
  given_cube = std::make_pair(origin, length);
}

template <class Scalar, int dim>
void VORN<Scalar, dim>::set_tolerance(double tol) {
  if (!(std::isfinite(tol) && tol >= 0))
    throw std::invalid_argument("the tolerance must be finite and positive (0 switches it off)");
  // Refuses one that no kernel of the class reaches; one that this engine's
  // kernel cannot reach on the points is refused by the solve.
  const double smallest = smallest_fmm_tolerance<Scalar, dim>();
  // Zero skips this test because it means "off". Throwing before the assignment keeps the earlier
  // tolerance.
  if (tol > 0 && !(tol >= smallest)) throw unreachable_tolerance<Scalar>(tol, smallest, false);
  tolerance = tol;
}

template <class Scalar, int dim>
void VORN<Scalar, dim>::set_m2l_compression(double eps) {
  if (!(std::isfinite(eps) && eps >= 0 && eps < 1))
    throw std::invalid_argument(
        "the M2L compression must be finite, at least 0 and below 1 (0 switches it off)");
  m2l_compression = eps;
}

// An explicit compression wins over the model's choice. The chosen value counts only while a
// tolerance is set, so a leftover from an earlier choice has no effect once the tolerance is back
// at 0.
template <class Scalar, int dim>
double VORN<Scalar, dim>::m2l_compression_in_effect() const {
  if (m2l_compression > 0) return m2l_compression;
  return tolerance > 0 ? m2l_compression_chosen : 0.0;
}

// All three conditions must hold: a threshold of at least kM2LCompressionFloor, the symmetry flag
// at 1, and a built-in kernel. A positive setting under the floor therefore leaves M2L
// uncompressed.
template <class Scalar, int dim>
bool VORN<Scalar, dim>::compresses_m2l() const {
  return m2l_compression_in_effect() >= kM2LCompressionFloor && trans_sym_flag == 1 &&
         compiled_kernel().has_value();
}

// Excludes compression twice on purpose: m2l_compression == 0 rules out any explicit setting, even
// one under the floor, and compresses_m2l() rules out a value the model chose.
template <class Scalar, int dim>
bool VORN<Scalar, dim>::shares_representatives() const {
  return tolerance > 0 && m2l_compression == 0 && trans_sym_flag == 1 && !compresses_m2l() &&
         poly_ord >= kSharedTablesFromOrder && compiled_kernel().has_value();
}

// Expresses the kernel's length relative to the cube edge: length 0.5 on edge 2 gives 0.25.
// Kernels without a length give 0, and kernels outside the catalogue give nullopt.
template <class Scalar, int dim>
std::optional<ModelledKernel> VORN<Scalar, dim>::modelled_kernel(double edge) const {
  const auto compiled = compiled_kernel();
  if (!compiled) return std::nullopt;
  const double length = kernel_length(compiled->kind, compiled->parameter);
  return ModelledKernel{compiled->kind, length > 0 ? length / edge : 0.0};
}

template <class Scalar, int dim>
std::optional<ModelledKernel> VORN<Scalar, dim>::modelled_kernel(point_view target,
                                                                 point_view source) const {
  if (target.empty() || source.empty()) return modelled_kernel(1.0);
  // A kernel without a length reads the same row at every edge.
  const auto compiled = compiled_kernel();
  if (!compiled || !(kernel_length(compiled->kind, compiled->parameter) > 0))
    return modelled_kernel(1.0);
  // The edge the solve will use. Points that are not finite give an edge
  // that is not finite either (the worst rows); the solve then refuses them.
  Scalar edge = 0;
  // A cube given by the caller takes precedence over one fitted to the points, so the length ratio
  // refers to the same box as the solve.
  if (given_cube) {
    edge = given_cube->second;
  } else {
    point_type origin;
    solve_bounding_cube(target, source, origin, edge);
  }
  return modelled_kernel(static_cast<double>(edge));
}

// Reads model_for_gradient, so apply_fmm_rules has to set that flag before calling this.
template <class Scalar, int dim>
CompressionOptions VORN<Scalar, dim>::model_options() const {
  const auto compiled = compiled_kernel();
  CompressionOptions options = compression_options_for(
      compiled ? std::optional<KernelKind>(compiled->kind) : std::nullopt, model_for_gradient);
  // Compression is the model's to choose unless set_m2l_compression gave it.
  options.allowed = options.allowed && !(m2l_compression > 0);
  return options;
}

template <class Scalar, int dim>
void VORN<Scalar, dim>::apply_fmm_rules(point_view target, point_view source,
                                        bool for_gradient) {
  // Cleared first so that a choice from an earlier solve cannot survive when the tolerance is off
  // or the checks below throw.
  m2l_compression_chosen = 0;
  model_for_gradient = tolerance > 0 && for_gradient;
  const std::size_t target_count = target.size(), source_count = source.size();
  if (tolerance > 0) {
    const double aim = model_aim();
    const std::vector<double> errors =
        model_error_table<Scalar, dim>(modelled_kernel(target, source));
    // The negated comparison also refuses when either side is NaN. The message scales the
    // reachable limit by kGradientLoss to state it in terms of gradient accuracy, matching the
    // tolerance the caller gave.
    if (for_gradient && !(aim >= smallest_tolerance_of(errors))) {
      std::ostringstream message;
      message << "tolerance " << tolerance
              << " for gradients is below what the fmm model reaches in this class ("
              << smallest_tolerance_of(errors) * kGradientLoss
              << ": a gradient is about " << kGradientLoss
              << " times less accurate than the sums); use the \"exact\" solver"
              << (std::is_same_v<Scalar, float> ? " or the float64 class" : "");
      throw std::invalid_argument(message.str());
    }
    // Passes on the table used for the check above, so the choice and the refusal rest on the same
    // errors.
    const FmmSettings chosen = choose_fmm_settings<Scalar, dim>(
        aim, target_count, source_count, model_options(), &errors);
    poly_ord = chosen.poly_ord;
    Depth = chosen.Depth;
    m2l_compression_chosen = chosen.m2l_compression;
    // The model was measured with offset tables, which hold for kernels of
    // x - y alone: the catalogue and one-point user kernels.
    const auto* user = user_kernel();
    // Overrides the caller's flag. Kernels that depend on both points separately keep their
    // setting, since tables indexed by offset would be wrong for them.
    if (compiled_kernel() || (user && user->one_point())) trans_sym_flag = 1;
    return;
  }
  apply_depth_rule(target_count);
}

// Zero and negative counts all become 0, so readers of nthreads never meet a negative value.
template <class Scalar, int dim>
void VORN<Scalar, dim>::set_nthreads(int value) {
  nthreads = value > 0 ? value : 0;
}

template <class Scalar, int dim>
bool VORN<Scalar, dim>::check_blas() const {
  return false;
}

template <class Scalar, int dim>
void VORN<Scalar, dim>::set_kernel(const std::string& name,
                                   const std::vector<std::pair<std::string, double>>& parameters) {
  const KernelChoice choice = choose_kernel(name, parameters);
  // Laplace is stored as DefaultKernel, the same type the constructor uses, so compiled_kernel
  // recognises both routes alike. Since choose_kernel runs first, an exception from it leaves the
  // old kernel in place.
  if (choice.kind == KernelKind::laplace) {
    fn = DefaultKernel<Scalar, dim>{};
  } else {
    fn = CatalogueKernel<Scalar, dim>{choice.kind, choice.parameter};
  }
}

template <class Scalar, int dim>
void VORN<Scalar, dim>::set_user_kernel(UserKernel<Scalar, dim> kernel) {
  fn = std::move(kernel);
}

template <class Scalar, int dim>
std::string VORN<Scalar, dim>::kernel_name() const {
  const auto compiled = compiled_kernel();
  return compiled ? catalogue_entry(compiled->kind).name : "";
}

template <class Scalar, int dim>
void VORN<Scalar, dim>::set_exclude_self(bool value) {
  exclude_self = value;
}

// Recognises a kernel by the exact type stored in fn, not by its values: a user lambda computing
// the same formula yields nullopt. The result is a copy and stays valid if fn is replaced.
template <class Scalar, int dim>
std::optional<CatalogueKernel<Scalar, dim>> VORN<Scalar, dim>::compiled_kernel() const {
  if (fn.template target<DefaultKernel<Scalar, dim>>())
    return CatalogueKernel<Scalar, dim>{KernelKind::laplace, 1.0};
  if (const auto* kernel = fn.template target<CatalogueKernel<Scalar, dim>>()) return *kernel;
  return std::nullopt;
}

template <class Scalar, int dim>
bool VORN<Scalar, dim>::uses_compiled_kernel() const {
  if (compiled_kernel()) return true;
  const auto* user = user_kernel();
  return user && user->compiled();
}

// Wider than uses_compiled_kernel: a user kernel counts here even when its compiled() is false.
template <class Scalar, int dim>
bool VORN<Scalar, dim>::uses_block_loops() const {
  return compiled_kernel() || user_kernel();
}

// Adds to the entry, so repeated stages under one key accumulate. Each contribution is converted
// to whole milliseconds before it is added.
template <class Scalar, int dim>
void VORN<Scalar, dim>::add_stage_time(const std::string& key, std::int64_t elapsed_ns) {
  timing[key] += whole_milliseconds(elapsed_ns);
}

template <class Scalar, int dim>
void VORN<Scalar, dim>::absorb_finished_solve(const VORN& finished, int Depth_at_start,
                                              int nrn_N_at_start) {
  timing = finished.timing;
  Depth_used = finished.Depth_used;
  nrn_N_used = finished.nrn_N_used;
  poly_ord_used = finished.poly_ord_used;
  m2l_compression_used = finished.m2l_compression_used;
  near_regions_used = finished.near_regions_used;
  targets_beside_regions_used = finished.targets_beside_regions_used;
  near_regions_with_surroundings_used = finished.near_regions_with_surroundings_used;
  near_regions_with_far_field_used = finished.near_regions_with_far_field_used;
  far_pairs_used = finished.far_pairs_used;
  // The model's choices are not settings: they stay in the snapshot.
  if (Depth == Depth_at_start && !(finished.tolerance > 0 && finished.solver_type == "fmm"))
    Depth = finished.Depth;
  if (nrn_N == nrn_N_at_start) nrn_N = finished.nrn_N;
}

namespace {

// Runs `work` on a copy of `engine` and hands the outcome back, also when
// the solve throws (an automatic Depth is stored before any check fails).
template <class Engine, class Work>
void run_on_snapshot(Engine& engine, Work&& work) {
  // The work reads only this copy, so changing the caller's settings meanwhile cannot alter a
  // running solve. The answer vector is not part of the copy: it is written directly, even if the
  // solve later throws.
  Engine snapshot = engine;
  const ThreadCountScope threads(snapshot.nthreads);
  const int Depth_at_start = engine.Depth;
  const int nrn_N_at_start = engine.nrn_N;
  try {
    work(snapshot);
  } catch (...) {
    engine.absorb_finished_solve(snapshot, Depth_at_start, nrn_N_at_start);
    throw;
  }
  engine.absorb_finished_solve(snapshot, Depth_at_start, nrn_N_at_start);
}

}  // namespace

template <class Scalar, int dim>
void VORN<Scalar, dim>::solve(point_view target, point_view source,
                              vector_type& ans) {
  run_on_snapshot(*this, [&](VORN& engine) {
    if (engine.solver_type == "exact") return engine.exact(target, source, ans);
    if (engine.solver_type == "exact_matvec") return engine.exact_matvec(target, source, ans);
    if (engine.solver_type == "nrnmm") return engine.nrnmm(target, source, ans);
    if (engine.solver_type == "tree") return engine.tree(target, source, ans);
    if (engine.solver_type == "fmm") return engine.fmm(target, source, ans);
    VORN_FATAL("%s:%d ERROR : solve type %s not undefined\n", engine.solver_type.c_str());
  });
}

template <class Scalar, int dim>
void VORN<Scalar, dim>::solve(point_view target, weight_view source_weight,
                              point_view source, vector_type& ans) {
  run_on_snapshot(*this, [&](VORN& engine) {
    const std::int64_t start = wall_clock_ns();
    // Refers to the snapshot's own string, which outlives this lambda.
    const std::string& solver = engine.solver_type;
    if (solver == "exact") {
      engine.exact(target, source_weight, source, ans);
    } else if (solver == "exact_matvec") {
      engine.exact_matvec(target, source_weight, source, ans);
    } else if (solver == "nrnmm") {
      engine.nrnmm(target, source_weight, source, ans);
    } else if (solver == "tree") {
      engine.tree(target, source_weight, source, ans);
    } else if (solver == "fmm") {
      engine.fmm(target, source_weight, source, ans);
    } else {
      VORN_FATAL("%s:%d ERROR : solve type %s not undefined\n", solver.c_str());
    }
    const std::int64_t elapsed = wall_clock_ns() - start;
    // Assigned, not added: a repeated solve replaces the total. A solver that throws never gets
    // here.
    engine.timing["total time(" + solver + ")"] = whole_milliseconds(elapsed);
  });
}

// Instantiates the class with the members defined here. Solver bodies defined elsewhere need their
// own instantiation, as tree and tree_passes have.
#define VORN_INSTANTIATE(S, D) template class VORN<S, D>;
VORN_FOR_EACH_VARIANT(VORN_INSTANTIATE)
#undef VORN_INSTANTIATE

}  // namespace vorn
