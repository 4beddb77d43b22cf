// The tolerance model of "fmm": from a tolerance and the point counts, the
// poly_ord, Depth and M2L compression that reach it at the least modelled
// cost (set_tolerance; src/fmm_core/tolerance_model.cpp holds the measured
// constants and says how they were measured). The constants are compiled
// in, so the same inputs choose the same settings on every machine.
//
// Compression (vorn/m2l_compression.hpp) is paired with the poly_ord: its
// eps is the largest (one significant digit) whose measured error (eps times
// the measured error per eps) stays below the interpolation error the model
// assumes for that poly_ord (the measured error times the safety factor);
// none when that eps is below the floor. A compressed setting counts the
// kernel's interpolation error times the safety plus the compression's
// error at that eps against the tolerance, and it is
// chosen where its modelled cost - compressed M2L at the modelled rank plus
// the factorisation, once for 1/r, at every M2L level otherwise - is below
// that of the full tables.
#pragma once

#include <cmath>
#include <cstddef>
#include <optional>
#include <stdexcept>
#include <vector>

#include "vorn/kernel.hpp"

namespace vorn {

struct FmmSettings {
  int poly_ord = 1;
  int Depth = 1;
  double m2l_compression = 0;  // 0: full offset tables
};

// What the model knows of the kernel: whether it may compress (offset
// tables of a catalogue kernel), whether one factorisation serves every level
// (1/r), what a near-field pair costs relative to 1/r's (near_pair_cost),
// and whether it grows like 1/r at the origin (1/r and Yukawa; a user
// kernel, which the model reads as 1/r), whose error in 1-D grows with the
// grid's M2L levels (error_growth).
struct CompressionOptions {
  bool allowed = false;
  bool once = false;
  double near_pair_cost = 1;
  bool like_inverse_distance = false;
};

// The CPU time of a catalogue kernel's near-field pair over 1/r's (measured
// with "exact"); 1 for a user kernel (none). The cost terms were fitted on
// 1/r: a kernel with an exp or log costs three to four times as much per
// pair, which makes deeper grids pay. with_gradient: the pair's sum and
// gradient together (1/r's 1.85 for a user kernel), which a solve for
// gradients pays in its near field.
double near_pair_cost(std::optional<KernelKind> kind, bool with_gradient = false);

// What the model knows of a kernel (a catalogue kind; none: a user kernel):
// a catalogue kernel's tables may be compressed, 1/r's factorisation serves
// every level, and its near-field pairs cost near_pair_cost(kind,
// with_gradient).
CompressionOptions compression_options_for(std::optional<KernelKind> kind, bool with_gradient);

// The error of "fmm" at poly_ord 1, 2, ... (entry p - 1): measured on
// uniform data, worst over four kernels, before the safety factor. The
// table of user kernels; a catalogue kernel has its own (kernel_error_table).
template <class Scalar, int dim>
const std::vector<double>& fmm_error_table();

// A catalogue kernel as the model reads its errors: the kind and the ratio
// of its length (kernel_length) to the edge of the bounding cube.
struct ModelledKernel {
  KernelKind kind = KernelKind::laplace;
  double ratio = 0;
};

// The error of "fmm" at poly_ord 1, 2, ... for a catalogue kernel, measured
// per kernel over lengths from 2 to 1/64 of the cube's edge
// (src/fmm_core/kernel_error_tables.cpp). A grid deeper than the measured
// one adds levels of smaller boxes, on which the kernel looks as it does at
// a larger ratio, so each entry is the worst of the rows measured at the
// largest ratio not above `ratio` and at every larger one; every row for a
// ratio below them all (or 0, not finite). A kernel without a length has one
// row.
template <class Scalar, int dim>
std::vector<double> kernel_error_table(ModelledKernel kernel);

// The table the model uses: the catalogue kernel's own, fmm_error_table
// without one (a user kernel).
template <class Scalar, int dim>
std::vector<double> model_error_table(const std::optional<ModelledKernel>& kernel);

// A measured error is multiplied by this before it is compared with a
// tolerance: other point sets and kernels than the measured ones have
// somewhat larger errors.
inline constexpr double kToleranceSafety = 4.0;

// The Depth the error tables were measured at (levels 2 and 3 run M2L).
inline constexpr int kErrorTablesDepth = 4;

// How many times the error of a grid of this Depth is the tables'. In 1-D,
// a kernel like 1/r (CompressionOptions::like_inverse_distance) adds about
// as much error at each M2L level as at the one above it, since every level
// of boxes holds as much of its sum; elsewhere the finer levels add less and
// less (1). On uniform points a level adds about half the tables' error (they
// hold two M2L levels), on clustered points more: each level beyond the
// tables' is counted as adding their whole error again. Measured (uniform
// points, N = M = 1.28*10^5, targets and sources drawn apart, settings by
// hand; the error at Depth 4 / 10 / 18):
// - 1-D 1/r: poly_ord 1 7.2e-5 / 3.4e-4 / 7.1e-4, poly_ord 4 1.2e-7 /
//   1.9e-7 / 7.0e-7, poly_ord 8 5.9e-11 / 8.5e-11 / 7.4e-10; Yukawa
//   (kappa 1 and 30) within 15% of 1/r from Depth 8;
// - 1-D log and thin_plate, and kernels with a length (exponential and
//   cauchy, scale 1/20 of the edge), level off by Depth 8;
// - 2-D 1/r, 2*10^5 points: poly_ord 1 8.3e-3 at Depth 4, 1.2e-2 from
//   Depth 8 to 10; poly_ord 4 7.3-7.8e-6 from Depth 4 to 10.
// Clustered, on a grid of Depth 18: three 1-D Gaussian blobs (sigma 10^-4
// to 10^-2, 1.28*10^5 targets, 6.4*10^4 sources, coordinates rounded to
// float32) had 9.3e-3 at poly_ord 1, 3.0e-4 at 2, 2.0e-6 at 5, 1.1e-7 at 6
// and 2.2e-9 at 8, where the tables hold 6.5e-5, 5.7e-6, 2.3e-8, 2.5e-9
// and 5.8e-11: 143, 53, 87, 44 and 38 times theirs.
template <int dim>
double error_growth(const CompressionOptions& kernel, int Depth) {
  if (dim != 1 || !kernel.like_inverse_distance || Depth <= kErrorTablesDepth) return 1.0;
  return static_cast<double>(Depth - kErrorTablesDepth + 1);
}

// The deepest grid on which a setting whose modelled error at the tables'
// Depth is `error` (modelled_setting_error) stays within tol by
// error_growth (kErrorTablesDepth when it does not even there);
// kUnboundedDepth where the error does not grow.
inline constexpr int kUnboundedDepth = 64;
template <int dim>
int deepest_depth_within(const CompressionOptions& kernel, double error, double tol) {
  if (!(error_growth<dim>(kernel, kErrorTablesDepth + 1) > 1)) return kUnboundedDepth;
  int depth = kErrorTablesDepth;
  while (depth < kUnboundedDepth && error * error_growth<dim>(kernel, depth + 1) <= tol)
    ++depth;
  return depth;
}

// The gradient of "fmm"'s interpolant is about this much less accurate than
// its values (tests/python/test_gradients.py measures 10 to 100 at poly_ord 4
// and 6, relative to the largest gradient): settings meant to hold a
// gradient to tol are chosen for tol / kGradientLoss.
inline constexpr double kGradientLoss = 30.0;

// The smallest tolerance the model reaches in this class: by fmm_error_table,
// or by a catalogue kernel measured at higher poly_ord than that table (1/r
// in 3-D float64, up to poly_ord 14). set_tolerance refuses any below it; a
// solve refuses one below what its own kernel's table reaches on its points.
// (Rows of very sharp kernels hold errors near rounding at every poly_ord,
// since their sums come from the nearest sources alone; they do not lower
// what the class reaches.)
template <class Scalar, int dim>
double smallest_fmm_tolerance();

// The refusal of a tolerance below `smallest`, what the model reaches in
// this class (for_kernel: with this kernel on its points).
template <class Scalar>
std::invalid_argument unreachable_tolerance(double tol, double smallest, bool for_kernel);

// The least error a catalogue kernel's row holds beyond fmm_error_table's
// poly_ord (infinity where no row goes beyond it).
template <class Scalar, int dim>
double least_error_beyond_common_orders();
// The smallest tolerance a table reaches (its least entry times the safety).
double smallest_tolerance_of(const std::vector<double>& errors);

// The modelled error of poly_ord at the tables' Depth: the entry of
// `errors` (the model's table) times the safety, plus the compression's
// measured error at eps (0: full tables).
double modelled_setting_error(const std::vector<double>& errors, int poly_ord, double eps);

// The eps paired with poly_ord (0: none reaches, the tables stay full).
template <class Scalar, int dim>
double paired_m2l_compression(int poly_ord);

// The modelled rank of a compressed table at poly_ord and its paired eps.
template <class Scalar, int dim>
std::size_t modelled_m2l_rank(int poly_ord);

// Modelled seconds of one factorisation at poly_ord and rank; two_stage:
// below the Gram matrix's resolution (vorn/m2l_compression.hpp).
template <int dim>
double modelled_factorisation_cost(int poly_ord, std::size_t rank, bool two_stage = false);

// M2L pairs on a grid of `side` boxes per axis when every box holds points:
// per axis, a box's neighbours are the 3 around it and its list block the 6
// of its parent's neighbours' children, clipped to the grid, so that they
// count (3s - 2)^dim neighbour pairs and (6s - 8)^dim block pairs (s >= 2),
// as occupancy.cpp counts them on the points.
template <int dim>
double uniform_m2l_pairs(double side) {
  if (side < 2) return 0;
  return std::pow(6 * side - 8, dim) - std::pow(3 * side - 2, dim);
}

// Whether a level's compressed table of this rank, known once the
// factorisation's eigen step has found it, costs less than the full table:
// the rest of the factorisation plus the compressed pass over `pairs` M2L
// pairs of `boxes` boxes against the full pass over the same pairs (the
// full matrices are at hand: the representatives' made the Gram matrix).
bool compression_pays(int dim, int poly_ord, std::size_t rank, double pairs, double boxes);
// Whether it may pay at all: the factorisation's steps before the rank is
// known (the Gram matrix and its eigen-decomposition; both stages' with
// two_stage) cost less than the full pass over the level's pairs.
bool compression_may_pay(int dim, int poly_ord, bool two_stage, double pairs);

// Modelled seconds of one "fmm" solve (shape only: the ratios between
// settings are what the choice uses); rank > 0: compressed tables of that
// rank with `factorisations` factorisations.
// near_pair_cost: of the kernel's near-field pairs (near_pair_cost()).
template <int dim>
double modelled_fmm_cost(int poly_ord, int Depth, std::size_t n_targets, std::size_t n_sources,
                         std::size_t rank = 0, int factorisations = 0, bool two_stage = false,
                         double near_pair_cost = 1);

// Near regions (VORN::NearRegion): a box whose heavy neighbours hold at
// least this many sources each is a candidate (lighter boxes cost their
// direct sums less than any solve's fixed work).
inline constexpr std::size_t kNearRegionHeavySources = 2048;
// A region's solve covers its cluster's core: per axis, the range of its
// points' coordinates without this share at either end (a few uniform
// points around a blob would otherwise stretch the region's cube to the
// whole box); the points beyond are summed directly.
inline constexpr double kRegionTrim = 1e-3;
// ... and at most this many points at either end: each point beyond the
// core meets the whole cluster directly (a target beyond it all of the
// region's sources, a source beyond it all of the region's targets), so a
// share would make that work grow with the square of the cluster's points;
// a count keeps it linear. The count is the share of the clusters of 10^5
// points the share was measured on (a core's points: targets and sources).
inline constexpr std::size_t kRegionTrimmedAtMost = 200;
// A region's heavy boxes hold one cluster where their cores (as above, each
// box's sources) lie closer than this many times the larger core's extent;
// farther apart (two blobs in neighbouring boxes), each cluster is a region
// of its own and the pairs of clusters meet in regions of their own (a
// cube over both would resolve neither).
inline constexpr double kClusterGapPerExtent = 1.0;
// A solve's Depth counts the near regions it will find: their modelled
// solve (modelled_region_cost) times this factor in place of their boxes'
// heavy pairs, so that the grid need not resolve what the regions take (0:
// regions are not counted). The factor is what a region costs in a solve
// beyond its own solve (its points gathered, its hierarchy, the targets
// and sources around its core summed directly), measured (1/r, one thread,
// tol 1e-6):
// - 3-D: 1 (10^6 points, 90% in ten blobs of sigma 1e-3: Depth 5, 18.2 s
//   against 18.9 s at Depth 6 without; two such blobs of 1.8*10^5 points
//   each, 0.02 apart among 4*10^4 uniform points: 7.7 s against 16.5 s);
// - 2-D: 4, as a region's extras weigh more beside solves that cost far
//   less per point (2*10^5 points in two blobs 0.4 apart: sigma 1e-3,
//   Depth 3, 0.83 s against 2.27 s at Depth 11 without counting; 10^6
//   points, sigma 1e-3: 4.18 s against 11.10 s; sigma 1e-2 and 3e-3 keep
//   the Depth the boxes alone give, 10 and 11, 0.50 and 0.71 s, where 1
//   took Depth 3 and 0.90 s, 2 Depth 3 and 0.85 s at sigma 3e-3);
// - 1-D: not measured, not counted.
template <int dim>
constexpr double near_region_depth_factor() {
  return dim == 3 ? 1.0 : dim == 2 ? 4.0 : 0.0;
}
// Regions inside regions, at most this deep.
inline constexpr int kNearRegionNesting = 2;
// A region's points are clustered (that is why it exists): its solve is
// modelled at this many times the cost of uniform points of the same counts
// (measured, 3-D 1/r, tol 1e-6, one thread: the core of a Gaussian blob of
// 9*10^4 points in its region took 0.77 CPU s, as many uniform points 0.75 s;
// the margin is for clusters less regular than a Gaussian).
inline constexpr double kClusteredCostFactor = 1.25;

// The modelled seconds of a region's own solve (n_targets targets,
// n_sources sources): the uniform model's cheapest Depth times
// kClusteredCostFactor (infinity where that Depth has no M2L level: the
// solve would be a direct sum all the same); rank > 0: compressed tables of
// that rank, scaled from the solve's own (shared: 1/r) or factorised at
// every M2L level.
template <int dim>
double modelled_region_cost(int poly_ord, std::size_t n_targets, std::size_t n_sources,
                            std::size_t rank, bool shared, bool two_stage,
                            double near_pair_cost);

// The modelled seconds of a direct sum of these pairs.
template <int dim>
double modelled_direct_cost(double pairs, double near_pair_cost);

// What decides whether the pair of two well-separated finest boxes is summed
// directly rather than through M2L (vorn/far_pairs.hpp), in modelled
// seconds: the product of one compressed pair of M2L, a near-field pair of
// the kernel and a source gathered into the batch of a far pair. No pair
// pays with full tables (rank 0: m2l_pair 0).
struct FarPairCosts {
  double m2l_pair = 0;
  double near_pair = 0;
  double gathered_source = 0;
  bool direct_pays(double targets, double sources) const {
    return sources * (targets * near_pair + gathered_source) < m2l_pair;
  }
};
template <int dim>
FarPairCosts far_pair_costs(int poly_ord, std::size_t rank, double near_pair_cost);

// Whether a region's own solve is modelled cheaper than the direct sum of
// its pairs.
template <int dim>
bool near_region_pays(int poly_ord, std::size_t n_targets, std::size_t n_sources,
                      std::size_t rank, bool shared, bool two_stage, double near_pair_cost);

// The cheapest Depth for this poly_ord and these counts (full tables), at
// most deepest_allowed.
template <int dim>
int cheapest_depth(int poly_ord, std::size_t n_targets, std::size_t n_sources,
                   double near_pair_cost = 1, int deepest_allowed = kUnboundedDepth);

// What the cost of "fmm" on given points depends on beyond their counts,
// for one Depth: the near-field pairs of the finest level, the M2L pairs
// (a box holding targets and a listed box holding sources) and the boxes
// holding targets of levels 2 .. finest, the M2L levels, and the boxes of
// all levels.
struct GridOccupancy {
  double near_pairs = 0;
  double m2l_pairs = 0;
  double m2l_boxes = 0;
  int m2l_levels = 0;
  double boxes = 0;
};

// Modelled seconds of one "fmm" solve with this occupancy (the terms of
// modelled_fmm_cost, counted on the points instead of assumed uniform;
// near_pairs in pairs of 1/r, scaled by near_pair_cost for other kernels);
// rank > 0: compressed tables of that rank, factorised once (`once`) or at
// every M2L level.
template <int dim>
double modelled_fmm_cost(int poly_ord, const GridOccupancy& occupancy, std::size_t n_targets,
                         std::size_t n_sources, std::size_t rank = 0, bool once = false,
                         bool two_stage = false);

// The cheapest Depth and compression for this poly_ord and these counts:
// full tables, or compressed ones where allowed, a paired eps exists and
// the modelled error of poly_ord (from `errors`, the model's table:
// model_error_table; null: fmm_error_table) times the safety plus the
// compression's measured error at the paired eps is within tol, each on
// grids no deeper than error_growth keeps it there. (The eps is paired with
// fmm_error_table: a kernel smoother than that table's leaves less room for
// it, a sharper one more.)
template <class Scalar, int dim>
FmmSettings cheapest_settings_for(int poly_ord, double tol, std::size_t n_targets,
                                  std::size_t n_sources, CompressionOptions compression,
                                  const std::vector<double>* errors = nullptr);

// The cheapest (poly_ord, Depth, compression) whose measured error (in
// `errors`, null: fmm_error_table) times the safety is within tol;
// std::invalid_argument when tol is below what the table reaches.
template <class Scalar, int dim>
FmmSettings choose_fmm_settings(double tol, std::size_t n_targets, std::size_t n_sources,
                                CompressionOptions compression = {},
                                const std::vector<double>* errors = nullptr);

}  // namespace vorn
