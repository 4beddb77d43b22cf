// Kernels K(target, source).
//
// The compiled kernels are functions of r = |x - y| listed in one table
// (kKernelCatalogue, radial_formula, value_at_zero below). The hot loops are
// instantiated once per kind (src/kernels/) and inline the formula; an
// operator looks the kind up once per call (vorn/kernel_loops.hpp). The
// engine stores a compiled kernel in its std::function as a small value
// (DefaultKernel for 1/r, CatalogueKernel for the others), so copies and
// snapshots of the engine carry it like any other kernel. Callables supplied
// from Python live in the std::function too and are reached per pair through
// StoredKernel; user kernels evaluated a batch at a time (compiled functions,
// vectorised callables) are in vorn/user_kernel.hpp.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vorn/elementary.hpp"
#include "vorn/types.hpp"

namespace vorn {

enum class KernelKind : int {
  laplace,
  log,
  gaussian,
  exponential,
  matern32,
  matern52,
  cauchy,
  multiquadric,
  inverse_multiquadric,
  yukawa,
  thin_plate,
};

// ---- the catalogue ----------------------------------------------------------
// Name, and the one parameter a kind takes (nullptr: none) with its default.
struct KernelEntry {
  KernelKind kind;
  const char* name;
  const char* parameter;
  double default_value;
};

inline constexpr KernelEntry kKernelCatalogue[] = {
    {KernelKind::laplace, "laplace", nullptr, 0.0},
    {KernelKind::log, "log", nullptr, 0.0},
    {KernelKind::gaussian, "gaussian", "scale", 1.0},
    {KernelKind::exponential, "exponential", "scale", 1.0},
    {KernelKind::matern32, "matern32", "scale", 1.0},
    {KernelKind::matern52, "matern52", "scale", 1.0},
    {KernelKind::cauchy, "cauchy", "scale", 1.0},
    {KernelKind::multiquadric, "multiquadric", "c", 1.0},
    {KernelKind::inverse_multiquadric, "inverse_multiquadric", "c", 1.0},
    {KernelKind::yukawa, "yukawa", "kappa", 1.0},
    {KernelKind::thin_plate, "thin_plate", nullptr, 0.0},
};
inline constexpr int kKernelKinds = sizeof(kKernelCatalogue) / sizeof(kKernelCatalogue[0]);

constexpr bool catalogue_in_kind_order() {
  for (int i = 0; i < kKernelKinds; ++i)
    if (static_cast<int>(kKernelCatalogue[i].kind) != i) return false;
  return true;
}
static_assert(catalogue_in_kind_order(), "kKernelCatalogue lists the kinds in enum order");

inline const KernelEntry& catalogue_entry(KernelKind kind) {
  return kKernelCatalogue[static_cast<int>(kind)];
}

// What the formulas read: p is the parameter (scale l, c or kappa), p2 = p * p,
// at_zero the value for coincident points (r == 0), gradient_at_zero each
// component of the gradient there.
struct RadialConstants {
  double p = 1.0;
  double p2 = 1.0;
  double at_zero = std::numeric_limits<double>::infinity();
  double gradient_at_zero = std::numeric_limits<double>::quiet_NaN();
};

inline constexpr double kSqrt3 = 1.7320508075688772935;
inline constexpr double kSqrt5 = 2.2360679774997896964;

// K as a function of r2 = r * r > 0, in double. exp and log come from
// vorn/elementary.hpp. Every operation is evaluated unconditionally (the
// selects below and in CompiledKernel are elementary::choose), so the loops
// that inline it vectorise.
template <KernelKind kind>
inline double radial_formula(double r2, double p, double p2) noexcept {
  using elementary::exp;
  using elementary::log;
  if constexpr (kind == KernelKind::laplace) {
    return 1.0 / std::sqrt(r2);
  } else if constexpr (kind == KernelKind::log) {
    return 0.5 * log(r2);
  } else if constexpr (kind == KernelKind::gaussian) {
    return exp(-(r2 / p2));
  } else if constexpr (kind == KernelKind::exponential) {
    return exp(-(std::sqrt(r2) / p));
  } else if constexpr (kind == KernelKind::matern32) {
    const double t = kSqrt3 * std::sqrt(r2) / p;
    const double e = exp(-t);
    return elementary::choose(e == 0.0, 0.0, (1.0 + t) * e);  // 0, not inf * 0, far out
  } else if constexpr (kind == KernelKind::matern52) {
    const double t = kSqrt5 * std::sqrt(r2) / p;
    const double e = exp(-t);
    return elementary::choose(e == 0.0, 0.0, (1.0 + t + t * t / 3.0) * e);
  } else if constexpr (kind == KernelKind::cauchy) {
    return 1.0 / (1.0 + r2 / p2);
  } else if constexpr (kind == KernelKind::multiquadric) {
    return std::sqrt(r2 + p2);
  } else if constexpr (kind == KernelKind::inverse_multiquadric) {
    return 1.0 / std::sqrt(r2 + p2);
  } else if constexpr (kind == KernelKind::yukawa) {
    const double r = std::sqrt(r2);
    return exp(-(p * r)) / r;
  } else {
    static_assert(kind == KernelKind::thin_plate);
    return 0.5 * r2 * log(r2);
  }
}

// grad_x K = K'(r) (x - y) / r for r2 = r * r > 0: g[k] for d[k] = x_k - y_k,
// in double, with the same elementary functions as radial_formula. Where
// K'(r) / r has a closed form it multiplies d directly; the singular kernels
// (and the exponential, whose K'(r) / r is unbounded at 0) scale d by 1 / r
// once per power of r, so that no partial result exceeds the gradient's
// size. Every operation is evaluated unconditionally, as in radial_formula.
template <KernelKind kind, int dim>
inline void radial_gradient(double r2, const double (&d)[dim], double p, double p2,
                            double (&g)[dim]) noexcept {
  using elementary::exp;
  using elementary::log;
  if constexpr (kind == KernelKind::laplace) {
    // -d / r^3 as ((d / r) / r) / r: no partial result beyond the gradient's
    // size, and 1 / sqrt(r2) is the value's own
    const double s = 1.0 / std::sqrt(r2);
    for (int k = 0; k < dim; ++k) g[k] = -(((d[k] * s) * s) * s);
  } else if constexpr (kind == KernelKind::log) {
    // d / r^2 as (d / r) / r
    const double s = 1.0 / std::sqrt(r2);
    for (int k = 0; k < dim; ++k) g[k] = (d[k] * s) * s;
  } else if constexpr (kind == KernelKind::gaussian) {
    // -2 / l^2 exp(-r^2 / l^2) d
    const double f = (-2.0 / p2) * exp(-(r2 / p2));
    for (int k = 0; k < dim; ++k) g[k] = f * d[k];
  } else if constexpr (kind == KernelKind::exponential) {
    // -(1 / l) exp(-r / l) d / r
    const double r = std::sqrt(r2);
    const double f = -(exp(-(r / p)) / p);
    const double s = 1.0 / r;
    for (int k = 0; k < dim; ++k) g[k] = f * (d[k] * s);
  } else if constexpr (kind == KernelKind::matern32) {
    // -(3 / l^2) exp(-t) d, t = sqrt(3) r / l
    const double t = kSqrt3 * std::sqrt(r2) / p;
    const double f = (-3.0 / p2) * exp(-t);
    for (int k = 0; k < dim; ++k) g[k] = f * d[k];
  } else if constexpr (kind == KernelKind::matern52) {
    // -(5 / (3 l^2)) (1 + t) exp(-t) d, t = sqrt(5) r / l
    const double t = kSqrt5 * std::sqrt(r2) / p;
    const double e = exp(-t);
    const double f = elementary::choose(e == 0.0, 0.0, (-5.0 / (3.0 * p2)) * ((1.0 + t) * e));
    for (int k = 0; k < dim; ++k) g[k] = f * d[k];
  } else if constexpr (kind == KernelKind::cauchy) {
    // -(2 / l^2) K^2 d
    const double q = 1.0 / (1.0 + r2 / p2);
    const double f = (-2.0 / p2) * (q * q);
    for (int k = 0; k < dim; ++k) g[k] = f * d[k];
  } else if constexpr (kind == KernelKind::multiquadric) {
    // d / sqrt(r^2 + c^2)
    const double s = std::sqrt(r2 + p2);
    for (int k = 0; k < dim; ++k) g[k] = d[k] / s;
  } else if constexpr (kind == KernelKind::inverse_multiquadric) {
    // -d / (r^2 + c^2)^(3/2)
    const double q = 1.0 / std::sqrt(r2 + p2);
    const double f = -(q * q) * q;
    for (int k = 0; k < dim; ++k) g[k] = f * d[k];
  } else if constexpr (kind == KernelKind::yukawa) {
    // -exp(-kappa r) (1 + kappa r) d / r^3, d / r^3 as for laplace
    const double r = std::sqrt(r2);
    const double s = 1.0 / r;
    const double e = exp(-(p * r));
    const double f = elementary::choose(e == 0.0, 0.0, -(e * (1.0 + p * r)));
    for (int k = 0; k < dim; ++k) g[k] = f * (((d[k] * s) * s) * s);
  } else {
    static_assert(kind == KernelKind::thin_plate);
    // (log r^2 + 1) d
    const double f = log(r2) + 1.0;
    for (int k = 0; k < dim; ++k) g[k] = f * d[k];
  }
}

// The gradient of a coincident pair: the limit 0 for the kernels smooth at
// the origin, NaN for those without one (1/r, exp(-kappa r)/r, log r and
// exp(-r/l), whose gradient has no limit there).
inline double gradient_at_zero(KernelKind kind) {
  switch (kind) {
    case KernelKind::laplace:
    case KernelKind::yukawa:
    case KernelKind::log:
    case KernelKind::exponential:
      return std::numeric_limits<double>::quiet_NaN();
    default:
      return 0.0;
  }
}

// K at r = 0: the pole of 1/r and exp(-kappa r)/r, the limits of log r and
// r^2 log r, and the formula's own value for the smooth kernels (computed
// here so that a scale whose square under- or overflows still gives it).
inline double value_at_zero(KernelKind kind, double p) {
  constexpr double kInfinity = std::numeric_limits<double>::infinity();
  switch (kind) {
    case KernelKind::laplace:
    case KernelKind::yukawa:
      return kInfinity;
    case KernelKind::log:
      return -kInfinity;
    case KernelKind::thin_plate:
      return 0.0;
    case KernelKind::multiquadric:
      return std::sqrt(p * p);
    case KernelKind::inverse_multiquadric:
      return 1.0 / std::sqrt(p * p);
    default:
      return 1.0;
  }
}

inline RadialConstants radial_constants(KernelKind kind, double p) {
  return {p, p * p, value_at_zero(kind, p), gradient_at_zero(kind)};
}

// r2 = 0 + d_0^2 + ... + d_{dim-1}^2, d_k = x_k - y_k formed in Scalar,
// squares and sum in double.
template <class Scalar, int dim, class XCoordinate, class YCoordinate>
inline double squared_distance(XCoordinate x, YCoordinate y) noexcept {
  double r2 = 0.0;
  for (int k = 0; k < dim; ++k) {
    const double d = static_cast<double>(static_cast<Scalar>(x(k) - y(k)));
    r2 = r2 + d * d;
  }
  return r2;
}

// Whether all coordinates are equal (the pairs exclude_self leaves out).
template <int dim, class XCoordinate, class YCoordinate>
inline bool same_point(XCoordinate x, YCoordinate y) noexcept {
  bool same = true;
  for (int k = 0; k < dim; ++k) same = same & (x(k) == y(k));
  return same;
}

template <class Scalar, int dim>
inline bool same_point(const Point<Scalar, dim>& x, const Point<Scalar, dim>& y) noexcept {
  return same_point<dim>([&](int k) { return x[k]; }, [&](int k) { return y[k]; });
}

// Whether two lists hold the same points in the same order (a solve of
// points with themselves, or a near region's copies of them).
template <class Scalar, int dim>
bool same_point_lists(PointView<Scalar, dim> a, PointView<Scalar, dim> b) {
  return a.size() == b.size() &&
         (a.data() == b.data() || std::equal(a.begin(), a.end(), b.begin()));
}

// A catalogue kernel with its constants: the arithmetic every hot loop
// inlines, on coordinates fetched as x(k) and y(k) (loops that keep a block
// of targets by coordinate vectorise across the block). The value is formed
// in double and rounded to Scalar once.
template <class Scalar, int dim, KernelKind kind>
struct CompiledKernel {
  RadialConstants constants;

  template <class XCoordinate, class YCoordinate>
  Scalar evaluate(XCoordinate x, YCoordinate y) const noexcept {
    const double r2 = squared_distance<Scalar, dim>(x, y);
    const double value = radial_formula<kind>(r2, constants.p, constants.p2);
    // 1 / sqrt(0) is already value_at_zero's +inf: no select in the
    // default kernel's loops.
    if constexpr (kind == KernelKind::laplace) return static_cast<Scalar>(value);
    return static_cast<Scalar>(elementary::choose(r2 == 0.0, constants.at_zero, value));
  }

  // evaluate(x, y) (the same bits) with g[k] = d/dx_k K(x, y) beside it,
  // formed in double from the same differences and r2, rounded to Scalar once.
  template <class XCoordinate, class YCoordinate>
  Scalar evaluate_with_gradient(XCoordinate x, YCoordinate y, Scalar (&g)[dim]) const noexcept {
    double d[dim];
    double r2 = 0.0;
    for (int k = 0; k < dim; ++k) {
      d[k] = static_cast<double>(static_cast<Scalar>(x(k) - y(k)));
      r2 = r2 + d[k] * d[k];
    }
    const double value = radial_formula<kind>(r2, constants.p, constants.p2);
    double gd[dim];
    radial_gradient<kind, dim>(r2, d, constants.p, constants.p2, gd);
    const bool at_zero = r2 == 0.0;
    for (int k = 0; k < dim; ++k)
      g[k] = static_cast<Scalar>(elementary::choose(at_zero, constants.gradient_at_zero, gd[k]));
    if constexpr (kind == KernelKind::laplace) return static_cast<Scalar>(value);
    return static_cast<Scalar>(elementary::choose(at_zero, constants.at_zero, value));
  }
};

// 1 / sqrt(0 + d_0^2 + ... + d_{dim-1}^2): the engine's kernel until another
// is installed. Coinciding points give +infinity: there is no softening.
template <class Scalar, int dim>
struct DefaultKernel {
  template <class XCoordinate, class YCoordinate>
  static Scalar evaluate(XCoordinate x, YCoordinate y) noexcept {
    const CompiledKernel<Scalar, dim, KernelKind::laplace> laplace{
        radial_constants(KernelKind::laplace, 1.0)};
    return laplace.evaluate(x, y);
  }

  Scalar operator()(const Point<Scalar, dim>& x, const Point<Scalar, dim>& y) const noexcept {
    return evaluate([&](int k) { return x[k]; }, [&](int k) { return y[k]; });
  }
};

// A catalogue kernel as the engine stores it: kind and parameter. Calling it
// looks the kind up on every call; the engine never does, it runs the loops
// compiled for the kind (vorn/kernel_loops.hpp).
template <class Scalar, int dim>
struct CatalogueKernel {
  KernelKind kind = KernelKind::laplace;
  double parameter = 1.0;

  RadialConstants constants() const { return radial_constants(kind, parameter); }

  Scalar operator()(const Point<Scalar, dim>& x, const Point<Scalar, dim>& y) const noexcept;
};

template <class Scalar, int dim>
Scalar CatalogueKernel<Scalar, dim>::operator()(const Point<Scalar, dim>& x,
                                                const Point<Scalar, dim>& y) const noexcept {
  const auto at_x = [&](int k) { return x[k]; };
  const auto at_y = [&](int k) { return y[k]; };
  const RadialConstants c = constants();
  switch (kind) {
#define VORN_KERNEL_CASE(KIND) \
  case KernelKind::KIND:       \
    return CompiledKernel<Scalar, dim, KernelKind::KIND>{c}.evaluate(at_x, at_y);
    VORN_KERNEL_CASE(laplace)
    VORN_KERNEL_CASE(log)
    VORN_KERNEL_CASE(gaussian)
    VORN_KERNEL_CASE(exponential)
    VORN_KERNEL_CASE(matern32)
    VORN_KERNEL_CASE(matern52)
    VORN_KERNEL_CASE(cauchy)
    VORN_KERNEL_CASE(multiquadric)
    VORN_KERNEL_CASE(inverse_multiquadric)
    VORN_KERNEL_CASE(yukawa)
    VORN_KERNEL_CASE(thin_plate)
#undef VORN_KERNEL_CASE
  }
  return std::numeric_limits<Scalar>::quiet_NaN();
}

// The kind and parameter for a name and the parameters given by name.
// Throws std::invalid_argument naming what is accepted: an unknown kernel,
// a parameter the kernel does not take, or a parameter value that is not
// finite and positive.
struct KernelChoice {
  KernelKind kind;
  double parameter;
};
KernelChoice choose_kernel(const std::string& name,
                           const std::vector<std::pair<std::string, double>>& parameters);

// The length over which a catalogue kernel changes from sharp to smooth: its
// scale or c, 1 / kappa for yukawa; 0 for the kernels without one (laplace,
// log, thin_plate), which look alike at every scale. The tolerance model
// reads its errors by this length over the bounding cube's edge.
inline double kernel_length(KernelKind kind, double parameter) {
  switch (kind) {
    case KernelKind::laplace:
    case KernelKind::log:
    case KernelKind::thin_plate:
      return 0.0;
    case KernelKind::yukawa:
      return 1.0 / parameter;
    default:
      return parameter;
  }
}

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
