// Helpers shared by the C++ tests: the six engine variants as GoogleTest type
// lists, seeded random inputs, comparisons that report the first few
// mismatches, and the first and last steps of the hierarchical solvers
// composed from the engine's public operators.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "fatal_regex.hpp"
#include "vorn/box_location.hpp"
#include "vorn/vorn.hpp"

namespace vorn_test {

// ---- variants --------------------------------------------------------------

template <class S, int D>
struct Variant {
  using Scalar = S;
  static constexpr int dim = D;
  using Engine = vorn::VORN<S, D>;
};

using Variants = ::testing::Types<Variant<double, 1>, Variant<float, 1>, Variant<double, 2>,
                                  Variant<float, 2>, Variant<double, 3>, Variant<float, 3>>;

using Scalars = ::testing::Types<double, float>;

// ---- random inputs -----------------------------------------------------------
// Each call seeds its own generator, so a test sees the same data whatever
// ran before it. Values are drawn in double and rounded once to Scalar.

template <class Scalar, int dim>
vorn::PointList<Scalar, dim> random_points(std::size_t count, unsigned seed, double low = 0.0,
                                           double high = 1.0) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> u(low, high);
  vorn::PointList<Scalar, dim> points(count);
  for (auto& p : points)
    for (int k = 0; k < dim; ++k) p[k] = static_cast<Scalar>(u(gen));
  return points;
}

template <class Scalar>
std::vector<Scalar> random_weights(std::size_t count, unsigned seed, double low, double high) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> u(low, high);
  std::vector<Scalar> weights(count);
  for (auto& w : weights) w = static_cast<Scalar>(u(gen));
  return weights;
}

// boxes rows of q coefficients each.
template <class Scalar>
vorn::CoefficientTable<Scalar> random_table(std::size_t boxes, std::size_t q, unsigned seed,
                                            double low = -1.0, double high = 1.0) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> u(low, high);
  vorn::CoefficientTable<Scalar> table(boxes, std::vector<Scalar>(q));
  for (auto& row : table)
    for (auto& x : row) x = static_cast<Scalar>(u(gen));
  return table;
}

inline std::size_t power(std::size_t base, int exponent) {
  std::size_t p = 1;
  for (int k = 0; k < exponent; ++k) p *= base;
  return p;
}

// ---- comparisons -------------------------------------------------------------

// Unlike ==, tells -0 from +0 and compares NaNs by their payload.
template <class Scalar>
bool same_bits(Scalar a, Scalar b) {
  return std::memcmp(&a, &b, sizeof(Scalar)) == 0;
}

template <class Scalar>
double max_relative_error(const std::vector<Scalar>& actual, const std::vector<Scalar>& expected) {
  double worst = 0.0;
  for (std::size_t i = 0; i < actual.size(); ++i)
    worst = std::max(worst, std::abs(static_cast<double>(actual[i]) - expected[i]) /
                                std::abs(static_cast<double>(expected[i])));
  return worst;
}

// Equal entry by entry; only the first five differences are reported so that
// a wrong operator does not flood the log.
template <class Scalar>
void expect_identical(const std::vector<Scalar>& expected, const std::vector<Scalar>& actual,
                      const std::string& what = "") {
  const std::string label = what.empty() ? "entry " : what + " entry ";
  ASSERT_EQ(expected.size(), actual.size()) << what;
  int mismatches = 0;
  for (std::size_t i = 0; i < expected.size(); ++i)
    if (expected[i] != actual[i] && mismatches++ < 5)
      ADD_FAILURE() << label << i << ": " << expected[i] << " != " << actual[i];
  EXPECT_EQ(mismatches, 0) << what;
}

template <class Scalar>
void expect_tables_identical(const vorn::CoefficientTable<Scalar>& expected,
                             const vorn::CoefficientTable<Scalar>& actual) {
  ASSERT_EQ(expected.size(), actual.size());
  int mismatches = 0;
  for (std::size_t b = 0; b < expected.size(); ++b) {
    ASSERT_EQ(expected[b].size(), actual[b].size()) << "box " << b;
    for (std::size_t r = 0; r < expected[b].size(); ++r)
      if (expected[b][r] != actual[b][r] && mismatches++ < 5)
        ADD_FAILURE() << "box " << b << " node " << r << ": " << expected[b][r]
                      << " != " << actual[b][r];
  }
  EXPECT_EQ(mismatches, 0);
}

// ---- kernels and node sets -----------------------------------------------------

// Smooth but not a function of x - y: far fields are still accurate, while
// anything that assumes translation invariance goes wrong.
template <class Scalar, int dim>
Scalar anchored_kernel(const vorn::Point<Scalar, dim>& x, const vorn::Point<Scalar, dim>& y) {
  Scalar s = Scalar(1);
  for (int k = 0; k < dim; ++k) s = s + x[k] * x[k] + Scalar(2) * y[k] * y[k];
  return Scalar(1) / s;
}

// The engine's Chebyshev node set for its current poly_ord, as P2M reports it.
template <class Scalar, int dim>
vorn::PointList<Scalar, dim> node_set(const vorn::VORN<Scalar, dim>& engine) {
  vorn::MemberLists members;
  vorn::CoefficientTable<Scalar> table;
  vorn::PointList<Scalar, dim> nodes;
  vorn::Point<Scalar, dim> centre;
  centre.fill(Scalar(0.5));
  engine.P2M({Scalar(1)}, {centre}, 1, vorn::Point<Scalar, dim>{}, Scalar(1), members, table,
             nodes);
  return nodes;
}

// ---- the hierarchical solvers, step by step ----------------------------------------

// What the tree and fmm drivers share before their far fields differ: the
// bounding cube, P2M at the finest level and M2M up to level 2.
template <class Scalar, int dim>
struct UpwardPass {
  vorn::Point<Scalar, dim> origin;
  Scalar length;
  int finest;  // level of the leaf boxes
  int n;       // leaf boxes per side
  vorn::MemberLists members;
  vorn::PointList<Scalar, dim> nodes;
  std::vector<vorn::CoefficientTable<Scalar>> multipole;  // by level
};

template <class Scalar, int dim>
UpwardPass<Scalar, dim> upward_pass(const vorn::VORN<Scalar, dim>& engine,
                                    const vorn::PointList<Scalar, dim>& targets,
                                    const std::vector<Scalar>& weights,
                                    const vorn::PointList<Scalar, dim>& sources) {
  UpwardPass<Scalar, dim> pass;
  engine.get_origin_and_length(targets, sources, pass.origin, pass.length);
  pass.finest = engine.Depth - 1;
  pass.n = 1 << pass.finest;
  pass.multipole.resize(engine.Depth);
  engine.P2M(weights, sources, pass.n, pass.origin, pass.length / static_cast<Scalar>(pass.n),
             pass.members, pass.multipole[pass.finest], pass.nodes);
  for (int child = pass.finest; child >= 3; --child)
    engine.M2M(std::uint64_t{1} << child, pass.nodes, pass.multipole[child],
               pass.multipole[child - 1]);
  return pass;
}

// The near field as the plain per-target loop: the neighbour boxes of the
// target's leaf in list order, each box's sources in member order.
template <class Scalar, int dim>
void add_near_field(const vorn::VORN<Scalar, dim>& engine, const UpwardPass<Scalar, dim>& pass,
                    const vorn::PointList<Scalar, dim>& targets,
                    const std::vector<Scalar>& weights,
                    const vorn::PointList<Scalar, dim>& sources, std::vector<Scalar>& result) {
  const Scalar h = pass.length / static_cast<Scalar>(pass.n);
  for (std::size_t i = 0; i < targets.size(); ++i) {
    const auto box = vorn::locate_box<Scalar, dim>(targets[i], pass.origin, h, pass.n);
    for (const std::uint64_t b : engine.exact_calc_box_indices(box, pass.n))
      for (const std::uint64_t j : pass.members[b])
        result[i] = engine.fn(targets[i], sources[j]) * weights[j] + result[i];
  }
}

}  // namespace vorn_test
