// Kernels K(target, source). The built-in 1/|x - y| is a plain functor so that
// the hot loops are instantiated with it and inline it; callables supplied
// from Python live in a std::function and are reached through StoredKernel.
#pragma once

#include <cmath>
#include <functional>

#include "vorn/types.hpp"

namespace vorn {

// 1 / sqrt(0 + d_0^2 + ... + d_{dim-1}^2), d_k = x_k - y_k formed in Scalar;
// squares, sum, root and quotient in double, quotient rounded to Scalar.
// Coinciding points give +infinity: there is no softening.
template <class Scalar, int dim>
struct DefaultKernel {
  // The kernel's arithmetic on coordinates fetched as x(k) and y(k). Loops
  // that keep a block of targets by coordinate call this directly, so the
  // compiler vectorises across the block with exactly these operations.
  template <class XCoordinate, class YCoordinate>
  static Scalar evaluate(XCoordinate x, YCoordinate y) noexcept {
    double r2 = 0.0;
    for (int k = 0; k < dim; ++k) {
      const double d = static_cast<double>(static_cast<Scalar>(x(k) - y(k)));
      r2 = r2 + d * d;
    }
    return static_cast<Scalar>(1.0 / std::sqrt(r2));
  }

  Scalar operator()(const Point<Scalar, dim>& x, const Point<Scalar, dim>& y) const noexcept {
    return evaluate([&](int k) { return x[k]; }, [&](int k) { return y[k]; });
  }
};

template <class Scalar, int dim>
using KernelFunction =
    std::function<Scalar(const Point<Scalar, dim>&, const Point<Scalar, dim>&)>;

// Calls the engine's stored kernel; an empty one throws std::bad_function_call.
template <class Scalar, int dim>
struct StoredKernel {
  const KernelFunction<Scalar, dim>* fn;
  Scalar operator()(const Point<Scalar, dim>& x, const Point<Scalar, dim>& y) const {
    return (*fn)(x, y);
  }
};

}  // namespace vorn
