#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "vorn/vorn.hpp"

namespace {

TEST(Engine, NewEngineHoldsTheDefaults) {
  vorn::VORN<double, 3> engine;
  EXPECT_EQ(engine.solver_type, "exact");
  EXPECT_EQ(engine.nrn_N, -1);
  EXPECT_EQ(engine.poly_ord, 1);
  EXPECT_EQ(engine.Depth, -1);
  EXPECT_EQ(engine.trans_sym_flag, 0);
  EXPECT_TRUE(engine.timing.empty());
  EXPECT_TRUE(engine.uses_default_kernel());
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

}  // namespace
