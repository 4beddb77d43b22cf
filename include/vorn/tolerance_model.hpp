// The tolerance model of "fmm": from a tolerance and the point counts, the
// poly_ord and Depth that reach it at the least modelled cost
// (set_tolerance; src/fmm_core/tolerance_model.cpp holds the measured
// constants and says how they were measured). The constants are compiled
// in, so the same inputs choose the same settings on every machine.
#pragma once

#include <cstddef>
#include <vector>

namespace vorn {

struct FmmSettings {
  int poly_ord = 1;
  int Depth = 1;
};

// The error of "fmm" at poly_ord 1, 2, ... (entry p - 1): measured on
// uniform data, worst over four kernels, before the safety factor.
template <class Scalar, int dim>
const std::vector<double>& fmm_error_table();

// A measured error is multiplied by this before it is compared with a
// tolerance: other point sets and kernels than the measured ones have
// somewhat larger errors.
inline constexpr double kToleranceSafety = 4.0;

// The smallest tolerance the model reaches (the last entry times the safety).
template <class Scalar, int dim>
double smallest_fmm_tolerance();

// Modelled seconds of one "fmm" solve (shape only: the ratios between
// settings are what the choice uses).
template <int dim>
double modelled_fmm_cost(int poly_ord, int Depth, std::size_t n_targets, std::size_t n_sources);

// The cheapest Depth for this poly_ord and these counts.
template <int dim>
int cheapest_depth(int poly_ord, std::size_t n_targets, std::size_t n_sources);

// What the cost of "fmm" on given points depends on beyond their counts,
// for one Depth: the near-field pairs of the finest level, the M2L pairs
// (a box holding targets and a listed box holding sources) of levels
// 2 .. finest, and the boxes of all levels.
struct GridOccupancy {
  double near_pairs = 0;
  double m2l_pairs = 0;
  double boxes = 0;
};

// Modelled seconds of one "fmm" solve with this occupancy (the terms of
// modelled_fmm_cost, counted on the points instead of assumed uniform).
template <int dim>
double modelled_fmm_cost(int poly_ord, const GridOccupancy& occupancy, std::size_t n_targets,
                         std::size_t n_sources);

// The cheapest (poly_ord, Depth) whose measured error times the safety is
// within tol; std::invalid_argument when tol is below smallest_fmm_tolerance.
template <class Scalar, int dim>
FmmSettings choose_fmm_settings(double tol, std::size_t n_targets, std::size_t n_sources);

}  // namespace vorn
