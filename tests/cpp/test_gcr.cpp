/*
 * Checks vorn::solve and vorn::solve_gcr on dense square systems stored row by row, for the scalar
 * types in Scalars. The helpers build matrices and right-hand sides from fixed mt19937 seeds,
 * while the solver draws its start vector from rand(). Tests that compare results bit for bit
 * therefore call srand right before the solve; the others accept whatever start vector comes and
 * check a tolerance. Cyclic shift systems pin down the iteration count, since they converge at
 * iteration N and not before. The death tests expect exit code 1 and a size message when A and b
 * do not form a square system.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "test_support.hpp"
#include "vorn/math.hpp"

namespace {

using vorn_test::fatal_line;
using vorn_test::Scalars;

template <class Scalar>
class GcrSolver : public ::testing::Test {};
TYPED_TEST_SUITE(GcrSolver, Scalars);

template <class Scalar>
std::vector<Scalar> identity(std::size_t n) {
  std::vector<Scalar> A(n * n, Scalar(0));
  for (std::size_t i = 0; i < n; ++i) A[i * n + i] = Scalar(1);
  return A;
}

// Diagonally dominant and clearly non-symmetric.
template <class Scalar>
std::vector<Scalar> well_conditioned(std::size_t n, unsigned seed) {
  // Off-diagonal entries are at most 1.3 / n in size and the diagonal is at least 2 - 1 / n, so
  // each row stays dominant: for n = 5 the off-diagonal sum is at most 1.04 against a diagonal of
  // at least 1.8. The 0.3 / n added only where k > i breaks the symmetry.
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> uniform(-1.0, 1.0);
  std::vector<Scalar> A(n * n);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t k = 0; k < n; ++k)
      A[i * n + k] = static_cast<Scalar>(uniform(gen) / n + (k > i ? 0.3 / n : 0.0));
  for (std::size_t i = 0; i < n; ++i) A[i * n + i] += Scalar(2);
  return A;
}

template <class Scalar>
std::vector<Scalar> random_vector(std::size_t n, unsigned seed, double scale = 1.0) {
  // The numbers are drawn in double and cast afterwards, so float and double runs see the same
  // values up to rounding.
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> uniform(-scale, scale);
  std::vector<Scalar> v(n);
  for (Scalar& e : v) e = static_cast<Scalar>(uniform(gen));
  return v;
}

// |b - A x|^2 in double.
template <class Scalar>
double squared_residual(const std::vector<Scalar>& A, const std::vector<Scalar>& x,
                        const std::vector<Scalar>& b) {
  const std::size_t n = b.size();
  double sum = 0;
  for (std::size_t i = 0; i < n; ++i) {
    // A product of two floats is exact in double, so for float systems the measured residual is
    // that of x and hardly that of this check.
    double r = b[i];
    for (std::size_t k = 0; k < n; ++k) r -= static_cast<double>(A[i * n + k]) * x[k];
    sum += r * r;
  }
  return sum;
}

template <class Scalar>
bool same_bits(const std::vector<Scalar>& a, const std::vector<Scalar>& b) {
  // Stricter than ==, since 0.0 and -0.0 differ here. The size test comes first so that memcmp
  // stays inside both buffers.
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(Scalar)) == 0;
}

// Runs solve_gcr from a known point of the rand() sequence.
template <class Scalar>
std::vector<Scalar> solve_seeded(const std::vector<Scalar>& A, const std::vector<Scalar>& b,
                                 std::size_t max_iter, unsigned seed = 11) {
  std::vector<Scalar> x;
  // Seeding directly before the call fixes the start vector; no other rand() call may come
  // between. Tests that call vorn::solve themselves use srand(11) to match the default seed.
  std::srand(seed);
  vorn::solve_gcr(A, x, b, max_iter);
  return x;
}

TYPED_TEST(GcrSolver, IdentityGivesTheRightHandSide) {
  using S = TypeParam;
  const std::vector<S> b = random_vector<S>(12, 1);
  // A wrong size and stale values on entry: solve has to resize x, and the 42s must not reach the
  // result.
  std::vector<S> x(3, S(42));
  vorn::solve(identity<S>(12), x, b);
  ASSERT_EQ(x.size(), b.size());
  for (std::size_t i = 0; i < b.size(); ++i)
    EXPECT_NEAR(x[i], b[i], 4 * std::numeric_limits<S>::epsilon());
}

TYPED_TEST(GcrSolver, OneByOneSystem) {
  using S = TypeParam;
  std::vector<S> x;
  vorn::solve(std::vector<S>{4}, x, std::vector<S>{3});
  ASSERT_EQ(x.size(), 1u);
  EXPECT_NEAR(x[0], 0.75, 4 * std::numeric_limits<S>::epsilon());
}

TYPED_TEST(GcrSolver, NonSymmetricSystemConverges) {
  using S = TypeParam;
  const std::size_t n = 30;
  const std::vector<S> A = well_conditioned<S>(n, 5);
  const std::vector<S> expected = random_vector<S>(n, 6);
  // b is computed from a known solution, so the test can check the error in x as well as the
  // residual.
  std::vector<S> b;
  vorn::matvec(A, expected, b);
  std::vector<S> x;
  vorn::solve(A, x, b);
  EXPECT_LT(squared_residual(A, x, b), 1e-6);
  for (std::size_t i = 0; i < n; ++i) EXPECT_NEAR(x[i], expected[i], 1e-3);
}

// The start vector is (rand() / 2147483647 - 0.5) / N; with b = A x0 its
// residual is 0 and x0 comes back untouched, so its rounding shows.
TYPED_TEST(GcrSolver, ConvergedStartVectorIsReturnedAsIs) {
  using S = TypeParam;
  const std::size_t n = 6;
  std::srand(3);
  std::vector<S> start(n);
  for (S& e : start) {
    // Replays the solver's arithmetic step by step, because the order of roundings decides the
    // last bits. In the float branch the draw is rounded to float before the division: 2147483647
    // becomes 2147483648.0f, the quotient is 1, and e is 0.5 / 6 rounded to float.
    const int draw = std::rand();
    if constexpr (sizeof(S) == sizeof(double))
      e = (static_cast<double>(draw) / 2147483647.0 - 0.5) / static_cast<double>(n);
    else
      e = static_cast<float>((static_cast<double>(static_cast<float>(draw) / 2147483648.0f) - 0.5) /
                             static_cast<double>(n));
  }
  // The draw after the first n. It matches after the solve only if the solver took n values from
  // the sequence.
  const int next_draw = std::rand();

  std::vector<S> x;
  std::srand(3);
  vorn::solve(identity<S>(n), x, start);
  EXPECT_TRUE(same_bits(x, start));
  EXPECT_EQ(std::rand(), next_draw) << "each call draws exactly N values";
}

TYPED_TEST(GcrSolver, ZeroIterationsLeaveTheStartVector) {
  using S = TypeParam;
  const std::vector<S> A = well_conditioned<S>(5, 2);
  const std::vector<S> b = random_vector<S>(5, 3);
  // Another matrix and right-hand side with the same N and seed. With 0 iterations neither may
  // influence x; the single iteration below shows that the equality is not trivial.
  const std::vector<S> start = solve_seeded(identity<S>(5), std::vector<S>(5, S(7)), 0);
  EXPECT_TRUE(same_bits(solve_seeded(A, b, 0), start));
  EXPECT_FALSE(same_bits(solve_seeded(A, b, 1), start));
}

// The cyclic shift e_i -> e_{i-1}: its Krylov spaces reach the whole space
// only after N steps, so GCR needs exactly N iterations, and no fewer, to
// solve a system with it.
template <class Scalar>
std::vector<Scalar> cyclic_shift(std::size_t n) {
  std::vector<Scalar> A(n * n, Scalar(0));
  // Row i has its 1 in column i + 1, and the last row wraps to column 0, so (A x)_i = x_{i+1}.
  for (std::size_t i = 0; i < n; ++i) A[i * n + (i + 1) % n] = Scalar(1);
  return A;
}

TYPED_TEST(GcrSolver, ShiftSystemConvergesAtIterationN) {
  using S = TypeParam;
  const std::size_t n = 6;
  const std::vector<S> A = cyclic_shift<S>(n);
  const std::vector<S> b = random_vector<S>(n, 9);
  EXPECT_GT(squared_residual(A, solve_seeded(A, b, n - 1), b), 1e-2);
  EXPECT_LT(squared_residual(A, solve_seeded(A, b, n), b), 1e-6);
}

// With a right-hand side this large, rounding alone keeps |r|^2 above 1e-6
// after N iterations; an (N+1)-th step would orthogonalize against a basis of
// the whole space and move x by noise, so running it is visible.
TYPED_TEST(GcrSolver, IterationsAreCappedAtTheSystemSize) {
  using S = TypeParam;
  const std::size_t n = 5;
  const std::vector<S> A = cyclic_shift<S>(n);
  // The scale is about 4.5e18 for double and 8.4e9 for float, so a relative error of one epsilon
  // is about 1e3 in absolute terms.
  const std::vector<S> b = random_vector<S>(n, 9, 1e3 / std::numeric_limits<S>::epsilon());
  const std::vector<S> full = solve_seeded(A, b, n);
  // Establishes that the run has not converged at N; the equal bits below then come from the cap
  // and not from an early stop.
  EXPECT_GT(squared_residual(A, full, b), 1e-6);
  EXPECT_TRUE(same_bits(solve_seeded(A, b, n + 1), full));
  EXPECT_TRUE(same_bits(solve_seeded(A, b, 1000), full));
  std::vector<S> x;
  std::srand(11);
  vorn::solve(A, x, b);
  EXPECT_TRUE(same_bits(x, full));
}

TYPED_TEST(GcrSolver, SolveRunsAtMostOneHundredIterations) {
  using S = TypeParam;
  // N has to exceed 101 here, otherwise the cap at the system size would hide the limit of 100.
  // The shift system is still unsolved at that point, so a 101st iteration changes x.
  const std::size_t n = 110;
  const std::vector<S> A = cyclic_shift<S>(n);
  const std::vector<S> b = random_vector<S>(n, 4);
  std::vector<S> x;
  std::srand(11);
  vorn::solve(A, x, b);
  EXPECT_TRUE(same_bits(x, solve_seeded(A, b, 100)));
  EXPECT_FALSE(same_bits(x, solve_seeded(A, b, 101)));
}

TYPED_TEST(GcrSolver, EmptySystemLeavesXEmpty) {
  using S = TypeParam;
  std::vector<S> x = {1, 2, 3};
  std::srand(5);
  // The first value after the seed; seeing it again after the solve proves that an empty system
  // draws nothing.
  const int next_draw = std::rand();
  std::srand(5);
  vorn::solve(std::vector<S>{}, x, std::vector<S>{});
  EXPECT_TRUE(x.empty());
  EXPECT_EQ(std::rand(), next_draw);
}

template <class Scalar>
class GcrSolverDeathTest : public ::testing::Test {};
TYPED_TEST_SUITE(GcrSolverDeathTest, Scalars);

TYPED_TEST(GcrSolverDeathTest, NonSquareSystemIsFatal) {
  using S = TypeParam;
  std::vector<S> x;
  // The first number in the message is the length of A divided by the length of b in integers: 8 /
  // 3 gives A(2,3) and 12 / 4 gives A(3,4). EXPECT_EXIT runs the call in a child process, so the
  // exit does not end the test program.
  EXPECT_EXIT(vorn::solve(std::vector<S>(8), x, std::vector<S>(3)), ::testing::ExitedWithCode(1),
              fatal_line("src/math", "A size error A(2,3), b(3)"));
  EXPECT_EXIT(vorn::solve_gcr(std::vector<S>(12), x, std::vector<S>(4), 7),
              ::testing::ExitedWithCode(1), fatal_line("src/math", "A size error A(3,4), b(4)"));
  // Without a right-hand side there is no row count; A's length stands in.
  EXPECT_EXIT(vorn::solve(std::vector<S>(5), x, std::vector<S>{}), ::testing::ExitedWithCode(1),
              fatal_line("src/math", "A size error A(5,0), b(0)"));
}

}  // namespace
