// The block loops of vorn/kernel_loops.hpp for one kernel kind; included by
// the translation unit of each kind, which instantiates compiled_loops.
#pragma once

#include <cstddef>

#include "vorn/fatal.hpp"
#include "vorn/isa.hpp"
#include "vorn/kernel.hpp"
#include "vorn/kernel_loops.hpp"

namespace vorn {
namespace kernel_loops_impl {

// kMaskedLanes targets copied into local arrays, which stay in registers
// (the caller's arrays would be stored and reloaded for every term).
template <class Scalar, int dim, KernelKind kind, bool masked, bool exclude>
void accumulate_lanes(const RadialConstants& constants, const Scalar* const* x_in,
                      const Point<Scalar, dim>* points, const Scalar* values, std::size_t terms,
                      Scalar* sum_out, const bool* on_in) {
  constexpr std::size_t L = kMaskedLanes;
  const CompiledKernel<Scalar, dim, kind> kernel{constants};
  Scalar x[dim][L];
  Scalar sum[L];
  bool on[L];
  // The incoming sums are the starting values, so a caller can chain several calls over
  // consecutive ranges of points into one running sum. It must set sum_out itself before the first
  // call.
  for (std::size_t b = 0; b < L; ++b) {
    for (int d = 0; d < dim; ++d) x[d][b] = x_in[d][b];
    sum[b] = sum_out[b];
    // Without a mask on_in may be null, as Accumulate::run passes it, so it is read only when
    // masked is true.
    on[b] = masked ? on_in[b] : true;
  }
  for (std::size_t f = 0; f < terms; ++f) {
    Scalar y[dim];
    for (int d = 0; d < dim; ++d) y[d] = points[f][d];
    const Scalar value = values[f];
#pragma GCC ivdep
    // Each lane reads and writes only its own sum[b], which is what makes the promise of no
    // loop-carried dependence true. The terms advance in the outer loop, so every lane adds
    // points[0], points[1] and so on in that order, however the lanes are vectorised.
    for (std::size_t b = 0; b < L; ++b) {
      const auto at_x = [&](int d) { return x[d][b]; };
      const auto at_y = [&](int d) { return y[d]; };
      const Scalar added = kernel.evaluate(at_x, at_y) * value + sum[b];
      if constexpr (masked || exclude) {
        // The term is computed for every lane and then kept or dropped by a selection, so the loop
        // body has no branch. Plain & rather than && serves the same end. A dropped lane gets its
        // old sum back unchanged; multiplying by a 0 or 1 mask would not do, since an infinite
        // kernel value at a coincident pair times 0 is NaN.
        bool take = on[b];
        if constexpr (exclude) take = take & !same_point<dim>(at_x, at_y);
        sum[b] = elementary::choose(take, added, sum[b]);
      } else {
        sum[b] = added;
      }
    }
  }
  // The caller's sums are written only here, once all terms are in.
  for (std::size_t b = 0; b < L; ++b) sum_out[b] = sum[b];
}

// The variant for an arbitrary number of targets, with the sums updated in the caller's array at
// every term. Points are the outer loop, so each target's sum is sequential in point order. For
// example, a sum of 1 meeting kernel values 0.5 and 0.25 with weights 2 and 3 becomes 0.5 * 2 + 1
// = 2, then 0.25 * 3 + 2 = 2.75. A count or terms of zero leaves the sums as they were.
template <class Scalar, int dim, KernelKind kind, bool exclude>
void accumulate_block(const RadialConstants& constants, const Scalar* const* x_in,
                      std::size_t count, const Point<Scalar, dim>* points, const Scalar* values,
                      std::size_t terms, Scalar* __restrict sum) {
  const CompiledKernel<Scalar, dim, kind> kernel{constants};
  // The restrict qualifiers promise that sum overlaps none of the coordinate arrays. A caller that
  // breaks this gets undefined behaviour, as the compiler may hold coordinates loaded before a
  // store to sum.
  const Scalar* __restrict x[dim];
  for (int d = 0; d < dim; ++d) x[d] = x_in[d];
  for (std::size_t f = 0; f < terms; ++f) {
    Scalar y[dim];
    for (int d = 0; d < dim; ++d) y[d] = points[f][d];
    const Scalar value = values[f];
#pragma GCC ivdep
    for (std::size_t j = 0; j < count; ++j) {
      const auto at_x = [&](int d) { return x[d][j]; };
      const auto at_y = [&](int d) { return y[d]; };
      const Scalar added = kernel.evaluate(at_x, at_y) * value + sum[j];
      if constexpr (exclude) {
        // The condition here is "same point", the reverse of take in accumulate_lanes, so the old
        // sum comes first and the new one second.
        sum[j] = elementary::choose(same_point<dim>(at_x, at_y), sum[j], added);
      } else {
        sum[j] = added;
      }
    }
  }
}

// accumulate_block with the gradient beside the value: the value's sum
// takes exactly the operations of accumulate_block, each gradient component
// its own sequential sum in the same source order.
template <class Scalar, int dim, KernelKind kind, bool masked, bool exclude>
void accumulate_gradient_block(const RadialConstants& constants, const Scalar* const* x_in,
                               std::size_t count, const Point<Scalar, dim>* points,
                               const Scalar* values, std::size_t terms, Scalar* __restrict sum,
                               Scalar* const* grad_in, const bool* __restrict on) {
  const CompiledKernel<Scalar, dim, kind> kernel{constants};
  const Scalar* __restrict x[dim];
  // The gradient components are separate arrays, one per axis, and must overlap neither each other
  // nor sum nor x.
  Scalar* __restrict grad[dim];
  for (int d = 0; d < dim; ++d) {
    x[d] = x_in[d];
    grad[d] = grad_in[d];
  }
  for (std::size_t f = 0; f < terms; ++f) {
    Scalar y[dim];
    for (int d = 0; d < dim; ++d) y[d] = points[f][d];
    const Scalar value = values[f];
#pragma GCC ivdep
    for (std::size_t j = 0; j < count; ++j) {
      const auto at_x = [&](int d) { return x[d][j]; };
      const auto at_y = [&](int d) { return y[d]; };
      Scalar g[dim];
      // evaluate_with_gradient fills g with the kernel's own derivatives, not yet weighted, so
      // value is applied to each component below just as it is to the kernel value here.
      const Scalar added = kernel.evaluate_with_gradient(at_x, at_y, g) * value + sum[j];
      if constexpr (masked || exclude) {
        // on is null in the unmasked variants and must not be read there.
        bool take = masked ? on[j] : true;
        if constexpr (exclude) take = take & !same_point<dim>(at_x, at_y);
        sum[j] = elementary::choose(take, added, sum[j]);
        // The gradient obeys the same take as the value, so a masked or coincident pair is missing
        // from both or from neither.
        for (int d = 0; d < dim; ++d)
          grad[d][j] = elementary::choose(take, g[d] * value + grad[d][j], grad[d][j]);
      } else {
        sum[j] = added;
        for (int d = 0; d < dim; ++d) grad[d][j] = g[d] * value + grad[d][j];
      }
    }
  }
}

// accumulate_both for count <= kTargetChunk targets: the pairs of a run of
// kBothRun points are evaluated once into a tile, which the targets' sums
// read across the targets and the points' sums across the points (each sum
// sequential: the targets' over the points in order, the points' over the
// targets in order).
template <class Scalar, int dim, KernelKind kind>
void accumulate_both_block(const RadialConstants& constants, const Scalar* const* x_in,
                           const Scalar* __restrict x_values, std::size_t count,
                           const Point<Scalar, dim>* points, const Scalar* values,
                           std::size_t terms, Scalar* __restrict sum,
                           Scalar* __restrict point_sum) {
  constexpr std::size_t R = kBothRun;
  // The tile has kTargetChunk columns, so a larger count would write past the end of a row. The
  // check has to come before the first evaluation.
  if (count > kTargetChunk)
    VORN_FATAL("%s:%d ERROR : kernel loop over both ways with %zu targets\n", count);
  const CompiledKernel<Scalar, dim, kind> kernel{constants};
  const Scalar* __restrict x[dim];
  for (int d = 0; d < dim; ++d) x[d] = x_in[d];
  // Left uninitialised: each run overwrites the first count columns of all R rows, with kernel
  // values or with zeros, before the second pass reads them.
  alignas(64) Scalar tile[R][kTargetChunk];
  for (std::size_t f0 = 0; f0 < terms; f0 += R) {
    // f0 < terms holds here, so the subtraction cannot wrap. If R were 8, 20 terms would give runs
    // of 8, 8 and 4.
    const std::size_t run = terms - f0 < R ? terms - f0 : R;
    for (std::size_t r = 0; r < run; ++r) {
      Scalar y[dim];
      for (int d = 0; d < dim; ++d) y[d] = points[f0 + r][d];
      const Scalar value = values[f0 + r];
      Scalar* __restrict row = tile[r];
#pragma GCC ivdep
      for (std::size_t j = 0; j < count; ++j) {
        const auto at_x = [&](int d) { return x[d][j]; };
        const auto at_y = [&](int d) { return y[d]; };
        // The unweighted kernel value is stored because the two directions use different weights:
        // values[f0 + r] for the target's sum, x_values[j] for the point's. K(y, x) is never
        // evaluated, so the kernel must be symmetric. There is no exclusion either: coincident
        // pairs count in both sums.
        row[j] = kernel.evaluate(at_x, at_y);
        sum[j] = row[j] * value + sum[j];
      }
    }
    // A last, shorter run: its rows beyond the points are zeros, summed into
    // columns that are not kept.
    for (std::size_t r = run; r < R; ++r)
      for (std::size_t j = 0; j < count; ++j) tile[r][j] = Scalar(0);
    Scalar column[R];
    // Working on a local column of fixed length R gives the inner loop below a constant trip
    // count, even in a short last run. The range check keeps point_sum from being read past its
    // end.
    for (std::size_t r = 0; r < R; ++r) column[r] = r < run ? point_sum[f0 + r] : Scalar(0);
    // Targets are the outer loop so that column[r] receives them in the order j = 0, 1, and so on,
    // while the vector lanes run across the points. With the loops swapped, each point's sum would
    // be a reduction over j, which cannot be vectorised without reordering its additions.
    for (std::size_t j = 0; j < count; ++j) {
      const Scalar value = x_values[j];
#pragma GCC ivdep
      for (std::size_t r = 0; r < R; ++r) column[r] = tile[r][j] * value + column[r];
    }
    // Only the first run columns belong to real points; storing more would write past the end of
    // point_sum.
    for (std::size_t r = 0; r < run; ++r) point_sum[f0 + r] = column[r];
  }
}

// The entries of the loop table. Each is compiled once per instruction
// set (vorn/isa.hpp); everything they call is inlined into that version.
template <class Scalar, int dim, KernelKind kind>
struct Accumulate {
  // Turns the run-time choices (mask, exclusion, block size) into template arguments once per
  // call, so that the inner loops carry no tests for them. The paths use the same expression and
  // order of terms.
  static void run(const RadialConstants& constants, const Scalar* const* x, std::size_t count,
                  const Point<Scalar, dim>* points, const Scalar* values, std::size_t terms,
                  Scalar* sum, const bool* on, bool exclude_self) {
    if (on) {
      // accumulate_lanes takes no count and always touches kMaskedLanes entries of x, sum and on,
      // so a masked block of another size cannot be passed to it.
      if (count != kMaskedLanes)
        VORN_FATAL("%s:%d ERROR : masked kernel loop over %zu targets\n", count);
      if (exclude_self) {
        accumulate_lanes<Scalar, dim, kind, true, true>(constants, x, points, values, terms, sum,
                                                        on);
      } else {
        accumulate_lanes<Scalar, dim, kind, true, false>(constants, x, points, values, terms, sum,
                                                         on);
      }
    } else if (count == kMaskedLanes) {
      if (exclude_self) {
        accumulate_lanes<Scalar, dim, kind, false, true>(constants, x, points, values, terms, sum,
                                                          nullptr);
      } else {
        accumulate_lanes<Scalar, dim, kind, false, false>(constants, x, points, values, terms,
                                                           sum, nullptr);
      }
    } else if (exclude_self) {
      accumulate_block<Scalar, dim, kind, true>(constants, x, count, points, values, terms, sum);
    } else {
      accumulate_block<Scalar, dim, kind, false>(constants, x, count, points, values, terms, sum);
    }
  }
};

// Unlike Accumulate, this has no fixed-width path: the mask is read for j < count, so a masked
// block may have any size as long as on has count entries.
template <class Scalar, int dim, KernelKind kind>
struct AccumulateGradient {
  static void run(const RadialConstants& constants, const Scalar* const* x, std::size_t count,
                  const Point<Scalar, dim>* points, const Scalar* values, std::size_t terms,
                  Scalar* sum, Scalar* const* grad, const bool* on, bool exclude_self) {
    if (on && exclude_self) {
      accumulate_gradient_block<Scalar, dim, kind, true, true>(constants, x, count, points,
                                                               values, terms, sum, grad, on);
    } else if (on) {
      accumulate_gradient_block<Scalar, dim, kind, true, false>(constants, x, count, points,
                                                                values, terms, sum, grad, on);
    } else if (exclude_self) {
      accumulate_gradient_block<Scalar, dim, kind, false, true>(constants, x, count, points,
                                                                values, terms, sum, grad, on);
    } else {
      accumulate_gradient_block<Scalar, dim, kind, false, false>(constants, x, count, points,
                                                                 values, terms, sum, grad, on);
    }
  }
};

template <class Scalar, int dim, KernelKind kind>
struct AccumulateBoth {
  static void run(const RadialConstants& constants, const Scalar* const* x,
                  const Scalar* x_values, std::size_t count, const Point<Scalar, dim>* points,
                  const Scalar* values, std::size_t terms, Scalar* sum, Scalar* point_sum) {
    accumulate_both_block<Scalar, dim, kind>(constants, x, x_values, count, points, values,
                                             terms, sum, point_sum);
  }
};

// Writes the bare kernel values K(x_j, y) of many x against one y. It overwrites out instead of
// adding to it, and applies no weight, mask or exclusion.
template <class Scalar, int dim, KernelKind kind>
struct Values {
  static void run(const RadialConstants& constants, const Scalar* const* x_in, std::size_t count,
                  const Point<Scalar, dim>& y, Scalar* __restrict out) {
    const CompiledKernel<Scalar, dim, kind> kernel{constants};
    const Scalar* __restrict x[dim];
    for (int d = 0; d < dim; ++d) x[d] = x_in[d];
    Scalar yl[dim];
    for (int d = 0; d < dim; ++d) yl[d] = y[d];
#pragma GCC ivdep
    for (std::size_t j = 0; j < count; ++j)
      out[j] = kernel.evaluate([&](int d) { return x[d][j]; }, [&](int d) { return yl[d]; });
  }
};

}  // namespace kernel_loops_impl

template <class Scalar, int dim, KernelKind kind>
KernelLoops<Scalar, dim> compiled_loops(Isa isa) {
  using Point_ = Point<Scalar, dim>;
  // The braces fill KernelLoops by position, so this order must match its members. The types
  // listed after each struct repeat the parameters of its run and must change with them; a
  // restrict on a parameter itself is left out, since it is not part of the function's type.
  return {isa_version<kernel_loops_impl::Accumulate<Scalar, dim, kind>, const RadialConstants&,
                      const Scalar* const*, std::size_t, const Point_*, const Scalar*,
                      std::size_t, Scalar*, const bool*, bool>(isa),
          isa_version<kernel_loops_impl::Values<Scalar, dim, kind>, const RadialConstants&,
                      const Scalar* const*, std::size_t, const Point_&, Scalar*>(isa),
          isa_version<kernel_loops_impl::AccumulateGradient<Scalar, dim, kind>,
                      const RadialConstants&, const Scalar* const*, std::size_t, const Point_*,
                      const Scalar*, std::size_t, Scalar*, Scalar* const*, const bool*,
                      bool>(isa),
          isa_version<kernel_loops_impl::AccumulateBoth<Scalar, dim, kind>,
                      const RadialConstants&, const Scalar* const*, const Scalar*, std::size_t,
                      const Point_*, const Scalar*, std::size_t, Scalar*, Scalar*>(isa)};
}

}  // namespace vorn
