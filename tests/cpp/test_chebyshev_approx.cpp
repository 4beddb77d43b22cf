#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <stdexcept>
#include <vector>

#include "test_support.hpp"
#include "vorn/chebyshev_approx.hpp"
#include "vorn/elementary.hpp"
#include "vorn/math.hpp"

namespace {

using vorn::CHEBYSHEV_APPROX;
using vorn_test::fatal_line;
using vorn_test::same_bits;
using vorn_test::Scalars;
using vorn_test::Variants;

// The fit starts GCR from rand(); seeding first keeps every test
// independent of the tests that ran before it.
template <class Approx>
void fit(Approx& approx, unsigned seed = 1) {
  std::srand(seed);
  approx.initialize();
}

template <class Scalar>
class ChebyshevApprox : public ::testing::Test {};
TYPED_TEST_SUITE(ChebyshevApprox, Scalars);

TYPED_TEST(ChebyshevApprox, SquareInOneDimension) {
  using S = TypeParam;
  CHEBYSHEV_APPROX<S, 1> approx;
  approx.order = 2;
  fit(approx);
  ASSERT_EQ(approx.coef_num, 3u);
  ASSERT_EQ(approx.coef.size(), 3u);
  // x^2 = (T_0 + T_2) / 2
  EXPECT_NEAR(approx.coef[0], 0.5, 1e-3);
  EXPECT_NEAR(approx.coef[1], 0.0, 1e-3);
  EXPECT_NEAR(approx.coef[2], 0.5, 1e-3);
  EXPECT_NEAR(approx.predict({S(0.3)}), 0.09, 1e-3);
}

TYPED_TEST(ChebyshevApprox, SquaredNormInThreeDimensions) {
  using S = TypeParam;
  CHEBYSHEV_APPROX<S, 3> approx;
  approx.order = 2;
  fit(approx);
  ASSERT_EQ(approx.coef_num, 27u);
  // |x|^2 = 3/2 T_0 + 1/2 (T_2(x_0) + T_2(x_1) + T_2(x_2)); T_2 along axis d
  // sits at flat index 2 * 3^d.
  for (std::size_t i = 0; i < 27; ++i) {
    const double expected = i == 0 ? 1.5 : (i == 2 || i == 6 || i == 18) ? 0.5 : 0.0;
    EXPECT_NEAR(approx.coef[i], expected, 1e-3) << "coefficient " << i;
  }
  std::mt19937 gen(3);
  std::uniform_real_distribution<double> uniform(-1.0, 1.0);
  std::vector<vorn::Point<S, 3>> points = {{S(1), S(-1), S(1)}, {S(-1), S(-1), S(-1)}};
  for (int k = 0; k < 50; ++k)
    points.push_back({static_cast<S>(uniform(gen)), static_cast<S>(uniform(gen)),
                      static_cast<S>(uniform(gen))});
  for (const auto& p : points)
    EXPECT_NEAR(approx.predict(p), double(p[0]) * p[0] + double(p[1]) * p[1] + double(p[2]) * p[2],
                1e-3);
}

// Flat indices run with axis 0 fastest: with order 1 in two dimensions,
// index 1 is T_1(x_0) and index 2 is T_1(x_1).
TYPED_TEST(ChebyshevApprox, AxisZeroVariesFastest) {
  using S = TypeParam;
  CHEBYSHEV_APPROX<S, 2> approx;
  approx.order = 1;
  approx.fn = [](const vorn::Point<S, 2>& x) { return S(2) * x[1] - x[0] * x[1]; };
  fit(approx);
  const double expected[] = {0, 0, 2, -1};
  for (std::size_t i = 0; i < 4; ++i) EXPECT_NEAR(approx.coef[i], expected[i], 1e-3) << i;
}

TYPED_TEST(ChebyshevApprox, OrderZeroFitsTheValueAtTheCentre) {
  using S = TypeParam;
  CHEBYSHEV_APPROX<S, 3> approx;
  approx.fn = [](const vorn::Point<S, 3>& x) { return S(3) + x[0] + x[1] + x[2]; };
  fit(approx);
  ASSERT_EQ(approx.coef_num, 1u);
  EXPECT_NEAR(approx.coef[0], 3.0, 1e-5);
  EXPECT_NEAR(approx.predict({S(1), S(-1), S(0.5)}), 3.0, 1e-5);
}

TYPED_TEST(ChebyshevApprox, RefittingFollowsTheNewOrder) {
  using S = TypeParam;
  CHEBYSHEV_APPROX<S, 1> approx;
  approx.fn = [](const vorn::Point<S, 1>& x) { return x[0] * x[0] * x[0]; };
  approx.order = 1;
  fit(approx);
  ASSERT_EQ(approx.coef_num, 2u);
  approx.order = 3;
  fit(approx);
  ASSERT_EQ(approx.coef_num, 4u);
  ASSERT_EQ(approx.coef.size(), 4u);
  // x^3 = (3 T_1 + T_3) / 4
  const double expected[] = {0, 0.75, 0, 0.25};
  for (std::size_t i = 0; i < 4; ++i) EXPECT_NEAR(approx.coef[i], expected[i], 1e-3) << i;
  EXPECT_NEAR(approx.predict({S(-0.7)}), -0.343, 1e-3);
}

TYPED_TEST(ChebyshevApprox, PredictBeforeInitializeIsZero) {
  using S = TypeParam;
  CHEBYSHEV_APPROX<S, 2> approx;
  EXPECT_EQ(approx.coef_num, 0u);
  EXPECT_TRUE(approx.coef.empty());
  EXPECT_EQ(approx.predict({S(0.25), S(-1)}), S(0));
}

TYPED_TEST(ChebyshevApprox, NegativeOrderIsRefused) {
  using S = TypeParam;
  CHEBYSHEV_APPROX<S, 2> approx;
  approx.order = 1;
  fit(approx);
  const std::vector<S> fitted = approx.coef;
  for (int order : {-1, -5}) {
    approx.order = order;
    try {
      approx.initialize();
      ADD_FAILURE() << "order " << order << " was accepted";
    } catch (const std::invalid_argument& error) {
      EXPECT_EQ(std::string(error.what()), "order must be >= 0 but " + std::to_string(order));
    }
    EXPECT_EQ(approx.coef_num, 4u);
    EXPECT_EQ(approx.coef, fitted);
    // The stored coefficients cannot be read with a negative order either.
    EXPECT_THROW(approx.predict({S(0), S(0)}), std::invalid_argument);
  }
}

TYPED_TEST(ChebyshevApprox, EmptyFunctionThrows) {
  using S = TypeParam;
  CHEBYSHEV_APPROX<S, 1> approx;
  approx.order = 2;
  approx.fn = nullptr;
  EXPECT_THROW(approx.initialize(), std::bad_function_call);
}

// The float default sums float squares in double and rounds once: 1 plus
// two squares of 2^-12 is 1 + 2^-23, where float additions would give 1.
TEST(ChebyshevApproxDefault, FloatSquaredNormRoundsOnce) {
  const float tiny = std::ldexp(1.0f, -12);
  CHEBYSHEV_APPROX<float, 3> single;
  EXPECT_EQ(single.fn({1.0f, tiny, tiny}), 1.0f + std::ldexp(1.0f, -23));
  CHEBYSHEV_APPROX<double, 3> twice;
  EXPECT_EQ(twice.fn({0.5, -2.0, 3.0}), 13.25);
  CHEBYSHEV_APPROX<float, 1> line;
  EXPECT_EQ(line.fn({-3.0f}), 9.0f);
}

// ---- bit-exact agreement with the per-entry evaluation ----------------------

template <class V>
class ChebyshevApproxExact : public ::testing::Test {};
TYPED_TEST_SUITE(ChebyshevApproxExact, Variants);

// i_d = (i / m^d) % m
template <int dim>
std::size_t digit(std::size_t i, int m, int d) {
  for (int k = 0; k < d; ++k) i /= m;
  return i % m;
}

template <class Scalar, int dim>
Scalar basis_product(std::size_t j, int m, const vorn::Point<Scalar, dim>& x) {
  Scalar product = Scalar(1);
  for (int d = 0; d < dim; ++d)
    product = product * vorn::Chebyshev(static_cast<int>(digit<dim>(j, m, d)), x[d]);
  return product;
}

// The collocation system built one entry at a time with Chebyshev, solved
// from the same point of the rand() sequence, must give the very same
// coefficients; predict must equal the term-by-term sum.
TYPED_TEST(ChebyshevApproxExact, MatchesPerEntryEvaluation) {
  using S = typename TypeParam::Scalar;
  constexpr int dim = TypeParam::dim;
  using P = vorn::Point<S, dim>;
  // Orders 6 and 10 have nodes whose last bit depends on taking the ratio
  // (2k + 1) / (2 order + 2) before multiplying by pi.
  const int order = dim == 1 ? 10 : dim == 2 ? 6 : 2;
  const int m = order + 1;

  CHEBYSHEV_APPROX<S, dim> approx;
  approx.order = order;
  approx.fn = [](const P& x) {
    S v = S(0.25);
    for (int d = 0; d < dim; ++d) v = v + std::exp(x[d] * S(d + 1) / S(3));
    return v;
  };
  fit(approx, 42);

  std::size_t count = 1;
  for (int d = 0; d < dim; ++d) count *= m;
  std::vector<S> roots(m);
  for (int k = 0; k < m; ++k)
    roots[k] = static_cast<S>(vorn::elementary::cos(
        (static_cast<double>(2 * k + 1) / (2 * order + 2)) * 3.141592653589793));
  std::vector<P> nodes(count);
  std::vector<S> f(count);
  for (std::size_t i = 0; i < count; ++i) {
    for (int d = 0; d < dim; ++d) nodes[i][d] = roots[digit<dim>(i, m, d)];
    f[i] = approx.fn(nodes[i]);
  }
  std::vector<S> A(count * count);
  for (std::size_t i = 0; i < count; ++i)
    for (std::size_t j = 0; j < count; ++j) A[i * count + j] = basis_product<S, dim>(j, m, nodes[i]);
  std::vector<S> coef;
  std::srand(42);
  vorn::solve(A, coef, f);

  ASSERT_EQ(approx.coef_num, count);
  ASSERT_EQ(approx.coef.size(), count);
  for (std::size_t i = 0; i < count; ++i)
    ASSERT_TRUE(same_bits(approx.coef[i], coef[i])) << "coefficient " << i;

  std::mt19937 gen(9);
  std::uniform_real_distribution<double> uniform(-1.0, 1.0);
  std::vector<P> points(12);
  for (P& p : points)
    for (int d = 0; d < dim; ++d) p[d] = static_cast<S>(uniform(gen));
  points[0].fill(S(1));
  points[1].fill(S(-1));
  for (const P& p : points) {
    S sum = S(0);
    for (std::size_t i = 0; i < count; ++i) sum = basis_product<S, dim>(i, m, p) * coef[i] + sum;
    EXPECT_TRUE(same_bits(approx.predict(p), sum)) << p[0];
    // A loose sanity check: degree 2 leaves a truncation error of a few 1e-2.
    EXPECT_NEAR(approx.predict(p), approx.fn(p), 0.1);
  }
}

// ---- fatal errors -----------------------------------------------------------

TEST(ChebyshevApproxDeathTest, PredictOutsideTheCubeIsFatal) {
  CHEBYSHEV_APPROX<double, 1> line;
  line.order = 2;
  fit(line);
  EXPECT_EXIT(line.predict({1.5}), ::testing::ExitedWithCode(1),
              fatal_line("src/math", "Chebyshev input should be in [-1.0, 1.0] but 1.500000"));
  // The lowest offending axis is the one reported.
  CHEBYSHEV_APPROX<float, 3> cube;
  cube.order = 1;
  fit(cube);
  EXPECT_EXIT(cube.predict({0.5f, -2.0f, 3.0f}), ::testing::ExitedWithCode(1),
              fatal_line("src/math", "Chebyshev input should be in [-1.0, 1.0] but -2.000000"));
}

}  // namespace
