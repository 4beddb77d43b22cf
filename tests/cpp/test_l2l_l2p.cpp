// Local-to-local and local-to-particle: bit for bit against the operators
// written out with SChebyshev and dot, exactness of L2L, adding versus
// overwriting, poly_ord 0, thread independence and the L2L size error.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

#ifdef _OPENMP
#include <omp.h>
#endif

#include "test_support.hpp"
#include "vorn/box_location.hpp"
#include "vorn/chebyshev_basis.hpp"
#include "vorn/operators.hpp"
#include "vorn/math.hpp"
#include "vorn/vorn.hpp"

namespace {

using vorn_test::expect_identical;
using vorn_test::expect_tables_identical;
using vorn_test::node_set;
using vorn_test::power;
using vorn_test::random_table;
using vorn_test::Variants;

// Typed fixture without members: each test body runs once for every scalar type and dimension
// pairing in Variants, and builds its own engine, nodes and tables from fixed seeds.
template <class V>
class DownwardPassTest : public ::testing::Test {};
TYPED_TEST_SUITE(DownwardPassTest, Variants);

// The outer index is the flat box index, the inner one the node index, so table[box][node] is one
// coefficient.
template <class Scalar>
using Table = vorn::CoefficientTable<Scalar>;

// Gives the side of the parent on which a child lies along axis k, as -1 (lower half) or +1 (upper
// half). Axis 0 is the highest bit of position: with dim 3, position 4 is binary 100, so axis 0
// gives +1 and axes 1 and 2 give -1. reference_l2l packs its position c in the same bit order;
// changing one without the other would pair children with the wrong transfer entries.
template <class Scalar, int dim>
Scalar shift_of(int position, int k) {
  return ((position >> (dim - 1 - k)) & 1) ? Scalar(1) : Scalar(-1);
}

// L2L as written down: the transfer table from SChebyshev, then every child
// node adds the parent nodes in ascending order.
template <class Scalar, int dim>
void reference_l2l(const vorn::VORN<Scalar, dim>& engine, std::uint64_t n_child,
                   const vorn::PointList<Scalar, dim>& nodes, const Table<Scalar>& parent,
                   Table<Scalar>& child) {
  const std::size_t q = nodes.size();
  const int m = engine.poly_ord + 1;
  const int positions = 1 << dim;
  // One weight per parent node a, child node b and child position c, with c varying fastest. The
  // same index formula is used again in the accumulation below.
  std::vector<Scalar> T(q * q * positions);
  for (std::size_t a = 0; a < q; ++a)
    for (std::size_t b = 0; b < q; ++b)
      for (int c = 0; c < positions; ++c) {
        Scalar v = 1;
        // The axes are multiplied from the last to the first. Floating-point products depend on
        // their grouping, so running this loop upwards could change the last bit and break the
        // bitwise comparison. The argument (shift + node) / 2 places a child node in the parent's
        // [-1, 1]: node 0.5 lands at -0.25 in a lower child and at 0.75 in an upper one.
        for (int k = dim - 1; k >= 0; --k)
          v = vorn::SChebyshev<Scalar>(m, (shift_of<Scalar, dim>(c, k) + nodes[b][k]) * Scalar(0.5),
                                       nodes[a][k]) *
              v;
        T[(a * q + b) * positions + c] = v;
      }
  // A parent box has 2^dim children. Resizing keeps the coefficients already present and fills new
  // ones with zero, so one routine serves both a prefilled and an empty child table.
  child.resize(parent.size() << dim);
  for (auto& v : child) v.resize(q);
  const int side = static_cast<int>(n_child);
  for (std::uint64_t i = 0; i < child.size(); ++i) {
    const auto mi = engine.get_box_ind_of_ind(i, side);
    vorn::IntMultiIndex<dim> pi;
    int c = 0;
    // Halving a child index gives the parent index, and the bit dropped tells which half the child
    // occupies. For dim 2, child (3, 0) has parent (1, 0) and c = 2, which shift_of reads back as
    // (+1, -1).
    for (int k = 0; k < dim; ++k) {
      pi[k] = static_cast<int>(mi[k] >> 1);
      c = c * 2 + static_cast<int>(mi[k] & 1);
    }
    const auto o = engine.get_ind_of_box_ind(pi, side / 2);
    // Each product is added straight onto the stored coefficient. Summing into a temporary first
    // and adding the old value at the end would round differently.
    for (std::size_t b = 0; b < q; ++b)
      for (std::size_t a = 0; a < q; ++a)
        child[i][b] = child[i][b] + parent[o][a] * T[(a * q + b) * positions + c];
  }
}

// L2P as written down: per target a fresh vector of SChebyshev products, then
// result = dot + result after the result was set to 0.
template <class Scalar, int dim>
void reference_l2p(const vorn::VORN<Scalar, dim>& engine,
                   const vorn::PointList<Scalar, dim>& targets,
                   const vorn::Point<Scalar, dim>& origin, Scalar length,
                   const vorn::PointList<Scalar, dim>& nodes, const Table<Scalar>& local,
                   std::vector<Scalar>& result) {
  const std::size_t q = nodes.size();
  const int m = engine.poly_ord + 1;
  // The finest level has 2^(Depth - 1) boxes per axis, so Depth 3 means 4 and Depth 4 means 8. The
  // local table must hold n^dim boxes to match.
  const int n = 1 << (engine.Depth - 1);
  const Scalar h = length / static_cast<Scalar>(n);
  for (std::size_t i = 0; i < targets.size(); ++i) {
    result[i] = Scalar(0);
    vorn::IntMultiIndex<dim> box;
    vorn::Point<Scalar, dim> s;
    // The box index and the coordinate within the box both come from the same rounded u, so they
    // cannot disagree about a target close to a box border.
    for (int k = 0; k < dim; ++k) {
      const Scalar u = vorn::box_units(targets[i][k], origin[k], h);
      box[k] = vorn::box_component(u, n);
      s[k] = vorn::scaled_coordinate(u, box[k]);
    }
    std::vector<Scalar> v(q);
    for (std::size_t t = 0; t < q; ++t) {
      v[t] = 1;
      // Here the axes are multiplied in ascending order, the reverse of reference_l2l. The
      // grouping is part of the expected bits, so the two loops must not be unified.
      for (int k = 0; k < dim; ++k) v[t] = vorn::SChebyshev<Scalar>(m, s[k], nodes[t][k]) * v[t];
    }
    result[i] = vorn::dot(q, local[engine.get_ind_of_box_ind(box, n)].data(), v.data()) + result[i];
  }
}

// Targets spread over the cube, with some exactly on its faces.
template <class Scalar, int dim>
vorn::PointList<Scalar, dim> targets_in_cube(const vorn::Point<Scalar, dim>& origin,
                                             Scalar length, std::size_t count, unsigned seed) {
  // A fixed seed makes the points repeatable for a given scalar type, so two calls with equal
  // arguments yield the same targets.
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  vorn::PointList<Scalar, dim> points(count);
  for (std::size_t i = 0; i < count; ++i)
    for (int k = 0; k < dim; ++k) {
      const Scalar fraction = static_cast<Scalar>(u(gen));
      points[i][k] = origin[k] + fraction * length;
    }
  // The first two points are overwritten with the lowest and the highest corner, so count must be
  // at least 2. The highest corner is the edge case of box location: with 4 boxes per axis it lies
  // 4 box widths from the origin, while box indices end at 3.
  for (int k = 0; k < dim; ++k) {
    points[0][k] = origin[k];
    points[1][k] = origin[k] + length;
  }
  return points;
}

TYPED_TEST(DownwardPassTest, L2LMatchesSChebyshevFormBitForBit) {
  using Scalar = typename TypeParam::Scalar;
  constexpr int dim = TypeParam::dim;
  for (const int poly_ord : {0, 1, 2, 3}) {
    for (const std::uint64_t n_child : {std::uint64_t{4}, std::uint64_t{8}}) {
      // In this case there are 4^3 = 64 nodes and 8^3 = 512 child boxes, which makes 512 * 64 *
      // 64, about 2.1 million, products for the reference alone.
      if (dim == 3 && poly_ord == 3 && n_child == 8) continue;  // keeps the suite fast
      SCOPED_TRACE("poly_ord " + std::to_string(poly_ord) + ", n_child " +
                   std::to_string(n_child));
      vorn::VORN<Scalar, dim> engine;
      engine.set_poly_ord(poly_ord);
      const auto nodes = node_set(engine);
      const auto parent = random_table<Scalar>(power(n_child / 2, dim), nodes.size(), 1);
      // L2L adds to what M2L left in the child table.
      auto expected = random_table<Scalar>(power(n_child, dim), nodes.size(), 2);
      // The copy has to be taken before reference_l2l runs, because that call adds into expected
      // in place.
      auto actual = expected;
      reference_l2l<Scalar, dim>(engine, n_child, nodes, parent, expected);
      engine.L2L(n_child, nodes, parent, actual);
      expect_tables_identical(expected, actual);

      // An empty child table is sized and receives the translated field alone.
      Table<Scalar> fresh_expected, fresh_actual;
      reference_l2l<Scalar, dim>(engine, n_child, nodes, parent, fresh_expected);
      engine.L2L(n_child, nodes, parent, fresh_actual);
      expect_tables_identical(fresh_expected, fresh_actual);
    }
  }
}

// The m child nodes per axis reproduce the parent's polynomial exactly, so
// the child expansion equals the parent expansion anywhere in the child box.
TYPED_TEST(DownwardPassTest, L2LPreservesTheParentExpansion) {
  using Scalar = typename TypeParam::Scalar;
  constexpr int dim = TypeParam::dim;
  const double tolerance = std::is_same_v<Scalar, float> ? 1e-5 : 1e-13;
  std::mt19937 gen(7);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  for (const int poly_ord : {1, 2, 4}) {
    vorn::VORN<Scalar, dim> engine;
    engine.set_poly_ord(poly_ord);
    const int m = poly_ord + 1;
    const auto nodes = node_set(engine);
    const auto parent = random_table<Scalar>(power(2, dim), nodes.size(), 3);
    Table<Scalar> child;
    engine.L2L(4, nodes, parent, child);
    // Evaluates one box's expansion at s in double and returns the sum together with the sum of
    // absolute terms. The second value measures the rounding error to expect even when the terms
    // cancel to almost nothing.
    auto expansion = [&](const std::vector<Scalar>& coefficients, const std::vector<double>& s) {
      double sum = 0, scale = 0;
      for (std::size_t t = 0; t < nodes.size(); ++t) {
        double w = 1;
        for (int k = 0; k < dim; ++k)
          w *= vorn::SChebyshev<double>(m, s[k], static_cast<double>(nodes[t][k]));
        sum += w * coefficients[t];
        scale += std::abs(w * coefficients[t]);
      }
      return std::pair<double, double>(sum, scale);
    };
    for (int trial = 0; trial < 20; ++trial) {
      // A child box of the 4^dim grid and a point inside it.
      vorn::IntMultiIndex<dim> box;
      std::vector<double> s_child(dim), s_parent(dim);
      for (int k = 0; k < dim; ++k) {
        // Maps a draw from [-1, 1) to a box index 0 to 3: 0.3 becomes 2.6 and then 2. The
        // remainder keeps the index in range should the draw round up to 1.
        box[k] = static_cast<int>((u(gen) + 1.0) * 2.0) % 4;
        s_child[k] = u(gen);
      }
      vorn::IntMultiIndex<dim> parent_box;
      for (int k = 0; k < dim; ++k) {
        parent_box[k] = box[k] / 2;
        // An odd child index is the upper half of its parent. For box 3 and s_child 0.5 the parent
        // box is 1 and s_parent is (0.5 + 1) / 2 = 0.75, the same physical point seen from both
        // levels.
        const double shift = (box[k] & 1) ? 1.0 : -1.0;
        s_parent[k] = (s_child[k] + shift) * 0.5;
      }
      const auto fine = expansion(child[engine.get_ind_of_box_ind(box, 4)], s_child);
      const auto coarse = expansion(parent[engine.get_ind_of_box_ind(parent_box, 2)], s_parent);
      // The allowance scales with the absolute terms, not with the sum, since a sum close to zero
      // would make a purely relative bound impossible to meet.
      EXPECT_NEAR(fine.first, coarse.first, tolerance * coarse.second * 10)
          << "poly_ord " << poly_ord << " trial " << trial;
    }
  }
}

// The cube the L2P tests interpolate in: edge 1.9, off the origin.
template <class Scalar, int dim>
vorn::Point<Scalar, dim> l2p_cube_origin() {
  vorn::Point<Scalar, dim> origin;
  // Gives -0.7, -0.3 and 0.1 on axes 0, 1 and 2, so a mix-up of axes changes the result instead of
  // going unnoticed.
  for (int k = 0; k < dim; ++k) origin[k] = static_cast<Scalar>(-0.7 + 0.4 * k);
  return origin;
}

TYPED_TEST(DownwardPassTest, L2PMatchesSChebyshevAndDotBitForBit) {
  using Scalar = typename TypeParam::Scalar;
  constexpr int dim = TypeParam::dim;
  const vorn::Point<Scalar, dim> origin = l2p_cube_origin<Scalar, dim>();
  const Scalar length = Scalar(1.9);
  for (const int poly_ord : {0, 1, 3}) {
    for (const int depth : {3, 4}) {
      SCOPED_TRACE("poly_ord " + std::to_string(poly_ord) + ", Depth " + std::to_string(depth));
      vorn::VORN<Scalar, dim> engine;
      engine.set_poly_ord(poly_ord);
      engine.set_Depth(depth);
      const auto nodes = node_set(engine);
      const auto local = random_table<Scalar>(power(std::size_t{1} << (depth - 1), dim),
                                              nodes.size(), 4);
      const auto targets = targets_in_cube<Scalar, dim>(origin, length, 300, 5);
      // Both result vectors get their full size here because reference_l2p writes by index and
      // does not resize.
      std::vector<Scalar> expected(targets.size(), Scalar(0));
      // Stale values never survive: L2P overwrites.
      std::vector<Scalar> actual(targets.size(), Scalar(1e30));
      reference_l2p<Scalar, dim>(engine, targets, origin, length, nodes, local, expected);
      engine.L2P(targets, origin, length, nodes, local, actual);
      expect_identical(expected, actual, "result");
    }
  }
}

// L2P by axis (the path of compressed solves) gives the literal L2P and
// L2P_gradient to rounding, and its sums do not depend on whether the
// gradient is asked for. With the targets' rows by the recurrence (solves
// with a tolerance), both give their sums and gradients to rounding too, up
// to the highest poly_ord a tolerance chooses.
TYPED_TEST(DownwardPassTest, L2PByAxisAgreesWithTheLiteralOperatorsToRounding) {
  using Scalar = typename TypeParam::Scalar;
  constexpr int dim = TypeParam::dim;
  const vorn::Point<Scalar, dim> origin = l2p_cube_origin<Scalar, dim>();
  const Scalar length = Scalar(1.9);
  const double bound = std::is_same_v<Scalar, float> ? 2e-5 : 1e-12;
  for (const int poly_ord : {1, 3, 6, 13}) {
    SCOPED_TRACE("poly_ord " + std::to_string(poly_ord));
    const int depth = 3;
    vorn::VORN<Scalar, dim> engine;
    engine.set_poly_ord(poly_ord);
    engine.set_Depth(depth);
    const auto nodes = node_set(engine);
    const vorn::ChebyshevBasis<Scalar, dim> basis(poly_ord + 1, nodes,
                                                  vorn::ChebyshevBasis<Scalar, dim>::kAxes);
    // Stops the test at once if the basis did not take the per-axis form, since the by-axis calls
    // below are meant to exercise it.
    ASSERT_TRUE(basis.tensor_axes);
    // A copy that differs in this single flag, so a discrepancy between the two bases can only
    // stem from how the targets' rows are computed.
    vorn::ChebyshevBasis<Scalar, dim> recurrence = basis;
    recurrence.rows_by_recurrence = true;
    const vorn::BoxGrid<Scalar, dim> grid(origin, length, depth);
    const auto local =
        random_table<Scalar>(power(std::size_t{1} << (depth - 1), dim), nodes.size(), 4);
    const auto targets = targets_in_cube<Scalar, dim>(origin, length, 300, 5);
    const std::size_t n = targets.size();
    // The by-axis outputs start at 1e30, so a routine that added to them instead of overwriting
    // would miss the bounds by far. Gradients are stored per target, with component k of target i
    // at i * dim + k.
    std::vector<Scalar> sums(n), grad(n * dim), by_axis(n, Scalar(1e30)),
        by_axis_grad(n * dim, Scalar(1e30)), sums_alone(n);
    vorn::ops::L2P(grid, basis, targets, local, sums, vorn::ops::Execution{});
    vorn::ops::L2P_gradient(grid, basis, targets, local, grad.data(), vorn::ops::Execution{});
    const vorn::CoefficientTable<Scalar>* tables[1] = {&local};
    vorn::ops::L2P_by_axis(grid, basis, targets, tables, 1, by_axis.data(), by_axis_grad.data(),
                           vorn::ops::Execution{});
    // The null gradient pointer requests the sums alone; the results are held against the sums of
    // the call that also filled a gradient.
    vorn::ops::L2P_by_axis(grid, basis, targets, tables, 1, sums_alone.data(),
                           static_cast<Scalar*>(nullptr), vorn::ops::Execution{});
    std::vector<Scalar> recurrence_sums(n), recurrence_by_axis(n), recurrence_grad(n * dim);
    vorn::ops::L2P(grid, recurrence, targets, local, recurrence_sums, vorn::ops::Execution{});
    vorn::ops::L2P_by_axis(grid, recurrence, targets, tables, 1, recurrence_by_axis.data(),
                           recurrence_grad.data(), vorn::ops::Execution{});
    // The largest magnitude over all targets sets the error scale, so targets whose own sum or
    // gradient component happens to be tiny are not held to a relative bound of their own.
    const auto largest = [](const std::vector<Scalar>& v) {
      double m = 0;
      for (const Scalar x : v) m = std::max(m, std::abs(static_cast<double>(x)));
      return m;
    };
    const double value_scale = largest(sums), grad_scale = largest(grad);
    for (std::size_t i = 0; i < n; ++i) {
      ASSERT_LE(std::abs(static_cast<double>(by_axis[i]) - sums[i]), bound * value_scale) << i;
      // Exact equality is intended here, unlike the neighbouring checks: asking for the gradient
      // must not alter the sums at all.
      ASSERT_EQ(sums_alone[i], by_axis[i]) << i;
      ASSERT_LE(std::abs(static_cast<double>(recurrence_sums[i]) - sums[i]), bound * value_scale)
          << i;
      // This is measured against by_axis, not the literal sums, so the recurrence may lie up to
      // two bounds away from the literal operator.
      ASSERT_LE(std::abs(static_cast<double>(recurrence_by_axis[i]) - by_axis[i]),
                bound * value_scale)
          << i;
      for (int k = 0; k < dim; ++k) {
        const std::size_t at = i * dim + k;
        ASSERT_LE(std::abs(static_cast<double>(by_axis_grad[at]) - grad[at]), bound * grad_scale)
            << i << " " << k;
        ASSERT_LE(std::abs(static_cast<double>(recurrence_grad[at]) - by_axis_grad[at]),
                  bound * grad_scale)
            << i << " " << k;
      }
    }
  }
}

// poly_ord 0: one node, S = 1. L2L adds the parent's coefficient to each of
// its children; L2P hands every target its box's coefficient.
TYPED_TEST(DownwardPassTest, PolyOrdZeroCopiesCoefficients) {
  using Scalar = typename TypeParam::Scalar;
  constexpr int dim = TypeParam::dim;
  vorn::VORN<Scalar, dim> engine;
  engine.set_poly_ord(0);
  engine.set_Depth(3);
  const auto nodes = node_set(engine);
  const auto parent = random_table<Scalar>(power(2, dim), 1, 8);
  // Starting from 0.25 instead of zero tells adding apart from overwriting in the check below.
  Table<Scalar> child(power(4, dim), std::vector<Scalar>(1, Scalar(0.25)));
  engine.L2L(4, nodes, parent, child);
  for (std::uint64_t i = 0; i < child.size(); ++i) {
    const auto mi = engine.get_box_ind_of_ind(i, 4);
    vorn::IntMultiIndex<dim> pi;
    for (int k = 0; k < dim; ++k) pi[k] = static_cast<int>(mi[k] / 2);
    // Exact comparison is possible because the single weight is 1 and only one addition takes
    // place.
    EXPECT_EQ(child[i][0], Scalar(0.25) + parent[engine.get_ind_of_box_ind(pi, 2)][0]);
  }
  const auto targets = targets_in_cube<Scalar, dim>(vorn::Point<Scalar, dim>{}, Scalar(1), 50, 9);
  std::vector<Scalar> result(targets.size());
  engine.L2P(targets, vorn::Point<Scalar, dim>{}, Scalar(1), nodes, child, result);
  for (std::size_t i = 0; i < targets.size(); ++i) {
    // The box edge 0.25 and the count 4 restate the unit cube at Depth 3, 1 / 2^(3 - 1). Changing
    // the Depth above means changing both, as well as the grid size passed to get_ind_of_box_ind.
    const auto box = vorn::locate_box<Scalar, dim>(targets[i], vorn::Point<Scalar, dim>{},
                                                   Scalar(0.25), 4);
    EXPECT_EQ(result[i], child[engine.get_ind_of_box_ind(box, 4)][0]) << "target " << i;
  }
}

TYPED_TEST(DownwardPassTest, ResultsDoNotDependOnThreadCount) {
#ifdef _OPENMP
  using Scalar = typename TypeParam::Scalar;
  constexpr int dim = TypeParam::dim;
  const int saved = omp_get_max_threads();
  Table<Scalar> child[2];
  std::vector<Scalar> result[2];
  // threads - 1 indexes the two-element arrays, so a further thread count in this list needs
  // larger arrays.
  for (const int threads : {1, 2}) {
    omp_set_num_threads(threads);
    vorn::VORN<Scalar, dim> engine;
    engine.set_poly_ord(2);
    engine.set_Depth(4);
    const auto nodes = node_set(engine);
    const auto parent = random_table<Scalar>(power(4, dim), nodes.size(), 10);
    // The child table filled here is the local table L2P reads next, so its 8 boxes per axis must
    // match Depth 4, and the parent must have 4 per axis.
    engine.L2L(8, nodes, parent, child[threads - 1]);
    const auto targets =
        targets_in_cube<Scalar, dim>(vorn::Point<Scalar, dim>{}, Scalar(1), 2000, 11);
    result[threads - 1].resize(targets.size());
    engine.L2P(targets, vorn::Point<Scalar, dim>{}, Scalar(1), nodes, child[threads - 1],
               result[threads - 1]);
  }
  // Puts the earlier thread setting back before comparing, so that later tests do not inherit the
  // last value of the loop.
  omp_set_num_threads(saved);
  expect_tables_identical(child[0], child[1]);
  expect_identical(result[0], result[1], "L2P");
#else
  GTEST_SKIP() << "built without OpenMP";
#endif
}

TEST(L2LDeathTest, ParentTableOfWrongSizeIsReported) {
  vorn::VORN<double, 2> engine;
  const auto nodes = node_set(engine);
  // Eight child boxes per axis need a parent grid of 4 * 4 = 16 boxes in two dimensions. One fewer
  // makes only the box count wrong, as the inner vectors have the right length.
  Table<double> parent(15, std::vector<double>(nodes.size(), 1.0));
  Table<double> child;
  EXPECT_EXIT(engine.L2L(8, nodes, parent, child), ::testing::ExitedWithCode(1),
              vorn_test::fatal_line("src/fmm_core", "size error 15 != 16"));
}

}  // namespace
