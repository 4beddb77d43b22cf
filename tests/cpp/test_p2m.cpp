// Particle-to-multipole: node set, member lists and coefficients.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "test_support.hpp"
#include "vorn/box_location.hpp"
#include "vorn/math.hpp"
#include "vorn/operators.hpp"
#include "vorn/vorn.hpp"

namespace {

using vorn_test::random_points;
using vorn_test::random_weights;
using vorn_test::same_bits;
using vorn_test::Variants;

// P2M written out the slow way: every weight straight from SChebyshev.
template <class Scalar, int dim>
void reference_p2m(int poly_ord, const std::vector<Scalar>& weights,
                   const vorn::PointList<Scalar, dim>& sources, int n,
                   const vorn::Point<Scalar, dim>& origin, Scalar h, vorn::MemberLists& members,
                   vorn::CoefficientTable<Scalar>& table, vorn::PointList<Scalar, dim>& nodes) {
  // Interpolating at degree poly_ord takes poly_ord + 1 nodes per axis; this m, not poly_ord, is
  // what SChebyshev receives further down.
  const int m = poly_ord + 1;
  std::size_t boxes = 1, q = 1;
  for (int k = 0; k < dim; ++k) boxes *= n, q *= m;
  // The outputs are reset here, whereas the engine adds to coefficients already in its table. The
  // two agree only when the engine is handed an empty table.
  table.assign(boxes, std::vector<Scalar>(q, Scalar(0)));
  members.assign(boxes, {});
  nodes.resize(q);
  for (std::size_t t = 0; t < q; ++t) {
    // Reads t as a dim-digit number in base m, last axis fastest. With m = 2 and dim = 2, t = 1
    // gives digits (0, 1), the node (c0, c1).
    std::size_t rest = t;
    for (int k = dim - 1; k >= 0; --k) {
      const int j = static_cast<int>(rest % m);
      rest /= m;
      // Computed in double and narrowed once at the end. The grouping of the operations matters,
      // since another order could round differently and break the bitwise comparison. As j grows
      // the cosine falls, so nodes run from largest to smallest.
      nodes[t][k] = static_cast<Scalar>(std::cos(((2.0 * j) + 1.0) / (2.0 * m) * 3.141592653589793));
    }
  }
  std::vector<vorn::Point<Scalar, dim>> scaled(sources.size());
  for (std::size_t l = 0; l < sources.size(); ++l) {
    std::uint64_t index = 0;
    for (int k = 0; k < dim; ++k) {
      // The offset is divided in Scalar, so float variants round here already; doing it in double
      // could put a source near a box edge into another box.
      const Scalar u = (sources[l][k] - origin[k]) / h;
      int i = static_cast<int>(u);
      // A source on the far face has u = n, one past the last box. With n = 4, u = 4 becomes i =
      // 3, and s below comes out as 1.
      if (i > n - 1) i = n - 1;
      // Maps the position inside the box from [0, 1] to [-1, 1]: u = 2.25 gives i = 2 and s =
      // -0.5. The subtraction is rounded to Scalar first, the scaling is done in double.
      double s = static_cast<double>(static_cast<Scalar>(u - static_cast<Scalar>(i))) * 2.0 - 1.0;
      // Rounding in h can leave u slightly above n for a far-face source, which would push s just
      // past 1.
      if (s > 1.0) s = 1.0;
      else if (s < -1.0) s = -1.0;
      scaled[l][k] = static_cast<Scalar>(s);
      // Flattens the box with the last axis fastest, like the nodes: n = 3 and box (1, 2) give 1 *
      // 3 + 2 = 5.
      index = index * n + i;
    }
    // Sources are visited by rising l, so each member list ends up sorted in input order.
    members[index].push_back(l);
  }
  // Floating-point sums depend on their order, so each coefficient must gather its members in list
  // order to match bit for bit.
  for (std::size_t b = 0; b < boxes; ++b)
    for (const std::uint64_t l : members[b])
      for (std::size_t t = 0; t < q; ++t) {
        Scalar v = 1;
        // The weight in several dimensions is the product of the one-dimensional ones, multiplied
        // from axis 0 upward; this order too affects the last bit.
        for (int k = 0; k < dim; ++k) v = vorn::SChebyshev(m, nodes[t][k], scaled[l][k]) * v;
        table[b][t] = v * weights[l] + table[b][t];
      }
}

template <class V>
class P2MTest : public ::testing::Test {};
TYPED_TEST_SUITE(P2MTest, Variants);

// Runs the engine and the slow version on the same input over several orders and grid sizes, then
// compares member lists, nodes and coefficients. One engine serves all combinations, so state left
// over from an earlier order would show up as a mismatch.
TYPED_TEST(P2MTest, MatchesSChebyshevReferenceBitForBit) {
  using Scalar = typename TypeParam::Scalar;
  constexpr int dim = TypeParam::dim;
  const auto sources = random_points<Scalar, dim>(300, 7, -1.0, 2.0);
  const auto weights = random_weights<Scalar>(sources.size(), 8, -1.0, 1.0);
  typename TypeParam::Engine engine;
  vorn::Point<Scalar, dim> origin;
  Scalar length;
  engine.get_origin_and_length({}, sources, origin, length);
  for (const int poly_ord : {0, 1, 2, 4}) {
    // n = 1 puts all sources in one box, n = 4 divides the length exactly in binary, and n = 3
    // generally makes h a rounded value.
    for (const int n : {1, 3, 4}) {
      SCOPED_TRACE("poly_ord " + std::to_string(poly_ord) + ", n " + std::to_string(n));
      engine.set_poly_ord(poly_ord);
      const Scalar h = length / static_cast<Scalar>(n);
      // Declared inside the loop so that each combination starts empty; P2M would otherwise add to
      // the previous coefficients.
      vorn::MemberLists members, expected_members;
      vorn::CoefficientTable<Scalar> table, expected_table;
      vorn::PointList<Scalar, dim> nodes, expected_nodes;
      engine.P2M(weights, sources, n, origin, h, members, table, nodes);
      reference_p2m<Scalar, dim>(poly_ord, weights, sources, n, origin, h, expected_members,
                                 expected_table, expected_nodes);
      EXPECT_EQ(members, expected_members);
      ASSERT_EQ(nodes.size(), expected_nodes.size());
      for (std::size_t t = 0; t < nodes.size(); ++t)
        for (int k = 0; k < dim; ++k) ASSERT_TRUE(same_bits(nodes[t][k], expected_nodes[t][k]));
      ASSERT_EQ(table.size(), expected_table.size());
      for (std::size_t b = 0; b < table.size(); ++b) {
        ASSERT_EQ(table[b].size(), expected_table[b].size());
        for (std::size_t t = 0; t < table[b].size(); ++t)
          ASSERT_TRUE(same_bits(table[b][t], expected_table[b][t]))
              << "box " << b << " node " << t << ": " << table[b][t] << " vs "
              << expected_table[b][t];
      }
    }
  }
}

// Checks properties that need no second implementation: each source belongs to exactly one box,
// and the interpolation weights of a source sum to one over the nodes, so a box's coefficients sum
// to its total weight.
TYPED_TEST(P2MTest, MemberListsPartitionSourcesAndCoefficientsSumToWeights) {
  using Scalar = typename TypeParam::Scalar;
  constexpr int dim = TypeParam::dim;
  const auto sources = random_points<Scalar, dim>(200, 11, -1.0, 2.0);
  const auto weights = random_weights<Scalar>(sources.size(), 12, -1.0, 1.0);
  typename TypeParam::Engine engine;
  engine.set_poly_ord(3);
  vorn::Point<Scalar, dim> origin;
  Scalar length;
  engine.get_origin_and_length({}, sources, origin, length);
  const int n = 5;
  const Scalar h = length / static_cast<Scalar>(n);
  vorn::MemberLists members;
  vorn::CoefficientTable<Scalar> table;
  vorn::PointList<Scalar, dim> nodes;
  engine.P2M(weights, sources, n, origin, h, members, table, nodes);

  std::size_t boxes = 1;
  for (int k = 0; k < dim; ++k) boxes *= n;
  ASSERT_EQ(members.size(), boxes);
  ASSERT_EQ(table.size(), boxes);
  std::vector<int> seen(sources.size(), 0);
  // The sums below are taken in double, but the coefficients were rounded to Scalar, so float
  // needs a much looser bound.
  const double tolerance = std::is_same_v<Scalar, float> ? 1e-4 : 1e-12;
  for (std::size_t b = 0; b < boxes; ++b) {
    double weight_sum = 0.0, coefficient_sum = 0.0;
    for (std::size_t e = 0; e < members[b].size(); ++e) {
      const std::uint64_t l = members[b][e];
      // Strictly rising indices confirm input order and also exclude a duplicate within one list.
      if (e > 0) {
        EXPECT_LT(members[b][e - 1], l);
      }
      ++seen[l];
      const auto box = vorn::locate_box<Scalar, dim>(sources[l], origin, h, n);
      EXPECT_EQ(static_cast<std::uint64_t>(engine.get_ind_of_box_ind(box, n)), b);
      weight_sum += weights[l];
    }
    ASSERT_EQ(table[b].size(), nodes.size());
    for (const Scalar c : table[b]) coefficient_sum += c;
    // A box without sources must hold exact zeros; the tolerance check below would let a small
    // residue through.
    if (members[b].empty()) {
      for (const Scalar c : table[b]) EXPECT_EQ(c, Scalar(0));
    }
    EXPECT_NEAR(coefficient_sum, weight_sum, tolerance) << "box " << b;
  }
  // A count of 0 means a source was dropped, 2 that it was placed in two boxes.
  for (std::size_t l = 0; l < sources.size(); ++l) EXPECT_EQ(seen[l], 1) << "source " << l;
}

// With the sources' rows by the recurrence (solves with a tolerance), the
// coefficients stay within rounding of the literal rows' (relative to the
// sum of the absolute weights of the box), up to the highest poly_ord a
// tolerance chooses.
TYPED_TEST(P2MTest, RecurrenceRowsAgreeWithTheLiteralRowsToRounding) {
  using Scalar = typename TypeParam::Scalar;
  constexpr int dim = TypeParam::dim;
  const double bound = std::is_same_v<Scalar, float> ? 2e-5 : 1e-12;
  const auto sources = random_points<Scalar, dim>(400, 9, -1.0, 2.0);
  const auto weights = random_weights<Scalar>(sources.size(), 10, -1.0, 1.0);
  typename TypeParam::Engine engine;
  vorn::Point<Scalar, dim> origin;
  Scalar length;
  engine.get_origin_and_length({}, sources, origin, length);
  const vorn::BoxGrid<Scalar, dim> grid(origin, length, 3);
  vorn::LocatedSources<Scalar, dim> located;
  // Located once and shared by both bases and all orders, so a difference in the results can come
  // only from how the rows are computed.
  vorn::ops::locate_sources(grid, 2, sources, located);
  for (const int poly_ord : {2, 6, 13}) {
    SCOPED_TRACE("poly_ord " + std::to_string(poly_ord));
    vorn::ChebyshevBasis<Scalar, dim> literal(poly_ord, vorn::ChebyshevBasis<Scalar, dim>::kRows);
    // Copying keeps everything else equal; only the flag differs.
    vorn::ChebyshevBasis<Scalar, dim> recurrence = literal;
    recurrence.rows_by_recurrence = true;
    vorn::CoefficientTable<Scalar> expected, actual;
    vorn::ops::P2M(literal, weights, located, expected, vorn::ops::Execution{});
    vorn::ops::P2M(recurrence, weights, located, actual, vorn::ops::Execution{});
    ASSERT_EQ(actual.size(), expected.size());
    for (std::size_t b = 0; b < actual.size(); ++b) {
      // Weights have mixed signs, so a coefficient may nearly cancel while its rounding error does
      // not. Weights 1 and -1 give scale 2, hence a bound of 2e-12 in double. For an empty box
      // scale is 0 and the tables must agree exactly.
      double scale = 0;
      for (const std::uint64_t l : located.members[b]) scale += std::abs(double(weights[l]));
      ASSERT_EQ(actual[b].size(), expected[b].size());
      for (std::size_t t = 0; t < actual[b].size(); ++t)
        ASSERT_LE(std::abs(double(actual[b][t]) - double(expected[b][t])), bound * scale)
            << "box " << b << " node " << t;
    }
  }
}

// With a single node the interpolation weight is 1 everywhere, so each coefficient is the plain
// sum of the box's weights.
TEST(P2M, PolyOrdZeroGivesWeightSumsAtOneTinyNode) {
  vorn::VORN<double, 2> engine;
  engine.set_poly_ord(0);
  const vorn::PointList<double, 2> sources{{0.1, 0.1}, {0.9, 0.2}, {0.2, 0.3}, {0.8, 0.9}};
  const std::vector<double> weights{1.5, -2.0, 0.25, 4.0};
  vorn::MemberLists members;
  vorn::CoefficientTable<double> table;
  vorn::PointList<double, 2> nodes;
  engine.P2M(weights, sources, 2, {0.0, 0.0}, 0.5, members, table, nodes);
  ASSERT_EQ(nodes.size(), 1u);
  EXPECT_EQ(nodes[0][0], std::cos(3.141592653589793 / 2.0));
  // The double nearest to pi / 2 lies slightly below it, so the cosine is a tiny positive number
  // and not zero.
  EXPECT_GT(nodes[0][0], 0.0);
  // Box side 0.5: source 1 at (0.9, 0.2) is in box (1, 0), index 1 * 2 + 0 = 2, while sources 0
  // and 2 share box 0.
  const vorn::MemberLists expected_members{{0, 2}, {}, {1}, {3}};
  EXPECT_EQ(members, expected_members);
  const vorn::CoefficientTable<double> expected_table{{0.25 * 1 + 1.5}, {0.0}, {-2.0}, {4.0}};
  EXPECT_EQ(table, expected_table);
}

// The order is never set, so this also relies on a new engine starting at poly_ord 1. Without
// sources P2M must still produce the nodes, 9 empty member lists and 9 rows of 4 zeros.
TEST(P2M, PolyOrdOneNodesInDescendingOrderLastAxisFastest) {
  vorn::VORN<double, 2> engine;
  vorn::MemberLists members;
  vorn::CoefficientTable<double> table;
  vorn::PointList<double, 2> nodes;
  engine.P2M({}, {}, 3, {0.0, 0.0}, 1.0, members, table, nodes);
  const double c0 = std::cos(1.0 / 4.0 * 3.141592653589793);
  const double c1 = std::cos(3.0 / 4.0 * 3.141592653589793);
  EXPECT_NE(c0, -c1);  // the two roots differ in the last bit
  const vorn::PointList<double, 2> expected{{c0, c0}, {c0, c1}, {c1, c0}, {c1, c1}};
  EXPECT_EQ(nodes, expected);
  EXPECT_EQ(members, vorn::MemberLists(9));
  EXPECT_EQ(table, vorn::CoefficientTable<double>(9, std::vector<double>(4, 0.0)));
}

// A source on the cube's far face lands in the last box at scaled
// coordinate 1, where the interpolation weight is 1 at nothing but a node;
// sources on the origin face land in box 0. Member order is input order,
// whatever the positions.
TEST(P2M, FacesAndMemberOrder) {
  vorn::VORN<double, 1> engine;
  engine.set_poly_ord(2);
  const vorn::PointList<double, 1> sources{{4.0}, {0.0}, {1.5}, {0.5}, {3.0}};
  const std::vector<double> weights{1.0, 1.0, 1.0, 1.0, 1.0};
  vorn::MemberLists members;
  vorn::CoefficientTable<double> table;
  vorn::PointList<double, 1> nodes;
  engine.P2M(weights, sources, 4, {0.0}, 1.0, members, table, nodes);
  // 4.0 is clamped from box 4 to box 3 and joins 3.0 there, listed first because it is source 0.
  const vorn::MemberLists expected{{1, 3}, {2}, {}, {0, 4}};
  EXPECT_EQ(members, expected);
  // Box 3 holds s = 1 (far face) and s = -1 (x = 3.0): weights S_3(c_j, +-1).
  for (int j = 0; j < 3; ++j) {
    const double far_face = vorn::SChebyshev(3, nodes[j][0], 1.0);
    const double near_face = vorn::SChebyshev(3, nodes[j][0], -1.0);
    // Unit weights leave the bare interpolation weights, and a sum of just two terms rounds the
    // same in either order, so exact equality holds.
    EXPECT_EQ(table[3][j], near_face + far_face);
  }
}

// Existing coefficients are added to, not replaced.
TEST(P2M, AddsToCoefficientsAlreadyPresent) {
  vorn::VORN<double, 1> engine;
  const vorn::PointList<double, 1> sources{{0.25}};
  vorn::MemberLists members;
  // The second table is already shaped for one box and the two nodes of the default order.
  vorn::CoefficientTable<double> first, second{{10.0, 20.0}};
  vorn::PointList<double, 1> nodes;
  // A single source means one addition per coefficient, so adding 10 or 20 afterwards rounds
  // exactly as starting from them does.
  engine.P2M({2.0}, sources, 1, {0.0}, 1.0, members, first, nodes);
  members.clear();
  engine.P2M({2.0}, sources, 1, {0.0}, 1.0, members, second, nodes);
  EXPECT_EQ(second[0][0], first[0][0] + 10.0);
  EXPECT_EQ(second[0][1], first[0][1] + 20.0);
}

}  // namespace
