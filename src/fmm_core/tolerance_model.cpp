// The measured constants of the "fmm" tolerance model (vorn/tolerance_model.hpp).
//
// Errors: max_i |ans_i - exact_i| / max_i |exact_i| over 400 sampled targets,
// N = M = 10,000 uniform random points in the unit cube, positive weights,
// trans_sym_flag 1, the worst over the kernels laplace, log, gaussian (scale
// 0.5) and matern32 (scale 0.5); in float32 rounding stops the gain near
// 5e-6. Measured with
//   PYTHONPATH=build/dev python benchmarks/measure_kernel_sum.py --part errors
//
// Costs: CPU seconds of single-threaded solves, N = M = 10^5 uniform random
// points, float64, laplace, trans_sym_flag 1, every Depth from 3 up for every
// poly_ord 1 .. 8, full tables and compressed at the paired eps (the
// factorisation, measured apart, taken off), fitted (non-negative least
// squares on the relative error, the rows within 3x of the fastest of their
// poly_ord and table) by the terms of occupancy_cost counted on the points'
// occupied boxes: near-field pairs, M2L multiply-adds, M2L multiply-adds
// times the rows of the pairs' matrices, boxes, boxes holding targets
// (levels 2 and finer; in 3-D they take the whole per-box term: on clustered
// points most boxes of a fine grid are empty and cost far less) and
// point-node products; the
// fitted 3-D terms pick the fastest Depth of every poly_ord and table
// measured, and model the 10^6-point solves of poly_ord 3 and 4 within 20%.
// Measured with
//   OMP_NUM_THREADS=1 PYTHONPATH=build/dev python benchmarks/measure_tolerance_model.py
//       --dim 3 --size 100000 --orders P --min-depth 3 --cap 20
// for each P of 1 .. 8 in its own process (side by side), then fitted
// together (--from-log on the joined output), with M2L's products on packed
// panels (vorn/group_product.hpp) and a compressed pair's products counted at
// their factored share (factored_pair_share, as the cost below counts them).
// The fit is used beyond poly_ord 8 too, where the model's full tables keep
// their orbit representatives only (VORN::shares_representatives).
// The 1-D and 2-D terms are an earlier fit (by the terms of a uniform grid
// without the boundary's clipping, no term per matrix row or occupied box). All terms are
// CPU seconds, so the factorisation's modelled seconds add to them as they
// are. The choice uses only the ratios of the terms.
#include "vorn/tolerance_model.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>
#include <type_traits>

#include "vorn/box_location.hpp"
#include "vorn/m2l_compression.hpp"
#include "vorn/types.hpp"

namespace vorn {
namespace {

struct CostTerms {
  double near_pair;    // seconds per near-field pair
  double m2l_product;  // per multiply-add of M2L
  // per multiply-add of M2L's pair products and row of their matrices
  // (nodes, or the rank when compressed): larger matrices leave the caches
  double m2l_product_row;
  double box;          // per box of the hierarchy
  double occupied_box;  // per box holding targets, levels 2 and finer
  double point_node;   // per (point, node) product of P2M and L2P
};

// Compression, measured with
//   OMP_NUM_THREADS=1 PYTHONPATH=build/dev python
//       benchmarks/measure_m2l_compression_model.py --part errors|ranks|factorisation
// (its docstring gives the settings): the error of compressed sums against
// the full tables per unit of eps (max |compressed - full| / max |full|,
// uniform points, the worst over the kernels of the error table, 2-D and
// 3-D), the rank of the level-2 table of 1/r at the paired eps for poly_ord
// 1, 2, ... (per class), and the factorisation's CPU seconds fitted by two
// terms: per N^3 (Householder and QL) and per multiply-add of the products
// (the representatives' Gram matrices and small matrices, the rotations
// R_g and R_g^T C R_g of the other slots), single-threaded, 3-D 1/r.
constexpr double kCompressionErrorPerEps = 1.03;

struct FactorisationTerms {
  double cube;     // seconds per N^3
  double product;  // seconds per multiply-add
};

// Measured in 3-D, used for every dimension.
FactorisationTerms factorisation_terms() { return {4.252e-09, 3.123e-11}; }

// 0: no compression (no paired eps, or no rank below N reaches it).
template <class Scalar, int dim>
const std::vector<std::size_t>& rank_table() {
  static const std::vector<std::size_t> table = [] {
    if constexpr (std::is_same_v<Scalar, double>) {
      if constexpr (dim == 1) return std::vector<std::size_t>{0, 0, 0, 0, 0, 0, 0, 0};
      if constexpr (dim == 2) return std::vector<std::size_t>{3, 8, 12, 19, 25, 33, 41, 50};
      return std::vector<std::size_t>{4, 10, 30, 67, 96, 145, 174, 213};
    } else {
      if constexpr (dim == 1) return std::vector<std::size_t>{0, 0, 0, 0, 5};
      if constexpr (dim == 2) return std::vector<std::size_t>{3, 8, 12, 19, 22};
      return std::vector<std::size_t>{4, 10, 30, 50, 50};
    }
  }();
  return table;
}

// The multiply-adds of a compressed pair's product over rank^2, where the
// small matrices are applied through their thin factors (poly_ord 1, 2,
// ...; vorn/m2l_compression.hpp): the mean over the slots of the level-2
// table of 1/r at the paired eps of each slot's factors or matrix as M2L
// applies them (padded). Measured in 3-D double (the M2LCompression tests'
// level_table) and used for 3-D float too; 1-D and 2-D keep 1, the cost
// before the factors.
template <int dim>
double factored_pair_share(int poly_ord) {
  if constexpr (dim == 3) {
    constexpr double share[] = {1.0, 1.0, 0.53, 0.39, 0.36, 0.32, 0.30, 0.31};
    if (poly_ord >= 1 && poly_ord <= 8) return share[poly_ord - 1];
  }
  return 1.0;
}

// Far-offset slots, their orbits under the cube's symmetries and the
// symmetries themselves.
template <int dim>
constexpr double far_slots() { return far_offset_count(dim); }
template <int dim>
constexpr double slot_orbits() { return offset_orbit_count(dim); }
template <int dim>
constexpr double symmetries() { return cube_symmetry_count(dim); }

// The rows beyond which a pair's multiply-adds cost no more (poly_ord 8 in
// 3-D): the packed panels keep a panel in the first-level cache however tall
// the matrix. The fit's row term measured up to 729 rows; full tables of
// 1000 to 2197 rows (poly_ord 9 to 12, 10^6 points, Depth 4) ran at
// 1.1e-10 to 1.5e-10 s per multiply-add, against 1.7e-10 so capped.
constexpr double kCostRowsCap = 729;

template <int dim>
CostTerms cost_terms() {
  if constexpr (dim == 1) return {1.441e-9, 1.317e-10, 0, 3.285e-7, 0, 2.584e-8};
  if constexpr (dim == 2) return {1.198e-9, 5.225e-11, 0, 7.806e-7, 0, 1.172e-8};
  return {1.304e-9, 8.248e-11, 1.500e-13, 0, 8.894e-6, 2.497e-9};
}

// The deepest Depth worth modelling: finest boxes beyond four per point only
// add empty boxes.
template <int dim>
int deepest_depth(std::size_t points) {
  int depth = 1;
  while (depth < 31 &&
         static_cast<double>(grid_cells<dim>(std::uint64_t{1} << depth)) <=
             4.0 * static_cast<double>(points))
    ++depth;
  return depth;
}

}  // namespace

template <class Scalar, int dim>
const std::vector<double>& fmm_error_table() {
  static const std::vector<double> table = [] {
    if constexpr (std::is_same_v<Scalar, double>) {
      if constexpr (dim == 1) return std::vector<double>{9.9e-03, 4.6e-04, 7.1e-05, 4.8e-06,
                                                         7.5e-07, 6.9e-08, 1.6e-08, 1.2e-09};
      if constexpr (dim == 2) return std::vector<double>{1.0e-02, 7.5e-04, 9.9e-05, 8.0e-06,
                                                         1.2e-06, 1.6e-07, 2.1e-08, 2.8e-09};
      return std::vector<double>{1.4e-02, 9.7e-04, 6.2e-05, 2.4e-06,
                                 4.4e-07, 4.6e-08, 8.0e-09, 1.5e-09};
    } else {
      if constexpr (dim == 1) return std::vector<double>{9.9e-03, 4.6e-04, 7.4e-05, 6.5e-06,
                                                         5.6e-06};
      if constexpr (dim == 2) return std::vector<double>{1.0e-02, 7.5e-04, 1.0e-04, 9.3e-06,
                                                         5.0e-06};
      return std::vector<double>{1.4e-02, 9.7e-04, 6.2e-05, 5.4e-06, 6.6e-06};
    }
  }();
  return table;
}

double smallest_tolerance_of(const std::vector<double>& errors) {
  double smallest = std::numeric_limits<double>::infinity();
  for (const double error : errors) smallest = std::min(smallest, error * kToleranceSafety);
  return smallest;
}

template <class Scalar, int dim>
std::vector<double> model_error_table(const std::optional<ModelledKernel>& kernel) {
  return kernel ? kernel_error_table<Scalar, dim>(*kernel) : fmm_error_table<Scalar, dim>();
}

template <class Scalar, int dim>
double smallest_fmm_tolerance() {
  return std::min(smallest_tolerance_of(fmm_error_table<Scalar, dim>()),
                  least_error_beyond_common_orders<Scalar, dim>() * kToleranceSafety);
}

template <class Scalar, int dim>
double paired_m2l_compression(int poly_ord) {
  const std::vector<double>& errors = fmm_error_table<Scalar, dim>();
  if (poly_ord < 1 || static_cast<std::size_t>(poly_ord) > errors.size()) return 0.0;
  const double eps = errors[poly_ord - 1] * kToleranceSafety / kCompressionErrorPerEps;
  // Round down to one significant digit: a plain number for the user to read
  // (digit / 10^k, the double nearest to the decimal).
  const double scale = std::pow(10.0, -std::floor(std::log10(eps)));
  const double rounded = std::floor(eps * scale) / scale;
  return rounded >= kM2LCompressionFloor ? rounded : 0.0;
}

template <class Scalar, int dim>
std::size_t modelled_m2l_rank(int poly_ord) {
  const std::vector<std::size_t>& ranks = rank_table<Scalar, dim>();
  if (poly_ord < 1 || static_cast<std::size_t>(poly_ord) > ranks.size()) return 0;
  return ranks[poly_ord - 1];
}

double near_pair_cost(std::optional<KernelKind> kind, bool with_gradient) {
  // Pairs per CPU second of "exact", 1/r's over the kernel's: 3-D double,
  // N = M = 10^4, one thread, catalogue parameters at their defaults, best of
  // 3, measured with
  //   PYTHONPATH=build/dev python benchmarks/bench_kernels.py --size 10000 --repeat 3
  // (in kind order: laplace, log, gaussian, exponential, matern32, matern52,
  // cauchy, multiquadric, inverse_multiquadric, yukawa, thin_plate).
  constexpr double cost[] = {1.0, 3.42, 3.07, 3.81, 4.24, 4.41, 0.73, 0.68, 1.03, 3.91, 3.42};
  // The same with the gradient (a plan's sums and gradients in one pass) over
  // 1/r's sums alone, measured with
  //   PYTHONPATH=build/dev python benchmarks/bench_gradients.py --size 10000 --catalogue
  constexpr double with_gradient_cost[] = {1.85, 4.12, 4.44, 5.80, 5.80, 5.95,
                                           1.53, 1.75, 1.76, 5.70, 4.37};
  static_assert(sizeof(cost) / sizeof(cost[0]) == kKernelKinds);
  static_assert(sizeof(with_gradient_cost) / sizeof(with_gradient_cost[0]) == kKernelKinds);
  const int k = kind ? static_cast<int>(*kind) : 0;  // a user kernel: 1/r's
  return with_gradient ? with_gradient_cost[k] : cost[k];
}

CompressionOptions compression_options_for(std::optional<KernelKind> kind, bool with_gradient) {
  CompressionOptions options;
  options.allowed = kind.has_value();
  options.once = kind == KernelKind::laplace;
  options.near_pair_cost = near_pair_cost(kind, with_gradient);
  options.like_inverse_distance =
      !kind || kind == KernelKind::laplace || kind == KernelKind::yukawa;
  return options;
}

double modelled_setting_error(const std::vector<double>& errors, int poly_ord, double eps) {
  return errors[poly_ord - 1] * kToleranceSafety + eps * kCompressionErrorPerEps;
}

template <int dim>
double modelled_factorisation_cost(int poly_ord, std::size_t rank, bool two_stage) {
  const FactorisationTerms terms = factorisation_terms();
  const double N = static_cast<double>(grid_cells<dim>(static_cast<std::uint64_t>(poly_ord) + 1));
  const double r = static_cast<double>(rank);
  const double orbits = slot_orbits<dim>(), slots = far_slots<dim>();
  double products = orbits * N * N * N / 2 + orbits * (N * N * r + N * r * r) +
                    std::min(symmetries<dim>(), slots) * N * r * r +
                    (slots - orbits) * r * r * r + slots * N * N;
  double cubes = N * N * N;
  if (two_stage) {
    // The second stage: the representatives' remainders (at most r
    // directions taken out), their Gram matrix and its eigen-decomposition.
    products += orbits * 2 * N * N * r + orbits * N * N * N / 2;
    cubes += N * N * N;
  }
  return terms.cube * cubes + terms.product * products;
}

namespace {

// The full table's pass over a level's pairs.
template <int dim>
double full_pass_cost(double N, double pairs) {
  const CostTerms terms = cost_terms<dim>();
  return (terms.m2l_product + terms.m2l_product_row * std::min(N, kCostRowsCap)) * pairs * N * N;
}

template <int dim>
bool compression_may_pay_in(int poly_ord, bool two_stage, double pairs) {
  const double N = static_cast<double>(grid_cells<dim>(static_cast<std::uint64_t>(poly_ord) + 1));
  // modelled_factorisation_cost's Gram matrix and eigen-decomposition (both
  // stages' where two_stage, without the second stage's rank-dependent part).
  const FactorisationTerms f = factorisation_terms();
  const double stages = two_stage ? 2 : 1;
  const double before_rank =
      stages * (f.product * slot_orbits<dim>() * N * N * N / 2 + f.cube * N * N * N);
  return before_rank < full_pass_cost<dim>(N, pairs);
}

template <int dim>
bool compression_pays_in(int poly_ord, std::size_t rank, double pairs, double boxes) {
  const CostTerms terms = cost_terms<dim>();
  const double N = static_cast<double>(grid_cells<dim>(static_cast<std::uint64_t>(poly_ord) + 1));
  const double r = static_cast<double>(rank);
  const double orbits = slot_orbits<dim>(), slots = far_slots<dim>();
  // modelled_factorisation_cost's products after the eigen step: the small
  // matrices and their factors.
  const double rest = orbits * (N * N * r + N * r * r) +
                      std::min(symmetries<dim>(), slots) * N * r * r + (slots - orbits) * r * r * r;
  const double compressed =
      factorisation_terms().product * rest +
      (terms.m2l_product + terms.m2l_product_row * r) * pairs * r * r *
          factored_pair_share<dim>(poly_ord) +
      terms.m2l_product * boxes * 2 * N * r;
  return compressed < full_pass_cost<dim>(N, pairs);
}

}  // namespace

bool compression_may_pay(int dim, int poly_ord, bool two_stage, double pairs) {
  if (dim == 1) return compression_may_pay_in<1>(poly_ord, two_stage, pairs);
  if (dim == 2) return compression_may_pay_in<2>(poly_ord, two_stage, pairs);
  return compression_may_pay_in<3>(poly_ord, two_stage, pairs);
}

bool compression_pays(int dim, int poly_ord, std::size_t rank, double pairs, double boxes) {
  if (dim == 1) return compression_pays_in<1>(poly_ord, rank, pairs, boxes);
  if (dim == 2) return compression_pays_in<2>(poly_ord, rank, pairs, boxes);
  return compression_pays_in<3>(poly_ord, rank, pairs, boxes);
}

namespace {

// M2L runs at levels 2 .. Depth - 1.
int m2l_levels_at(int depth) { return std::max(depth - 2, 0); }

// How many times the compressed tables are factorised over m2l_levels
// levels: once for a kernel whose tables scale from level to level, per level
// otherwise.
int m2l_factorisations(bool once, int m2l_levels) {
  return once ? std::min(m2l_levels, 1) : m2l_levels;
}

// The modelled seconds of the products of `pairs` M2L pairs whose matrices
// have `rows` rows (nodes, or the rank when compressed).
template <int dim>
double m2l_pair_seconds(int poly_ord, double pairs, double rows, bool compressed) {
  const CostTerms terms = cost_terms<dim>();
  const double products =
      pairs * rows * rows * (compressed ? factored_pair_share<dim>(poly_ord) : 1.0);
  return (terms.m2l_product + terms.m2l_product_row * std::min(rows, kCostRowsCap)) * products;
}

// The modelled seconds of a solve with this occupancy (rank > 0:
// compressed tables of that rank, U^T m and U l per box holding targets and a
// rank x rank product per pair (or its thin factors), plus `factorisations`
// factorisations).
template <int dim>
double occupancy_cost(int poly_ord, const GridOccupancy& occupancy, double points,
                      std::size_t rank, int factorisations, bool two_stage) {
  const CostTerms terms = cost_terms<dim>();
  const double nodes = static_cast<double>(grid_cells<dim>(static_cast<std::uint64_t>(poly_ord) + 1));
  const double r = static_cast<double>(rank);
  const double rows = rank > 0 ? r : nodes;  // of each pair's matrix
  double m2l = m2l_pair_seconds<dim>(poly_ord, occupancy.m2l_pairs, rows, rank > 0);
  if (rank > 0)
    m2l += terms.m2l_product * occupancy.m2l_boxes * 2 * nodes * r +
           factorisations * modelled_factorisation_cost<dim>(poly_ord, rank, two_stage);
  return terms.near_pair * occupancy.near_pairs + m2l + terms.box * occupancy.boxes +
         terms.occupied_box * occupancy.m2l_boxes + terms.point_node * points * nodes;
}

}  // namespace

template <int dim>
double modelled_fmm_cost(int poly_ord, int Depth, std::size_t n_targets, std::size_t n_sources,
                         std::size_t rank, int factorisations, bool two_stage,
                         double near_pair_cost) {
  // Uniform points fill every box (uniform_m2l_pairs).
  const double N = static_cast<double>(n_targets), M = static_cast<double>(n_sources);
  GridOccupancy occupancy;
  for (int level = 0; level < Depth; ++level) {
    const double side = static_cast<double>(std::uint64_t{1} << level);
    const double cells = std::pow(side, dim);
    occupancy.boxes += cells;
    if (level >= 2) {
      occupancy.m2l_pairs += uniform_m2l_pairs<dim>(side);
      occupancy.m2l_boxes += cells;
      occupancy.m2l_levels += 1;
    }
    if (level == Depth - 1)
      occupancy.near_pairs =
          near_pair_cost * N * M * std::pow(3 * side - 2, dim) / (cells * cells);
  }
  return occupancy_cost<dim>(poly_ord, occupancy, N + M, rank, factorisations, two_stage);
}

template <int dim>
double modelled_fmm_cost(int poly_ord, const GridOccupancy& occupancy, std::size_t n_targets,
                         std::size_t n_sources, std::size_t rank, bool once, bool two_stage) {
  const int factorisations = m2l_factorisations(once, occupancy.m2l_levels);
  return occupancy_cost<dim>(poly_ord, occupancy,
                             static_cast<double>(n_targets) + static_cast<double>(n_sources), rank,
                             factorisations, two_stage);
}

template <int dim>
int cheapest_depth(int poly_ord, std::size_t n_targets, std::size_t n_sources,
                   double near_pair_cost, int deepest_allowed) {
  int best = 1;
  double best_cost =
      modelled_fmm_cost<dim>(poly_ord, 1, n_targets, n_sources, 0, 0, false, near_pair_cost);
  const int deepest =
      std::min(deepest_depth<dim>(std::max(n_targets, n_sources)), deepest_allowed);
  for (int depth = 2; depth <= deepest; ++depth) {
    const double cost = modelled_fmm_cost<dim>(poly_ord, depth, n_targets, n_sources, 0, 0,
                                               false, near_pair_cost);
    if (cost < best_cost) {
      best = depth;
      best_cost = cost;
    }
  }
  return best;
}

template <int dim>
double modelled_region_cost(int poly_ord, std::size_t n_targets, std::size_t n_sources,
                            std::size_t rank, bool shared, bool two_stage,
                            double near_pair_cost) {
  const int depth = cheapest_depth<dim>(poly_ord, n_targets, n_sources, near_pair_cost);
  if (depth < 3) return std::numeric_limits<double>::infinity();
  const int factorisations = rank > 0 && !shared ? depth - 2 : 0;
  return kClusteredCostFactor * modelled_fmm_cost<dim>(poly_ord, depth, n_targets, n_sources,
                                                       rank, factorisations, two_stage,
                                                       near_pair_cost);
}

template <int dim>
double modelled_direct_cost(double pairs, double near_pair_cost) {
  return cost_terms<dim>().near_pair * near_pair_cost * pairs;
}

// The seconds of a source read into a far pair's batch: the far boxes'
// sources are copied box after box once per evaluation (one read from
// anywhere in the caller's arrays each, about 44 ns: 10^6 points of a
// sphere's surface gathered 3.69*10^6 sources in 163 ms) and then read in
// order by each target box beside them. Measured on a Gaussian blob of
// 9*10^4 points (3-D 1/r, tol 1e-6, Depth 5, one thread; 1.0 s without far
// pairs) and the sphere of 10^6 points: the blob took 0.94 s at 1e-8
// (M2L 0.40 s) against 0.96 s at 4.4e-8 (M2L 0.46 s) and 0.96-0.98 s at
// 3e-9 (the direct sums 0.05 s dearer); the sphere's near field was the
// same at 1e-8 and 4.4e-8 and 0.1 s dearer at 3e-9.
constexpr double kFarPairGatheredSource = 1e-8;

template <int dim>
FarPairCosts far_pair_costs(int poly_ord, std::size_t rank, double near_pair_cost) {
  if (rank == 0) return {};
  return {m2l_pair_seconds<dim>(poly_ord, 1, static_cast<double>(rank), true),
          modelled_direct_cost<dim>(1, near_pair_cost), kFarPairGatheredSource};
}

template <int dim>
bool near_region_pays(int poly_ord, std::size_t n_targets, std::size_t n_sources,
                      std::size_t rank, bool shared, bool two_stage, double near_pair_cost) {
  const double direct = modelled_direct_cost<dim>(
      static_cast<double>(n_targets) * static_cast<double>(n_sources), near_pair_cost);
  return direct > modelled_region_cost<dim>(poly_ord, n_targets, n_sources, rank, shared,
                                            two_stage, near_pair_cost);
}

template <class Scalar, int dim>
FmmSettings cheapest_settings_for(int poly_ord, double tol, std::size_t n_targets,
                                  std::size_t n_sources, CompressionOptions compression,
                                  const std::vector<double>* error_table) {
  const double near_cost = compression.near_pair_cost;
  const std::vector<double>& errors =
      error_table ? *error_table : fmm_error_table<Scalar, dim>();
  if (poly_ord < 1 || static_cast<std::size_t>(poly_ord) > errors.size())
    return {poly_ord, cheapest_depth<dim>(poly_ord, n_targets, n_sources, near_cost), 0.0};
  FmmSettings best{
      poly_ord,
      cheapest_depth<dim>(
          poly_ord, n_targets, n_sources, near_cost,
          deepest_depth_within<dim>(compression, modelled_setting_error(errors, poly_ord, 0), tol)),
      0.0};
  const double eps = paired_m2l_compression<Scalar, dim>(poly_ord);
  const std::size_t rank = modelled_m2l_rank<Scalar, dim>(poly_ord);
  const std::size_t nodes = grid_cells<dim>(static_cast<std::uint64_t>(poly_ord) + 1);
  const double compressed_error = modelled_setting_error(errors, poly_ord, eps);
  if (!compression.allowed || !(eps > 0) || rank == 0 || rank >= nodes ||
      !(compressed_error <= tol))
    return best;
  double best_cost = modelled_fmm_cost<dim>(poly_ord, best.Depth, n_targets, n_sources, 0, 0,
                                            false, near_cost);
  const int deepest = std::min(deepest_depth<dim>(std::max(n_targets, n_sources)),
                               deepest_depth_within<dim>(compression, compressed_error, tol));
  // M2L runs at levels 2 .. Depth - 1: none below Depth 3.
  for (int depth = 3; depth <= deepest; ++depth) {
    const double cost =
        modelled_fmm_cost<dim>(poly_ord, depth, n_targets, n_sources, rank,
                               m2l_factorisations(compression.once, m2l_levels_at(depth)),
                               takes_two_stage_factorisation(eps), near_cost);
    if (cost < best_cost) {
      best = {poly_ord, depth, eps};
      best_cost = cost;
    }
  }
  return best;
}

template <class Scalar>
std::invalid_argument unreachable_tolerance(double tol, double smallest, bool for_kernel) {
  std::ostringstream message;
  message << "tolerance " << tol << " is below what the fmm model reaches in this class ("
          << smallest << (for_kernel ? " for this kernel" : "") << "); use the \"exact\" solver"
          << (std::is_same_v<Scalar, float> ? " or the float64 class" : "");
  return std::invalid_argument(message.str());
}

template std::invalid_argument unreachable_tolerance<float>(double, double, bool);
template std::invalid_argument unreachable_tolerance<double>(double, double, bool);

template <class Scalar, int dim>
FmmSettings choose_fmm_settings(double tol, std::size_t n_targets, std::size_t n_sources,
                                CompressionOptions compression,
                                const std::vector<double>* error_table) {
  const std::vector<double>& errors =
      error_table ? *error_table : fmm_error_table<Scalar, dim>();
  const double smallest = smallest_tolerance_of(errors);
  if (!(tol >= smallest)) throw unreachable_tolerance<Scalar>(tol, smallest, error_table);
  FmmSettings best;
  double best_cost = std::numeric_limits<double>::infinity();
  for (std::size_t p = 1; p <= errors.size(); ++p) {
    if (modelled_setting_error(errors, static_cast<int>(p), 0) > tol) continue;
    const FmmSettings settings =
        cheapest_settings_for<Scalar, dim>(static_cast<int>(p), tol, n_targets, n_sources,
                                           compression, &errors);
    const double cost =
        settings.m2l_compression > 0
            ? modelled_fmm_cost<dim>(
                  settings.poly_ord, settings.Depth, n_targets, n_sources,
                  modelled_m2l_rank<Scalar, dim>(settings.poly_ord),
                  m2l_factorisations(compression.once, m2l_levels_at(settings.Depth)),
                  takes_two_stage_factorisation(settings.m2l_compression),
                  compression.near_pair_cost)
            : modelled_fmm_cost<dim>(settings.poly_ord, settings.Depth, n_targets, n_sources, 0,
                                     0, false, compression.near_pair_cost);
    if (cost < best_cost) {
      best = settings;
      best_cost = cost;
    }
  }
  return best;
}

#define VORN_INSTANTIATE(S, D)                                                        \
  template const std::vector<double>& fmm_error_table<S, D>();                        \
  template double smallest_fmm_tolerance<S, D>();                                     \
  template double paired_m2l_compression<S, D>(int);                                  \
  template std::size_t modelled_m2l_rank<S, D>(int);                                  \
  template std::vector<double> model_error_table<S, D>(                              \
      const std::optional<ModelledKernel>&);                                          \
  template FmmSettings cheapest_settings_for<S, D>(int, double, std::size_t,          \
                                                   std::size_t, CompressionOptions,   \
                                                   const std::vector<double>*);       \
  template FmmSettings choose_fmm_settings<S, D>(double, std::size_t, std::size_t,    \
                                                 CompressionOptions,                  \
                                                 const std::vector<double>*);
VORN_FOR_EACH_VARIANT(VORN_INSTANTIATE)
#undef VORN_INSTANTIATE
template double modelled_fmm_cost<1>(int, int, std::size_t, std::size_t, std::size_t, int,
                                     bool, double);
template double modelled_fmm_cost<2>(int, int, std::size_t, std::size_t, std::size_t, int,
                                     bool, double);
template double modelled_fmm_cost<3>(int, int, std::size_t, std::size_t, std::size_t, int,
                                     bool, double);
template double modelled_factorisation_cost<1>(int, std::size_t, bool);
template double modelled_factorisation_cost<2>(int, std::size_t, bool);
template double modelled_factorisation_cost<3>(int, std::size_t, bool);
template double modelled_fmm_cost<1>(int, const GridOccupancy&, std::size_t, std::size_t,
                                     std::size_t, bool, bool);
template double modelled_fmm_cost<2>(int, const GridOccupancy&, std::size_t, std::size_t,
                                     std::size_t, bool, bool);
template double modelled_fmm_cost<3>(int, const GridOccupancy&, std::size_t, std::size_t,
                                     std::size_t, bool, bool);
template double modelled_region_cost<1>(int, std::size_t, std::size_t, std::size_t, bool, bool, double);
template double modelled_region_cost<2>(int, std::size_t, std::size_t, std::size_t, bool, bool, double);
template double modelled_region_cost<3>(int, std::size_t, std::size_t, std::size_t, bool, bool, double);
template double modelled_direct_cost<1>(double, double);
template double modelled_direct_cost<2>(double, double);
template double modelled_direct_cost<3>(double, double);
template FarPairCosts far_pair_costs<1>(int, std::size_t, double);
template FarPairCosts far_pair_costs<2>(int, std::size_t, double);
template FarPairCosts far_pair_costs<3>(int, std::size_t, double);
template bool near_region_pays<1>(int, std::size_t, std::size_t, std::size_t, bool, bool, double);
template bool near_region_pays<2>(int, std::size_t, std::size_t, std::size_t, bool, bool, double);
template bool near_region_pays<3>(int, std::size_t, std::size_t, std::size_t, bool, bool, double);
template int cheapest_depth<1>(int, std::size_t, std::size_t, double, int);
template int cheapest_depth<2>(int, std::size_t, std::size_t, double, int);
template int cheapest_depth<3>(int, std::size_t, std::size_t, double, int);

}  // namespace vorn
