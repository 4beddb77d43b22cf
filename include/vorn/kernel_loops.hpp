// The hot loops of the compiled kernels.
//
// Every operator that sums kernel values reduces its inner work to two
// loops over a block of targets kept by coordinate (x[k][j] is coordinate k
// of target j), vectorised across the block:
//
//   accumulate: sum[j] = K(x_j, points[f]) * values[f] + sum[j] for
//               f = 0, 1, ... in order (each target its own sequential sum);
//   values:     out[j] = K(x_j, y).
//
// and, for the gradient with respect to the target, a third:
//
//   accumulate_gradient: accumulate's sum[j] (the same bits) and, beside it,
//               grad[k][j] = dK/dx_k(x_j, points[f]) * values[f] + grad[k][j]
//               for f = 0, 1, ... in order.
//
// and, for two boxes of points that are each other's sources (a solve of
// points with themselves), one that evaluates each pair once for both:
//
//   accumulate_both: accumulate's sum[j] (the same terms, f in order) and
//               point_sum[f] = K(x_j, points[f]) * x_values[j] + point_sum[f]
//               for j = 0, 1, ... in order, each point its own sequential
//               sum (K is radial: K(x, y) and K(y, x) are the same bits).
//
// Each is compiled once per (variant, kernel kind), each kind in its own
// translation unit (src/kernels/), and reached through a table of function
// pointers: the kind is looked up once per operator call, and every call of
// a loop covers a whole block of pairs, never a single pair.
#pragma once

#include <cstddef>
#include <type_traits>

#include "vorn/isa.hpp"
#include "vorn/kernel.hpp"
#include "vorn/tuning.hpp"
#include "vorn/types.hpp"

namespace vorn {

template <class Scalar, int dim>
struct KernelLoops {
  // `on` is null (every target) or, with count == kMaskedLanes, marks the
  // targets that take the terms. With exclude_self, pairs whose points are
  // equal in every coordinate are left out.
  void (*accumulate)(const RadialConstants& constants, const Scalar* const* x, std::size_t count,
                     const Point<Scalar, dim>* points, const Scalar* values, std::size_t terms,
                     Scalar* sum, const bool* on, bool exclude_self);
  void (*values)(const RadialConstants& constants, const Scalar* const* x, std::size_t count,
                 const Point<Scalar, dim>& y, Scalar* out);
  // grad[k] holds component k of the block's targets; `on` as for accumulate.
  void (*accumulate_gradient)(const RadialConstants& constants, const Scalar* const* x,
                              std::size_t count, const Point<Scalar, dim>* points,
                              const Scalar* values, std::size_t terms, Scalar* sum,
                              Scalar* const* grad, const bool* on, bool exclude_self);
  // No pair of equal points (the two boxes are apart).
  void (*accumulate_both)(const RadialConstants& constants, const Scalar* const* x,
                          const Scalar* x_values, std::size_t count,
                          const Point<Scalar, dim>* points, const Scalar* values,
                          std::size_t terms, Scalar* sum, Scalar* point_sum);
};

// The loops of one kind compiled for an instruction set (src/kernels/<kind>.cpp
// instantiates them; vorn/isa.hpp).
template <class Scalar, int dim, KernelKind kind>
KernelLoops<Scalar, dim> compiled_loops(Isa isa);

// The loops of every kind for this process's instruction set (active_isa()),
// indexed by kind (src/kernels/catalogue.cpp).
template <class Scalar, int dim>
const KernelLoops<Scalar, dim>& kernel_loops(KernelKind kind);

// What VORN::with_kernel hands an operator when the kernel is compiled: the
// kernel's constants and its loops.
template <class Scalar, int dim>
struct CompiledKernelLoops {
  RadialConstants constants;
  const KernelLoops<Scalar, dim>* loops;

  void accumulate(const Scalar* const* x, std::size_t count, const Point<Scalar, dim>* points,
                  const Scalar* values, std::size_t terms, Scalar* sum, const bool* on,
                  bool exclude_self) const {
    loops->accumulate(constants, x, count, points, values, terms, sum, on, exclude_self);
  }
  void values(const Scalar* const* x, std::size_t count, const Point<Scalar, dim>& y,
              Scalar* out) const {
    loops->values(constants, x, count, y, out);
  }
  void accumulate_gradient(const Scalar* const* x, std::size_t count,
                           const Point<Scalar, dim>* points, const Scalar* values,
                           std::size_t terms, Scalar* sum, Scalar* const* grad,
                           const bool* on, bool exclude_self) const {
    loops->accumulate_gradient(constants, x, count, points, values, terms, sum, grad, on,
                               exclude_self);
  }
  void accumulate_both(const Scalar* const* x, const Scalar* x_values, std::size_t count,
                       const Point<Scalar, dim>* points, const Scalar* values,
                       std::size_t terms, Scalar* sum, Scalar* point_sum) const {
    loops->accumulate_both(constants, x, x_values, count, points, values, terms, sum, point_sum);
  }
};

template <class K>
struct is_compiled_kernel : std::false_type {};
template <class Scalar, int dim>
struct is_compiled_kernel<CompiledKernelLoops<Scalar, dim>> : std::true_type {};
template <class K>
inline constexpr bool is_compiled_kernel_v = is_compiled_kernel<std::decay_t<K>>::value;

}  // namespace vorn
