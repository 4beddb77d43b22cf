// The engine: one kernel-summation object per (Scalar, dim) variant.
//
// It holds the kernel, the solver keyword, the four integer settings of the
// hierarchical solvers and the timing table. The box grid and the Chebyshev
// basis are values (vorn/box_grid.hpp, vorn/chebyshev_basis.hpp) and the
// expansion operators functions of them (vorn/operators.hpp); the engine's
// box-grid and operator members are entry points that build those values
// from their arguments and the settings. Definitions live in one source file
// per stage:
//
//   src/vorn/      engine.cpp (settings, dispatch), exact.cpp, exact_matvec.cpp
//   src/fmm_core/  box_grid.cpp, box_lists.cpp, guards.cpp, near_field.cpp,
//                  hierarchy.cpp, near_regions.cpp, around_regions.cpp,
//                  p2m.cpp, m2m.cpp, m2l.cpp, l2l.cpp, l2p.cpp, m2p.cpp
//   src/nrnmm/     nrnmm.cpp
//   src/tree/      tree.cpp
//   src/fmm/       fmm.cpp
//   src/kernels/   the block loops of each compiled kernel, one file per kind
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vorn/far_pairs.hpp"
#include "vorn/kernel.hpp"
#include "vorn/kernel_loops.hpp"
#include "vorn/operator_tables.hpp"
#include "vorn/operators.hpp"
#include "vorn/tolerance_model.hpp"
#include "vorn/types.hpp"
#include "vorn/user_kernel.hpp"

namespace vorn {

// flags[i] = 1 where values[i] is not finite; returns whether any is.
template <class Scalar>
bool mark_non_finite(const std::vector<Scalar>& values, std::vector<char>& flags) {
  flags.assign(values.size(), 0);
  bool any = false;
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (!std::isfinite(values[i])) {
      flags[i] = 1;
      any = true;
    }
  }
  return any;
}

// gradient_bad[i] = 1 where far_field_bad[i] is set or a component of
// target i's gradient (grad[i * dim + k]) is not finite; returns whether any
// is: those gradients are summed again directly.
template <int dim, class Scalar>
bool mark_non_finite_gradients(const std::vector<char>& far_field_bad,
                               const std::vector<Scalar>& grad, std::vector<char>& gradient_bad) {
  gradient_bad = far_field_bad;
  for (std::size_t e = 0; e < grad.size(); ++e)
    if (!std::isfinite(grad[e])) gradient_bad[e / dim] = 1;
  bool any = false;
  for (const char bad : gradient_bad) any = any || bad;
  return any;
}

template <class Scalar, int dim>
class VORN {
 public:
  using scalar_type = Scalar;
  static constexpr int dimension = dim;
  using point_type = Point<Scalar, dim>;
  using point_list = PointList<Scalar, dim>;
  // Targets, sources and weights are read where they lie (the caller's
  // arrays or vectors, braced lists in calls); nothing is copied to read them.
  using point_view = PointView<Scalar, dim>;
  using weight_view = ValueView<Scalar>;
  using vector_type = std::vector<Scalar>;
  using coefficient_table = CoefficientTable<Scalar>;
  using Kernel = KernelFunction<Scalar, dim>;
  using OnePointFunction = std::function<Scalar(const point_type&)>;

  // ---- state, in the documented order ------------------------------------
  Kernel fn;                             // K(target, source); 1/|x - y| by default
  bool exclude_self = false;             // leave out pairs with x == y (every coordinate)
  std::string solver_type = "exact";     // "exact", "exact_matvec", "nrnmm", "tree", "fmm"
  int nrn_N = -1;                        // nrnmm boxes per side; <= 0: chosen by nrnmm
  int poly_ord = 1;                      // Chebyshev order; poly_ord + 1 nodes per axis
  int Depth = -1;                        // tree/fmm levels; <= 0: chosen by the driver
  int trans_sym_flag = 0;                // 1: M2L uses one offset table per level
  int nthreads = 0;                      // threads of a solve; 0: OpenMP's choice
  std::map<std::string, double> timing;  // whole milliseconds per stage
  // A bounding cube given by the caller (set_bounding_cube) in place of the
  // one computed from the points: solves over parts of a problem (targets
  // split between processes) then share one box grid.
  std::optional<std::pair<point_type, Scalar>> given_cube;
  // "fmm" with a tolerance (set_tolerance; 0: off) takes poly_ord and Depth
  // (and, for a catalogue kernel without m2l_compression, the compression)
  // from the tolerance model (vorn/tolerance_model.hpp) at every solve; the
  // settings keep their values for when it is switched off.
  double tolerance = 0;
  // Near regions of "fmm" (NearRegion; set_near_regions): none (the
  // default) takes them with a tolerance only; true with any settings, false
  // never.
  std::optional<bool> near_regions;
  // "fmm" with trans_sym_flag 1 and a catalogue kernel compresses its offset
  // tables to this relative accuracy (set_m2l_compression; 0: off, the
  // default); vorn/m2l_compression.hpp. Without it, a tolerance lets the
  // model choose (m2l_compression_chosen, set by apply_fmm_rules on the copy
  // that solves); a value set here always wins.
  double m2l_compression = 0;
  double m2l_compression_chosen = 0;
  // Whether apply_fmm_rules chose the settings for a solve that forms
  // gradients (whose near-field pairs cost more: model_options()).
  bool model_for_gradient = false;
  // What the model holds a solve's sums to: the tolerance, or, for a solve
  // that forms gradients, the tolerance over kGradientLoss.
  double model_aim() const {
    return model_for_gradient ? tolerance / kGradientLoss : tolerance;
  }
  // Whether the model's error grows with the grid's Depth (error_growth):
  // then poly_ord and Depth are chosen together on the points.
  bool model_error_grows_with_depth() const {
    return error_growth<dim>(model_options(), kErrorTablesDepth + 1) > 1;
  }

  // Levels the last hierarchical solve actually used (0 before any): the
  // Depth of "tree"/"fmm" and the nrn_N of "nrnmm". They are below the
  // setting when the cloud is too small (or too large) for that many boxes;
  // 1 means the sum was formed directly (see usable_boxes_per_side).
  int Depth_used = 0;
  int nrn_N_used = 0;
  // The poly_ord of the last "tree"/"fmm" solve (0 before any).
  int poly_ord_used = 0;
  // The eps the offset tables of the last "fmm" solve were compressed to
  // (set_m2l_compression or the tolerance model's choice); 0 when they were
  // full (or before any).
  double m2l_compression_used = 0;
  // The near regions of the last "fmm" solve at every depth (a
  // tolerance's: boxes of clustered points whose near field had a solve of
  // its own; NearRegion), 0 before any.
  std::size_t near_regions_used = 0;
  // The targets of the last "fmm" solve that read a near region's
  // multipoles from beside it (NearRegion::beside_targets), regions inside
  // regions counted too; 0 before any.
  std::size_t targets_beside_regions_used = 0;
  // The near regions of the last "fmm" solve that took their surroundings
  // (NearRegion::takes_surroundings), regions inside regions counted too;
  // 0 before any.
  std::size_t near_regions_with_surroundings_used = 0;
  // ... and of those, the regions that took their far field as well
  // (NearRegion::takes_far_field).
  std::size_t near_regions_with_far_field_used = 0;
  // The far pairs of the last "fmm" solve summed directly (with a
  // tolerance; vorn/far_pairs.hpp): pairs of finest boxes, near regions'
  // grids included; 0 before any.
  std::size_t far_pairs_used = 0;

  VORN();

  // ---- settings ------------------------------------------------------------
  void set_fn(Kernel f);             // two-point form K(x, y) = f(x, y)
  void set_fn(OnePointFunction g);   // one-point form K(x, y) = g(x - y)
  // A catalogue kernel by name ("laplace", "gaussian", ...; vorn/kernel.hpp),
  // parameters by name; std::invalid_argument for a bad name or parameter.
  // "laplace" installs DefaultKernel, the state of a new engine.
  void set_kernel(const std::string& name,
                  const std::vector<std::pair<std::string, double>>& parameters = {});
  // A user kernel evaluated a batch at a time (vorn/user_kernel.hpp): a
  // compiled function or a batch callback. Replaces any other kernel.
  void set_user_kernel(UserKernel<Scalar, dim> kernel);
  // The catalogue name of a compiled kernel, "" for a user callable or none.
  std::string kernel_name() const;
  void set_exclude_self(bool value);
  void set_solver_type(const std::string& keyword);
  void set_nrn_N(int value);
  void set_poly_ord(int value);
  void set_Depth(int value);
  void set_trans_sym_flag(int value);
  // The cube (origin = lowest corner, edge) of "nrnmm", "tree" and "fmm";
  // std::invalid_argument unless every coordinate of origin is finite and
  // the edge is finite and positive with origin + edge finite.
  void set_bounding_cube(const point_type& origin, Scalar length);
  void clear_bounding_cube() { given_cube.reset(); }
  // tol > 0 switches the tolerance model on, 0 off; std::invalid_argument
  // for a negative or non-finite tol or one below what the model reaches.
  void set_tolerance(double tol);
  void set_near_regions(std::optional<bool> value) { near_regions = value; }
  // Whether an "fmm" solve looks for near regions: by the setting, or with
  // a tolerance; a compiled kernel only (a Python callable's calls keep
  // their order).
  bool takes_near_regions() const {
    return (near_regions ? *near_regions : tolerance > 0) && uses_compiled_kernel();
  }
  // Whether an "fmm" solve sums the finest level's sparse far pairs
  // directly (vorn/far_pairs.hpp): with a tolerance whose model chose the
  // compression (its rank is the model's; a catalogue kernel's block loops).
  bool takes_direct_far_pairs() const {
    return tolerance > 0 && !(m2l_compression > 0) && compresses_m2l();
  }
  // eps > 0 compresses the M2L offset tables (singular values below eps
  // times the largest dropped), 0 leaves them full; std::invalid_argument
  // unless 0 <= eps < 1. Below kM2LCompressionFloor the tables stay full.
  void set_m2l_compression(double eps);
  // The compression M2L_offset_table aims at: m2l_compression when set,
  // else the tolerance model's choice while a tolerance is on, else 0.
  double m2l_compression_in_effect() const;
  // Whether M2L_offset_table compresses: m2l_compression_in_effect() at or
  // above the floor, trans_sym_flag 1 and a catalogue kernel (radial, of
  // x - y; a user kernel's tables stay full).
  bool compresses_m2l() const;
  // Threads every parallel region of a solve may use (0: what OMP_NUM_THREADS
  // or the machine says). Results do not depend on it.
  void set_nthreads(int value);
  bool check_blas() const;

  // The kind and parameter when fn holds a compiled kernel (DefaultKernel or
  // a CatalogueKernel), nothing for a user callable or an empty fn.
  std::optional<CatalogueKernel<Scalar, dim>> compiled_kernel() const;

  // The user kernel fn holds (set_user_kernel), or null.
  const UserKernel<Scalar, dim>* user_kernel() const {
    return fn.template target<UserKernel<Scalar, dim>>();
  }

  // True while fn is a compiled kernel or a compiled user kernel (never a
  // Python callable): the hot loops may then share work between threads,
  // and the binding releases the GIL.
  bool uses_compiled_kernel() const;
  // How the operators may run (vorn/operators.hpp): on several threads while
  // uses_compiled_kernel().
  ops::Execution execution() const { return ops::Execution{uses_compiled_kernel()}; }
  // How M2L forms its matrices (vorn/operators.hpp): an offset table with
  // trans_sym_flag 1, compressed to m2l_compression_in_effect() where
  // compresses_m2l().
  ops::M2LOptions m2l_options() const {
    return ops::M2LOptions{trans_sym_flag == 1,
                           compresses_m2l() ? m2l_compression_in_effect() : 0.0,
                           shares_representatives()};
  }
  // Whether full offset tables keep their orbit representatives' matrices
  // only (M2LOptions::shared_representatives): the tolerance model's full
  // tables for a catalogue kernel from poly_ord kSharedTablesFromOrder,
  // where the table of every slot would take gigabytes (a tolerance
  // chooses these settings only; explicit ones keep the table of every slot).
  bool shares_representatives() const;
  // Whether M2M and L2L of "fmm" apply their transfer weights one axis at a
  // time (vorn/transfer_weights.hpp), and L2P contracts its interpolant one
  // axis at a time, with the gradient in the same pass (ops::L2P_by_axis):
  // far fewer multiply-adds at high poly_ord, other bits; with compressed
  // M2L, where a solve's bits are the compressed path's already, and with
  // the tolerance's shared full tables (poly_ord 9 and more, where the full
  // transfer matrices would take gigabytes).
  bool transfers_by_axis() const { return compresses_m2l() || shares_representatives(); }
  // Whether P2M and L2P tabulate the points' Chebyshev rows by the
  // recurrence (ChebyshevBasis::rows_by_recurrence): "fmm" with a
  // tolerance, for its grid and its near regions' grids.
  bool rows_by_recurrence(Solver solver) const { return solver == Solver::fmm && tolerance > 0; }
  // Whether compressed tables made for one box width serve every other,
  // scaled by the ratio of the widths: 1/r, homogeneous of degree -1 (the
  // levels of a grid and the grids of its near regions).
  bool compressed_tables_scale() const {
    const auto compiled = compiled_kernel();
    return compresses_m2l() && compiled && compiled->kind == KernelKind::laplace;
  }
  // True while the operators run block loops (with_kernel hands them a type
  // for which is_compiled_kernel_v holds): every kernel but a per-pair
  // callable. A batch callback runs them on the calling thread.
  bool uses_block_loops() const;

  // Runs body(kernel) once per operator call: with the CompiledKernelLoops of
  // the kind (vorn/kernel_loops.hpp) when fn is a compiled kernel, with
  // UserKernelLoops for a user kernel, with a StoredKernel wrapping fn
  // otherwise. is_compiled_kernel_v tells the block loops (the first two)
  // from a per-pair kernel; is_user_kernel_v picks out the second.
  template <class Body>
  decltype(auto) with_kernel(Body&& body) const {
    if (const auto compiled = compiled_kernel())
      return body(CompiledKernelLoops<Scalar, dim>{compiled->constants(),
                                                   &kernel_loops<Scalar, dim>(compiled->kind)});
    if (const auto* user = user_kernel()) return body(UserKernelLoops<Scalar, dim>{user});
    return body(StoredKernel<Scalar, dim>{&fn});
  }

  // ---- solvers ---------------------------------------------------------------
  // solve() runs on a snapshot of the engine (settings and a shared copy of
  // the kernel), so a setter called while it runs (from the kernel itself,
  // say) only affects the next solve. Afterwards the snapshot hands back the
  // timing table, the levels used and an automatically chosen Depth or
  // nrn_N; the latter only if that setting was not changed meanwhile.
  void absorb_finished_solve(const VORN& finished, int Depth_at_start, int nrn_N_at_start);
  void solve(point_view target, point_view source, vector_type& ans);
  void solve(point_view target, weight_view source_weight, point_view source,
             vector_type& ans);

  void exact(point_view target, point_view source, vector_type& ans);
  void exact(point_view target, weight_view source_weight, point_view source,
             vector_type& ans);

  // "exact" with the gradient with respect to the target: ans with the bits
  // of exact(), and grad[i * dim + k] = sum_j dK/dx_k(x_i, y_j) w_j, each
  // component a sum in ascending source order (exclude_self leaves the same
  // pairs out). Catalogue kernels only (require_kernel_gradient).
  void exact_gradient(point_view target, weight_view source_weight, point_view source,
                      vector_type& ans, vector_type& grad);
  // std::invalid_argument unless the kernel has an analytic gradient (the
  // catalogue kernels, set_kernel): a user kernel has none.
  void require_kernel_gradient() const;

  void exact_matvec(point_view target, point_view source, vector_type& ans);
  void exact_matvec(point_view target, weight_view source_weight,
                    point_view source, vector_type& ans);

  void nrnmm(point_view target, point_view source, vector_type& ans);
  // With grad (a catalogue kernel), the gradient with respect to the target
  // beside the sums (grad[i * dim + k], resized): the kernel's gradient at
  // the sources and at the far nodes, in the order of the sums, which keep
  // their bits.
  void nrnmm(point_view target, weight_view source_weight, point_view source,
             vector_type& ans, vector_type* grad = nullptr);

  void tree(point_view target, point_view source, vector_type& ans);
  void tree(point_view target, weight_view source_weight, point_view source,
            vector_type& ans);

  void fmm(point_view target, point_view source, vector_type& ans);
  void fmm(point_view target, weight_view source_weight, point_view source,
           vector_type& ans);

  // ---- box grid (src/fmm_core/box_grid.cpp, box_lists.cpp) ----------------
  void get_minmax(point_view target, point_view source, point_type& min,
                  point_type& max) const;
  void get_origin_and_length(point_view target, point_view source,
                             point_type& origin, Scalar& length) const;
  BoxMultiIndex<dim> get_box_ind_of_ind(std::uint64_t index, int n) const;
  std::int64_t get_ind_of_box_ind(const IntMultiIndex<dim>& box, int n) const;

  BoxList exact_calc_box_indices(const IntMultiIndex<dim>& box, int n) const;
  BoxList multipole_calc_box_indices(const IntMultiIndex<dim>& box, int n) const;
  BoxList multipole_calc_box_indices(const BoxMultiIndex<dim>& box, int n) const;

  // ---- pieces shared by "tree" and "fmm" -----------------------------------
  // Depth rule (src/fmm_core/box_grid.cpp): a Depth below 1 becomes
  // max(1, trunc(ln(Nt) / dim) + 1) and is stored for later solves.
  void apply_depth_rule(std::size_t target_count);
  // The settings of an "fmm" solve: with a tolerance, poly_ord and Depth
  // from the model (for_gradient: chosen to hold the gradient to the
  // tolerance, i.e. for tolerance / kGradientLoss); without, the Depth rule.
  // The model reads the errors of a catalogue kernel at the ratio of its
  // length to the edge of these points' bounding cube (modelled_kernel).
  void apply_fmm_rules(point_view target, point_view source, bool for_gradient = false);
  // The catalogue kernel as the tolerance model reads it, for a bounding
  // cube of this edge or on these points; none for a user kernel.
  std::optional<ModelledKernel> modelled_kernel(double edge) const;
  std::optional<ModelledKernel> modelled_kernel(point_view target, point_view source) const;
  // What the tolerance model knows of this engine's kernel (compression
  // allowed, one factorisation for every level, near-field pair cost, with
  // the gradient where model_for_gradient).
  CompressionOptions model_options() const;
  // nrn_N rule (src/nrnmm/nrnmm.cpp): an nrn_N below 1 is chosen from the
  // source count and stored.
  void apply_nrn_N_rule(std::size_t source_count);
  // Near field (src/fmm_core/near_field.cpp): for each target, the sources of
  // the finest boxes touching its own, in neighbour-list order and member
  // order, result = K(x, y) * w + result. Each form runs the loops of its
  // vorn::ops function (the drivers call those with the hierarchy's grid) on
  // n_finest boxes per side of the given cube, with the engine's kernel,
  // exclude_self and uses_compiled_kernel().
  void add_near_field(point_view targets, weight_view weights,
                      point_view sources, const point_type& origin, Scalar length,
                      int n_finest, const MemberLists& members, vector_type& result) const;
  // add_near_field with the gradient beside the sums (a catalogue kernel):
  // grad[i * dim + k] += the same terms' gradients, in the same order.
  void add_near_field_gradient(point_view targets, weight_view weights, point_view sources,
                               const point_type& origin, Scalar length, int n_finest,
                               const MemberLists& members, vector_type& result,
                               vector_type& grad) const;
  // The same with kept kernel values, replayed when filled (no kernel call).
  void add_near_field(point_view targets, weight_view weights,
                      point_view sources, const point_type& origin, Scalar length,
                      int n_finest, const MemberLists& members, vector_type& result,
                      const NearFieldValues<Scalar>* kept) const;
  // The near field of the "tree" and "fmm" drivers on the grid's finest
  // level: the sums (kept values replayed when filled), or with grad the sums
  // and the gradient (a catalogue kernel; otherwise require_kernel_gradient's
  // error).
  void add_near_field_pass(const BoxGrid<Scalar, dim>& grid, point_view targets,
                           weight_view weights, point_view sources, const MemberLists& members,
                           vector_type& result, const NearFieldValues<Scalar>* kept,
                           vector_type* grad) const;
  // Whether the pass sums a catalogue kernel's near field both ways at once
  // (ops::add_near_field_both_ways: each pair of neighbouring boxes
  // evaluated once): with a tolerance, for points that are their own
  // sources. Its sums take their terms in another order than
  // ops::add_near_field's, a path the tolerance selects.
  bool takes_near_field_both_ways(point_view targets, point_view sources) const;
  // The order of a catalogue kernel's near field: that of the pairing of
  // neighbours in a tolerance's "fmm" solve (each of its near-field passes
  // then gives the bits of the pass both ways, for any part of the targets),
  // list order otherwise.
  ops::NearOrder near_field_order() const {
    return solver_type == "fmm" && tolerance > 0 ? ops::NearOrder::pairing
                                                 : ops::NearOrder::list;
  }
  // The near field for k weight columns (weights[j * k + c], result[i * k + c]).
  void add_near_field_columns(point_view targets, const Scalar* weights, std::size_t k,
                              point_view sources, const point_type& origin, Scalar length,
                              int n_finest, const MemberLists& members, Scalar* result,
                              const NearFieldValues<Scalar>* kept) const;
  // Pairs the near field sums, and their kernel values recorded in its order.
  std::size_t count_near_pairs(point_view targets, point_view sources,
                               const point_type& origin, Scalar length, int n_finest,
                               const MemberLists& members) const;
  void record_near_field(point_view targets, point_view sources,
                         const point_type& origin, Scalar length, int n_finest,
                         const MemberLists& members, NearFieldValues<Scalar>& kept) const;

  // The weight-independent part of a "tree" or "fmm" solve: the box grid
  // (bounding cube and the levels used), where the sources lie and the
  // Chebyshev basis of poly_ord (nodes, rows and transfer weights, built
  // once); the tables are filled only by keep_tables (a plan that is
  // evaluated again), otherwise each pass computes what it needs as it goes.
  // The passes read the grid and the basis, never Depth or poly_ord.
  struct Hierarchy;
  // Near regions (src/fmm_core/near_regions.cpp): with a tolerance (or
  // set_near_regions(true)), a finest
  // box whose targets would sum many sources of the boxes touching it
  // directly (clustered points: a blob inside one box) takes the sources of
  // its heavy neighbours (boxes holding at least kNearRegionHeavySources)
  // from an "fmm" solve of its own, on a grid fitted to those points; the
  // other neighbours stay in the direct near field.
  // The solve covers the cluster's core (the box's targets and the heavy
  // boxes' sources within it); the box's targets outside the core keep the
  // whole direct near field, and the heavy boxes' sources outside it are
  // summed directly for the core's targets (direct_sources).
  // Targets outside every region whose heavy neighbours are those of a
  // region of one cluster (the targets of a box beside a blob, a blob's
  // targets outside its core) read that region's multipoles instead of its
  // sources (beside_targets; add_region_beside), then its direct_sources.
  struct NearRegion {
    std::vector<std::size_t> targets;  // indices into the solve's targets, ascending
    std::vector<std::size_t> sources;  // indices into its sources, ascending
    std::vector<std::size_t> direct_sources;  // ascending
    std::vector<std::size_t> beside_targets;  // ascending
    // A region whose targets lie in one box takes its surroundings: the
    // sources of that box's light neighbours (neighbour-list and member
    // order), then its direct_sources, reach its targets through its local
    // expansions where they lie apart (add_region_surroundings), in place
    // of the direct near field.
    bool takes_surroundings = false;
    // Such a region whose cube's nodes lie in that box (top_box) also takes
    // its targets' far field: the box's local expansion at its nodes joins
    // its own expansions (a polynomial it interpolates exactly), in place of
    // the outer grid's L2P for those targets.
    bool takes_far_field = false;
    std::uint64_t top_box = 0;
    std::vector<std::size_t> around_sources;  // light ones, then direct_sources
    point_list target_points, source_points, direct_points, beside_points, around_points;
    std::shared_ptr<const Hierarchy> hierarchy;
  };
  struct NearRegions {
    std::vector<NearRegion> regions;
    // Per target: kInRegion where a region takes it, kInRegionWithSurroundings
    // where its region takes its surroundings too (no direct near field),
    // kBesideRegion where it reads a region's multipoles, 0 otherwise (the
    // whole direct near field).
    // kInRegionWhole where it takes the far field as well (no L2P either).
    static constexpr char kInRegion = 1, kBesideRegion = 2, kInRegionWithSurroundings = 3,
                          kInRegionWhole = 4;
    std::vector<char> in_region;
    MemberLists light_members;          // members without the heavy boxes
    bool empty() const { return regions.empty(); }
  };
  struct Hierarchy {
    bool empty = true;  // no targets or no sources: every sum is 0
    BoxGrid<Scalar, dim> grid;  // grid.levels: the Depth used
    ChebyshevBasis<Scalar, dim> basis;
    LocatedSources<Scalar, dim> sources;
    std::vector<OffsetTable<Scalar>> m2l_tables;  // index = level (fmm, trans_sym_flag 1)
    NearFieldValues<Scalar> near_values;          // user kernels, within the budget
    NearRegions near_regions;
    DirectFarPairs far_pairs;  // "fmm" with a tolerance (vorn/far_pairs.hpp)
    // A near region's grid: the edge of the solve around it (the top one)
    // over its own, `nesting` regions deep.
    double top_edge_ratio = 1;
    int nesting = 0;
  };
  // Depth rule, checks (source_weight too, when given), memory guard, levels
  // used (src/fmm_core/hierarchy.cpp). Sets Depth_used.
  Hierarchy build_hierarchy(Solver solver, point_view target, point_view source,
                            const weight_view* source_weight);
  // Computes the kernel tables a later evaluation would otherwise compute:
  // the M2L offset tables and, for a user kernel, the near-field values when
  // they fit in `budget_bytes`. Kernel calls come in the order a solve makes
  // them (M2L levels ascending, then the near field).
  // The near regions of an "fmm" hierarchy (NearRegion): found where the
  // modelled direct sum of a box's heavy neighbours costs more than their
  // own solve, each with its hierarchy (regions of their own inside, up to
  // kNearRegionNesting deep). Where takes_near_regions().
  void find_near_regions(Hierarchy& hierarchy, point_view target, point_view source) const;
  // The hierarchy of a region's points: the cube from their lowest corner
  // with their largest extent as its edge, the model's cheapest Depth for
  // them; empty when that grid has no M2L level (its near field would be
  // the whole sum).
  Hierarchy region_hierarchy(const Hierarchy& outer, point_view target, point_view source) const;
  // That cube: its lowest corner and its edge.
  void region_cube(point_view target, point_view source, point_type& origin,
                   Scalar& length) const;
  // The far pairs of an "fmm" hierarchy's finest level summed directly for
  // its targets (none unless takes_direct_far_pairs()), by the model's
  // far_pair_costs at its poly_ord.
  DirectFarPairs direct_far_pairs_of(const Hierarchy& hierarchy, point_view target) const;
  // m2l_options() for a level of the hierarchy: its finest level leaves out
  // the far pairs summed directly.
  ops::M2LOptions m2l_options_at(const Hierarchy& hierarchy, int level) const;
  // result[i] (and grad) += the direct sums of the hierarchy's far pairs for
  // targets (own_targets: those it was built for; otherwise chosen ones),
  // after their near field.
  void add_direct_far_pairs(const Hierarchy& hierarchy, point_view target, bool own_targets,
                            weight_view weights, point_view source, Scalar* result,
                            Scalar* grad) const;
  // The near field of fmm_downward (targets as there: all, or `subset`)
  // when the hierarchy has near regions: the direct sum without the heavy
  // boxes for region targets, then each region's own solve added on.
  // `top_local`: the hierarchy's finest local expansions (regions that take
  // their far field read them).
  void add_near_field_with_regions(const Hierarchy& hierarchy, point_view target,
                                   const coefficient_table& top_local,
                                   const std::vector<std::size_t>* subset,
                                   weight_view source_weight, point_view source,
                                   const OffsetTable<Scalar>* top_table, vector_type& ans,
                                   vector_type* grad);
  // sums[r] (and grad) += the direct sums of these targets (a region's own
  // or those beside it) over the region's direct_sources.
  void add_direct_sources(const NearRegion& region, point_view points,
                          weight_view source_weight, vector_type& sums, vector_type* grad);
  // sums (and grad) = the sums of a region's sources (`weights`, `sources`:
  // the region's) at targets beside its cube, from its multipoles
  // (fmm_upward's; M2M fills the levels above 2 here) and, near the
  // targets, its sources (src/fmm_core/around_regions.cpp).
  void add_region_beside(const Hierarchy& region, std::vector<coefficient_table>& multipole,
                         point_view targets, weight_view weights, point_view sources,
                         vector_type& sums, vector_type* grad) const;
  // A region's surroundings (NearRegion::takes_surroundings; `around`, with
  // their weights): `expansions` = their local expansions on the region's
  // grid (levels 2 .. finest to add after M2L; boxes without any empty),
  // and sums (and grad) of the chosen targets += the sources they take
  // directly (src/fmm_core/around_regions.cpp). `region_targets`: all the
  // region's, which decide the walk.
  // `root_local` (null: none): values at the nodes of the region's cube
  // (the outer grid's local expansion there), added at level 0.
  void add_region_surroundings(const Hierarchy& region, point_view region_targets,
                               point_view around, weight_view around_weights, point_view chosen,
                               const vector_type* root_local,
                               std::vector<coefficient_table>& expansions, vector_type& sums,
                               vector_type* grad) const;
  // A region that takes its far field (NearRegion::takes_far_field): the
  // outer grid's local expansion at its cube's nodes; otherwise empty.
  vector_type root_local(const Hierarchy& hierarchy, const coefficient_table& top_local,
                         const NearRegion& region) const;
  // The nodes of a grid's whole cube (level 0), in node order.
  point_list cube_nodes(const Hierarchy& hierarchy) const;
  // values[r] (and grad, null: none) = the interpolant of the finest
  // level's local expansions at the points (L2P's, by axis where the
  // transfers are).
  void evaluate_locals(const Hierarchy& hierarchy, const coefficient_table& local,
                       point_view points, Scalar* values, Scalar* grad) const;
  // The same for k weight columns (fmm_passes_columns).
  void add_near_field_columns_with_regions(const Hierarchy& hierarchy, point_view target,
                                           const std::vector<const coefficient_table*>& top_locals,
                                           const Scalar* weights, std::size_t k,
                                           point_view source,
                                           const OffsetTable<Scalar>* top_table, Scalar* ans);
  // The M2L tables of a pass: the kept ones, or those made here into `built`
  // (compressed ones for all levels; 1/r's scaled from top_table, the
  // compressed level-2 table of the top solve around a near region, when
  // given: 1/r's matrices at box width h are h0 / h times those at h0),
  // or none (full tables are then made level by level).
  const std::vector<OffsetTable<Scalar>>& tables_for_m2l(
      const Hierarchy& hierarchy, std::vector<OffsetTable<Scalar>>& built,
      const OffsetTable<Scalar>* top_table) const;
  // The table near regions scale theirs from: top_table, or the pass's own
  // compressed level-2 table of 1/r (null: none).
  const OffsetTable<Scalar>* table_for_regions(const Hierarchy& hierarchy,
                                               const std::vector<OffsetTable<Scalar>>& tables,
                                               const OffsetTable<Scalar>* top_table) const;
  void keep_tables(Solver solver, Hierarchy& hierarchy, point_view target,
                   point_view source, std::uint64_t budget_bytes) const;
  // The offset tables of levels 2 .. finest (tables[level]; trans_sym_flag
  // 1). Compressed tables of 1/r are factorised once, at level 2, and
  // scaled by powers of two for the finer levels: 1/r's matrices at level
  // l are exactly 2^(l - 2) times those at level 2.
  void build_m2l_tables(const Hierarchy& hierarchy, std::vector<OffsetTable<Scalar>>& tables) const;
  // The passes of "fmm" and "tree" over a built hierarchy (fmm.cpp, tree.cpp).
  void fmm_passes(const Hierarchy& hierarchy, point_view target,
                  weight_view source_weight, point_view source, vector_type& ans);
  // fmm_passes in two steps: the upward pass (P2M, M2M; multipole[level]
  // for every level), then the downward pass and the near field for the
  // targets listed in `subset` (ascending indices; null: all), ans[r] for
  // the r-th of them, with the bits of the full pass.
  std::vector<coefficient_table> fmm_upward(const Hierarchy& hierarchy,
                                            weight_view source_weight);
  // The M2M part of fmm_upward: multipole[from] is given (P2M's table where
  // `from` is the finest level, the default -1), the coarser levels down to
  // 2 are filled. A parent's expansion depends only on its children's, so
  // M2M can start at any level with the bits of the full pass.
  void fmm_m2m(const Hierarchy& hierarchy, std::vector<coefficient_table>& multipole,
               int from = -1);
  // With `grad` (null: none), also the gradient with respect to the target
  // (grad[r * dim + k], resized): the interpolant's gradient in the far
  // field, the kernel's in the near field (a catalogue kernel), ans keeping
  // its bits.
  // `unfinished` (null: none) asks the pass not to sum the targets with a
  // non-finite far field directly (the sources given may be only those near
  // the targets) but to list them (positions in ans, ascending); their ans
  // holds the far field plus the near field. Not with `grad`.
  // `expansions` (null: none): local expansions added to the wanted boxes'
  // after M2L, before L2L (a near region's surroundings).
  void fmm_downward(const Hierarchy& hierarchy, const std::vector<coefficient_table>& multipole,
                    point_view target, weight_view source_weight,
                    point_view source, const std::vector<std::size_t>* subset,
                    vector_type& ans, vector_type* grad = nullptr,
                    std::vector<std::size_t>* unfinished = nullptr,
                    const OffsetTable<Scalar>* top_table = nullptr,
                    const std::vector<coefficient_table>* expansions = nullptr,
                    std::vector<OffsetTable<Scalar>>* region_tables = nullptr);
  // fmm_passes with the gradient beside the sums (fmm_downward's grad).
  void fmm_gradient_passes(const Hierarchy& hierarchy, point_view target,
                           weight_view source_weight, point_view source, vector_type& ans,
                           vector_type& grad);
  // ans[r] += the "exact" sum of target r over these sources, accumulated in
  // source order onto the value present: running it over consecutive parts
  // of the sources gives the bits of one "exact" solve over all of them.
  void add_exact_sums(point_view target, weight_view source_weight, point_view source,
                      vector_type& ans) const;
  // k weight columns at once (weights[j * k + c], ans[i * k + c]): every
  // column the bits of fmm_passes with that column, kernel values and list
  // walks shared between the columns.
  // `expansions` (null: none): per column, local expansions added after M2L
  // (fmm_downward's). `multipole_out` (null: none) gets the columns'
  // multipoles (each fmm_upward's of its column).
  void fmm_passes_columns(const Hierarchy& hierarchy, point_view target,
                          const Scalar* weights, std::size_t k, point_view source,
                          Scalar* ans, const OffsetTable<Scalar>* top_table = nullptr,
                          const std::vector<std::vector<coefficient_table>>* expansions = nullptr,
                          std::vector<std::vector<coefficient_table>>* multipole_out = nullptr);
  // With grad (a catalogue kernel), the gradient with respect to the target
  // beside the sums (grad[i * dim + k], resized), ans keeping its bits.
  void tree_passes(const Hierarchy& hierarchy, point_view target,
                   weight_view source_weight, point_view source, vector_type& ans,
                   vector_type* grad = nullptr);

  // ---- checks shared by the hierarchical solvers (src/fmm_core/guards.cpp) --
  // Each throws before anything is allocated or any box index is computed:
  // std::invalid_argument (ValueError in Python) naming the array or setting.
  void require_finite_points(point_view target, point_view source) const;
  void require_valid_poly_ord() const;
  // Depth levels: 2^(Depth - 1) boxes per side must fit a signed 32-bit int.
  // (Whether the grid is representable and fits in memory:
  // require_memory_fits in vorn/memory_estimate.hpp.)
  void require_depth_fits() const;
  // get_origin_and_length, made safe for location: coincident input gets a
  // positive edge (every point then falls into box 0) and an edge that
  // overflows to infinity is refused.
  // With a given cube: that cube, after checking that every point lies in
  // it (std::invalid_argument naming the first one outside).
  void solve_bounding_cube(point_view target, point_view source, point_type& origin,
                           Scalar& length) const;
  // The finest box (linear index) of each point on the grid a "tree" or
  // "fmm" solve with a given cube and Depth >= 1 uses (every point in box 0
  // when that grid has one box); std::invalid_argument without them or for
  // a point outside the cube.
  std::vector<std::uint64_t> finest_boxes(point_view points) const;
  // The finest boxes (ascending) whose sources the near field of the given
  // finest boxes reads, on the same grid.
  std::vector<std::uint64_t> near_boxes(const std::vector<std::uint64_t>& boxes) const;
  // For every level (index = level), the boxes (ascending) whose multipole
  // expansions the far field of the given finest boxes reads in "fmm"
  // (the interaction lists of those boxes and of their ancestors), on the
  // same grid.
  std::vector<std::vector<std::uint64_t>> far_boxes(const std::vector<std::uint64_t>& boxes) const;
  // Boxes per side of that grid.
  int finest_boxes_per_side() const;
  // The same on a known grid (levels >= 1): the point-location rule.
  std::vector<std::uint64_t> finest_boxes(point_view points, const point_type& origin,
                                          Scalar length, int levels) const;

  // The checks of "tree" and "fmm" (poly_ord, finite points and weights,
  // Depth) followed by solve_bounding_cube.
  void prepare_hierarchy(point_view target, weight_view source_weight,
                         point_view source, point_type& origin, Scalar& length) const;
  // Non-finite weights would turn whole expansions into NaN: refused, naming
  // "source_weight" and the index.
  void require_finite_weights(weight_view source_weight) const;

  // The most boxes per side (at most `wanted`, at least 1) into which the
  // cube may be cut: the finest edge must stay at least kSafeEdgeUlps ulps
  // of the largest coordinate magnitude in the cube (finer boxes and their
  // Chebyshev nodes cannot be represented) and above the smallest scale at
  // which the kernel arithmetic stays normal. A cube edge that is not finite
  // or not positive allows one box: the sum is then formed directly. When 1
  // is returned, origin and length are replaced by a finite cube (every
  // point then lies in box 0).
  static std::uint64_t usable_boxes_per_side(point_type& origin, Scalar& length,
                                             std::uint64_t wanted);
  // Depth_used for "tree" and "fmm": Depth, or fewer levels by the rule above.
  int usable_depth(point_type& origin, Scalar& length) const;
  // The Depth of least modelled "fmm" cost at this poly_ord for these points
  // in this cube (the tolerance model's terms counted on the occupied boxes;
  // src/fmm_core/occupancy.cpp); rank > 0: compressed M2L tables of that
  // rank, factorised once (`once`, 1/r) or at every level; near_pair_cost:
  // of the kernel's near-field pairs (vorn/tolerance_model.hpp);
  // near_regions: the solve will find near regions, whose boxes' heavy
  // neighbours then cost the modelled region solve where that is cheaper
  // than their pairs.
  // deepest_allowed: the deepest grid the Depth may take.
  int cheapest_depth_for(int order, point_view target, point_view source,
                         const point_type& origin, Scalar length, std::size_t rank = 0,
                         bool once = false, double near_pair_cost = 1,
                         bool near_regions = false,
                         int deepest_allowed = kUnboundedDepth) const;
  // The tolerance's poly_ord, Depth and compression for these points in
  // this cube where the modelled error grows with the Depth
  // (model_error_grows_with_depth): the least modelled cost on the occupied
  // boxes among the settings whose error on their grid (error_growth) is
  // within the tolerance, poly_ord and Depth chosen together.
  FmmSettings cheapest_settings_on_points(point_view target, point_view source,
                                          const point_type& origin, Scalar length) const;

  // After a hierarchical solve: every target whose far field came out
  // non-finite (an expansion overflowed, or a kernel value at the nodes was
  // not finite) is summed again directly, in source order, like "exact".
  // `far_field_bad[i]` marks those targets.
  void sum_directly(point_view target, weight_view source_weight,
                    point_view source, const std::vector<char>& far_field_bad,
                    vector_type& ans) const;
  // The same for the gradient of the marked targets (a catalogue kernel):
  // grad[i * dim + k] as exact_gradient gives it.
  void gradient_directly(point_view target, weight_view source_weight, point_view source,
                         const std::vector<char>& marked, vector_type& grad) const;

  // ---- expansion operators (src/fmm_core/) ----------------------------------
  // P2M, M2M, L2L and L2P (with their column and gradient forms) forward to
  // vorn::ops with the basis of poly_ord on the nodes given, the grid of the
  // given cube with Depth levels and execution(). locate_sources, M2L (every
  // form) and M2P run the loops of their vorn::ops functions on n boxes per
  // side of the given cube, with the engine's kernel, m2l_options() and
  // uses_compiled_kernel().
  void P2M(weight_view weights, point_view sources, int n, const point_type& origin,
           Scalar h, MemberLists& members, coefficient_table& table, point_list& nodes) const;
  // P2M in two steps: where the sources lie (weight-independent), then the
  // coefficients for given weights; the Chebyshev nodes of poly_ord.
  void locate_sources(point_view sources, int n, const point_type& origin, Scalar h,
                      LocatedSources<Scalar, dim>& located) const;
  void P2M(weight_view weights, const LocatedSources<Scalar, dim>& located,
           coefficient_table& table) const;
  void chebyshev_nodes(point_list& nodes) const;
  // P2M for k weight columns (weights[j * k + c]), one table per column,
  // each with the bits of P2M for its column.
  void P2M_columns(const Scalar* weights, std::size_t k, const LocatedSources<Scalar, dim>& located,
                   std::vector<coefficient_table>& tables) const;
  void M2M(std::uint64_t n_child, point_view nodes, const coefficient_table& child,
           coefficient_table& parent) const;
  void M2L(std::size_t n, const point_type& origin, Scalar length, point_view nodes,
           const coefficient_table& multipole, coefficient_table& local) const;
  // With trans_sym_flag 1: the level's offset table, and M2L with a kept one
  // (null: built as it goes). `wanted` (null: every box) marks the target
  // boxes that receive terms (only their local vectors are sized). With
  // absent_boxes, an empty multipole vector stands for a box without
  // sources (its terms, exact zeros, are left out); otherwise it is a vector
  // of the wrong length, as in the form above.
  OffsetTable<Scalar> M2L_offset_table(std::size_t n, const point_type& origin, Scalar length,
                                       point_view nodes) const;
  void M2L(std::size_t n, const point_type& origin, Scalar length, point_view nodes,
           const coefficient_table& multipole, coefficient_table& local,
           const OffsetTable<Scalar>* kept, const std::vector<char>* wanted = nullptr,
           bool absent_boxes = true) const;
  // M2L for k columns (multipole[c] -> local[c]), each with the bits of M2L
  // for its column; without an offset table a compiled kernel's values are
  // evaluated once for all columns.
  void M2L_columns(std::size_t n, const point_type& origin, Scalar length, point_view nodes,
                   const coefficient_table* const* multipole, coefficient_table* const* local,
                   std::size_t k, const OffsetTable<Scalar>* kept) const;
  void L2L(std::uint64_t n_child, point_view nodes, const coefficient_table& parent,
           coefficient_table& child) const;
  // L2L into the child boxes marked in `wanted` only (null: every box).
  void L2L(std::uint64_t n_child, point_view nodes, const coefficient_table& parent,
           coefficient_table& child, const std::vector<char>* wanted) const;
  void L2P(point_view targets, const point_type& origin, Scalar length,
           point_view nodes, const coefficient_table& local, vector_type& result) const;
  // grad[i * dim + k] = d/dx_k of L2P's interpolant at target i (the
  // derivative of the Chebyshev basis, tabulated like the values).
  void L2P_gradient(point_view targets, const point_type& origin, Scalar length,
                    point_view nodes, const coefficient_table& local, Scalar* grad) const;
  // L2P for k local tables into result[i * k + c].
  void L2P_columns(point_view targets, const point_type& origin, Scalar length,
                   point_view nodes, const coefficient_table* const* locals, std::size_t k,
                   Scalar* result) const;
  // With grad (a catalogue kernel), the kernel's gradient at the far nodes
  // too: grad[i * dim + k] += the same terms' gradients, in the same order.
  void M2P(point_view targets, std::uint64_t n, const point_type& origin, Scalar length,
           point_view nodes, const coefficient_table& table, vector_type& result,
           Scalar* grad = nullptr) const;

  // timing[key] += whole milliseconds of elapsed_ns (entry created at 0).
  void add_stage_time(const std::string& key, std::int64_t elapsed_ns);
};

}  // namespace vorn
