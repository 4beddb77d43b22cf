// The in-house exp and log against long double on sweeps, their special
// values, and the compiled kernels' block loops against the per-pair
// evaluation of the same kernel.
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <limits>
#include <random>
#include <vector>

#include "vorn/elementary.hpp"
#include "vorn/kernel.hpp"
#include "vorn/kernel_loops.hpp"
#include "vorn/vorn.hpp"

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// |got - want| in ulps of the double nearest to want (the spacing at the
// smallest subnormal for results that underflow).
double ulp_error(double got, long double want) {
  const double nearest = static_cast<double>(want);
  // An infinity on either side must be matched exactly and counts as infinitely wrong otherwise;
  // this also keeps inf - inf out of the subtraction below.
  if (std::isinf(nearest) || std::isinf(got)) return got == nearest ? 0.0 : kInf;
  const double magnitude = std::fabs(nearest);
  // The gap to the next double away from zero, for example 2^-52 when want is 1.
  double ulp = std::nextafter(magnitude, kInf) - magnitude;
  if (ulp == 0.0) ulp = std::numeric_limits<double>::denorm_min();
  // The subtraction is done in long double so that, where that type is wider than double,
  // fractions of an ulp survive.
  return static_cast<double>(std::fabs(static_cast<long double>(got) - want) / ulp);
}

// One range of one function. low and high bound x itself, or log2(x) when logarithmic is set; name
// serves both the failure message and the generated test name.
struct Sweep {
  const char* name;
  double (*function)(double);
  long double (*reference)(long double);
  double low, high;
  bool logarithmic;  // sample log2(x) uniformly
};

class ElementarySweep : public ::testing::TestWithParam<Sweep> {};

TEST_P(ElementarySweep, WithinOneUlpOfLongDouble) {
  const Sweep sweep = GetParam();
  // The fixed seed repeats the same samples in every run, so a reported worst point can be
  // reproduced.
  std::mt19937_64 random(17);
  std::uniform_real_distribution<double> uniform(sweep.low, sweep.high);
  // Only the largest error and its argument are kept and checked once after the loop, so a bad
  // sweep reports one failure and not thousands.
  double worst = 0.0, at = 0.0;
  for (int i = 0; i < 200000; ++i) {
    const double u = uniform(random);
    // With u from -1074 to 1024 this reaches from the smallest subnormal to the top of the double
    // range; sampling x uniformly would almost never produce a small argument.
    const double x = sweep.logarithmic ? std::exp2(u) : u;
    const double error = ulp_error(sweep.function(x), sweep.reference(x));
    if (error > worst) {
      worst = error;
      at = x;
    }
  }
  EXPECT_LE(worst, 1.0) << sweep.name << " at " << at;
}

// The reference lambdas take long double, which selects the long double overloads of the std
// functions. The exp range runs from results deep in the subnormals to just below overflow, and
// the "near" sweeps sample densely around 0 or 1.
INSTANTIATE_TEST_SUITE_P(
    Elementary, ElementarySweep,
    ::testing::Values(
        Sweep{"exp", vorn::elementary::exp, [](long double x) { return std::exp(x); }, -745.0,
              709.7, false},
        Sweep{"exp near 0", vorn::elementary::exp, [](long double x) { return std::exp(x); }, -1.0,
              1.0, false},
        Sweep{"log", vorn::elementary::log, [](long double x) { return std::log(x); }, -1074.0,
              1024.0, true},
        Sweep{"log near 1", vorn::elementary::log, [](long double x) { return std::log(x); }, 0.5,
              2.0, false},
        // The Chebyshev basis evaluates cos(k acos(x)) for k up to poly_ord.
        Sweep{"cos", vorn::elementary::cos, [](long double x) { return std::cos(x); }, -4000.0,
              4000.0, false},
        Sweep{"cos near 0", vorn::elementary::cos, [](long double x) { return std::cos(x); },
              -4.0, 4.0, false},
        Sweep{"acos", vorn::elementary::acos, [](long double x) { return std::acos(x); }, -1.0,
              1.0, false},
        Sweep{"acos near 1", vorn::elementary::acos, [](long double x) { return std::acos(x); },
              0.999, 1.0, false}),
    [](const auto& info) {
      // googletest accepts only letters, digits and underscores in parameter names, so "exp near
      // 0" becomes "exp_near_0". The names must also stay unique within the suite.
      std::string name = info.param.name;
      for (char& c : name)
        if (c == ' ') c = '_';
      return name;
    });

TEST(Elementary, SpecialValues) {
  using vorn::elementary::exp;
  using vorn::elementary::log;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(exp(0.0), 1.0);
  EXPECT_EQ(exp(-0.0), 1.0);
  EXPECT_EQ(exp(kInf), kInf);
  EXPECT_EQ(exp(-kInf), 0.0);
  // Just above the log of the largest double, about 709.7827, which the last check of this test
  // pins down.
  EXPECT_EQ(exp(709.79), kInf);  // overflow
  EXPECT_EQ(exp(1e300), kInf);
  EXPECT_EQ(exp(-745.2), 0.0);  // underflow
  EXPECT_EQ(exp(-1e300), 0.0);
  // The halfway point between 0 and the smallest subnormal is 2^-1075, whose log is about -745.13.
  // So -745.1 rounds up to denorm_min, while -745.2 above rounds to 0.
  EXPECT_EQ(exp(-745.1), std::numeric_limits<double>::denorm_min());
  // NaN is unequal to itself, so these cases need isnan in place of EXPECT_EQ.
  EXPECT_TRUE(std::isnan(exp(nan)));
  EXPECT_EQ(log(1.0), 0.0);
  EXPECT_EQ(log(0.0), -kInf);
  EXPECT_EQ(log(-0.0), -kInf);
  EXPECT_EQ(log(kInf), kInf);
  EXPECT_TRUE(std::isnan(log(-1.0)));
  EXPECT_TRUE(std::isnan(log(-kInf)));
  EXPECT_TRUE(std::isnan(log(nan)));
  // Subnormals are exact powers of two here: log(2^-1074) = -1074 ln 2.
  EXPECT_LE(ulp_error(log(std::numeric_limits<double>::denorm_min()), -1074.0L * std::log(2.0L)),
            1.0);
  EXPECT_EQ(log(std::numeric_limits<double>::max()), 709.78271289338397);
}

TEST(Elementary, CosAndAcosSpecialValues) {
  using vorn::elementary::acos;
  using vorn::elementary::cos;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(cos(0.0), 1.0);
  EXPECT_EQ(cos(-0.0), 1.0);
  EXPECT_TRUE(std::isnan(cos(kInf)));
  EXPECT_TRUE(std::isnan(cos(nan)));
  EXPECT_EQ(cos(1e-300), 1.0);
  EXPECT_EQ(acos(1.0), 0.0);
  EXPECT_EQ(acos(-1.0), 3.141592653589793);
  EXPECT_EQ(acos(0.0), 1.5707963267948966);
  // This literal is the next double above 1, the closest argument outside the domain.
  EXPECT_TRUE(std::isnan(acos(1.0000000000000002)));
  EXPECT_TRUE(std::isnan(acos(-kInf)));
  EXPECT_TRUE(std::isnan(acos(nan)));
  // Close to multiples of pi/2 the reduction needs all three parts of pi/2:
  // cos(k pi/2 rounded) is tiny and must keep its relative accuracy.
  for (int k = 1; k < 2000; k += 2) {
    // For k = 1 this is the double nearest to pi/2, and its cosine is about 6.1e-17. Only odd k
    // are used, because even multiples give values near 1 or -1, where the reduction error hardly
    // shows.
    const double x = static_cast<double>(k) * 1.5707963267948966;
    EXPECT_LE(ulp_error(cos(x), std::cos(static_cast<long double>(x))), 1.0) << x;
  }
}

// Each kind's accumulate and values loops give the bits of the per-pair
// CatalogueKernel (the same formula, scalar code), on blocks of the masked
// width and of other widths, for coincident points too, and exclude_self
// leaves out exactly the coincident pairs.
template <class Scalar, int dim>
void check_block_loops_match_pairs(vorn::KernelKind kind) {
  std::mt19937 random(5);
  std::uniform_real_distribution<double> uniform(-1.0, 1.0);
  const std::size_t terms = 37;
  vorn::PointList<Scalar, dim> points(terms);
  std::vector<Scalar> values(terms);
  for (auto& p : points)
    for (auto& c : p) c = static_cast<Scalar>(uniform(random));
  for (auto& v : values) v = static_cast<Scalar>(uniform(random));
  const vorn::CatalogueKernel<Scalar, dim> pair{kind, 0.75};
  // The block loops get the constants of the per-pair kernel, so the two sides can differ only in
  // how they evaluate the formula.
  const vorn::CompiledKernelLoops<Scalar, dim> loops{pair.constants(),
                                                     &vorn::kernel_loops<Scalar, dim>(kind)};
  // 53 is three blocks of 16 and a remainder of 5; 1 is a remainder alone.
  for (const std::size_t count : {std::size_t{16}, std::size_t{1}, std::size_t{53}}) {
    vorn::PointList<Scalar, dim> targets(count);
    std::vector<Scalar> axis[dim];
    const Scalar* x[dim];
    // Every fifth target is a copy of a source point, wrapping at 37 so that j = 40 takes
    // points[3]. The loop after this one gives the remaining targets random coordinates.
    for (std::size_t j = 0; j < count; ++j)
      targets[j] = j % 5 == 0 ? points[j % terms] : vorn::Point<Scalar, dim>{};
    for (std::size_t j = 0; j < count; ++j)
      if (j % 5 != 0)
        for (auto& c : targets[j]) c = static_cast<Scalar>(uniform(random));
    // The loops take one coordinate array per axis. The pointer is stored only after the last
    // push_back, since growth may move the buffer.
    for (int d = 0; d < dim; ++d) {
      for (std::size_t j = 0; j < count; ++j) axis[d].push_back(targets[j][d]);
      x[d] = axis[d].data();
    }
    for (const bool exclude : {false, true}) {
      // Starting at 0.5 and not at 0 shows that accumulate adds to sum and does not overwrite it.
      std::vector<Scalar> sum(count, Scalar(0.5)), expected(count, Scalar(0.5));
      loops.accumulate(x, count, points.data(), values.data(), terms, sum.data(), nullptr,
                       exclude);
      // Terms are added in ascending f and in the form product + sum. Floating-point addition is
      // not associative, so another order could change the last bits and fail the exact
      // comparison.
      for (std::size_t j = 0; j < count; ++j)
        for (std::size_t f = 0; f < terms; ++f)
          if (!(exclude && vorn::same_point<Scalar, dim>(targets[j], points[f])))
            expected[j] = pair(targets[j], points[f]) * values[f] + expected[j];
      for (std::size_t j = 0; j < count; ++j) {
        // Two NaNs never compare equal, so a NaN on both sides is accepted here before the
        // assertion.
        if (std::isnan(sum[j]) && std::isnan(expected[j])) continue;
        ASSERT_EQ(sum[j], expected[j]) << vorn::catalogue_entry(kind).name << " " << count;
      }
    }
    std::vector<Scalar> out(count);
    // values writes the bare kernel against a single source, without weight or sum. Target 0 is a
    // copy of points[0], so a coincident pair is covered here too.
    loops.values(x, count, points[0], out.data());
    for (std::size_t j = 0; j < count; ++j)
      ASSERT_EQ(out[j], pair(targets[j], points[0])) << vorn::catalogue_entry(kind).name;
  }
}

TEST(KernelLoops, BlockLoopsGiveThePerPairBits) {
  // Runs each catalogue kind in one, two and three dimensions, with float in the two-dimensional
  // case.
  for (const vorn::KernelEntry& entry : vorn::kKernelCatalogue) {
    check_block_loops_match_pairs<double, 3>(entry.kind);
    check_block_loops_match_pairs<float, 2>(entry.kind);
    check_block_loops_match_pairs<double, 1>(entry.kind);
  }
}

TEST(KernelLoops, MaskedLanesTakeOnlyTheirTerms) {
  using Loops = vorn::CompiledKernelLoops<double, 2>;
  const Loops loops{vorn::radial_constants(vorn::KernelKind::gaussian, 1.0),
                    &vorn::kernel_loops<double, 2>(vorn::KernelKind::gaussian)};
  double axis0[16], axis1[16], sum[16];
  bool on[16];
  for (int b = 0; b < 16; ++b) {
    axis0[b] = 0.1 * b;
    axis1[b] = 0.0;
    sum[b] = 0.0;
    // Lanes 0, 3, 6, 9, 12 and 15 are switched on; the others must keep their initial 0.
    on[b] = b % 3 == 0;
  }
  const double* x[2] = {axis0, axis1};
  const vorn::Point<double, 2> point{0.0, 0.0};
  const double value = 2.0;
  loops.accumulate(x, 16, &point, &value, 1, sum, on, false);
  // The source sits at the origin with value 2, so lane 3 at distance 0.3 expects 2 exp(-0.09).
  // The expectation uses the library's own exp because the comparison is exact.
  for (int b = 0; b < 16; ++b)
    EXPECT_EQ(sum[b], on[b] ? 2.0 * vorn::elementary::exp(-(0.1 * b) * (0.1 * b)) : 0.0) << b;
}

TEST(KernelChoice, NamesParametersAndErrors) {
  const auto gaussian = vorn::choose_kernel("gaussian", {{"scale", 0.25}});
  EXPECT_EQ(gaussian.kind, vorn::KernelKind::gaussian);
  EXPECT_EQ(gaussian.parameter, 0.25);
  // Without a "scale" entry the parameter defaults to 1.
  EXPECT_EQ(vorn::choose_kernel("yukawa", {}).parameter, 1.0);
  EXPECT_THROW(vorn::choose_kernel("gauss", {}), std::invalid_argument);
  EXPECT_THROW(vorn::choose_kernel("log", {{"scale", 1.0}}), std::invalid_argument);
  // -0.0 is not less than 0, so a check for negative values alone would accept it.
  EXPECT_THROW(vorn::choose_kernel("cauchy", {{"scale", -0.0}}), std::invalid_argument);

  vorn::VORN<float, 3> engine;
  EXPECT_EQ(engine.kernel_name(), "laplace");
  engine.set_kernel("thin_plate");
  EXPECT_EQ(engine.kernel_name(), "thin_plate");
  EXPECT_TRUE(engine.uses_compiled_kernel());
  // Setting a function, even an empty one, drops the catalogue kernel: the name becomes empty and
  // the compiled loops are no longer reported as in use.
  engine.set_fn(vorn::VORN<float, 3>::Kernel{});
  EXPECT_EQ(engine.kernel_name(), "");
  EXPECT_FALSE(engine.uses_compiled_kernel());
}

}  // namespace
