// The "tree" driver: depth rule, shallow trees against the direct sum, the
// order of accumulation against a plain per-target composition, timing
// entries, early returns, guards and the weight-count error.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "test_support.hpp"
#include "vorn/vorn.hpp"

namespace {

using vorn_test::Variants;

// Points in the cube [-scale, scale)^dim.
template <class Scalar, int dim>
vorn::PointList<Scalar, dim> random_points(std::size_t count, unsigned seed, double scale = 1.0) {
  return vorn_test::random_points<Scalar, dim>(count, seed, -scale, scale);
}

// Weights of both signs in [-0.5, 1.0).
template <class Scalar>
std::vector<Scalar> random_weights(std::size_t count, unsigned seed) {
  return vorn_test::random_weights<Scalar>(count, seed, -0.5, 1.0);
}

template <class V>
class TreeTest : public ::testing::Test {};
TYPED_TEST_SUITE(TreeTest, Variants);

// The driver composed from its operators with the near field written as the
// plain per-target loop: every bit must agree with the driver.
template <class Scalar, int dim>
std::vector<Scalar> composed_tree(const vorn::VORN<Scalar, dim>& engine,
                                  const vorn::PointList<Scalar, dim>& targets,
                                  const std::vector<Scalar>& weights,
                                  const vorn::PointList<Scalar, dim>& sources) {
  const auto pass = vorn_test::upward_pass<Scalar, dim>(engine, targets, weights, sources);
  std::vector<Scalar> result(targets.size(), Scalar(0));
  for (int l = 2; l <= pass.finest; ++l)
    engine.M2P(targets, std::uint64_t{1} << l, pass.origin, pass.length, pass.nodes,
               pass.multipole[l], result);
  vorn_test::add_near_field<Scalar, dim>(engine, pass, targets, weights, sources, result);
  return result;
}

TYPED_TEST(TreeTest, BitIdenticalToTheComposedOperators) {
  using Scalar = typename TypeParam::Scalar;
  constexpr int dim = TypeParam::dim;
  const auto targets = random_points<Scalar, dim>(dim == 1 ? 900 : 600, 1);
  const auto sources = random_points<Scalar, dim>(500, 2, 0.9);
  const auto weights = random_weights<Scalar>(sources.size(), 3);
  for (int depth : {3, 4, 5}) {
    vorn::VORN<Scalar, dim> engine;
    engine.set_poly_ord(2);
    engine.set_Depth(depth);
    std::vector<Scalar> result;
    engine.tree(targets, weights, sources, result);
    const auto expected = composed_tree<Scalar, dim>(engine, targets, weights, sources);
    ASSERT_EQ(result.size(), targets.size());
    for (std::size_t i = 0; i < targets.size(); ++i)
      ASSERT_EQ(result[i], expected[i]) << "Depth " << depth << " target " << i;
  }
}

// With a user kernel the same composition holds (the kernel is called, never
// inlined), and every source is counted exactly once: a constant kernel
// gives the plain sum of the weights at every target.
TEST(Tree, UserKernelCountsEverySourceOnce) {
  const auto targets = random_points<double, 2>(300, 4);
  const auto sources = random_points<double, 2>(400, 5);
  std::vector<double> weights(sources.size());
  for (std::size_t j = 0; j < weights.size(); ++j) weights[j] = double(j % 7);
  double total = 0;
  for (double w : weights) total += w;
  vorn::VORN<double, 2> engine;
  engine.set_poly_ord(0);  // one node of weight 1: constant kernels are exact
  engine.set_Depth(5);
  engine.set_fn([](const vorn::Point<double, 2>&, const vorn::Point<double, 2>&) { return 1.0; });
  std::vector<double> result;
  engine.tree(targets, weights, sources, result);
  for (double r : result) EXPECT_DOUBLE_EQ(r, total);
}

// Depth 1 and 2: every box is a neighbour, so the result is the direct sum
// up to the order of the additions.
TYPED_TEST(TreeTest, ShallowTreesAreTheDirectSum) {
  using Scalar = typename TypeParam::Scalar;
  constexpr int dim = TypeParam::dim;
  const auto targets = random_points<Scalar, dim>(200, 6);
  const auto sources = random_points<Scalar, dim>(150, 7);
  const auto weights = random_weights<Scalar>(sources.size(), 8);
  std::vector<double> direct(targets.size(), 0.0), scale(targets.size(), 0.0);
  vorn::DefaultKernel<Scalar, dim> K;
  for (std::size_t i = 0; i < targets.size(); ++i)
    for (std::size_t j = 0; j < sources.size(); ++j) {
      direct[i] += double(K(targets[i], sources[j])) * double(weights[j]);
      scale[i] += std::fabs(double(K(targets[i], sources[j])) * double(weights[j]));
    }
  const double eps = sizeof(Scalar) == 8 ? 1e-13 : 1e-5;
  for (int depth : {1, 2}) {
    vorn::VORN<Scalar, dim> engine;
    engine.set_Depth(depth);
    std::vector<Scalar> result;
    engine.tree(targets, weights, sources, result);
    for (std::size_t i = 0; i < targets.size(); ++i)
      ASSERT_NEAR(double(result[i]), direct[i], eps * scale[i]) << "Depth " << depth;
    EXPECT_EQ(engine.timing.count("P2M"), 1u);
    EXPECT_EQ(engine.timing.count("M2P"), 1u);
    EXPECT_EQ(engine.timing.count("P2P"), 1u);
    EXPECT_EQ(engine.timing.count("M2M"), 0u);
  }
}

TEST(Tree, UpwardPassOnlyBelowDepthThree) {
  const auto points = random_points<double, 3>(50, 9);
  for (int depth : {3, 4}) {
    vorn::VORN<double, 3> engine;
    engine.set_Depth(depth);
    std::vector<double> result;
    engine.tree(points, points, result);
    EXPECT_EQ(engine.timing.count("M2M"), depth > 3 ? 1u : 0u) << "Depth " << depth;
    EXPECT_EQ(engine.timing.size(), depth > 3 ? 4u : 3u);
  }
}

TEST(Tree, UnweightedIsWeightedWithOnes) {
  const auto targets = random_points<float, 3>(300, 10);
  const auto sources = random_points<float, 3>(300, 11);
  vorn::VORN<float, 3> engine;
  engine.set_Depth(3);
  std::vector<float> unweighted, weighted;
  engine.tree(targets, sources, unweighted);
  engine.tree(targets, std::vector<float>(sources.size(), 1.0f), sources, weighted);
  EXPECT_EQ(unweighted, weighted);
}

template <int dim>
int depth_chosen_for(std::size_t target_count) {
  vorn::VORN<double, dim> engine;
  std::vector<double> result;
  engine.tree(vorn::PointList<double, dim>(target_count), {}, result);
  EXPECT_EQ(result.size(), target_count);
  return engine.Depth;
}

TEST(Tree, DepthRule) {
  EXPECT_EQ(depth_chosen_for<3>(1000), 3);
  EXPECT_EQ(depth_chosen_for<3>(1000000), 5);
  EXPECT_EQ(depth_chosen_for<2>(1000000), 7);
  EXPECT_EQ(depth_chosen_for<1>(1000), 7);
  EXPECT_EQ(depth_chosen_for<1>(2), 1);  // ln 2 < 1
  EXPECT_EQ(depth_chosen_for<1>(3), 2);
  EXPECT_EQ(depth_chosen_for<3>(1), 1);
  EXPECT_EQ(depth_chosen_for<3>(0), 1);
}

// The first solve fixes the Depth; later solves of other sizes keep it.
TEST(Tree, ChosenDepthIsKept) {
  vorn::VORN<double, 3> engine;
  EXPECT_EQ(engine.Depth, -1);
  std::vector<double> result;
  const auto points = random_points<double, 3>(1000, 12);
  engine.tree(points, points, result);
  EXPECT_EQ(engine.Depth, 3);
  engine.tree(random_points<double, 3>(20, 13), points, result);
  EXPECT_EQ(engine.Depth, 3);
  EXPECT_EQ(result.size(), 20u);
  engine.set_Depth(0);
  engine.tree({}, points, result);
  EXPECT_EQ(engine.Depth, 1);
}

// No targets or no sources: only the resize and the depth rule happen; a
// wrong weight count is not even looked at.
TEST(Tree, EmptyInputsReturnEarly) {
  vorn::VORN<double, 2> engine;
  std::vector<double> result{4.0, 5.0};
  engine.tree(random_points<double, 2>(3, 14), {1.0, 2.0}, {}, result);
  EXPECT_EQ(result, (std::vector<double>{4.0, 5.0, 0.0}));
  engine.tree({}, {1.0}, random_points<double, 2>(3, 15), result);
  EXPECT_TRUE(result.empty());
  EXPECT_TRUE(engine.timing.empty());
}

TEST(Tree, CoincidentPointsAndOnePointPerSource) {
  // Every target and source at one location: the cube has no extent and the
  // whole sum is direct.
  vorn::VORN<double, 3> engine;
  engine.set_Depth(4);
  engine.set_fn([](const vorn::Point<double, 3>&, const vorn::Point<double, 3>&) { return 2.0; });
  const vorn::PointList<double, 3> same(5, {0.25, -1.0, 3.0});
  std::vector<double> result;
  engine.tree(same, {1.0, 2.0, 3.0, 4.0, 5.0}, same, result);
  EXPECT_EQ(result, std::vector<double>(5, 30.0));

  // A target on a source with the built-in kernel is infinite.
  vorn::VORN<float, 1> plain;
  plain.set_Depth(2);
  std::vector<float> ans;
  plain.tree({{0.0f}, {0.5f}}, {{0.0f}, {1.0f}}, ans);
  EXPECT_TRUE(std::isinf(ans[0]));
  EXPECT_FLOAT_EQ(ans[1], 4.0f);
}

TEST(Tree, GuardsRejectBadSettingsAndPoints) {
  const auto points = random_points<double, 3>(10, 16);
  std::vector<double> result;
  vorn::VORN<double, 3> engine;
  engine.set_Depth(40);
  try {
    engine.tree(points, points, result);
    FAIL() << "Depth 40 accepted";
  } catch (const std::invalid_argument& e) {
    EXPECT_NE(std::string(e.what()).find("Depth"), std::string::npos) << e.what();
  }
  engine.set_Depth(3);
  engine.set_poly_ord(-1);
  EXPECT_THROW(engine.tree(points, points, result), std::invalid_argument);
  engine.set_poly_ord(1);
  auto bad = points;
  bad[4][1] = std::nan("");
  EXPECT_THROW(engine.tree(bad, points, result), std::invalid_argument);
  EXPECT_THROW(engine.tree(points, bad, result), std::invalid_argument);
}

TEST(TreeDeathTest, WeightCountMustMatchSources) {
  vorn::VORN<double, 3> engine;
  engine.set_solver_type("tree");
  const auto sources = random_points<double, 3>(10, 17);
  std::vector<double> result;
  EXPECT_EXIT(engine.solve(sources, std::vector<double>(9, 1.0), sources, result),
              ::testing::ExitedWithCode(1),
              "^src/tree:[0-9]+ ERROR : source_weight size \\(9\\) != source size \\(10\\)\n$");
}

}  // namespace
