/*
 * Checks the dense vector and matrix routines against results worked out by hand, for each scalar
 * type in the Scalars list. The operands are exactly representable, so results are compared with
 * plain equality, and isnan is used where NaN is expected. One row whose sum depends on the order
 * of addition pins down the summation order of dot, matvec and matmul. The death tests at the end
 * check that mismatched lengths end the process with code 1 and a fixed message.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "test_support.hpp"
#include "vorn/math.hpp"

namespace {

using vorn_test::fatal_line;
using vorn_test::Scalars;

template <class Scalar>
class DenseRoutines : public ::testing::Test {};
TYPED_TEST_SUITE(DenseRoutines, Scalars);

// big + 1 rounds back to big (a tie broken to even) while big - 1 is exact,
// so big + 1 + 1 - big is 0 added strictly left to right, 1 added pairwise
// and 2 added right to left.
template <class Scalar>
std::vector<Scalar> cancelling_row() {
  // For double this is 2^53, for float 2^24: the first power of two above which neighbouring
  // values lie 2 apart.
  const Scalar big = Scalar(2) / std::numeric_limits<Scalar>::epsilon();
  return {big, Scalar(1), Scalar(1), -big};
}

TYPED_TEST(DenseRoutines, DotIsASequentialSum) {
  using S = TypeParam;
  const std::vector<S> ones(4, S(1));
  EXPECT_EQ(vorn::dot(cancelling_row<S>(), ones), S(0));
  EXPECT_EQ(vorn::dot(std::size_t(4), cancelling_row<S>().data(), ones.data()), S(0));
  // 1 * 4 - 2 * 5 + 3 * 6 = 12; the empty sums below must give zero.
  EXPECT_EQ(vorn::dot(std::vector<S>{1, 2, 3}, std::vector<S>{4, -5, 6}), S(12));
  EXPECT_EQ(vorn::dot(std::vector<S>{}, std::vector<S>{}), S(0));
  EXPECT_EQ(vorn::dot(std::size_t(0), ones.data(), ones.data()), S(0));
}

TYPED_TEST(DenseRoutines, CopyAndAxpy) {
  using S = TypeParam;
  const std::vector<S> source = {1, -2, 3.5};
  std::vector<S> destination(3, S(9));
  // The raw-pointer form cannot resize, so the destination already holds three elements, filled
  // with 9 to make a missed one visible.
  vorn::copy(3, source.data(), destination.data());
  EXPECT_EQ(destination, source);

  std::vector<S> y = {10, 20, 30};
  vorn::axpy(S(2), source, y);
  EXPECT_EQ(y, (std::vector<S>{12, 16, 37}));
  std::vector<S> empty;
  vorn::axpy(S(2), std::vector<S>{}, empty);
  EXPECT_TRUE(empty.empty());
}

TYPED_TEST(DenseRoutines, MatvecSmallExamples) {
  using S = TypeParam;
  const std::vector<S> A = {1, 2, 3, 4, 5, 6};  // 2 x 3
  std::vector<S> y;
  // No row count is passed: it follows from the sizes, 6 / 3 = 2 rows, stored row by row. The
  // first is 1 * 1 + 3 * -1 = -2.
  vorn::matvec(A, std::vector<S>{1, 0, -1}, y);
  EXPECT_EQ(y, (std::vector<S>{-2, -2}));
  // The same 6 elements against a vector of two are three rows.
  vorn::matvec(A, std::vector<S>{1, 1}, y);
  EXPECT_EQ(y, (std::vector<S>{3, 7, 11}));

  y = {100, 200};
  // y = alpha * A x + beta * y: 2 * 6 + 0.5 * 100 = 62 and 2 * 15 + 0.5 * 200 = 130.
  vorn::matvec(S(2), A, std::vector<S>{1, 1, 1}, S(0.5), y);
  EXPECT_EQ(y, (std::vector<S>{62, 130}));
}

TYPED_TEST(DenseRoutines, MatvecResizesTheOutputBeforeScalingIt) {
  using S = TypeParam;
  const std::vector<S> A = {1, 2, 3, 4};  // 2 x 2
  const std::vector<S> x = {1, 1};
  std::vector<S> longer = {1, 1, 7, 7};
  // A x is {3, 7}. The two trailing sevens are dropped and the kept ones scaled: 3 + 10 * 1 = 13,
  // 7 + 10 * 1 = 17.
  vorn::matvec(S(1), A, x, S(10), longer);
  EXPECT_EQ(longer, (std::vector<S>{13, 17}));
  std::vector<S> shorter = {1};
  vorn::matvec(S(3), A, x, S(10), shorter);
  EXPECT_EQ(shorter, (std::vector<S>{19, 21}));  // the new row holds only 3 * A x
}

// beta = 0 multiplies the old contents rather than discarding them.
TYPED_TEST(DenseRoutines, ZeroBetaStillMultipliesOldContents) {
  using S = TypeParam;
  const S inf = std::numeric_limits<S>::infinity();
  const S nan = std::numeric_limits<S>::quiet_NaN();
  std::vector<S> y = {inf, nan, S(5)};
  vorn::matvec(std::vector<S>{1, 2, 3}, std::vector<S>{1}, y);
  // inf * 0 is NaN, and NaN never equals itself, so EXPECT_EQ could not check these elements.
  EXPECT_TRUE(std::isnan(y[0]));
  EXPECT_TRUE(std::isnan(y[1]));
  EXPECT_EQ(y[2], S(3));

  std::vector<S> C = {inf, S(8)};
  vorn::matmul(1, 2, 1, std::vector<S>{2}, std::vector<S>{1, 1}, C);
  EXPECT_TRUE(std::isnan(C[0]));
  EXPECT_EQ(C[1], S(2));
}

TYPED_TEST(DenseRoutines, MatvecWithEmptyOperands) {
  using S = TypeParam;
  std::vector<S> y = {1, 2};
  vorn::matvec(std::vector<S>{}, std::vector<S>{1, 2, 3}, y);
  EXPECT_TRUE(y.empty());
  y = {1, 2};
  // With x empty too, the row count cannot come from a division; the result is still empty. An
  // empty x with a non-empty A is fatal, as the death tests show.
  vorn::matvec(std::vector<S>{}, std::vector<S>{}, y);
  EXPECT_TRUE(y.empty());
}

TYPED_TEST(DenseRoutines, MatvecAndMatmulAddInAscendingOrder) {
  using S = TypeParam;
  const std::vector<S> row = cancelling_row<S>();
  std::vector<S> y;
  vorn::matvec(row, std::vector<S>(4, S(1)), y);
  EXPECT_EQ(y, std::vector<S>{S(0)});
  std::vector<S> C;
  vorn::matmul(1, 1, 4, row, std::vector<S>(4, S(1)), C);
  EXPECT_EQ(C, std::vector<S>{S(0)});
}

TYPED_TEST(DenseRoutines, MatmulSmallExamples) {
  using S = TypeParam;
  const std::vector<S> A = {1, 2, 3, 4, 5, 6};     // 2 x 3
  const std::vector<S> B = {1, -1, 0, 2, 3, 0.5};  // 3 x 2
  std::vector<S> C;
  // The sizes are passed as M, N, K, with the shared dimension last: A is M x K, B is K x N. The
  // first element is 1 * 1 + 2 * 0 + 3 * 3 = 10.
  vorn::matmul(2, 2, 3, A, B, C);
  EXPECT_EQ(C, (std::vector<S>{10, 4.5, 22, 9}));

  C = {1, 1, 1, 1, 99};
  // The fifth element is cut off, then each entry is 2 * (A B) - 1, for example 2 * 4.5 - 1 = 8.
  vorn::matmul(2, 2, 3, S(2), A, B, S(-1), C);
  EXPECT_EQ(C, (std::vector<S>{19, 8, 43, 17}));

  // A row vector times a column vector, and the other way round.
  vorn::matmul(1, 1, 3, std::vector<S>{1, 2, 3}, std::vector<S>{4, 5, 6}, C);
  EXPECT_EQ(C, std::vector<S>{S(32)});
  vorn::matmul(2, 2, 1, std::vector<S>{1, 2}, std::vector<S>{3, 4}, C);
  EXPECT_EQ(C, (std::vector<S>{3, 4, 6, 8}));
}

TYPED_TEST(DenseRoutines, MatmulWithEmptyDimensions) {
  using S = TypeParam;
  // K = 0: nothing to add, C = beta * C resized to M * N.
  std::vector<S> C = {1, 2, 3, 4, 5, 6, 7};
  vorn::matmul(2, 3, 0, S(1), std::vector<S>{}, std::vector<S>{}, S(2), C);
  EXPECT_EQ(C, (std::vector<S>{2, 4, 6, 8, 10, 12}));
  C = {1};
  // Growing from one element to four fills with zeros, so only the first entry has an old value to
  // scale: 3 * 1 = 3.
  vorn::matmul(2, 2, 0, S(1), std::vector<S>{}, std::vector<S>{}, S(3), C);
  EXPECT_EQ(C, (std::vector<S>{3, 0, 0, 0}));

  C = {1, 2};
  vorn::matmul(0, 2, 3, std::vector<S>{}, std::vector<S>(6, S(1)), C);
  EXPECT_TRUE(C.empty());
  C = {1, 2};
  vorn::matmul(2, 0, 3, std::vector<S>(6, S(1)), std::vector<S>{}, C);
  EXPECT_TRUE(C.empty());
}

// ---- fatal errors -----------------------------------------------------------

template <class Scalar>
class DenseRoutinesDeathTest : public ::testing::Test {};
TYPED_TEST_SUITE(DenseRoutinesDeathTest, Scalars);

TYPED_TEST(DenseRoutinesDeathTest, LengthMismatchesAreFatal) {
  using S = TypeParam;
  std::vector<S> y = {1, 2};
  // EXPECT_EXIT runs its statement in a child process, so the test itself carries on to the next
  // case.
  EXPECT_EXIT(vorn::dot(std::vector<S>(3), std::vector<S>(2)), ::testing::ExitedWithCode(1),
              fatal_line("src/math", "dot size error x(3)!=y(2)"));
  EXPECT_EXIT(vorn::axpy(S(1), std::vector<S>(1), y), ::testing::ExitedWithCode(1),
              fatal_line("src/math", "dot size error x(1)!=y(2)"));
  EXPECT_EXIT(vorn::matvec(std::vector<S>(6), std::vector<S>(4), y),
              ::testing::ExitedWithCode(1),
              fatal_line("src/math", "matvec size error (A:6, x:4)"));
  EXPECT_EXIT(vorn::matvec(S(1), std::vector<S>(3), std::vector<S>{}, S(1), y),
              ::testing::ExitedWithCode(1),
              fatal_line("src/math", "matvec size error (A:3, x:0)"));
}

TYPED_TEST(DenseRoutinesDeathTest, MatmulChecksAThenB) {
  using S = TypeParam;
  std::vector<S> C;
  EXPECT_EXIT(vorn::matmul(2, 3, 4, std::vector<S>(7), std::vector<S>(12), C),
              ::testing::ExitedWithCode(1),
              fatal_line("src/math", "matrix size error (A:7 != M(2)*K(4))"));
  EXPECT_EXIT(vorn::matmul(2, 3, 4, std::vector<S>(8), std::vector<S>(11), C),
              ::testing::ExitedWithCode(1),
              fatal_line("src/math", "matrix size error (B:11 != K(4)*N(3))"));
  // Both operands are wrong here, yet only A is reported, which fixes the order of the two checks.
  EXPECT_EXIT(vorn::matmul(2, 3, 4, S(1), std::vector<S>(1), std::vector<S>(1), S(0), C),
              ::testing::ExitedWithCode(1),
              fatal_line("src/math", "matrix size error (A:1 != M(2)*K(4))"));
}

}  // namespace
