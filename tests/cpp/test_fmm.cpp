// The "fmm" driver: its phases against the operators composed by hand (bit
// for bit), shallow hierarchies against the direct sum, the depth rule, the
// early return, the weight-count error and the guards.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "test_support.hpp"
#include "vorn/vorn.hpp"

namespace {

using vorn_test::anchored_kernel;
using vorn_test::expect_identical;
using vorn_test::max_relative_error;
using vorn_test::random_points;
using vorn_test::Variants;

// The fixture holds no state; V only carries the scalar type and the dimension, and every test
// builds its own engine.
template <class V>
class FmmTest : public ::testing::Test {};
TYPED_TEST_SUITE(FmmTest, Variants);

// Weights in [0.5, 1.5): no cancellation, so relative errors stay meaningful.
template <class Scalar>
std::vector<Scalar> random_weights(std::size_t count, unsigned seed) {
  return vorn_test::random_weights<Scalar>(count, seed, 0.5, 1.5);
}

// The driver's steps spelled out with the engine's own operators.
template <class Scalar, int dim>
std::vector<Scalar> composed_fmm(const vorn::VORN<Scalar, dim>& engine,
                                 const vorn::PointList<Scalar, dim>& targets,
                                 const std::vector<Scalar>& weights,
                                 const vorn::PointList<Scalar, dim>& sources) {
  const auto pass = vorn_test::upward_pass<Scalar, dim>(engine, targets, weights, sources);
  const int finest = pass.finest;
  const auto& nodes = pass.nodes;
  // Indexed by level. Depth counts levels from 0, so Depth 3 has finest level 2 and needs three
  // slots; slots 0 and 1 stay empty.
  std::vector<vorn::CoefficientTable<Scalar>> local(engine.Depth);
  // Far-field work starts at level 2, because on levels 0 and 1 all boxes touch each other. Each
  // box gets one zeroed coefficient per node before any operator adds to it.
  for (int l = 2; l <= finest; ++l)
    local[l].assign(pass.multipole[l].size(), std::vector<Scalar>(nodes.size(), Scalar(0)));
  // The first argument is the number of boxes along one side, 4 at level 2 and 8 at level 3.
  for (int l = 2; l <= finest; ++l)
    engine.M2L(std::size_t{1} << l, pass.origin, pass.length, nodes, pass.multipole[l], local[l]);
  // Runs from coarse to fine, so that local[l] already includes what its parent passed down before
  // it is handed on to the children. With finest level 2 there is nothing to pass and the loop is
  // skipped.
  for (int l = 2; l < finest; ++l)
    engine.L2L(std::uint64_t{1} << (l + 1), nodes, local[l], local[l + 1]);
  std::vector<Scalar> result(targets.size(), Scalar(0));
  // With Depth 1 or 2 no local table was filled, so the result stays zero until the near field is
  // added. The far field goes in first: floating-point addition is not associative, and swapping
  // the two steps could change the last bits.
  if (finest >= 2) engine.L2P(targets, pass.origin, pass.length, nodes, local[finest], result);
  vorn_test::add_near_field<Scalar, dim>(engine, pass, targets, weights, sources, result);
  return result;
}

// A std::map iterates in key order, so the names come out sorted and say nothing about the order
// in which the phases ran.
std::vector<std::string> timing_keys(const std::map<std::string, double>& timing) {
  std::vector<std::string> keys;
  for (const auto& entry : timing) keys.push_back(entry.first);
  return keys;
}

// Must stay in alphabetical order to match timing_keys.
const std::vector<std::string> kPhaseKeys = {"L2L", "L2P", "M2L", "M2M", "P2M", "P2P"};

// Depth 3: P2M at level 2, M2L at level 2, L2P; Depth 4 adds M2M (3 -> 2),
// M2L at level 3 and L2L (2 -> 3). Any phase missing, extra or out of order
// changes bits of the result.
TYPED_TEST(FmmTest, PhasesComposeTheOperatorsBitForBit) {
  using Scalar = typename TypeParam::Scalar;
  constexpr int dim = TypeParam::dim;
  const auto targets = random_points<Scalar, dim>(300, 1);
  const auto sources = random_points<Scalar, dim>(400, 2, -0.2, 1.1);
  const auto weights = random_weights<Scalar>(sources.size(), 3);
  for (const bool custom_kernel : {false, true}) {
    for (const int flag : {0, 1}) {
      for (const int depth : {3, 4}) {
        SCOPED_TRACE("custom kernel " + std::to_string(custom_kernel) + ", flag " +
                     std::to_string(flag) + ", Depth " + std::to_string(depth));
        vorn::VORN<Scalar, dim> engine;
        engine.set_Depth(depth);
        engine.set_poly_ord(depth == 3 ? 2 : 1);
        engine.set_trans_sym_flag(flag);
        if (custom_kernel)
          engine.set_fn(vorn::KernelFunction<Scalar, dim>(anchored_kernel<Scalar, dim>));
        // Wrong size and non-zero contents on purpose: the driver has to resize and clear the
        // result before adding to it.
        std::vector<Scalar> result(7, Scalar(-3));
        engine.fmm(targets, weights, sources, result);
        expect_identical(composed_fmm<Scalar, dim>(engine, targets, weights, sources), result);
        // All six keys are expected even at Depth 3, where M2M and L2L have no levels to work
        // between.
        EXPECT_EQ(timing_keys(engine.timing), kPhaseKeys);
        EXPECT_EQ(engine.Depth, depth);
      }
    }
  }
}

// Depth 1 and 2 leave everything to the near field, which then adds to a
// cleared result: the incoming values never matter. With one box the
// near-field order is the source order, so Depth 1 is the direct sum itself.
TYPED_TEST(FmmTest, ShallowHierarchiesGiveTheDirectSum) {
  using Scalar = typename TypeParam::Scalar;
  constexpr int dim = TypeParam::dim;
  const auto targets = random_points<Scalar, dim>(200, 4);
  const auto sources = random_points<Scalar, dim>(250, 5);
  const auto weights = random_weights<Scalar>(sources.size(), 6);
  vorn::VORN<Scalar, dim> direct;
  std::vector<Scalar> expected;
  direct.exact(targets, weights, sources, expected);
  for (const int depth : {1, 2}) {
    vorn::VORN<Scalar, dim> engine;
    engine.set_Depth(depth);
    std::vector<Scalar> result(targets.size(), Scalar(123.5));
    engine.fmm(targets, weights, sources, result);
    if (depth == 1) {
      expect_identical(expected, result);
    } else {
      // Depth 2 visits the sources box by box, so the same terms are added in another order and
      // only agree up to rounding.
      const double tolerance = std::is_same_v<Scalar, float> ? 1e-5 : 1e-13;
      EXPECT_LT(max_relative_error(result, expected), tolerance);
    }
    EXPECT_EQ(timing_keys(engine.timing), kPhaseKeys) << "Depth " << depth;
  }
}

TYPED_TEST(FmmTest, UnweightedEqualsUnitWeights) {
  using Scalar = typename TypeParam::Scalar;
  constexpr int dim = TypeParam::dim;
  const auto targets = random_points<Scalar, dim>(150, 7);
  const auto sources = random_points<Scalar, dim>(180, 8);
  vorn::VORN<Scalar, dim> engine;
  engine.set_Depth(3);
  std::vector<Scalar> unweighted, weighted;
  engine.fmm(targets, sources, unweighted);
  engine.fmm(targets, std::vector<Scalar>(sources.size(), Scalar(1)), sources, weighted);
  // Multiplying by 1 is exact, so the two forms can be compared bit for bit rather than within a
  // tolerance.
  expect_identical(weighted, unweighted);
}

TYPED_TEST(FmmTest, TranslationTableAgreesWithPerPairMatrices) {
  using Scalar = typename TypeParam::Scalar;
  constexpr int dim = TypeParam::dim;
  const auto targets = random_points<Scalar, dim>(300, 9);
  const auto sources = random_points<Scalar, dim>(300, 10);
  const auto weights = random_weights<Scalar>(sources.size(), 11);
  std::vector<Scalar> result[2];
  for (const int flag : {0, 1}) {
    vorn::VORN<Scalar, dim> engine;
    // Depth 4 makes M2L run on two levels, 2 and 3, so the flag is exercised at more than one box
    // size.
    engine.set_Depth(4);
    engine.set_poly_ord(2);
    engine.set_trans_sym_flag(flag);
    engine.fmm(targets, weights, sources, result[flag]);
  }
  const double tolerance = std::is_same_v<Scalar, float> ? 1e-4 : 1e-11;
  EXPECT_LT(max_relative_error(result[1], result[0]), tolerance);
}

// No targets or no sources: the result is only resized, nothing is checked
// or timed, but the depth rule has already run.
TYPED_TEST(FmmTest, EmptyInputReturnsEarly) {
  using Scalar = typename TypeParam::Scalar;
  constexpr int dim = TypeParam::dim;
  const auto points = random_points<Scalar, dim>(5, 12);
  vorn::VORN<Scalar, dim> engine;
  std::vector<Scalar> result(2, Scalar(4));
  // Three weights for no sources is a mismatch, but the early return comes before the weight
  // check. Growing from 2 to 5 elements keeps the two old fours and appends zeros.
  engine.fmm(points, std::vector<Scalar>(3, Scalar(1)), {}, result);
  ASSERT_EQ(result.size(), 5u);
  EXPECT_EQ(result[0], Scalar(4));
  EXPECT_EQ(result[1], Scalar(4));
  EXPECT_EQ(result[4], Scalar(0));
  // The engine started with Depth -1, so a value of at least 1 shows that the depth rule ran.
  EXPECT_GE(engine.Depth, 1);
  engine.fmm({}, std::vector<Scalar>(1, Scalar(1)), points, result);
  EXPECT_TRUE(result.empty());
  EXPECT_TRUE(engine.timing.empty());
}

// Coincident input has a cube of edge 0; every point then falls into box 0.
TYPED_TEST(FmmTest, CoincidentPointsAreSummedDirectly) {
  using Scalar = typename TypeParam::Scalar;
  constexpr int dim = TypeParam::dim;
  vorn::Point<Scalar, dim> p;
  p.fill(Scalar(0.25));
  const vorn::PointList<Scalar, dim> targets(3, p), sources(4, p);
  vorn::VORN<Scalar, dim> engine;
  engine.set_Depth(4);
  // A constant kernel keeps the sum finite, since the built-in one gives infinity at distance
  // zero. Each target then receives 2 * (1 + 2 + 3 + 4) = 20.
  engine.set_fn(vorn::KernelFunction<Scalar, dim>(
      [](const vorn::Point<Scalar, dim>&, const vorn::Point<Scalar, dim>&) { return Scalar(2); }));
  std::vector<Scalar> result;
  engine.fmm(targets, {Scalar(1), Scalar(2), Scalar(3), Scalar(4)}, sources, result);
  EXPECT_EQ(result, std::vector<Scalar>(3, Scalar(20)));
}

template <class Scalar, int dim>
int automatic_depth(std::size_t target_count) {
  vorn::VORN<Scalar, dim> engine;
  std::vector<Scalar> result;
  // With no sources fmm returns right after choosing Depth, so even a million targets cost no
  // solve.
  engine.fmm(vorn::PointList<Scalar, dim>(target_count), {}, {}, result);
  return engine.Depth;
}

TEST(FmmDepthRule, FollowsTheLogarithmOfTheTargetCountAndIsKept) {
  // Depth grows slowly with the count and faster in fewer dimensions: 1000 targets give 3 in 3D, 4
  // in 2D and 7 in 1D. One target or none gives the minimum of 1.
  EXPECT_EQ((automatic_depth<double, 3>(1000)), 3);
  EXPECT_EQ((automatic_depth<float, 3>(1000000)), 5);
  EXPECT_EQ((automatic_depth<double, 2>(1000000)), 7);
  EXPECT_EQ((automatic_depth<double, 2>(1000)), 4);
  EXPECT_EQ((automatic_depth<float, 1>(1000)), 7);
  EXPECT_EQ((automatic_depth<double, 3>(1)), 1);
  EXPECT_EQ((automatic_depth<double, 3>(0)), 1);

  // The first solve fixes Depth for later ones of other sizes.
  vorn::VORN<double, 3> engine;
  std::vector<double> result;
  engine.fmm(random_points<double, 3>(1000, 13), std::vector<double>(10, 1.0),
             random_points<double, 3>(10, 14), result);
  EXPECT_EQ(engine.Depth, 3);
  // Only 30 targets this time, but Depth is no longer negative, so the rule does not run again.
  engine.fmm(random_points<double, 3>(30, 15), std::vector<double>(10, 1.0),
             random_points<double, 3>(10, 16), result);
  EXPECT_EQ(engine.Depth, 3);
}

TEST(FmmGuards, RejectSettingsAndPointsWithoutABoxBeforeWorking) {
  const auto points = random_points<double, 3>(20, 17);
  const std::vector<double> weights(points.size(), 1.0);
  std::vector<double> result;
  {
    // Each case gets a fresh engine, because settings persist and an earlier bad one would hide
    // the check under test. These guards throw, unlike the weight-count error, which ends the
    // process.
    vorn::VORN<double, 3> engine;
    engine.set_poly_ord(-1);
    EXPECT_THROW(engine.fmm(points, weights, points, result), std::invalid_argument);
  }
  {
    vorn::VORN<double, 3> engine;
    auto bad = points;
    // A NaN coordinate cannot be assigned to any box.
    bad[3][1] = std::numeric_limits<double>::quiet_NaN();
    EXPECT_THROW(engine.fmm(bad, weights, points, result), std::invalid_argument);
  }
  {
    vorn::VORN<double, 3> engine;
    // The finest level would be 39, with 8^39 = 2^117 boxes in 3D, more than a 64-bit index can
    // number.
    engine.set_Depth(40);
    EXPECT_THROW(engine.fmm(points, weights, points, result), std::invalid_argument);
  }
}

TEST(FmmDeathTest, WeightCountMustMatchSourceCount) {
  vorn::VORN<double, 3> engine;
  engine.set_solver_type("fmm");
  const auto targets = random_points<double, 3>(4, 18);
  const auto sources = random_points<double, 3>(10, 19);
  std::vector<double> result;
  // Both point lists are non-empty, so the early return does not apply and the count check is
  // reached, here through solve with the "fmm" keyword.
  EXPECT_EXIT(engine.solve(targets, std::vector<double>(9, 1.0), sources, result),
              ::testing::ExitedWithCode(1),
              vorn_test::fatal_line("src/fmm", "source_weight size (9) != source size (10)"));
}

}  // namespace
