// The per-kernel error tables of the "fmm" tolerance model
// (vorn/tolerance_model.hpp, kernel_error_table).
//
// Each row: a catalogue kernel, the ratio of its length (kernel_length) to
// the bounding cube's edge (0 for a kernel without one), and the error
// max_i |ans_i - exact_i| / max_i |exact_i| over 400 sampled targets at
// poly_ord 1, 2, ..., for N = M = 20,000 uniform random points in the unit
// cube (targets and sources drawn apart), weights uniform in [0, 1),
// trans_sym_flag 1, full tables, Depth 4, before the safety factor, at
// ratios from 2 down to 1/64 in half octaves. Measured with
//   PYTHONPATH=build/dev python benchmarks/measure_kernel_errors.py
// (its docstring says why a grid's levels are read by ratio). In 3-D the
// points are about 1/27 of the edge apart: the rows below that were measured
// with fewer points than one per kernel length, where max |exact| is set by
// the nearest sources; data much denser than that relative to the length
// may show larger relative errors (the safety factor covers a part).
#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "vorn/tolerance_model.hpp"
#include "vorn/types.hpp"

namespace vorn {
namespace {

struct KernelErrorRow {
  KernelKind kind;
  double ratio;
  std::vector<double> errors;
};

using K = KernelKind;

template <class Scalar, int dim>
const std::vector<KernelErrorRow>& kernel_error_rows() {
  if constexpr (std::is_same_v<Scalar, double>) {
    if constexpr (dim == 1) {
      static const std::vector<KernelErrorRow> rows = {
#include "kernel_error_rows_d1.inc"
      };
      return rows;
    } else if constexpr (dim == 2) {
      static const std::vector<KernelErrorRow> rows = {
#include "kernel_error_rows_d2.inc"
      };
      return rows;
    } else {
      static const std::vector<KernelErrorRow> rows = {
#include "kernel_error_rows_d3.inc"
      };
      return rows;
    }
  } else {
    if constexpr (dim == 1) {
      static const std::vector<KernelErrorRow> rows = {
#include "kernel_error_rows_f1.inc"
      };
      return rows;
    } else if constexpr (dim == 2) {
      static const std::vector<KernelErrorRow> rows = {
#include "kernel_error_rows_f2.inc"
      };
      return rows;
    } else {
      static const std::vector<KernelErrorRow> rows = {
#include "kernel_error_rows_f3.inc"
      };
      return rows;
    }
  }
}

}  // namespace

template <class Scalar, int dim>
std::vector<double> kernel_error_table(ModelledKernel kernel) {
  const std::vector<KernelErrorRow>& rows = kernel_error_rows<Scalar, dim>();
  // The largest measured ratio not above the kernel's; 0 reads every row.
  double from = 0;
  if (std::isfinite(kernel.ratio) && kernel.ratio > 0)
    for (const KernelErrorRow& row : rows)
      if (row.kind == kernel.kind && row.ratio <= kernel.ratio) from = std::max(from, row.ratio);
  std::vector<double> worst;
  for (const KernelErrorRow& row : rows) {
    if (row.kind != kernel.kind || row.ratio < from) continue;
    if (worst.empty()) worst.assign(row.errors.size(), 0.0);
    for (std::size_t p = 0; p < worst.size(); ++p) worst[p] = std::max(worst[p], row.errors[p]);
  }
  return worst.empty() ? fmm_error_table<Scalar, dim>() : worst;
}

template <class Scalar, int dim>
double least_error_beyond_common_orders() {
  const std::size_t common = fmm_error_table<Scalar, dim>().size();
  double least = std::numeric_limits<double>::infinity();
  for (const KernelErrorRow& row : kernel_error_rows<Scalar, dim>())
    for (std::size_t p = common; p < row.errors.size(); ++p) least = std::min(least, row.errors[p]);
  return least;
}

#define VORN_INSTANTIATE(S, D)                                          \
  template std::vector<double> kernel_error_table<S, D>(ModelledKernel); \
  template double least_error_beyond_common_orders<S, D>();
VORN_FOR_EACH_VARIANT(VORN_INSTANTIATE)
#undef VORN_INSTANTIATE

}  // namespace vorn
