// Multipole-to-multipole: exactness against P2M one level up, the literal
// summation order, overwriting, and the two size errors.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "test_support.hpp"
#include "vorn/chebyshev_basis.hpp"
#include "vorn/math.hpp"
#include "vorn/operators.hpp"
#include "vorn/vorn.hpp"

namespace {

using vorn_test::random_points;
using vorn_test::Variants;

template <class V>
class M2MTest : public ::testing::Test {};
TYPED_TEST_SUITE(M2MTest, Variants);

// The operator's loop as written down, one SChebyshev call per axis.
template <class Scalar, int dim>
vorn::CoefficientTable<Scalar> literal_m2m(const vorn::VORN<Scalar, dim>& engine,
                                           std::uint64_t n_child,
                                           const vorn::PointList<Scalar, dim>& nodes,
                                           const vorn::CoefficientTable<Scalar>& child) {
  const std::size_t q = nodes.size();
  const int m = engine.poly_ord + 1;
  const int positions = 1 << dim;
  // Interpolation factors, flattened: a is the child's node, b the parent's node and c which of
  // the 2^dim children it is. The sum below reads entries with the same index formula, so the two
  // have to change together.
  std::vector<Scalar> T(q * q * positions);
  for (std::size_t a = 0; a < q; ++a)
    for (std::size_t b = 0; b < q; ++b)
      for (int c = 0; c < positions; ++c) {
        Scalar v = 1;
        // The product grows from the last axis to the first, with each new factor on the left.
        // Floating-point products depend on their order, so running k upwards could change the
        // last bits that the exact comparison looks at.
        for (int k = dim - 1; k >= 0; --k) {
          // Axis 0 is the highest bit of c: in three dimensions c = 4 is the upper half on axis 0
          // and the lower half on the other two. (s + node) / 2 carries a child node into the
          // parent's [-1, 1]; node 0.5 becomes -0.25 in the lower child and 0.75 in the upper.
          const Scalar s = ((c >> (dim - 1 - k)) & 1) ? Scalar(1) : Scalar(-1);
          v = vorn::SChebyshev<Scalar>(m, nodes[b][k], (s + nodes[a][k]) * Scalar(0.5)) * v;
        }
        T[(a * q + b) * positions + c] = v;
      }
  vorn::CoefficientTable<Scalar> parent(child.size() >> dim, std::vector<Scalar>(q, Scalar(0)));
  // Contributions reach a parent coefficient by ascending child index, then ascending child node.
  // That order is part of the expected result, because regrouping the additions may round
  // differently.
  for (std::uint64_t i = 0; i < child.size(); ++i) {
    const auto mi = engine.get_box_ind_of_ind(i, static_cast<int>(n_child));
    vorn::IntMultiIndex<dim> pi;
    int c = 0;
    // Halving a child index gives the parent's, and the dropped low bits form c with axis 0 first,
    // the layout T uses. Child (3, 2) in two dimensions has parent (1, 1) and c = 2 * 1 + 0 = 2.
    for (int k = 0; k < dim; ++k) {
      pi[k] = static_cast<int>(mi[k] >> 1);
      c = 2 * c + static_cast<int>(mi[k] & 1);
    }
    const auto o = engine.get_ind_of_box_ind(pi, static_cast<int>(n_child / 2));
    for (std::size_t b = 0; b < q; ++b)
      for (std::size_t a = 0; a < q; ++a)
        parent[o][b] = parent[o][b] + child[i][a] * T[(a * q + b) * positions + c];
  }
  return parent;
}

// P2M at level l + 1 followed by M2M gives P2M at level l: the child nodes
// interpolate the parent's degree m - 1 weights exactly.
TYPED_TEST(M2MTest, UpwardPassMatchesP2MOneLevelUp) {
  using Scalar = typename TypeParam::Scalar;
  constexpr int dim = TypeParam::dim;
  // Scaled by the sum of absolute weights below. The weights have both signs and a coefficient can
  // cancel to almost nothing, where an error relative to the coefficient itself would say little.
  const double tolerance = sizeof(Scalar) == 8 ? 1e-12 : 2e-5;
  const auto sources = random_points<Scalar, dim>(300, 7);
  std::vector<Scalar> weights(sources.size());
  std::mt19937 gen(3);
  std::uniform_real_distribution<double> w(-1.0, 2.0);
  double total = 0;
  for (auto& x : weights) {
    x = static_cast<Scalar>(w(gen));
    total += std::fabs(static_cast<double>(x));
  }
  const vorn::Point<Scalar, dim> origin{};
  for (int poly_ord : {0, 1, 3}) {
    vorn::VORN<Scalar, dim> engine;
    engine.set_poly_ord(poly_ord);
    for (int level : {2, 3}) {
      const int n_child = 1 << (level + 1);
      vorn::MemberLists members_child, members_parent;
      vorn::CoefficientTable<Scalar> child, expected, parent;
      vorn::PointList<Scalar, dim> nodes;
      // Box side times boxes per side is 1 in both P2M calls, so the grids cover the same cube and
      // two child boxes span one parent box on each axis. Without this nesting the two levels
      // could not be compared.
      engine.P2M(weights, sources, n_child, origin, Scalar(1) / Scalar(n_child), members_child,
                 child, nodes);
      engine.P2M(weights, sources, n_child / 2, origin, Scalar(1) / Scalar(n_child / 2),
                 members_parent, expected, nodes);
      engine.M2M(static_cast<std::uint64_t>(n_child), nodes, child, parent);
      ASSERT_EQ(parent.size(), expected.size());
      for (std::size_t o = 0; o < parent.size(); ++o) {
        ASSERT_EQ(parent[o].size(), nodes.size());
        for (std::size_t b = 0; b < nodes.size(); ++b)
          ASSERT_NEAR(parent[o][b], expected[o][b], tolerance * total)
              << "poly_ord " << poly_ord << " level " << level << " box " << o << " node " << b;
      }
    }
  }
}

// Same bits as the literal loop, whatever the thread count or tabulation.
TYPED_TEST(M2MTest, BitIdenticalToTheLiteralLoop) {
  using Scalar = typename TypeParam::Scalar;
  constexpr int dim = TypeParam::dim;
  vorn::VORN<Scalar, dim> engine;
  engine.set_poly_ord(2);
  vorn::MemberLists members;
  vorn::CoefficientTable<Scalar> ignored;
  vorn::PointList<Scalar, dim> nodes;
  // Run without points on a single box, just to have the engine fill in its nodes; members and
  // ignored are not read afterwards.
  engine.P2M({}, {}, 1, vorn::Point<Scalar, dim>{}, Scalar(1), members, ignored, nodes);
  const std::uint64_t n_child = 8;
  std::uint64_t boxes = 1;
  for (int k = 0; k < dim; ++k) boxes *= n_child;
  std::mt19937 gen(11);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  vorn::CoefficientTable<Scalar> child(boxes, std::vector<Scalar>(nodes.size()));
  for (auto& v : child)
    for (auto& x : v) x = static_cast<Scalar>(u(gen));
  vorn::CoefficientTable<Scalar> parent;
  engine.M2M(n_child, nodes, child, parent);
  const auto expected = literal_m2m<Scalar, dim>(engine, n_child, nodes, child);
  ASSERT_EQ(parent.size(), expected.size());
  // Compared without a tolerance: the engine has to match the rounding of literal_m2m, not just
  // reach nearly the same value.
  for (std::size_t o = 0; o < parent.size(); ++o)
    for (std::size_t b = 0; b < nodes.size(); ++b)
      ASSERT_EQ(parent[o][b], expected[o][b]) << "box " << o << " node " << b;
}

// M2M and L2L one axis at a time (the compressed path's transfers): the
// same interpolation as the one table, so the upward pass still reproduces
// P2M one level up; each result within rounding of the table's; the same
// bits whether the boxes are shared among threads or not.
TYPED_TEST(M2MTest, AxisByAxisTransfersAgreeWithTheTable) {
  using Scalar = typename TypeParam::Scalar;
  constexpr int dim = TypeParam::dim;
  const double tolerance = sizeof(Scalar) == 8 ? 1e-13 : 3e-6;
  const auto sources = random_points<Scalar, dim>(400, 21);
  const auto weights = vorn_test::random_weights<Scalar>(sources.size(), 5, -1.0, 2.0);
  double total = 0;
  for (const Scalar x : weights) total += std::fabs(static_cast<double>(x));
  const vorn::Point<Scalar, dim> origin{};
  const int n_child = 8;
  for (int poly_ord : {0, 1, 4, 6}) {
    const vorn::ChebyshevBasis<Scalar, dim> basis(poly_ord);
    // Checked before any transfer, so a basis lacking the per-axis data fails here and not as a
    // puzzling difference in the numbers.
    ASSERT_TRUE(basis.tensor_axes);
    ASSERT_FALSE(basis.axis_to_parent.empty());
    vorn::VORN<Scalar, dim> engine;
    engine.set_poly_ord(poly_ord);
    vorn::MemberLists members_child, members_parent;
    vorn::CoefficientTable<Scalar> child, expected, table, by_axis, threaded;
    vorn::PointList<Scalar, dim> nodes;
    engine.P2M(weights, sources, n_child, origin, Scalar(1) / Scalar(n_child), members_child,
               child, nodes);
    engine.P2M(weights, sources, n_child / 2, origin, Scalar(1) / Scalar(n_child / 2),
               members_parent, expected, nodes);
    // The last argument selects the axis by axis form; left out, the single table is used. The
    // three runs share one child table, so by_axis differs from table only by method and from
    // threaded only by execution.
    vorn::ops::M2M(basis, n_child, child, table, vorn::ops::Execution{false});
    vorn::ops::M2M(basis, n_child, child, by_axis, vorn::ops::Execution{false}, true);
    vorn::ops::M2M(basis, n_child, child, threaded, vorn::ops::Execution{true}, true);
    ASSERT_EQ(by_axis.size(), expected.size());
    for (std::size_t o = 0; o < by_axis.size(); ++o) {
      ASSERT_EQ(by_axis[o].size(), table[o].size());
      for (std::size_t b = 0; b < by_axis[o].size(); ++b) {
        // Wider than the check against the table, since expected comes from a separate P2M over
        // the sources with rounding of its own.
        ASSERT_NEAR(by_axis[o][b], expected[o][b], 10 * tolerance * total)
            << "poly_ord " << poly_ord << " box " << o << " node " << b;
        ASSERT_NEAR(by_axis[o][b], table[o][b], tolerance * total);
        ASSERT_EQ(by_axis[o][b], threaded[o][b]);
      }
    }
    // L2L from those parents onto the children.
    vorn::CoefficientTable<Scalar> down_table, down_axis, down_threaded;
    // All three L2L runs start from the M2M result in table, so any difference between them arises
    // in L2L.
    vorn::ops::L2L(basis, n_child, table, down_table, nullptr, vorn::ops::Execution{false});
    vorn::ops::L2L(basis, n_child, table, down_axis, nullptr, vorn::ops::Execution{false},
                   true);
    vorn::ops::L2L(basis, n_child, table, down_threaded, nullptr, vorn::ops::Execution{true},
                   true);
    ASSERT_EQ(down_axis.size(), down_table.size());
    for (std::size_t i = 0; i < down_axis.size(); ++i)
      for (std::size_t b = 0; b < down_axis[i].size(); ++b) {
        ASSERT_NEAR(down_axis[i][b], down_table[i][b], tolerance * total)
            << "poly_ord " << poly_ord << " box " << i << " node " << b;
        ASSERT_EQ(down_axis[i][b], down_threaded[i][b]);
      }
  }
}

// poly_ord 0: one node, weight 1, so each parent is the sum of its children.
// The parent table is overwritten, whatever it held.
TEST(M2M, ConstantOrderSumsChildrenAndOverwrites) {
  vorn::VORN<double, 2> engine;
  engine.set_poly_ord(0);
  const vorn::PointList<double, 2> nodes{{std::cos(M_PI / 2), std::cos(M_PI / 2)}};
  vorn::CoefficientTable<double> child(16);
  // A distinct power of two per child makes each sum show which children went in: 51 = 1 + 2 + 16
  // + 32 can only be boxes 0, 1, 4 and 5.
  for (std::size_t i = 0; i < 16; ++i) child[i] = {double(1 << i)};
  // Wrong in both sizes and filled with 99, so a call that kept the old shape or added to the old
  // values would be caught.
  vorn::CoefficientTable<double> parent(7, std::vector<double>(3, 99.0));
  engine.M2M(4, nodes, child, parent);
  ASSERT_EQ(parent.size(), 4u);
  // Children of parent 0 are boxes 0, 1, 4, 5 (positions 0..3).
  EXPECT_EQ(parent[0], std::vector<double>{1 + 2 + 16 + 32});
  // Box i is (i / 4, i % 4), so parent 1 = (0, 1) takes rows 0 and 1, columns 2 and 3: boxes 2, 3,
  // 6 and 7.
  EXPECT_EQ(parent[1], std::vector<double>{4 + 8 + 64 + 128});
  EXPECT_EQ(parent[3], std::vector<double>{double((1 << 10) + (1 << 11) + (1 << 14) + (1 << 15))});

  vorn::CoefficientTable<double> zeros(16, std::vector<double>{0.0});
  engine.M2M(4, nodes, zeros, parent);
  for (const auto& v : parent) EXPECT_EQ(v, std::vector<double>{0.0});
}

// An empty child vector stands for a box without sources: its parent gets
// the sum of the other children, and a parent none of whose children has a
// vector gets none either.
TEST(M2M, EmptyChildVectorsAreBoxesWithoutSources) {
  vorn::VORN<double, 2> engine;
  engine.set_poly_ord(0);
  const vorn::PointList<double, 2> nodes{{std::cos(M_PI / 2), std::cos(M_PI / 2)}};
  vorn::CoefficientTable<double> child(16);
  // Boxes 0 = (0, 0) and 5 = (1, 1) share parent 0, and 10 = (2, 2) belongs to parent 3; the other
  // thirteen vectors stay empty.
  for (const std::size_t i : {0, 5, 10}) child[i] = {double(1 << i)};
  vorn::CoefficientTable<double> parent;
  engine.M2M(4, nodes, child, parent);
  ASSERT_EQ(parent.size(), 4u);
  EXPECT_EQ(parent[0], std::vector<double>{1 + 32});
  // A vector holding 0.0 would fail here: the absence of sources has to carry on upwards as an
  // empty vector.
  EXPECT_TRUE(parent[1].empty());
  EXPECT_TRUE(parent[2].empty());
  EXPECT_EQ(parent[3], std::vector<double>{1 << 10});
}

// The required length is the node count, here 1, and one wrong box among sixteen is enough to end
// the process. The message gives the length found first.
TEST(M2MDeathTest, ChildVectorOfTheWrongLength) {
  vorn::VORN<double, 2> engine;
  const vorn::PointList<double, 2> nodes{{0.0, 0.0}};
  vorn::CoefficientTable<double> child(16, std::vector<double>{1.0}), parent;
  child[7].assign(2, 1.0);
  EXPECT_EXIT(engine.M2M(4, nodes, child, parent), ::testing::ExitedWithCode(1),
              "^src/fmm_core:[0-9]+ ERROR : size error 2 != 1\n$");
}

// Four boxes per side in two dimensions ask for 16 vectors. Each of the 15 present has the right
// length, so only the table size is wrong.
TEST(M2MDeathTest, ChildTableOfTheWrongSize) {
  vorn::VORN<double, 2> engine;
  const vorn::PointList<double, 2> nodes{{0.0, 0.0}};
  vorn::CoefficientTable<double> child(15, std::vector<double>{1.0}), parent;
  EXPECT_EXIT(engine.M2M(4, nodes, child, parent), ::testing::ExitedWithCode(1),
              "^src/fmm_core:[0-9]+ ERROR : size error 15 != 16\n$");
}

// With one box per side, n_child / 2 is 0 in integer arithmetic, so there is no parent grid. The
// message expects 0 child boxes although the table holds the 1 box that such a level has.
TEST(M2MDeathTest, OddChildLevelHasNoParents) {
  vorn::VORN<float, 3> engine;
  const vorn::PointList<float, 3> nodes{{0.f, 0.f, 0.f}};
  vorn::CoefficientTable<float> child(1, std::vector<float>{1.f}), parent;
  EXPECT_EXIT(engine.M2M(1, nodes, child, parent), ::testing::ExitedWithCode(1),
              "^src/fmm_core:[0-9]+ ERROR : size error 1 != 0\n$");
}

}  // namespace
