// The "nrnmm" solver: the grouped, vectorised walk must give the bits of the
// plain per-target, per-box walk; plus the automatic grid size, the checks
// and the timing entries.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "test_support.hpp"
#include "vorn/box_location.hpp"
#include "vorn/vorn.hpp"

namespace {

using vorn_test::max_relative_error;
using vorn_test::same_bits;
using vorn_test::Variants;

// Points in the cube [-1, 1)^dim.
template <class Scalar, int dim>
vorn::PointList<Scalar, dim> random_points(std::size_t count, unsigned seed) {
  return vorn_test::random_points<Scalar, dim>(count, seed, -1.0, 1.0);
}

// Weights in [0.5, 1.5): no cancellation, so relative errors stay meaningful.
template <class Scalar>
std::vector<Scalar> random_weights(std::size_t count, unsigned seed) {
  return vorn_test::random_weights<Scalar>(count, seed, 0.5, 1.5);
}

// The solver written out the slow way: every target walks every box, near
// boxes source by source, far boxes node by node, the node positions
// computed on the spot.
template <class Scalar, int dim>
std::vector<Scalar> reference_nrnmm(vorn::VORN<Scalar, dim>& engine,
                                    const vorn::PointList<Scalar, dim>& target,
                                    const std::vector<Scalar>& weights,
                                    const vorn::PointList<Scalar, dim>& source) {
  // The grid size is read from the engine, so set_nrn_N with a positive value or an nrnmm call has
  // to come first; with 0 the division for h yields no usable box size.
  const int n = engine.nrn_N;
  vorn::Point<Scalar, dim> origin;
  Scalar length;
  engine.get_origin_and_length(target, source, origin, length);
  const Scalar h = length / static_cast<Scalar>(n);
  vorn::MemberLists members;
  vorn::CoefficientTable<Scalar> table;
  vorn::PointList<Scalar, dim> nodes;
  engine.P2M(weights, source, n, origin, h, members, table, nodes);
  std::vector<Scalar> result(target.size(), Scalar(0));
  for (std::size_t i = 0; i < target.size(); ++i) {
    int b[dim];
    for (int d = 0; d < dim; ++d) {
      // The cast cuts off the fraction, and a target on the far face gets c = n, one past the last
      // box, so it is moved to n - 1. With n = 5 the index 5 becomes 4.
      int c = static_cast<int>((target[i][d] - origin[d]) / h);
      b[d] = c > n - 1 ? n - 1 : c;
    }
    for (std::uint64_t j = 0; j < table.size(); ++j) {
      const auto c = engine.get_box_ind_of_ind(j, n);
      long distance = 0;
      for (int d = 0; d < dim; ++d)
        distance = std::max(distance, std::labs(static_cast<long>(c[d]) - b[d]));
      // The distance is the largest index difference over the axes, so diagonal neighbours are
      // near too. For a target in box (2, 2), box (3, 1) is at distance 1 and summed directly,
      // while (4, 2) is at distance 2 and goes through its nodes.
      if (distance <= 1) {
        for (const std::uint64_t s : members[j])
          result[i] = engine.fn(target[i], source[s]) * weights[s] + result[i];
      } else {
        for (std::size_t k = 0; k < nodes.size(); ++k) {
          vorn::Point<Scalar, dim> p;
          for (int d = 0; d < dim; ++d) {
            // The corner is rounded to Scalar before it is used. For float the rest runs in double
            // and is rounded once at the end; doing it in float throughout could shift a node by a
            // bit, and the kernel value with it.
            const Scalar corner = static_cast<Scalar>(c[d]) * h + origin[d];
            if constexpr (std::is_same_v<Scalar, float>)
              p[d] = static_cast<float>(((static_cast<double>(nodes[k][d]) + 1.0) * 0.5) *
                                            static_cast<double>(h) +
                                        static_cast<double>(corner));
            else
              p[d] = ((nodes[k][d] + 1) * 0.5) * h + corner;
          }
          // Near and far terms go into one running sum in ascending box order; collecting them
          // separately could change the last bits.
          result[i] = engine.fn(target[i], p) * table[j][k] + result[i];
        }
      }
    }
  }
  return result;
}

// A failed ASSERT leaves only this helper, at the first target that differs, and the calling test
// goes on. The macro needs a function returning void.
template <class Scalar>
void expect_same_bits(const std::vector<Scalar>& actual, const std::vector<Scalar>& expected) {
  ASSERT_EQ(actual.size(), expected.size());
  for (std::size_t i = 0; i < actual.size(); ++i)
    ASSERT_TRUE(same_bits(actual[i], expected[i]))
        << "target " << i << ": " << actual[i] << " vs " << expected[i];
}

template <class V>
class NrnmmTest : public ::testing::Test {};
TYPED_TEST_SUITE(NrnmmTest, Variants);

// Clustered targets give boxes with many targets (wide blocks) and boxes
// with one or two (narrow blocks); targets on the cube's faces too.
TYPED_TEST(NrnmmTest, BitIdenticalToThePlainWalk) {
  using Scalar = typename TypeParam::Scalar;
  constexpr int dim = TypeParam::dim;
  auto target = random_points<Scalar, dim>(150, 1);
  // The first 60 targets shrink into [0.25, 0.35) on each axis, while the other 90 stay spread
  // over the cube.
  for (std::size_t i = 0; i < 60; ++i)
    for (int d = 0; d < dim; ++d) target[i][d] = target[i][d] * Scalar(0.05) + Scalar(0.3);
  const auto source = random_points<Scalar, dim>(170, 2);
  target.push_back(source[0]);  // a target on a source: +infinity stays +infinity
  const auto weights = random_weights<Scalar>(source.size(), 3);
  for (const int poly_ord : {0, 2}) {
    for (const int n : {1, 3, 5}) {
      SCOPED_TRACE("poly_ord " + std::to_string(poly_ord) + ", n " + std::to_string(n));
      typename TypeParam::Engine engine;
      engine.set_poly_ord(poly_ord);
      engine.set_nrn_N(n);
      // Wrong length and stale values: nrnmm has to resize the result and start its sums from
      // zero, or the 7s would show up in the comparison.
      std::vector<Scalar> ans(3, Scalar(7));
      engine.nrnmm(target, weights, source, ans);
      expect_same_bits(ans, reference_nrnmm<Scalar, dim>(engine, target, weights, source));
      // The last target shares its box with source[0], so the infinite kernel value enters through
      // the direct sum. Weights are positive, which keeps the infinity's sign.
      EXPECT_EQ(ans.back(), std::numeric_limits<Scalar>::infinity());

      // A kernel that is not the built-in one takes the per-target path.
      engine.set_fn(typename TypeParam::Engine::Kernel(
          [](const vorn::Point<Scalar, dim>& x, const vorn::Point<Scalar, dim>& y) {
            // At distance zero this gives 1, so the target placed on a source now gets an ordinary
            // number. reference_nrnmm calls engine.fn and so follows the new kernel.
            Scalar r2 = 0;
            for (int d = 0; d < dim; ++d) r2 = r2 + (x[d] - y[d]) * (x[d] - y[d]);
            return Scalar(1) / (Scalar(1) + r2);
          }));
      engine.nrnmm(target, weights, source, ans);
      expect_same_bits(ans, reference_nrnmm<Scalar, dim>(engine, target, weights, source));
    }
  }
}

TYPED_TEST(NrnmmTest, OneOrTwoBoxesPerSideIsTheDirectSum) {
  using Scalar = typename TypeParam::Scalar;
  constexpr int dim = TypeParam::dim;
  const auto target = random_points<Scalar, dim>(40, 4);
  const auto source = random_points<Scalar, dim>(50, 5);
  const auto weights = random_weights<Scalar>(source.size(), 6);
  typename TypeParam::Engine engine;
  std::vector<Scalar> direct;
  engine.exact(target, weights, source, direct);
  // With at most two boxes per side, box indices differ by 0 or 1, so every box is near and there
  // is no far field to approximate.
  for (const int n : {1, 2}) {
    engine.set_nrn_N(n);
    std::vector<Scalar> ans;
    engine.nrnmm(target, weights, source, ans);
    const double rounding = std::is_same_v<Scalar, float> ? 1e-5 : 1e-13;
    EXPECT_LT(max_relative_error(ans, direct), rounding);
    EXPECT_EQ(engine.timing.count("M2P"), 0u);
  }
  // Unweighted: weights of one.
  std::vector<Scalar> unweighted, ones_weighted;
  // Four boxes per side leave some boxes two or more apart, so the equality covers the far field
  // as well as the direct sums.
  engine.set_nrn_N(4);
  engine.nrnmm(target, source, unweighted);
  engine.nrnmm(target, std::vector<Scalar>(source.size(), Scalar(1)), source, ones_weighted);
  EXPECT_EQ(unweighted, ones_weighted);
}

TYPED_TEST(NrnmmTest, ErrorShrinksWithPolyOrd) {
  using Scalar = typename TypeParam::Scalar;
  constexpr int dim = TypeParam::dim;
  const auto target = random_points<Scalar, dim>(300, 7);
  const auto source = random_points<Scalar, dim>(400, 8);
  const auto weights = random_weights<Scalar>(source.size(), 9);
  typename TypeParam::Engine engine;
  std::vector<Scalar> direct;
  engine.exact(target, weights, source, direct);
  // Infinity lets the first order pass with any finite error; after that each order has to beat
  // the one before it. When the loop ends, previous holds the error at poly_ord 5, which the final
  // bound tests.
  double previous = std::numeric_limits<double>::infinity();
  for (const int poly_ord : {1, 3, 5}) {
    engine.set_poly_ord(poly_ord);
    engine.set_nrn_N(6);
    std::vector<Scalar> ans;
    engine.nrnmm(target, weights, source, ans);
    const double error = max_relative_error(ans, direct);
    EXPECT_LT(error, previous) << "poly_ord " << poly_ord;
    previous = error;
  }
  const double accuracy = std::is_same_v<Scalar, float> ? 1e-4 : 1e-5;
  EXPECT_LT(previous, accuracy);
}

TEST(Nrnmm, AutomaticGridSizeExamplesAndPersistence) {
  const vorn::PointList<double, 1> none1;
  // Listed for dim 1, 2 and 3. The non-zero cases agree with sqrt(3) * count^(1 / (2 dim)) rounded
  // up, the point where 3^dim * count / n^dim equals n^dim. For 1000 sources that is 54.8, 9.7 and
  // 5.5, giving 55, 10 and 6.
  const std::vector<std::pair<std::size_t, std::array<int, 3>>> cases{
      {1000000, {1733, 55, 18}}, {1000, {55, 10, 6}}, {0, {1, 1, 1}}};
  for (const auto& [count, expected] : cases) {
    SCOPED_TRACE(count);
    // No targets: the size is chosen, then nothing else happens.
    vorn::VORN<double, 1> d1;
    vorn::VORN<float, 1> f1;
    vorn::VORN<double, 2> d2;
    vorn::VORN<float, 2> f2;
    vorn::VORN<double, 3> d3;
    vorn::VORN<float, 3> f3;
    std::vector<double> ans_d(5, 1.0);
    std::vector<float> ans_f(5, 1.0f);
    d1.nrnmm({}, vorn::PointList<double, 1>(count), ans_d);
    f1.nrnmm({}, vorn::PointList<float, 1>(count), ans_f);
    d2.nrnmm({}, vorn::PointList<double, 2>(count), ans_d);
    f2.nrnmm({}, vorn::PointList<float, 2>(count), ans_f);
    d3.nrnmm({}, vorn::PointList<double, 3>(count), ans_d);
    f3.nrnmm({}, vorn::PointList<float, 3>(count), ans_f);
    EXPECT_EQ(d1.nrn_N, expected[0]);
    EXPECT_EQ(f1.nrn_N, expected[0]);
    EXPECT_EQ(d2.nrn_N, expected[1]);
    EXPECT_EQ(f2.nrn_N, expected[1]);
    EXPECT_EQ(d3.nrn_N, expected[2]);
    EXPECT_EQ(f3.nrn_N, expected[2]);
    EXPECT_TRUE(ans_d.empty());
    EXPECT_TRUE(d3.timing.empty());
  }

  vorn::VORN<double, 3> engine;
  std::vector<double> ans;
  engine.nrnmm(random_points<double, 3>(10, 1), random_points<double, 3>(1000, 2), ans);
  EXPECT_EQ(engine.nrn_N, 6);
  // 5000 sources would call for 8 (7.2 rounded up), but a size once chosen stays until
  // set_nrn_N(0) asks for a new choice.
  engine.nrnmm(random_points<double, 3>(10, 1), random_points<double, 3>(5000, 3), ans);
  EXPECT_EQ(engine.nrn_N, 6);
  engine.set_nrn_N(0);
  engine.nrnmm(random_points<double, 3>(10, 1), random_points<double, 3>(5000, 3), ans);
  EXPECT_EQ(engine.nrn_N, 8);

  // No sources: the result is resized and keeps its contents.
  vorn::VORN<float, 2> empty;
  std::vector<float> kept{4.0f, 5.0f, 6.0f};
  empty.nrnmm(random_points<float, 2>(2, 1), {}, {}, kept);
  EXPECT_EQ(kept, (std::vector<float>{4.0f, 5.0f}));
  // The grid size is settled even though nothing is computed: no sources give 1.
  EXPECT_EQ(empty.nrn_N, 1);
  EXPECT_TRUE(empty.timing.empty());
}

TEST(Nrnmm, TimingEntries) {
  vorn::VORN<double, 1> engine;
  std::vector<double> ans;
  const vorn::PointList<double, 1> ends{{0.0}, {3.0}};
  // Three boxes, every target in the middle one: all boxes are near.
  engine.set_nrn_N(3);
  engine.nrnmm({{1.5}}, {1.0, 1.0}, ends, ans);
  EXPECT_EQ(engine.timing.count("P2M"), 1u);
  EXPECT_EQ(engine.timing.count("P2P"), 1u);
  // A stage that did not run has no entry at all, not one of zero.
  EXPECT_EQ(engine.timing.count("M2P"), 0u);
  // A target in box 0 has box 2 far away.
  engine.nrnmm({{0.5}}, {1.0, 1.0}, ends, ans);
  EXPECT_EQ(engine.timing.count("M2P"), 1u);
  EXPECT_EQ(engine.timing.size(), 3u);
  EXPECT_GE(engine.timing["P2P"], 0.0);
  // Equal to its own floor, so the entry is a whole number.
  EXPECT_EQ(engine.timing["P2P"], std::floor(engine.timing["P2P"]));
}

// The far field really is used and costs time: a few thousand targets
// against a fine grid add up to whole milliseconds in "M2P" even though no
// single (target, box) visit takes one.
TEST(Nrnmm, StageTimesAddUpAcrossVisits) {
  vorn::VORN<double, 3> engine;
  // Of the 8^3 = 512 boxes at most 27 are near a target, so at least 485 are far, and 4000 targets
  // make about 1.9 million far pairs.
  engine.set_nrn_N(8);
  engine.set_poly_ord(2);
  std::vector<double> ans;
  engine.nrnmm(random_points<double, 3>(4000, 1), random_points<double, 3>(4000, 2), ans);
  EXPECT_GT(engine.timing["M2P"], 0.0);
}

TEST(Nrnmm, CoincidentPointsGiveTheDirectSum) {
  vorn::VORN<double, 2> engine;
  engine.set_nrn_N(5);
  // Both points coincide, so the data span no length on either axis and the grid cannot take its
  // box size from their extent. The kernel argument is the zero difference, giving 3 * 2 + 3 * 5 =
  // 21.
  const vorn::PointList<double, 2> same{{1.0, 2.0}, {1.0, 2.0}};
  std::vector<double> ans, direct;
  engine.set_fn(vorn::VORN<double, 2>::OnePointFunction(
      [](const vorn::Point<double, 2>& d) { return 3.0 + d[0]; }));
  engine.nrnmm(same, {2.0, 5.0}, same, ans);
  engine.exact(same, {2.0, 5.0}, same, direct);
  EXPECT_EQ(ans, direct);
  EXPECT_EQ(ans, (std::vector<double>{21.0, 21.0}));
}

TEST(Nrnmm, RejectsBadSettingsAndPointsBeforeWork) {
  vorn::VORN<float, 3> engine;
  std::vector<float> ans;
  const auto points = random_points<float, 3>(5, 1);
  // The setter stands outside the try because it takes -1 without throwing; the value is rejected
  // only when nrnmm runs.
  engine.set_poly_ord(-1);
  try {
    engine.nrnmm(points, points, ans);
    FAIL() << "poly_ord -1 accepted";
  } catch (const std::invalid_argument& error) {
    EXPECT_EQ(std::string(error.what()), "poly_ord must be >= 0 but -1");
  }
  engine.set_poly_ord(1);
  for (const float bad : {std::numeric_limits<float>::quiet_NaN(),
                          std::numeric_limits<float>::infinity()}) {
    auto broken = points;
    broken[2][1] = bad;
    try {
      engine.nrnmm(broken, points, ans);
      FAIL() << "non-finite target accepted";
    } catch (const std::invalid_argument& error) {
      // rfind with position 0 matches only at the start, so the message has to begin with the
      // argument at fault.
      EXPECT_EQ(std::string(error.what()).rfind("target", 0), 0u) << error.what();
    }
    try {
      engine.nrnmm(points, broken, ans);
      FAIL() << "non-finite source accepted";
    } catch (const std::invalid_argument& error) {
      EXPECT_EQ(std::string(error.what()).rfind("source", 0), 0u) << error.what();
    }
  }
  // About 2^31 boxes per side, cubed, is more than a 64-bit box index can count.
  engine.set_nrn_N(std::numeric_limits<int>::max());
  try {
    engine.nrnmm(points, points, ans);
    FAIL() << "a grid of 2^93 boxes accepted";
  } catch (const std::invalid_argument& error) {
    EXPECT_NE(std::string(error.what()).find("nrn_N"), std::string::npos) << error.what();
  }
  // None of the rejected calls may leave a timing entry, which shows that the checks precede the
  // first stage.
  EXPECT_TRUE(engine.timing.empty());
}

TEST(NrnmmDeathTest, WeightCountMustMatchSourceCount) {
  vorn::VORN<double, 2> engine;
  const vorn::PointList<double, 2> points{{0.0, 0.0}, {1.0, 1.0}, {2.0, 0.5}};
  std::vector<double> ans;
  EXPECT_EXIT(engine.nrnmm(points, {1.0, 2.0}, points, ans), ::testing::ExitedWithCode(1),
              "^src/nrnmm:[0-9]+ ERROR : source_weight size \\(2\\) != source size \\(3\\)\n$");
  // Checked after the grid size is chosen; not at all without targets.
  engine.nrnmm({}, {1.0, 2.0}, points, ans);
  // The failing call above ran in a separate process, so this 3 comes from the call without
  // targets: 3 sources in two dimensions give 2.3, rounded up.
  EXPECT_EQ(engine.nrn_N, 3);
}

}  // namespace
