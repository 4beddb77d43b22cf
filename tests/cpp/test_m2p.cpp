// Multipole-to-particle: which boxes a target sees, the arguments the kernel
// receives, accumulation into the result, and bit-identity with the plain
// per-target loop (boxes in list order, nodes in order).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "test_support.hpp"
#include "vorn/box_location.hpp"
#include "vorn/vorn.hpp"

namespace {

using vorn_test::Variants;

template <class Scalar, int dim>
vorn::PointList<Scalar, dim> nodes_of_order(int poly_ord) {
  vorn::VORN<Scalar, dim> engine;
  engine.set_poly_ord(poly_ord);
  return vorn_test::node_set(engine);
}

// dim 1, level 2 (n = 4), one node per box and a constant kernel: each
// target receives the sum of the coefficients of its interaction list.
TEST(M2P, LevelTwoInOneDimension) {
  vorn::VORN<double, 1> engine;
  engine.set_poly_ord(0);
  engine.set_fn([](const vorn::Point<double, 1>&, const vorn::Point<double, 1>&) { return 1.0; });
  const auto nodes = nodes_of_order<double, 1>(0);
  const vorn::CoefficientTable<double> table{{1.0}, {10.0}, {100.0}, {1000.0}};
  // Box 0, box 1, box 2, and the far face (box 3).
  const vorn::PointList<double, 1> targets{{0.1}, {0.3}, {0.6}, {1.0}};
  std::vector<double> result(4, 0.0);
  engine.M2P(targets, 4, {0.0}, 1.0, nodes, table, result);
  EXPECT_EQ(result, (std::vector<double>{1100.0, 1000.0, 1.0, 11.0}));

  // The result is added to, never cleared.
  engine.M2P(targets, 4, {0.0}, 1.0, nodes, table, result);
  EXPECT_EQ(result, (std::vector<double>{2200.0, 2000.0, 2.0, 22.0}));
}

// A recording kernel sees the target first and a node of a listed box second,
// target by target in input order (the targets below are not in box order).
TEST(M2P, KernelGetsTargetThenNodeOfAListedBox) {
  vorn::VORN<double, 2> engine;
  engine.set_poly_ord(1);
  const auto nodes = nodes_of_order<double, 2>(1);
  const int n = 8;
  const double length = 2.0;
  const vorn::Point<double, 2> origin{-1.0, -1.0};
  const double h = length / n;
  const vorn::PointList<double, 2> targets{{1.0, 1.0}, {-0.9, 0.95}, {0.3, -0.2}};
  std::vector<std::pair<vorn::Point<double, 2>, vorn::Point<double, 2>>> calls;
  engine.set_fn([&](const vorn::Point<double, 2>& x, const vorn::Point<double, 2>& y) {
    calls.emplace_back(x, y);
    return 0.5;
  });
  vorn::CoefficientTable<double> table(n * n, std::vector<double>(nodes.size(), 1.0));
  std::vector<double> result(targets.size(), 0.0);
  engine.M2P(targets, n, origin, length, nodes, table, result);

  std::size_t expected_calls = 0;
  for (std::size_t i = 0; i < targets.size(); ++i) {
    const auto own = vorn::locate_box<double, 2>(targets[i], origin, h, n);
    const auto list = engine.multipole_calc_box_indices(own, n);
    expected_calls += list.size() * nodes.size();
    EXPECT_DOUBLE_EQ(result[i], 0.5 * list.size() * nodes.size());
  }
  ASSERT_EQ(calls.size(), expected_calls);
  std::size_t call = 0;
  for (std::size_t i = 0; i < targets.size(); ++i) {
    const auto own = vorn::locate_box<double, 2>(targets[i], origin, h, n);
    const std::size_t count = engine.multipole_calc_box_indices(own, n).size() * nodes.size();
    for (std::size_t c = 0; c < count; ++c, ++call) EXPECT_EQ(calls[call].first, targets[i]);
  }
  for (const auto& [x, y] : calls) {
    bool is_target = false;
    for (const auto& t : targets) is_target = is_target || t == x;
    EXPECT_TRUE(is_target);
    const auto own = vorn::locate_box<double, 2>(x, origin, h, n);
    const auto list = engine.multipole_calc_box_indices(own, n);
    const auto holder = vorn::locate_box<double, 2>(y, origin, h, n);
    const auto index = static_cast<std::uint64_t>(engine.get_ind_of_box_ind(holder, n));
    EXPECT_NE(std::find(list.begin(), list.end(), index), list.end());
  }
}

// The per-target loop exactly as the operator is described.
template <class Scalar, int dim>
void literal_m2p(const vorn::VORN<Scalar, dim>& engine, const vorn::PointList<Scalar, dim>& targets,
                 std::uint64_t n, const vorn::Point<Scalar, dim>& origin, Scalar length,
                 const vorn::PointList<Scalar, dim>& nodes,
                 const vorn::CoefficientTable<Scalar>& table, std::vector<Scalar>& result) {
  const Scalar h = length / static_cast<Scalar>(n);
  for (std::size_t i = 0; i < targets.size(); ++i) {
    vorn::IntMultiIndex<dim> b;
    for (int k = 0; k < dim; ++k) {
      int c = static_cast<int>((targets[i][k] - origin[k]) / h);
      b[k] = c > static_cast<int>(n) - 1 ? static_cast<int>(n) - 1 : c;
    }
    for (std::uint64_t r : engine.multipole_calc_box_indices(b, static_cast<int>(n))) {
      vorn::Point<Scalar, dim> a;
      std::uint64_t rest = r;
      for (int k = dim - 1; k >= 0; --k) {
        a[k] = static_cast<Scalar>(rest % n) * h + origin[k];
        rest /= n;
      }
      for (std::size_t t = 0; t < nodes.size(); ++t) {
        vorn::Point<Scalar, dim> y;
        for (int k = 0; k < dim; ++k)
          y[k] = static_cast<Scalar>(((double(nodes[t][k]) + 1.0) * 0.5) * double(h) + double(a[k]));
        result[i] = engine.fn(targets[i], y) * table[r][t] + result[i];
      }
    }
  }
}

template <class V>
class M2PTest : public ::testing::Test {};
TYPED_TEST_SUITE(M2PTest, Variants);

// Many targets per box (chunks of a box are split), a non-zero starting
// result, the built-in kernel and an equivalent user kernel: every bit
// agrees with the per-target loop.
TYPED_TEST(M2PTest, BitIdenticalToThePerTargetLoop) {
  using Scalar = typename TypeParam::Scalar;
  constexpr int dim = TypeParam::dim;
  const std::uint64_t n = dim == 3 ? 4 : 8;
  const auto nodes = nodes_of_order<Scalar, dim>(2);
  std::mt19937 gen(5);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  const vorn::Point<Scalar, dim> origin = [] {
    vorn::Point<Scalar, dim> o;
    for (int k = 0; k < dim; ++k) o[k] = Scalar(-0.3) * Scalar(k + 1);
    return o;
  }();
  const Scalar length = Scalar(1.7);
  vorn::PointList<Scalar, dim> targets(dim == 1 ? 1500 : 700);
  for (auto& x : targets)
    for (int k = 0; k < dim; ++k) x[k] = origin[k] + static_cast<Scalar>(u(gen)) * length;
  targets.push_back(origin);
  vorn::Point<Scalar, dim> far;
  for (int k = 0; k < dim; ++k) far[k] = origin[k] + length;
  targets.push_back(far);
  std::uint64_t boxes = 1;
  for (int k = 0; k < dim; ++k) boxes *= n;
  vorn::CoefficientTable<Scalar> table(boxes, std::vector<Scalar>(nodes.size()));
  for (auto& v : table)
    for (auto& x : v) x = static_cast<Scalar>(u(gen) - 0.4);
  std::vector<Scalar> start(targets.size());
  for (auto& x : start) x = static_cast<Scalar>(u(gen));

  vorn::VORN<Scalar, dim> engine;
  std::vector<Scalar> expected = start;
  literal_m2p<Scalar, dim>(engine, targets, n, origin, length, nodes, table, expected);

  std::vector<Scalar> inlined = start;
  engine.M2P(targets, n, origin, length, nodes, table, inlined);
  vorn::VORN<Scalar, dim> user;
  user.set_fn([](const vorn::Point<Scalar, dim>& x, const vorn::Point<Scalar, dim>& y) {
    return vorn::DefaultKernel<Scalar, dim>{}(x, y);
  });
  ASSERT_FALSE(user.uses_compiled_kernel());
  std::vector<Scalar> stored = start;
  user.M2P(targets, n, origin, length, nodes, table, stored);
  for (std::size_t i = 0; i < targets.size(); ++i) {
    ASSERT_EQ(inlined[i], expected[i]) << "target " << i;
    ASSERT_EQ(stored[i], expected[i]) << "target " << i;
  }
}

}  // namespace
