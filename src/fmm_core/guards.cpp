// Checks shared by "nrnmm", "tree" and "fmm", run before any table is sized
// or any box index is computed. They throw std::invalid_argument, which
// reaches Python as ValueError. Whether the grid can be represented and fits
// in memory is checked by require_memory_fits (memory_guard.cpp).
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>
#include <type_traits>

#include "vorn/parallel.hpp"
#include "vorn/target_groups.hpp"
#include "vorn/vorn.hpp"

namespace vorn {
namespace {

// Rejects input the hierarchical solvers cannot handle, settles the bounding cube and the number
// of levels, and sums directly where the hierarchy is not used. prepare_hierarchy runs the checks
// and then solve_bounding_cube; usable_depth takes that cube and lowers the level count through
// usable_boxes_per_side, which may replace an unusable cube. The direct routines turn their
// targets into row lists and hand blocks of them to the batch loops, which add to the output.
// Limits such as poly_ord, Depth and given_cube are read from the engine and not changed here.
template <class Scalar, int dim>
void require_finite(PointView<Scalar, dim> points, const char* name) {
  for (std::size_t i = 0; i < points.size(); ++i) {
    for (int k = 0; k < dim; ++k) {
      if (!std::isfinite(points[i][k])) {
        throw std::invalid_argument(std::string(name) + " has a non-finite coordinate (row " +
                                    std::to_string(i) + ", column " + std::to_string(k) +
                                    "); the hierarchical solvers need finite points");
      }
    }
  }
}

template <class Scalar, int dim>
void require_inside_cube(PointView<Scalar, dim> points, const Point<Scalar, dim>& origin,
                         Scalar length, const char* name) {
  // The cube a solve computes around the points is rounded, so the extreme
  // points may lie a few ulps outside it (the location rule puts them into
  // the edge boxes); a given cube allows the same.
  Point<Scalar, dim> low{}, high{};
  for (int k = 0; k < dim; ++k) {
    const Scalar top = origin[k] + length;
    // Rounding in origin + length scales with the largest value involved, not with the edge. For
    // double with origin 1000 and length 1 the magnitude is 1001 and the slack about 8.9e-13;
    // taken from the length alone it would be 8.9e-16, less than one ulp at 1001, and would allow
    // nothing.
    const Scalar magnitude = std::max({std::abs(origin[k]), std::abs(top), length});
    const Scalar slack = Scalar(4) * std::numeric_limits<Scalar>::epsilon() * magnitude;
    low[k] = origin[k] - slack;
    high[k] = top + slack;
  }
  for (std::size_t i = 0; i < points.size(); ++i) {
    for (int k = 0; k < dim; ++k) {
      const Scalar x = points[i][k];
      // Written as a negated range test so that a NaN, which fails both comparisons, is rejected
      // too.
      if (!(x >= low[k] && x <= high[k])) {
        std::ostringstream message;
        // Enough digits to tell neighbouring values apart; otherwise a point just outside could
        // print as equal to the limit. The limits printed are those of the cube itself, without
        // the slack.
        message.precision(std::numeric_limits<Scalar>::max_digits10);
        message << name << " row " << i << " lies outside the given bounding cube (column "
                << k << ": " << x << " is not in [" << origin[k] << ", "
                << origin[k] + length << "])";
        throw std::invalid_argument(message.str());
      }
    }
  }
}

// ans[r] += the sum over all sources of each listed target r, through
// "exact"'s own loop (so with its bits and order).
template <class Scalar, int dim>
void add_exact_rows(const VORN<Scalar, dim>& engine, PointView<Scalar, dim> target,
                    const std::vector<std::size_t>& rows, ValueView<Scalar> source_weight,
                    PointView<Scalar, dim> source, std::vector<Scalar>& ans) {
  engine.with_kernel([&](const auto& kernel) {
    // The listed rows must be distinct: blocks may run at the same time, and each adds into the
    // entries of ans for its own rows without a lock.
    parallel_for_blocks(rows.size(), kTargetChunk, engine.uses_compiled_kernel(),
                        [&](std::size_t begin, std::size_t end) {
                          add_batch_to_targets<Scalar, dim>(kernel, target, &rows[begin],
                                                            end - begin, source, source_weight,
                                                            ans.data(), engine.exclude_self);
                        });
  });
}

}  // namespace

template <class Scalar, int dim>
void VORN<Scalar, dim>::require_finite_points(point_view target,
                                              point_view source) const {
  require_finite<Scalar, dim>(target, "target");
  require_finite<Scalar, dim>(source, "source");
}

template <class Scalar, int dim>
void VORN<Scalar, dim>::require_finite_weights(weight_view source_weight) const {
  for (std::size_t j = 0; j < source_weight.size(); ++j) {
    if (!std::isfinite(source_weight[j])) {
      throw std::invalid_argument("source_weight has a non-finite value (index " +
                                  std::to_string(j) +
                                  "); the hierarchical solvers need finite weights");
    }
  }
}

// Only the first test decides whether a gradient exists; everything after it chooses the wording
// of the error. The user kernel is looked at before fn, so it is the one named if both are set.
template <class Scalar, int dim>
void VORN<Scalar, dim>::require_kernel_gradient() const {
  if (compiled_kernel()) return;
  std::string which = "no kernel is installed";
  if (const auto* user = user_kernel()) {
    which = user->compiled()
                ? "the kernel is a compiled user function (set_fn1_compiled/set_fn2_compiled)"
                : "the kernel is a vectorised Python function (set_fn1_batch/set_fn2_batch)";
  } else if (fn) {
    which = "the kernel is a Python function (set_fn1/set_fn2)";
  }
  throw std::invalid_argument(
      "no gradient for this kernel: " + which +
      ", and only the catalogue kernels (set_kernel) have an analytic gradient; gradients are "
      "never formed by finite differences");
}

template <class Scalar, int dim>
void VORN<Scalar, dim>::require_valid_poly_ord() const {
  // Zero is allowed: the expansions use poly_ord + 1 as their node count, so order 0 still has one
  // node, while -1 would have none.
  if (poly_ord < 0)
    throw std::invalid_argument("poly_ord must be >= 0 but " + std::to_string(poly_ord));
}

template <class Scalar, int dim>
void VORN<Scalar, dim>::require_depth_fits() const {
  // Depth 31 gives 2^30 = 1,073,741,824 boxes per side; Depth 32 would give 2^31, one more than
  // the largest 32-bit signed integer. Values below 1 pass here and are read as one level by
  // usable_depth.
  if (Depth > 31) {
    throw std::invalid_argument("Depth = " + std::to_string(Depth) +
                                " is too large: 2^(Depth - 1) boxes per side must fit a "
                                "32-bit signed integer (Depth <= 31)");
  }
}

template <class Scalar, int dim>
void VORN<Scalar, dim>::solve_bounding_cube(point_view target, point_view source,
                                            point_type& origin, Scalar& length) const {
  // A given cube is handed back unchanged, so the zero-edge replacement below does not apply to
  // it. The outputs are written before the points are checked and stay set if a check throws.
  if (given_cube) {
    origin = given_cube->first;
    length = given_cube->second;
    require_inside_cube<Scalar, dim>(target, origin, length, "target");
    require_inside_cube<Scalar, dim>(source, origin, length, "source");
    return;
  }
  get_origin_and_length(target, source, origin, length);
  // Coincident input: any positive edge puts every point into box 0, where
  // the near field sums it directly. An edge that is not finite is left to
  // usable_boxes_per_side, which then sums directly.
  if (length == Scalar(0)) length = Scalar(1);
}

template <class Scalar, int dim>
void VORN<Scalar, dim>::prepare_hierarchy(point_view target,
                                          weight_view source_weight,
                                          point_view source, point_type& origin,
                                          Scalar& length) const {
  require_valid_poly_ord();
  // Must come before the cube is solved: extremes taken over NaN or infinite coordinates would
  // give a meaningless origin and edge. A failure in any of these checks leaves origin and length
  // untouched.
  require_finite_points(target, source);
  require_finite_weights(source_weight);
  require_depth_fits();
  solve_bounding_cube(target, source, origin, length);
}

namespace {

// A box edge must span at least this many ulps of the coordinates: 2^(p/2)
// for p significand bits (2^26 for double, 2^12 for float). Below it the
// box-local coordinates of the points and the Chebyshev nodes carry fewer
// than half the significand, and the interpolation is no better than noise.
template <class Scalar>
double safe_edge_ulps() {
  // The integer division rounds down: double has 53 digits, giving 26, and float has 24, giving
  // 12.
  return std::ldexp(1.0, std::numeric_limits<Scalar>::digits / 2);
}

// The smallest scale at which the kernel arithmetic stays normal: squared
// distances, formed in double, must not underflow (double), and 1/r must not
// overflow the Scalar (float).
template <class Scalar>
double smallest_normal_scale() {
  // For float the limit is the smallest normal value itself, about 1.2e-38, whose reciprocal of
  // about 8.5e37 is still finite. For double it is the square root, about 1.5e-154, because the
  // square of a distance must stay normal.
  if constexpr (std::is_same_v<Scalar, float>) {
    return static_cast<double>(std::numeric_limits<float>::min());
  } else {
    return std::sqrt(std::numeric_limits<double>::min());
  }
}

// The gap from magnitude to the next larger value, so 2^-23 for 1.0f. At zero the gap is subnormal
// and the caller's normal-scale floor takes over. At the largest finite value the gap is infinite,
// which makes the caller's box count 0 and so leads to direct summation.
template <class Scalar>
double ulp_of(Scalar magnitude) {
  const Scalar above = std::nextafter(magnitude, std::numeric_limits<Scalar>::infinity());
  return static_cast<double>(above) - static_cast<double>(magnitude);
}

}  // namespace

template <class Scalar, int dim>
std::uint64_t VORN<Scalar, dim>::usable_boxes_per_side(point_type& origin, Scalar& length,
                                                       std::uint64_t wanted) {
  // One box per side leaves no far field. An edge that is zero, negative or not finite is replaced
  // by a unit cube at zero, so that later box arithmetic has a finite positive divisor; a usable
  // edge is kept.
  const auto direct = [&]() -> std::uint64_t {
    if (!(std::isfinite(length) && length > Scalar(0))) {
      for (int k = 0; k < dim; ++k) origin[k] = Scalar(0);
      length = Scalar(1);
    }
    return 1;
  };
  // The negated test also catches a NaN edge, for which a plain length <= 0 would be false.
  if (wanted <= 1 || !(std::isfinite(length) && length > Scalar(0))) return direct();
  Scalar magnitude = Scalar(0);
  for (int k = 0; k < dim; ++k) {
    if (!std::isfinite(origin[k])) return direct();
    const Scalar top = origin[k] + length;
    if (!std::isfinite(top)) return direct();
    // The largest absolute coordinate over all axes counts, since the spacing of representable
    // values is coarsest there.
    magnitude = std::max({magnitude, std::abs(origin[k]), std::abs(top)});
  }
  // Float with origin 1000 and length 1 on each axis: the magnitude is 1001, its ulp 2^-14, and
  // times 2^12 the smallest edge is 0.25, so 4 boxes fit. With origin 0 the ulp is 2^-23, the edge
  // 2^-11, and 2048 boxes fit.
  const double smallest_edge =
      std::max(ulp_of(magnitude), smallest_normal_scale<Scalar>()) * safe_edge_ulps<Scalar>();
  const double fitting = std::floor(static_cast<double>(length) / smallest_edge);
  if (fitting < 2.0) return direct();
  // The conversion happens only below wanted, so the quotient is known to fit the integer type; a
  // huge quotient is never converted.
  if (fitting < static_cast<double>(wanted)) return static_cast<std::uint64_t>(fitting);
  return wanted;
}

template <class Scalar, int dim>
int VORN<Scalar, dim>::usable_depth(point_type& origin, Scalar& length) const {
  const int finest = std::max(Depth, 1) - 1;
  // The shift relies on require_depth_fits having run: with Depth at most 31 it is at most 30.
  // This call may also rewrite origin and length, so callers must use the cube as it is
  // afterwards.
  const std::uint64_t boxes = usable_boxes_per_side(origin, length, std::uint64_t{1} << finest);
  // Counts the levels whose boxes per side do not exceed the usable number. With Depth 6 and 4
  // usable boxes, 2 and 4 pass and 8 does not, so three levels remain; 5 usable boxes give three
  // as well, since only powers of two occur.
  int levels = 1;
  while (levels <= finest && (std::uint64_t{1} << levels) <= boxes) ++levels;
  return levels;
}

template <class Scalar, int dim>
void VORN<Scalar, dim>::sum_directly(point_view target, weight_view source_weight,
                                     point_view source,
                                     const std::vector<char>& far_field_bad,
                                     vector_type& ans) const {
  // The marked targets go through "exact"'s own loop, so they get its bits.
  std::vector<std::size_t> marked;
  for (std::size_t i = 0; i < target.size(); ++i) {
    if (!far_field_bad[i]) continue;
    marked.push_back(i);
    // The loop below adds to ans, so whatever the far field left here has to be cleared first.
    // Unmarked targets keep their values.
    ans[i] = Scalar(0);
  }
  add_exact_rows<Scalar, dim>(*this, target, marked, source_weight, source, ans);
}

// Unlike sum_directly this does not clear anything: ans must already have one entry per target,
// and the sums are added to what it holds.
template <class Scalar, int dim>
void VORN<Scalar, dim>::add_exact_sums(point_view target, weight_view source_weight,
                                       point_view source, vector_type& ans) const {
  std::vector<std::size_t> all(target.size());
  for (std::size_t i = 0; i < all.size(); ++i) all[i] = i;
  add_exact_rows<Scalar, dim>(*this, target, all, source_weight, source, ans);
}

template <class Scalar, int dim>
void VORN<Scalar, dim>::gradient_directly(point_view target, weight_view source_weight,
                                          point_view source, const std::vector<char>& marked,
                                          vector_type& grad) const {
  // Checked before grad is touched, so a throw leaves it as it was, and it guarantees that
  // compiled_kernel() can be dereferenced below.
  require_kernel_gradient();
  std::vector<std::size_t> rows;
  for (std::size_t i = 0; i < target.size(); ++i) {
    if (!marked[i]) continue;
    rows.push_back(i);
    // Each target owns dim consecutive entries: in 3-D, target 2 has entries 6, 7 and 8. They are
    // cleared because the batch loop accumulates.
    for (int k = 0; k < dim; ++k) grad[i * dim + k] = Scalar(0);
  }
  const auto compiled = compiled_kernel();
  const CompiledKernelLoops<Scalar, dim> kernel{compiled->constants(),
                                                &kernel_loops<Scalar, dim>(compiled->kind)};
  // Sized by all targets rather than by the marked ones, because the row numbers passed on are
  // indices into the full target list.
  vector_type sums(target.size(), Scalar(0));  // the sums are not wanted here
  parallel_for_blocks(rows.size(), kTargetChunk, true, [&](std::size_t begin, std::size_t end) {
    add_batch_with_gradient<Scalar, dim>(kernel, target, &rows[begin], end - begin, source,
                                         source_weight, sums.data(), grad.data(),
                                         exclude_self);
  });
}

// The helpers in the unnamed namespaces need no entry, as the members that call them instantiate
// them. A new member template defined here and used elsewhere must be added, or linking fails.
#define VORN_INSTANTIATE(S, D)                                                                  \
  template void VORN<S, D>::require_finite_points(PointView<S, D>,                       \
                                                  PointView<S, D>) const;                \
  template void VORN<S, D>::require_valid_poly_ord() const;                                     \
  template void VORN<S, D>::require_kernel_gradient() const;                                    \
  template void VORN<S, D>::require_depth_fits() const;                                         \
  template void VORN<S, D>::solve_bounding_cube(PointView<S, D>, PointView<S, D>, \
                                                Point<S, D>&, S&) const;                \
  template void VORN<S, D>::prepare_hierarchy(PointView<S, D>, ValueView<S>,    \
                                              PointView<S, D>, Point<S, D>&, S&) const; \
  template void VORN<S, D>::require_finite_weights(ValueView<S>) const;               \
  template std::uint64_t VORN<S, D>::usable_boxes_per_side(Point<S, D>&, S&, std::uint64_t);  \
  template int VORN<S, D>::usable_depth(Point<S, D>&, S&) const;                               \
  template void VORN<S, D>::add_exact_sums(PointView<S, D>, ValueView<S>, PointView<S, D>, \
                                           std::vector<S>&) const;                       \
  template void VORN<S, D>::sum_directly(PointView<S, D>, ValueView<S>,        \
                                         PointView<S, D>, const std::vector<char>&,     \
                                         std::vector<S>&) const;                        \
  template void VORN<S, D>::gradient_directly(PointView<S, D>, ValueView<S>, PointView<S, D>,  \
                                              const std::vector<char>&, std::vector<S>&) const;
VORN_FOR_EACH_VARIANT(VORN_INSTANTIATE)
#undef VORN_INSTANTIATE

}  // namespace vorn
