/*
 * Checks the Chebyshev polynomials and the interpolation function S_n built from them against
 * references computed independently: known end values, the three-term recurrence, the Lagrange
 * property and a polynomial that must be reproduced. The tabulated rows are then held to the
 * direct evaluations, bit for bit for the literal form and within an error bound for the
 * recurrence. One set of probe coordinates serves most of these tests, and tolerances are
 * multiples of the tested type's epsilon. The death tests at the end fix the error texts and the
 * order in which bad arguments are reported.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "test_support.hpp"
#include "vorn/math.hpp"

namespace {

using vorn::Chebyshev;
using vorn::SChebyshev;
using vorn_test::fatal_line;
using vorn_test::same_bits;
using vorn_test::Scalars;

// An empty fixture that only carries the type parameter, which the test bodies read as TypeParam.
template <class Scalar>
class ChebyshevBasis : public ::testing::Test {};
TYPED_TEST_SUITE(ChebyshevBasis, Scalars);

// The n Chebyshev nodes of the first kind, cos((2k + 1) pi / (2n)).
template <class Scalar>
std::vector<Scalar> chebyshev_nodes(int n) {
  std::vector<Scalar> nodes(n);
  // The angle is formed in double and only the cosine is rounded to Scalar. Nodes run downwards: n
  // = 2 gives 0.7071, then -0.7071.
  for (int k = 0; k < n; ++k) nodes[k] = static_cast<Scalar>(std::cos((2 * k + 1) * M_PI / (2 * n)));
  return nodes;
}

// Random coordinates in [-1, 1] plus the points where the closed form is
// most delicate: both ends, zero and the nodes of a few orders.
template <class Scalar>
std::vector<Scalar> probe_coordinates() {
  // These seven come first because SIsSymmetric reads only the front of the list. The two
  // nextafter values are the closest representable points inside the ends.
  std::vector<Scalar> xs = {Scalar(-1), Scalar(1), Scalar(0), -Scalar(0), Scalar(0.5),
                            std::nextafter(Scalar(1), Scalar(0)),
                            std::nextafter(Scalar(-1), Scalar(0))};
  // The fixed seed makes a failure repeat on the next run.
  std::mt19937 gen(20240611);
  std::uniform_real_distribution<double> uniform(-1.0, 1.0);
  for (int i = 0; i < 400; ++i) xs.push_back(static_cast<Scalar>(uniform(gen)));
  for (int n : {2, 3, 5, 8})
    for (Scalar node : chebyshev_nodes<Scalar>(n)) xs.push_back(node);
  return xs;
}

TYPED_TEST(ChebyshevBasis, LowDegreesAndEndpoints) {
  using S = TypeParam;
  const double eps = std::numeric_limits<S>::epsilon();
  for (S x : probe_coordinates<S>()) {
    EXPECT_EQ(Chebyshev(0, x), S(1)) << x;
    EXPECT_NEAR(Chebyshev(1, x), x, 4 * eps) << x;
  }
  for (int n = 0; n <= 40; ++n) {
    // At 1 the value must be exact for all these degrees; at -1 it alternates in sign and may miss
    // by rounding.
    EXPECT_EQ(Chebyshev(n, S(1)), S(1)) << n;
    EXPECT_NEAR(Chebyshev(n, S(-1)), n % 2 == 0 ? 1.0 : -1.0, 8 * eps) << n;
  }
}

TYPED_TEST(ChebyshevBasis, AgreesWithTheThreeTermRecurrence) {
  using S = TypeParam;
  const double tolerance = 64 * std::numeric_limits<S>::epsilon();
  for (S x : probe_coordinates<S>()) {
    // The reference runs in double for float too, which keeps its own error far below the float
    // tolerance. For x = 0.5 it gives T_2 = 2 * 0.5 * 0.5 - 1 = -0.5 and T_3 = -0.5 - 0.5 = -1.
    double previous = 1.0, current = static_cast<double>(x);
    for (int n = 2; n <= 12; ++n) {
      const double next = 2.0 * x * current - previous;
      previous = current;
      current = next;
      ASSERT_NEAR(Chebyshev(n, x), current, tolerance) << "n=" << n << " x=" << x;
    }
  }
}

TYPED_TEST(ChebyshevBasis, NaNPassesTheRangeCheck) {
  using S = TypeParam;
  // Comparisons with NaN are false, so a test for values below -1 or above 1 does not fire. The
  // NaN must come back as the result instead of ending the process.
  const S nan = std::numeric_limits<S>::quiet_NaN();
  EXPECT_TRUE(std::isnan(Chebyshev(2, nan)));
  EXPECT_TRUE(std::isnan(SChebyshev(3, nan, S(0.5))));
}

TYPED_TEST(ChebyshevBasis, SWithOneNodeIsExactlyOne) {
  using S = TypeParam;
  // S_n(x, y) is 1/n + 2/n times the sum of T_k(x) T_k(y) for k = 1 to n - 1. For n = 1 that sum
  // is empty, so there is no rounding to allow for.
  for (S x : {S(-1), S(-0.3), S(0), S(1)})
    for (S y : {S(-1), S(0.7), S(1)}) EXPECT_EQ(SChebyshev(1, x, y), S(1));
}

// At the nodes, S_n(x_m, .) is the Lagrange polynomial of node m.
TYPED_TEST(ChebyshevBasis, SIsTheLagrangeBasisOnTheNodes) {
  using S = TypeParam;
  const double tolerance = 32 * std::numeric_limits<S>::epsilon();
  // For n = 2, S_2(x, y) = 1/2 + x y: at the nodes 0.7071 and -0.7071 it is 1/2 + 1/2 = 1 for
  // equal nodes and 1/2 - 1/2 = 0 for different ones.
  for (int n : {2, 3, 4, 7, 10}) {
    const std::vector<S> nodes = chebyshev_nodes<S>(n);
    for (int m = 0; m < n; ++m)
      for (int l = 0; l < n; ++l)
        EXPECT_NEAR(SChebyshev(n, nodes[m], nodes[l]), m == l ? 1.0 : 0.0, tolerance)
            << "n=" << n << " m=" << m << " l=" << l;
  }
}

// Interpolating a polynomial of degree n - 1 through the n nodes is exact,
// so sum_m p(x_m) S_n(x_m, y) = p(y) anywhere in the interval.
TYPED_TEST(ChebyshevBasis, SInterpolatesPolynomialsOfDegreeBelowN) {
  using S = TypeParam;
  // p has degree 4, the highest that five nodes reproduce; raising its degree without raising n
  // breaks the test.
  const int n = 5;
  auto p = [](double y) { return 0.5 - y + 2 * y * y * y - 0.25 * y * y * y * y; };
  const std::vector<S> nodes = chebyshev_nodes<S>(n);
  // The ends -1 and 1 lie outside the outermost nodes, which are at about 0.951 and -0.951.
  for (S y : {S(-1), S(-0.61), S(0.05), S(0.9), S(1)}) {
    double sum = 0;
    for (S node : nodes) sum += p(node) * SChebyshev(n, node, y);
    EXPECT_NEAR(sum, p(y), 64 * std::numeric_limits<S>::epsilon()) << y;
  }
}

TYPED_TEST(ChebyshevBasis, SIsSymmetric) {
  using S = TypeParam;
  // The pairs below use the first 60 coordinates: the 7 fixed ones and 53 random ones.
  const std::vector<S> xs = probe_coordinates<S>();
  for (int n : {2, 5, 9})
    for (std::size_t i = 0; i + 1 < 60; ++i)
      EXPECT_NEAR(SChebyshev(n, xs[i], xs[i + 1]), SChebyshev(n, xs[i + 1], xs[i]),
                  8 * std::numeric_limits<S>::epsilon());
}

// The tabulated rows must reproduce the direct evaluations bit for bit: the
// expansion operators rely on it to stay identical to per-pair SChebyshev.
TYPED_TEST(ChebyshevBasis, TabulationIsBitIdenticalToDirectEvaluation) {
  using S = TypeParam;
  const std::vector<S> xs = probe_coordinates<S>();
  for (int m : {1, 2, 3, 5, 8, 11}) {
    std::vector<std::vector<S>> rows(xs.size(), std::vector<S>(m));
    for (std::size_t a = 0; a < xs.size(); ++a) {
      vorn::tabulate_chebyshev(m, xs[a], rows[a].data());
      for (int k = 0; k < m; ++k)
        ASSERT_TRUE(same_bits(rows[a][k], Chebyshev(k, xs[a]))) << "m=" << m << " x=" << xs[a];
    }
    // The strides thin the pairs: of 425 coordinates, 142 are paired with 85, so 12070 pairs are
    // checked per m instead of 180625.
    for (std::size_t a = 0; a < xs.size(); a += 3)
      for (std::size_t b = 0; b < xs.size(); b += 5)
        ASSERT_TRUE(same_bits(vorn::SChebyshev_from_rows(m, rows[a].data(), rows[b].data()),
                              SChebyshev(m, xs[a], xs[b])))
            << "m=" << m << " x=" << xs[a] << " y=" << xs[b];
  }
}

// The recurrence's rows (solves with a tolerance) against the literal ones:
// within 2 k^2 units of rounding for every degree a tolerance can choose,
// and the exact values where they are integers (zeros of either sign).
TYPED_TEST(ChebyshevBasis, RecurrenceRowsStayWithinTheirBoundOfTheLiteralRows) {
  using S = TypeParam;
  const double eps = std::numeric_limits<S>::epsilon();
  std::vector<S> xs = probe_coordinates<S>();
  for (int i = 0; i <= 4000; ++i) xs.push_back(static_cast<S>(-1.0 + i / 2000.0));
  // In float, 1 - 1e-8 already rounds to 1, so from e = 8 on these repeat the ends. Rounding
  // cannot carry them out of [-1, 1].
  for (int e = 1; e <= 15; ++e) {  // close to the ends, where acos is steepest
    xs.push_back(static_cast<S>(1.0 - std::pow(10.0, -e)));
    xs.push_back(static_cast<S>(-1.0 + std::pow(10.0, -e)));
  }
  for (int m = 1; m <= 21; ++m) {
    std::vector<S> literal(m), recurrence(m);
    for (const S x : xs) {
      vorn::tabulate_chebyshev(m, x, literal.data());
      vorn::tabulate_chebyshev_by_recurrence(m, x, recurrence.data());
      // The bound is 0 at k = 0, so degree 0 must agree exactly; at k = 20 it is 800 eps.
      for (int k = 0; k < m; ++k)
        ASSERT_LE(std::abs(static_cast<double>(recurrence[k]) - static_cast<double>(literal[k])),
                  2.0 * k * k * eps)
            << "m=" << m << " k=" << k << " x=" << x;
    }
    for (const S x : {S(-1), S(0), S(1)}) {
      vorn::tabulate_chebyshev_by_recurrence(m, x, recurrence.data());
      for (int k = 0; k < m; ++k) {
        // At 0 the values cycle through 1, 0, -1, 0: k = 2 has k % 4 = 2 and gives -1, k = 4 gives
        // 1. At -1 odd degrees give -1.
        const S exact = x == S(0) ? (k % 2 ? S(0) : (k % 4 ? S(-1) : S(1)))
                                  : (x < 0 && k % 2 ? S(-1) : S(1));
        ASSERT_EQ(recurrence[k], exact) << "m=" << m << " k=" << k << " x=" << x;
      }
    }
  }
}

// ---- fatal errors -----------------------------------------------------------

template <class Scalar>
class ChebyshevBasisDeathTest : public ::testing::Test {};
// GoogleTest runs suites whose names end in DeathTest before the others, so keep the suffix.
TYPED_TEST_SUITE(ChebyshevBasisDeathTest, Scalars);

TYPED_TEST(ChebyshevBasisDeathTest, ChebyshevChecksTheInputBeforeTheDegree) {
  using S = TypeParam;
  // The first representable values outside the interval must already be refused, although six
  // decimals print them as 1.000000 and -1.000000.
  const S just_above = std::nextafter(S(1), S(2));
  const S just_below = std::nextafter(S(-1), S(-2));
  const std::string input = "Chebyshev input should be in [-1.0, 1.0] but ";
  // EXPECT_EXIT runs the call in a child process, so the test itself goes on after the exit with
  // status 1.
  EXPECT_EXIT(Chebyshev(2, just_above), ::testing::ExitedWithCode(1),
              fatal_line("src/math", input + "1.000000"));
  EXPECT_EXIT(Chebyshev(2, just_below), ::testing::ExitedWithCode(1),
              fatal_line("src/math", input + "-1.000000"));
  // Both arguments are wrong here and the input is the one reported; the next call needs a valid
  // input to reach the degree check.
  EXPECT_EXIT(Chebyshev(-1, S(2)), ::testing::ExitedWithCode(1),
              fatal_line("src/math", input + "2.000000"));
  EXPECT_EXIT(Chebyshev(-1, S(0.5)), ::testing::ExitedWithCode(1),
              fatal_line("src/math", "Chebyshev dim should be >= 0 but -1"));
}

TYPED_TEST(ChebyshevBasisDeathTest, TabulationReportsTheChebyshevInputError) {
  using S = TypeParam;
  // The values tried here are exact in binary, so float and double print the same digits.
  S row[4];
  EXPECT_EXIT(vorn::tabulate_chebyshev(4, S(-1.25), row), ::testing::ExitedWithCode(1),
              fatal_line("src/math", "Chebyshev input should be in [-1.0, 1.0] but -1.250000"));
  EXPECT_EXIT(vorn::tabulate_chebyshev_by_recurrence(4, S(1.5), row),
              ::testing::ExitedWithCode(1),
              fatal_line("src/math", "Chebyshev input should be in [-1.0, 1.0] but 1.500000"));
}

TYPED_TEST(ChebyshevBasisDeathTest, SChebyshevChecksXThenYThenN) {
  using S = TypeParam;
  const std::string x_error = "SChebyshev input x should be in [-1.0, 1.0] but ";
  const std::string y_error = "SChebyshev input y should be in [-1.0, 1.0] but ";
  const std::string n_error = "SChebyshev dim should be > 0 but ";
  struct Case {
    int n;
    S x, y;
    std::string message;
  };
  // Rows with several bad arguments fix the order of the checks. The last one has x and y on the
  // ends of the interval, which are allowed, so only n is reported.
  const Case cases[] = {
      {3, S(1.5), S(0), x_error + "1.500000"},
      {0, S(-3), S(4), x_error + "-3.000000"},  // x wins over y and n
      {3, S(0.25), S(-2.5), y_error + "-2.500000"},
      {-2, S(0.25), S(7), y_error + "7.000000"},  // y wins over n
      {0, S(0.25), S(0.5), n_error + "0"},
      {-3, S(1), S(-1), n_error + "-3"},
  };
  for (const Case& c : cases)
    EXPECT_EXIT(SChebyshev(c.n, c.x, c.y), ::testing::ExitedWithCode(1),
                fatal_line("src/math", c.message))
        << c.message;
}

}  // namespace
