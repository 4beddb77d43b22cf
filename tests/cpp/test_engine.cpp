#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#ifdef _OPENMP
#include <omp.h>
#endif

#include "test_support.hpp"
#include "vorn/vorn.hpp"

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// A kernel equal to the built-in one that also records its calls, so that a
// test sees the order of evaluation and the arguments.
template <class Scalar, int dim>
struct RecordingKernel {
  std::vector<std::pair<vorn::Point<Scalar, dim>, vorn::Point<Scalar, dim>>>* calls;
  Scalar operator()(const vorn::Point<Scalar, dim>& x, const vorn::Point<Scalar, dim>& y) const {
    calls->emplace_back(x, y);
    return vorn::DefaultKernel<Scalar, dim>{}(x, y);
  }
};

TEST(Engine, NewEngineHoldsTheDefaults) {
  vorn::VORN<double, 3> engine;
  EXPECT_EQ(engine.solver_type, "exact");
  EXPECT_EQ(engine.nrn_N, -1);
  EXPECT_EQ(engine.poly_ord, 1);
  EXPECT_EQ(engine.Depth, -1);
  EXPECT_EQ(engine.trans_sym_flag, 0);
  EXPECT_TRUE(engine.timing.empty());
  EXPECT_TRUE(engine.uses_compiled_kernel());
  EXPECT_FALSE(engine.check_blas());
}

TEST(Engine, ExactSmallExamples) {
  vorn::VORN<double, 1> engine;
  std::vector<double> ans(10, 7.0);
  engine.exact({{0.0}}, {{1.0}, {3.0}}, ans);
  ASSERT_EQ(ans.size(), 1u);
  EXPECT_DOUBLE_EQ(ans[0], 1.0 + 1.0 / 3.0);
  engine.exact({{0.0}}, {2.0, -1.0}, {{1.0}, {2.0}}, ans);
  EXPECT_DOUBLE_EQ(ans[0], 1.5);
  engine.exact({{1.0}}, {{1.0}}, ans);
  EXPECT_EQ(ans[0], std::numeric_limits<double>::infinity());
}

TEST(Engine, SettersStoreWithoutChecking) {
  vorn::VORN<float, 2> engine;
  engine.set_solver_type("no such solver");
  engine.set_nrn_N(-7);
  engine.set_poly_ord(0);
  engine.set_Depth(1000);
  engine.set_trans_sym_flag(42);
  EXPECT_EQ(engine.solver_type, "no such solver");
  EXPECT_EQ(engine.nrn_N, -7);
  EXPECT_EQ(engine.poly_ord, 0);
  EXPECT_EQ(engine.Depth, 1000);
  EXPECT_EQ(engine.trans_sym_flag, 42);
}

class DirectSolvers : public ::testing::TestWithParam<const char*> {};
INSTANTIATE_TEST_SUITE_P(Engine, DirectSolvers, ::testing::Values("exact", "exact_matvec"));

TEST_P(DirectSolvers, AnsTakesExactlyNElements) {
  vorn::VORN<double, 1> engine;
  engine.set_solver_type(GetParam());
  std::vector<double> ans(10, 7.0);
  engine.solve({{0.0}, {5.0}, {-1.0}}, {{1.0}}, ans);
  EXPECT_EQ(ans, (std::vector<double>{1.0, 0.25, 0.5}));
  ans.assign(10, 7.0);
  engine.solve({{0.0}, {5.0}, {-1.0}}, {4.0}, {{1.0}}, ans);
  EXPECT_EQ(ans, (std::vector<double>{4.0, 1.0, 2.0}));
}

TEST_P(DirectSolvers, NoTargetsOrNoSourcesNeverCallTheKernel) {
  vorn::VORN<double, 2> engine;
  engine.set_solver_type(GetParam());
  int calls = 0;
  engine.set_fn([&](const vorn::Point<double, 2>&, const vorn::Point<double, 2>&) {
    ++calls;
    return 1.0;
  });
  const vorn::PointList<double, 2> some{{0.0, 0.0}, {1.0, 2.0}, {3.0, 1.0}};

  std::vector<double> ans(4, 7.0);
  engine.solve({}, some, ans);
  EXPECT_TRUE(ans.empty());
  ans.assign(4, 7.0);
  engine.solve({}, {1.0, 2.0, 3.0}, some, ans);
  EXPECT_TRUE(ans.empty());

  ans.assign(5, 7.0);
  engine.solve(some, {}, ans);
  EXPECT_EQ(ans, std::vector<double>(3, 0.0));
  ans.assign(1, kInf);
  engine.solve(some, {}, {}, ans);
  EXPECT_EQ(ans, std::vector<double>(3, 0.0));
  EXPECT_EQ(calls, 0);
}

TEST_P(DirectSolvers, TargetOnSourceGivesInfinity) {
  vorn::VORN<double, 3> engine;
  engine.set_solver_type(GetParam());
  std::vector<double> ans;
  engine.solve({{1.0, 2.0, 3.0}, {0.0, 0.0, 0.0}}, {{1.0, 2.0, 3.0}, {1.0, 2.0, 2.0}}, ans);
  EXPECT_EQ(ans[0], kInf);
  EXPECT_EQ(ans[1], 1.0 / std::sqrt(14.0) + 1.0 / 3.0);
}

TEST_P(DirectSolvers, OnePointKernelSeesTargetMinusSource) {
  vorn::VORN<double, 1> engine;
  engine.set_solver_type(GetParam());
  std::vector<double> seen;
  engine.set_fn(vorn::VORN<double, 1>::OnePointFunction([&](const vorn::Point<double, 1>& d) {
    seen.push_back(d[0]);
    return d[0];
  }));
  std::vector<double> ans;
  engine.solve({{5.0}, {-1.0}}, {{2.0}, {10.0}}, ans);
  EXPECT_EQ(seen, (std::vector<double>{3.0, -5.0, -3.0, -11.0}));
  EXPECT_EQ(ans, (std::vector<double>{-2.0, -14.0}));
}

TEST_P(DirectSolvers, TwoPointKernelTakesTheTargetFirst) {
  vorn::VORN<float, 2> engine;
  engine.set_solver_type(GetParam());
  engine.set_fn([](const vorn::Point<float, 2>& x, const vorn::Point<float, 2>&) { return x[1]; });
  std::vector<float> ans;
  engine.solve({{0.0f, 3.0f}, {1.0f, -2.0f}}, {2.0f, 0.5f}, {{9.0f, 9.0f}, {8.0f, 7.0f}}, ans);
  EXPECT_EQ(ans, (std::vector<float>{7.5f, -5.0f}));
}

TEST_P(DirectSolvers, EmptyKernelThrowsAndTheEngineStaysUsable) {
  vorn::VORN<double, 1> engine;
  engine.set_solver_type(GetParam());
  engine.set_fn(vorn::VORN<double, 1>::Kernel{});
  std::vector<double> ans;
  EXPECT_THROW(engine.solve({{0.0}}, {1.0}, {{1.0}}, ans), std::bad_function_call);
  EXPECT_TRUE(engine.timing.empty());
  engine.set_fn(vorn::DefaultKernel<double, 1>{});
  engine.solve({{0.0}}, {{2.0}}, ans);
  EXPECT_EQ(ans, std::vector<double>{0.5});
}

TEST_P(DirectSolvers, KernelExceptionPropagatesAndRecordsNoTime) {
  vorn::VORN<double, 1> engine;
  engine.set_solver_type(GetParam());
  int calls = 0;
  engine.set_fn([&](const vorn::Point<double, 1>&, const vorn::Point<double, 1>&) {
    if (++calls == 3) throw std::runtime_error("kernel failed");
    return 1.0;
  });
  std::vector<double> ans;
  EXPECT_THROW(engine.solve({{0.0}, {1.0}}, {1.0, 1.0}, {{2.0}, {3.0}}, ans), std::runtime_error);
  EXPECT_EQ(calls, 3);
  EXPECT_TRUE(engine.timing.empty());
  engine.solve({{0.0}, {1.0}}, {1.0, 1.0}, {{2.0}, {3.0}}, ans);
  EXPECT_EQ(ans, (std::vector<double>{2.0, 2.0}));
  EXPECT_EQ(engine.timing.size(), 1u);
}

TEST_P(DirectSolvers, WeightedSolveOverwritesItsTotalTime) {
  vorn::VORN<double, 1> engine;
  engine.set_solver_type(GetParam());
  const std::string key = std::string("total time(") + GetParam() + ")";
  std::vector<double> ans;

  engine.solve({{0.0}}, {{1.0}}, ans);
  EXPECT_TRUE(engine.timing.empty()) << "the unweighted form records no time";

  engine.timing[key] = 1e12;
  engine.solve({{0.0}}, {1.0}, {{1.0}}, ans);
  engine.solve({{0.0}}, {1.0}, {{1.0}}, ans);
  ASSERT_EQ(engine.timing.size(), 1u);
  const double ms = engine.timing.at(key);
  EXPECT_GE(ms, 0.0);
  EXPECT_LT(ms, 1e12);
  EXPECT_EQ(ms, std::floor(ms)) << "whole milliseconds";
}

TEST(ExactMatvec, KernelMatrixExample) {
  // Targets 0 and 10, sources 1, 2 and 4: the matrix is
  // [1, 1/2, 1/4; 1/9, 1/8, 1/6], filled row by row.
  vorn::VORN<double, 1> engine;
  engine.set_solver_type("exact_matvec");
  std::vector<std::pair<vorn::Point<double, 1>, vorn::Point<double, 1>>> calls;
  engine.set_fn(RecordingKernel<double, 1>{&calls});
  std::vector<double> ans;
  engine.solve({{0.0}, {10.0}}, {{1.0}, {2.0}, {4.0}}, ans);

  const std::vector<std::pair<double, double>> order{{0, 1}, {0, 2}, {0, 4}, {10, 1}, {10, 2}, {10, 4}};
  ASSERT_EQ(calls.size(), order.size());
  for (std::size_t c = 0; c < order.size(); ++c) {
    EXPECT_EQ(calls[c].first[0], order[c].first);
    EXPECT_EQ(calls[c].second[0], order[c].second);
  }
  ASSERT_EQ(ans.size(), 2u);
  EXPECT_EQ(ans[0], 1.75);
  EXPECT_EQ(ans[1], ((0.0 + 1.0 / 9.0) + 1.0 / 8.0) + 1.0 / 6.0);

  std::vector<double> direct;
  engine.set_solver_type("exact");
  engine.solve({{0.0}, {10.0}}, {{1.0}, {2.0}, {4.0}}, direct);
  EXPECT_EQ(direct, ans);
}

TEST(Engine, FloatKernelFormsTheDifferenceInFloat) {
  // 1 + 2^-24 lies halfway between two floats and rounds to 1: the float
  // difference gives exactly 1, a double difference 1 - 2^-24.
  const float y = -0x1p-24f;
  ASSERT_NE(static_cast<float>(1.0 / std::sqrt((1.0 - y) * (1.0 - y))), 1.0f);
  vorn::VORN<float, 1> engine;
  std::vector<float> ans;
  engine.solve({{1.0f}}, {{y}}, ans);
  EXPECT_EQ(ans[0], 1.0f);
}

TEST(Engine, FloatKernelSquaresAndDividesInDouble) {
  // The squares overflow float but not double; the quotient is a normal float.
  const float a = 3e19f, b = 4e19f;
  const double da = a, db = b;
  const float expected = static_cast<float>(1.0 / std::sqrt(0.0 + da * da + db * db));
  ASSERT_GT(expected, 1.9e-20f);
  vorn::VORN<float, 2> engine;
  std::vector<float> ans;
  engine.solve({{a, 0.0f}}, {{0.0f, -b}}, ans);
  EXPECT_EQ(ans[0], expected);

  // Tiny distances: the squares underflow in float, the result is finite.
  const float t = 1e-30f;
  const double dt = t;
  engine.solve({{t, t}}, {{0.0f, 0.0f}}, ans);
  EXPECT_EQ(ans[0], static_cast<float>(1.0 / std::sqrt(dt * dt + dt * dt)));
  EXPECT_TRUE(std::isfinite(ans[0]));
}

TEST(EngineDeathTest, UnknownKeywordEndsTheProcess) {
  vorn::VORN<double, 1> engine;
  std::vector<double> ans;
  for (const char* keyword : {"FMM", "Exact", "exact "}) {
    engine.set_solver_type(keyword);
    const std::string line = vorn_test::fatal_line(
        "src/vorn", std::string("solve type ") + keyword + " not undefined");
    EXPECT_EXIT(engine.solve({{0.0}}, {{1.0}}, ans), ::testing::ExitedWithCode(1), line);
    EXPECT_EXIT(engine.solve({{0.0}}, {1.0}, {{1.0}}, ans), ::testing::ExitedWithCode(1), line);
  }
}

// ---------------------------------------------------------------------------
// The blocked, threaded loop of "exact" against the plain double loop.

template <class V>
class ExactVariants : public ::testing::Test {
 protected:
  using Scalar = typename V::Scalar;
  static constexpr int dim = V::dim;
  using Points = vorn::PointList<Scalar, dim>;
  using Vector = std::vector<Scalar>;

  Points random_points(std::size_t count) {
    std::uniform_real_distribution<double> coordinate(-1.0, 1.0);
    Points points(count);
    for (auto& p : points)
      for (int k = 0; k < dim; ++k) p[k] = static_cast<Scalar>(coordinate(rng));
    return points;
  }

  Vector random_weights(std::size_t count) {
    std::uniform_real_distribution<double> weight(-0.5, 1.0);
    Vector w(count);
    for (auto& v : w) v = static_cast<Scalar>(weight(rng));
    return w;
  }

  // ans[i] = K(x_i, y_j) * w_j + ans[i], j ascending, scalar by scalar.
  static Vector plain_loop(const Points& target, const Vector* w, const Points& source) {
    Vector ans(target.size(), Scalar(0));
    for (std::size_t i = 0; i < target.size(); ++i) {
      for (std::size_t j = 0; j < source.size(); ++j) {
        double r2 = 0.0;
        for (int k = 0; k < dim; ++k) {
          const Scalar d = target[i][k] - source[j][k];
          r2 = r2 + static_cast<double>(d) * static_cast<double>(d);
        }
        const Scalar kernel = static_cast<Scalar>(1.0 / std::sqrt(r2));
        ans[i] = w ? kernel * (*w)[j] + ans[i] : kernel + ans[i];
      }
    }
    return ans;
  }

  static void expect_bit_identical(const Vector& actual, const Vector& expected) {
    ASSERT_EQ(actual.size(), expected.size());
    EXPECT_EQ(std::memcmp(actual.data(), expected.data(), actual.size() * sizeof(Scalar)), 0);
  }

  std::mt19937_64 rng{12345};
};

TYPED_TEST_SUITE(ExactVariants, vorn_test::Variants);

TYPED_TEST(ExactVariants, BlockedSumEqualsThePlainLoop) {
  using Scalar = typename TestFixture::Scalar;
  constexpr int dim = TestFixture::dim;
  for (std::size_t N : {1, 15, 16, 17, 33, 130}) {
    for (std::size_t M : {1, 17, 33}) {
      SCOPED_TRACE("N = " + std::to_string(N) + ", M = " + std::to_string(M));
      const auto target = this->random_points(N);
      const auto source = this->random_points(M);
      const auto w = this->random_weights(M);
      vorn::VORN<Scalar, dim> engine;
      std::vector<Scalar> ans(3, Scalar(5));
      engine.exact(target, w, source, ans);
      this->expect_bit_identical(ans, this->plain_loop(target, &w, source));
      engine.exact(target, source, ans);
      this->expect_bit_identical(ans, this->plain_loop(target, nullptr, source));
    }
  }
}

TYPED_TEST(ExactVariants, AllPathsGiveTheSameBits) {
  // exact and exact_matvec, with the built-in kernel and with the same formula
  // behind a stored function object, on one and on two threads.
  using Scalar = typename TestFixture::Scalar;
  constexpr int dim = TestFixture::dim;
  const auto target = this->random_points(211);
  const auto source = this->random_points(67);
  const auto w = this->random_weights(67);
  const auto expected = this->plain_loop(target, &w, source);

#ifdef _OPENMP
  const int saved_threads = omp_get_max_threads();
  for (int threads : {1, 2}) {
    omp_set_num_threads(threads);
#else
  for (int threads : {1}) {
#endif
    for (const char* solver : {"exact", "exact_matvec"}) {
      for (bool stored : {false, true}) {
        SCOPED_TRACE(std::string(solver) + (stored ? " stored kernel" : " built-in kernel") +
                     ", threads " + std::to_string(threads));
        vorn::VORN<Scalar, dim> engine;
        engine.set_solver_type(solver);
        if (stored) {
          engine.set_fn([](const vorn::Point<Scalar, dim>& x, const vorn::Point<Scalar, dim>& y) {
            return vorn::DefaultKernel<Scalar, dim>{}(x, y);
          });
          ASSERT_FALSE(engine.uses_compiled_kernel());
        }
        std::vector<Scalar> ans;
        engine.solve(target, w, source, ans);
        this->expect_bit_identical(ans, expected);
      }
    }
  }
#ifdef _OPENMP
  omp_set_num_threads(saved_threads);
#endif
}

}  // namespace
