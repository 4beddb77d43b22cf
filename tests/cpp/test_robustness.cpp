// The level rule for clouds too small or too large for the grid, the
// snapshot a solve runs on, and the stop of a solve by its monitor.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "vorn/monitor.hpp"
#include "vorn/vorn.hpp"

namespace {

using Engine3 = vorn::VORN<double, 3>;

// Coordinates run from centre upward to centre + width, so centre is the low corner of the cloud
// and not its middle. The seed alone decides the points.
vorn::PointList<double, 3> random_cloud(std::size_t count, double centre, double width,
                                        unsigned seed) {
  std::mt19937_64 generator(seed);
  std::uniform_real_distribution<double> uniform(0.0, 1.0);
  vorn::PointList<double, 3> points(count);
  for (auto& p : points)
    for (double& c : p) c = centre + width * uniform(generator);
  return points;
}

// In both cases the box edges stay far wider than the rule's minimum, so the request comes back
// unchanged. For float, 2 / 256 = 2^-7 is 2^16 ulps of 1, against a minimum of 2^12.
TEST(LevelRule, OrdinaryCubesKeepEveryLevelAskedFor) {
  vorn::Point<double, 3> origin{0.0, 0.0, 0.0};
  double length = 1.0;
  EXPECT_EQ(Engine3::usable_boxes_per_side(origin, length, 1u << 20), 1u << 20);
  vorn::Point<float, 3> origin32{-1.0f, 0.0f, 0.0f};
  float length32 = 2.0f;
  // The extra parentheses keep the macro from splitting its arguments at the comma in the template
  // list.
  EXPECT_EQ((vorn::VORN<float, 3>::usable_boxes_per_side(origin32, length32, 256)), 256u);
}

TEST(LevelRule, EdgesAreKeptAboveTheSafeNumberOfUlps) {
  // 2^-20 above 1: 2^32 double ulps, so 2^(32 - 26) = 64 boxes at most.
  vorn::Point<double, 3> origin{1.0, 1.0, 1.0};
  double length = std::ldexp(1.0, -20);
  EXPECT_EQ(Engine3::usable_boxes_per_side(origin, length, 1024), 64u);
  // The limit only lowers a request: 16 is below 64 and is returned as asked.
  EXPECT_EQ(Engine3::usable_boxes_per_side(origin, length, 16), 16u);
  // float: 2^3 ulps of 1 cannot hold even two boxes of 2^12 ulps.
  vorn::Point<float, 1> origin32{1.0f};
  float length32 = std::ldexp(1.0f, -20);
  // The answer bottoms out at one box, never zero, since a solve needs at least the whole cube.
  EXPECT_EQ((vorn::VORN<float, 1>::usable_boxes_per_side(origin32, length32, 8)), 1u);
}

TEST(LevelRule, CubesThatAreNotFiniteBecomeOneFiniteBox) {
  const double inf = std::numeric_limits<double>::infinity();
  vorn::Point<double, 3> origin{-inf, 0.0, 0.0};
  double length = inf;
  // Origin and length are passed by reference and may be rewritten: the checks below need a finite
  // cube with positive length after the call.
  EXPECT_EQ(Engine3::usable_boxes_per_side(origin, length, 64), 1u);
  EXPECT_TRUE(std::isfinite(length) && length > 0);
  for (double c : origin) EXPECT_TRUE(std::isfinite(c));
  // A subnormal cube: the kernel's squares would underflow.
  vorn::Point<double, 3> tiny_origin{0.0, 0.0, 0.0};
  double tiny = 3 * std::numeric_limits<double>::denorm_min();
  EXPECT_EQ(Engine3::usable_boxes_per_side(tiny_origin, tiny, 32), 1u);
}

TEST(LevelRule, AutomaticDepthStoresTheRuleValueNotTheReducedOne) {
  // 1000 targets in 3-D: the rule gives trunc(ln(1000) / 3) + 1 = 3 levels;
  // a cloud 100 ulps wide only allows summing directly.
  const auto targets = random_cloud(1000, 0.5, 100 * std::ldexp(1.0, -53), 1);
  // Doubles just above 0.5 are 2^-53 apart, so both clouds span about 100 representable values per
  // axis.
  const auto sources = random_cloud(50, 0.5, 100 * std::ldexp(1.0, -53), 2);
  for (const char* solver : {"tree", "fmm"}) {
    Engine3 engine;
    engine.set_solver_type(solver);
    std::vector<double> ans, reference;
    engine.solve(targets, sources, ans);
    // Depth keeps the value of the rule, so a later solve on an ordinary cloud is not held to one
    // level; Depth_used tells what this solve ran with.
    EXPECT_EQ(engine.Depth, 3) << solver;
    EXPECT_EQ(engine.Depth_used, 1) << solver;
    // An engine left at its default solver supplies the reference. With a single level the
    // hierarchical solvers must equal it entry for entry, not just closely.
    Engine3 exact;
    exact.solve(targets, sources, reference);
    EXPECT_EQ(ans, reference) << solver;
  }
  Engine3 nrnmm;
  nrnmm.set_solver_type("nrnmm");
  std::vector<double> ans;
  nrnmm.solve(targets, sources, ans);
  // The rule works from the 50 sources: 50^(1/6) is about 1.92, times 1.732 gives 3.32, truncated
  // to 3, plus 1 makes 4.
  EXPECT_EQ(nrnmm.nrn_N, static_cast<int>(1.7320508075688772 * std::pow(50.0, 1.0 / 6)) + 1);
  EXPECT_EQ(nrnmm.nrn_N_used, 1);
}

TEST(Snapshot, SettersCalledByTheKernelAffectOnlyTheNextSolve) {
  const auto targets = random_cloud(40, 0.0, 1.0, 3);
  const auto sources = random_cloud(30, 0.0, 1.0, 4);
  // The reference uses the built-in kernel, and the engine below wraps the same formula in a user
  // kernel, so any difference comes from the setters called midway.
  Engine3 reference;
  reference.set_solver_type("fmm");
  reference.set_Depth(3);
  std::vector<double> expected, ans;
  reference.solve(targets, sources, expected);

  Engine3 engine;
  engine.set_solver_type("fmm");
  int calls = 0;
  engine.set_fn([&](const vorn::Point<double, 3>& x, const vorn::Point<double, 3>& y) {
    // The third call falls inside the running solve. The solve must go on with its own copies of
    // depth, order and kernel, because the last setter replaces the callable that the engine
    // holds.
    if (++calls == 3) {
      engine.set_Depth(7);
      engine.set_poly_ord(5);
      engine.set_fn(vorn::VORN<double, 3>::Kernel());  // destroys the engine's copy
    }
    return vorn::DefaultKernel<double, 3>{}(x, y);
  });
  engine.set_Depth(3);
  engine.solve(targets, sources, ans);
  EXPECT_EQ(ans, expected);
  // The new settings must also survive the end of the solve, ready for the next one.
  EXPECT_EQ(engine.Depth, 7);
  EXPECT_EQ(engine.poly_ord, 5);
}

TEST(Snapshot, AnAutomaticDepthChangedDuringTheSolveIsNotOverwritten) {
  const auto targets = random_cloud(1000, 0.0, 1.0, 5);
  Engine3 engine;
  engine.set_solver_type("tree");
  engine.set_fn([&](const vorn::Point<double, 3>& x, const vorn::Point<double, 3>& y) {
    // The rule picks 3 levels for 1000 targets. If the solve wrote its choice back when it
    // finished, the 2 set here would be lost.
    engine.set_Depth(2);
    return vorn::DefaultKernel<double, 3>{}(x, y);
  });
  std::vector<double> ans;
  engine.solve(targets, targets, ans);
  EXPECT_EQ(engine.Depth, 2);
  EXPECT_EQ(engine.Depth_used, 3);
}

// Says stop from poll number limit onward and counts the polls, so a test can see whether a solve
// asks again after being told to stop.
struct StopAfterPolls : vorn::Monitor {
  int polls = 0;
  int limit;
  explicit StopAfterPolls(int n) : limit(n) {}
  bool should_stop() override { return ++polls >= limit; }
};

TEST(Monitor, AStopRequestEndsTheSolveAndLeavesTheEngineUsable) {
  const auto points = random_cloud(20000, 0.0, 1.0, 6);
  for (const char* solver : {"exact", "nrnmm", "tree", "fmm"}) {
    Engine3 engine;
    engine.set_solver_type(solver);
    std::vector<double> ans(points.size(), 7.0);
    StopAfterPolls monitor(1);
    {
      vorn::MonitorScope scope(monitor);
      EXPECT_THROW(engine.solve(points, points, ans), vorn::SolveStopped) << solver;
    }
    // Exactly one poll shows that the solver does ask, and that it unwinds without asking again
    // after the first yes.
    EXPECT_EQ(monitor.polls, 1) << solver;
    std::vector<double> small;
    // The monitor's scope has closed, so this solve on the same engine runs to its end; three
    // targets keep it short.
    EXPECT_NO_THROW(engine.solve(
        vorn::PointList<double, 3>(points.begin(), points.begin() + 3), points, small))
        << solver;
  }
}

// Keeps every progress report; never stops.
struct ProgressLog : vorn::Monitor {
  struct Reading {
    std::string phase;
    std::uint64_t done, total;
  };
  std::vector<Reading> readings;
  bool should_stop() override { return false; }
  bool shows_progress() const override { return true; }
  bool report(const vorn::Progress& progress) override {
    // A report may come without a phase name, and building a string from a null pointer is
    // undefined, so such reports are skipped. The name is copied, which lets the test compare
    // phases by content.
    if (progress.phase) readings.push_back({progress.phase, progress.done, progress.total});
    return false;
  }
};

TEST(Monitor, ProgressNamesEveryPhaseAndCountsItsItemsWithoutChangingABit) {
  const auto points = random_cloud(5000, 0.0, 1.0, 7);
  // The phases are listed in the order they must first appear.
  const std::vector<std::pair<const char*, std::vector<std::string>>> cases = {
      {"exact", {"exact"}},
      {"nrnmm", {"P2M", "walk"}},
      {"tree", {"locate", "P2M", "M2M", "M2P", "P2P"}},
      {"fmm", {"locate", "P2M", "M2M", "M2L", "L2L", "L2P", "P2P"}}};
  for (const auto& [solver, phases] : cases) {
    Engine3 engine;
    engine.set_solver_type(solver);
    engine.set_poly_ord(2);
    // Four levels are the fewest at which M2M has work, one step from level 3 to level 2; a
    // shallower tree would lack that phase.
    engine.set_Depth(4);
    std::vector<double> plain, reported;
    engine.solve(points, points, plain);
    ProgressLog log;
    {
      vorn::MonitorScope scope(log);
      engine.solve(points, points, reported);
    }
    EXPECT_EQ(plain, reported) << solver;
    // Each phase opens with done 0, never goes back and ends at its total.
    std::vector<std::string> seen;
    for (std::size_t r = 0; r < log.readings.size(); ++r) {
      const auto& reading = log.readings[r];
      // A phase opens where the name changes. Readings P2M 0/5, P2M 5/5, walk 0/9, walk 9/9 leave
      // P2M and walk in seen; a phase that came back later would be listed twice and fail the
      // final comparison.
      const bool opens = seen.empty() || seen.back() != reading.phase;
      if (opens) {
        seen.push_back(reading.phase);
        EXPECT_EQ(reading.done, 0u) << solver << " " << reading.phase;
      } else {
        // Reading r - 1 exists here, because the first reading takes the opening branch.
        EXPECT_GE(reading.done, log.readings[r - 1].done) << solver << " " << reading.phase;
        EXPECT_EQ(reading.total, log.readings[r - 1].total) << solver << " " << reading.phase;
      }
      EXPECT_LE(reading.done, reading.total) << solver << " " << reading.phase;
      // The end of the log is tested first, so the look at the next reading stays in range.
      const bool closes = r + 1 == log.readings.size() || log.readings[r + 1].phase != reading.phase;
      if (closes) {
        EXPECT_EQ(reading.done, reading.total) << solver << " " << reading.phase;
      }
    }
    EXPECT_EQ(seen, phases) << solver;
  }
}

}  // namespace
