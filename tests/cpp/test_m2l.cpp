// Multipole-to-local: both ways against the operator written out with full
// matrices and matvec (bit for bit, kernel calls in the same order), the two
// ways against each other, interaction-list counts, thread independence.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

#ifdef _OPENMP
#include <omp.h>
#endif

#include "test_support.hpp"
#include "vorn/group_product.hpp"
#include "vorn/math.hpp"
#include "vorn/memory_estimate.hpp"
#include "vorn/vorn.hpp"

namespace {

using vorn_test::anchored_kernel;
using vorn_test::expect_tables_identical;
using vorn_test::node_set;
using vorn_test::power;
using vorn_test::random_table;
using vorn_test::Variants;

// The fixture holds no state. Each typed test is instantiated once per entry of Variants and reads
// Scalar and dim from TypeParam.
template <class V>
class M2LTest : public ::testing::Test {};
TYPED_TEST_SUITE(M2LTest, Variants);

// dim plays no part in the resulting type, so Table<Scalar, 2> and Table<Scalar, 3> are the same
// type and dim cannot be deduced from a table argument.
template <class Scalar, int dim>
using Table = vorn::CoefficientTable<Scalar>;

// Node r of box b at its true position: double throughout for double
// engines; for float engines in double from the float inputs, rounded once.
template <class Scalar>
Scalar true_coordinate(Scalar node, std::uint64_t b, Scalar h, Scalar origin) {
  if constexpr (std::is_same_v<Scalar, float>) {
    // Node -1 lands on the lower edge of box b and node 1 on its upper edge: with h = 0.25, origin
    // 0 and b = 2 they give 0.5 and 0.75. The tests compare bits, so the order of operations and
    // the place of each cast are part of the result.
    const double v = ((static_cast<double>(node) + 1.0) * 0.5 +
                      static_cast<double>(static_cast<float>(b))) *
                         static_cast<double>(h) +
                     static_cast<double>(origin);
    return static_cast<float>(v);
  } else {
    return ((node + 1.0) * 0.5 + static_cast<double>(b)) * h + origin;
  }
}

// M2L as written down: every matrix built in full, rows outer and columns
// inner, then y = 1 * A * x + 1 * y by matvec.
template <class Scalar, int dim>
void reference_m2l(const vorn::VORN<Scalar, dim>& engine, std::size_t n,
                   const vorn::Point<Scalar, dim>& origin, Scalar length,
                   const vorn::PointList<Scalar, dim>& nodes, const Table<Scalar, dim>& multipole,
                   Table<Scalar, dim>& local) {
  const Scalar h = length / static_cast<Scalar>(n);
  const int side = static_cast<int>(n);
  const std::size_t N = nodes.size();
  local.resize(multipole.size());
  // Resizing keeps entries already there and fills new ones with zero, so the caller may pass
  // either an empty table or values to be added to.
  for (auto& v : local) v.resize(N);
  std::vector<Scalar> matrix(N * N);
  vorn::PointList<Scalar, dim> tn(N), sn(N);

  // Only the value 1 takes the offset-table way; any other flag, 2 and -1 included, falls through
  // to the matrices at true positions.
  if (engine.trans_sym_flag == 1) {
    // Each axis has seven offsets, -3 to 3, so a slot is a base-7 number with one digit per axis.
    const int slots = static_cast<int>(power(7, dim));
    std::vector<std::vector<Scalar>> table(slots, std::vector<Scalar>(N * N, Scalar(0)));
    for (int slot = 0; slot < slots; ++slot) {
      std::array<int, dim> o;
      int rest = slot;
      // The last axis is the lowest digit. In two dimensions slot 12 gives 12 % 7 - 3 = 2 for axis
      // 1 and then 1 - 3 = -2 for axis 0.
      for (int d = dim - 1; d >= 0; --d) {
        o[d] = rest % 7 - 3;
        rest /= 7;
      }
      int far = 0;
      for (int d = 0; d < dim; ++d) far = std::max(far, std::abs(o[d]));
      // Offsets within one box on every axis are the box itself or its neighbours. Their matrices
      // stay zero and the kernel is not called for them, which matters where the sequence of calls
      // is compared.
      if (far < 2) continue;
      for (std::size_t r = 0; r < N; ++r)
        for (int d = 0; d < dim; ++d) {
          // Both boxes are placed relative to the target box's centre, and origin is not used. The
          // kernel therefore sees the same points for every pair of boxes with the same offset,
          // which gives the true operator only if it depends on x - y alone.
          tn[r][d] = nodes[r][d] * Scalar(0.5) * h;
          sn[r][d] = (nodes[r][d] * Scalar(0.5) + static_cast<Scalar>(o[d])) * h;
        }
      for (std::size_t r = 0; r < N; ++r)
        for (std::size_t c = 0; c < N; ++c) table[slot][r * N + c] = engine.fn(tn[r], sn[c]);
    }
    for (std::size_t t = 0; t < local.size(); ++t) {
      const auto b = engine.get_box_ind_of_ind(t, side);
      // The list order is the order in which contributions are added to local[t]. Floating-point
      // sums depend on it, so another order could change the last bits.
      for (const std::uint64_t s : engine.multipole_calc_box_indices(b, side)) {
        const auto sb = engine.get_box_ind_of_ind(s, side);
        int slot = 0;
        // This is the inverse of the decoding above, taken as source minus target in signed
        // arithmetic. Source (0, 3) and target (2, 1) have offset (-2, 2), so the slot is 1 * 7 +
        // 5 = 12.
        for (int d = 0; d < dim; ++d)
          slot = slot * 7 + (static_cast<int>(sb[d]) - static_cast<int>(b[d]) + 3);
        vorn::matvec(Scalar(1), table[slot], multipole[s], Scalar(1), local[t]);
      }
    }
    return;
  }
  for (std::size_t t = 0; t < local.size(); ++t) {
    const auto b = engine.get_box_ind_of_ind(t, side);
    // Target nodes depend on the target box alone and are placed once, before the loop over its
    // sources.
    for (std::size_t r = 0; r < N; ++r)
      for (int d = 0; d < dim; ++d) tn[r][d] = true_coordinate(nodes[r][d], b[d], h, origin[d]);
    for (const std::uint64_t s : engine.multipole_calc_box_indices(b, side)) {
      const auto sb = engine.get_box_ind_of_ind(s, side);
      for (std::size_t c = 0; c < N; ++c)
        for (int d = 0; d < dim; ++d)
          sn[c][d] = true_coordinate(nodes[c][d], sb[d], h, origin[d]);
      for (std::size_t r = 0; r < N; ++r)
        for (std::size_t c = 0; c < N; ++c) matrix[r * N + c] = engine.fn(tn[r], sn[c]);
      vorn::matvec(Scalar(1), matrix, multipole[s], Scalar(1), local[t]);
    }
  }
}

template <class Scalar, int dim>
vorn::Point<Scalar, dim> shifted_origin() {
  // Engines of lower dimension use the leading entries. The corner is away from zero, so dropping
  // the origin would change the true positions, and none of the three values is exact in binary,
  // so rounding takes part in the comparison.
  const double corner[3] = {-0.3, 0.2, 1.1};
  vorn::Point<Scalar, dim> origin;
  for (int d = 0; d < dim; ++d) origin[d] = static_cast<Scalar>(corner[d]);
  return origin;
}

TYPED_TEST(M2LTest, BothWaysMatchFullMatricesAndMatvecBitForBit) {
  using Scalar = typename TypeParam::Scalar;
  constexpr int dim = TypeParam::dim;
  struct Case {
    int poly_ord;
    std::size_t n;
  };
  const Case cases[] = {{0, 4}, {1, 4}, {1, 8}, {2, 4}};
  const auto origin = shifted_origin<Scalar, dim>();
  const Scalar length = Scalar(2.5);
  for (const bool custom_kernel : {false, true}) {
    // Flags 2 and -1 pin down that the engine treats every value other than 1 tried here like 0,
    // as the reference does.
    for (const int flag : {0, 1, 2, -1}) {
      for (const Case& c : cases) {
        SCOPED_TRACE("custom kernel " + std::to_string(custom_kernel) + ", flag " +
                     std::to_string(flag) + ", poly_ord " + std::to_string(c.poly_ord) +
                     ", n " + std::to_string(c.n));
        vorn::VORN<Scalar, dim> engine;
        engine.set_poly_ord(c.poly_ord);
        engine.set_trans_sym_flag(flag);
        if (custom_kernel) engine.set_fn(vorn::KernelFunction<Scalar, dim>(anchored_kernel<Scalar, dim>));
        const auto nodes = node_set(engine);
        const std::size_t boxes = power(c.n, dim);
        const auto multipole = random_table<Scalar>(boxes, nodes.size(), 11, -1.0, 1.0);
        // Existing local values stay and are added to.
        auto expected = random_table<Scalar>(boxes, nodes.size(), 12, -0.5, 0.5);
        // The copy must be taken before reference_m2l runs, because that adds into expected in
        // place. Both ways then start from the same values.
        auto actual = expected;
        reference_m2l<Scalar, dim>(engine, c.n, origin, length, nodes, multipole, expected);
        engine.M2L(c.n, origin, length, nodes, multipole, actual);
        expect_tables_identical<Scalar>(expected, actual);
      }
    }
  }
}

// The default kernel must give the same result both ways up to rounding. The anchored kernel must
// not: if it agreed, the test could not tell whether the flag selects a different way at all.
TYPED_TEST(M2LTest, WaysAgreeForTranslationInvariantKernelOnly) {
  using Scalar = typename TypeParam::Scalar;
  constexpr int dim = TypeParam::dim;
  const double tolerance = std::is_same_v<Scalar, float> ? 2e-5 : 1e-12;
  const std::size_t n = 8;
  const auto origin = shifted_origin<Scalar, dim>();
  for (const bool custom_kernel : {false, true}) {
    // Both tables start empty and are indexed by the flag, so result[0] comes from true positions
    // and result[1] from the offset table.
    Table<Scalar, dim> result[2];
    for (const int flag : {0, 1}) {
      vorn::VORN<Scalar, dim> engine;
      engine.set_poly_ord(2);
      engine.set_trans_sym_flag(flag);
      if (custom_kernel) engine.set_fn(vorn::KernelFunction<Scalar, dim>(anchored_kernel<Scalar, dim>));
      const auto nodes = node_set(engine);
      // Positive weights: no cancellation, so every element has a relative bound.
      const auto multipole = random_table<Scalar>(power(n, dim), nodes.size(), 5, 0.1, 1.0);
      engine.M2L(n, origin, Scalar(3), nodes, multipole, result[flag]);
    }
    double worst = 0.0;
    for (std::size_t t = 0; t < result[0].size(); ++t)
      for (std::size_t r = 0; r < result[0][t].size(); ++r) {
        const double a = result[0][t][r], b = result[1][t][r];
        // The guard skips 0 / 0 when both entries are zero. If only a is zero the quotient is
        // infinite, so the tolerance check fails.
        if (a != 0.0 || b != 0.0) worst = std::max(worst, std::abs(a - b) / std::abs(a));
      }
    if (custom_kernel) {
      EXPECT_GT(worst, 1e-2);
    } else {
      EXPECT_LT(worst, tolerance);
    }
  }
}

// With K = 1 and unit multipole vectors every node of a box receives N per
// listed box; at n = 4 in three dimensions box (0, 0, 0) lists 56 boxes.
TYPED_TEST(M2LTest, EveryListedBoxContributesOnce) {
  using Scalar = typename TypeParam::Scalar;
  constexpr int dim = TypeParam::dim;
  for (const int flag : {0, 1}) {
    // At n = 2 all boxes touch, so no pair is well separated; this covers levels without far
    // boxes, where local must still get its full size.
    for (const std::size_t n : {std::size_t{2}, std::size_t{4}, std::size_t{8}}) {
      vorn::VORN<Scalar, dim> engine;
      engine.set_trans_sym_flag(flag);
      engine.set_fn(vorn::KernelFunction<Scalar, dim>(
          [](const vorn::Point<Scalar, dim>&, const vorn::Point<Scalar, dim>&) { return Scalar(1); }));
      const auto nodes = node_set(engine);
      const std::size_t N = nodes.size();
      Table<Scalar, dim> multipole(power(n, dim), std::vector<Scalar>(N, Scalar(1)));
      Table<Scalar, dim> local;
      engine.M2L(n, vorn::Point<Scalar, dim>{}, Scalar(1), nodes, multipole, local);
      ASSERT_EQ(local.size(), multipole.size());
      for (std::size_t t = 0; t < local.size(); ++t) {
        const auto list =
            engine.multipole_calc_box_indices(engine.get_box_ind_of_ind(t, static_cast<int>(n)),
                                              static_cast<int>(n));
        // The sums are small whole numbers, exact in float as well as in double, so exact equality
        // holds whatever the order of addition.
        for (std::size_t r = 0; r < N; ++r)
          ASSERT_EQ(local[t][r], static_cast<Scalar>(N * list.size())) << "box " << t;
      }
      // At n = 4 the parents of all 64 boxes are neighbours or the same, so the list is everything
      // except the 2 * 2 * 2 = 8 boxes that touch or are the corner box: 64 - 8 = 56.
      if (dim == 3 && n == 4) {
        EXPECT_EQ(local[0][0], static_cast<Scalar>(56 * N));
      }
    }
  }
}

TYPED_TEST(M2LTest, ResultDoesNotDependOnThreadCount) {
#ifdef _OPENMP
  using Scalar = typename TypeParam::Scalar;
  constexpr int dim = TypeParam::dim;
  // The thread count is a process-wide setting, so it is put back at the end for the tests that
  // follow.
  const int saved = omp_get_max_threads();
  for (const int flag : {0, 1}) {
    Table<Scalar, dim> result[2];
    for (const int threads : {1, 2}) {
      omp_set_num_threads(threads);
      vorn::VORN<Scalar, dim> engine;
      engine.set_trans_sym_flag(flag);
      const auto nodes = node_set(engine);
      // The fixed seed gives both runs the same input, leaving the thread count as the only
      // difference.
      const auto multipole = random_table<Scalar>(power(8, dim), nodes.size(), 3, -1.0, 1.0);
      engine.M2L(8, shifted_origin<Scalar, dim>(), Scalar(2), nodes, multipole,
                 result[threads - 1]);
    }
    expect_tables_identical<Scalar>(result[0], result[1]);
  }
  omp_set_num_threads(saved);
#else
  GTEST_SKIP() << "built without OpenMP";
#endif
}

// A user kernel sees every (target node, source node) pair in the order of
// the written-out operator: boxes, then rows outer and columns inner.
TEST(M2LKernelCalls, ComeInMatrixOrder) {
  using Engine = vorn::VORN<double, 2>;
  using P = vorn::Point<double, 2>;
  for (const int flag : {0, 1}) {
    std::vector<std::array<double, 4>> calls[2];
    Table<double, 2> tables[2];
    for (int run = 0; run < 2; ++run) {
      Engine engine;
      engine.set_trans_sym_flag(flag);
      // The log lives outside the engine, so the reference captured by the kernel stays valid for
      // every call and the log can be read after the engine is gone.
      auto& log = calls[run];
      engine.set_fn(vorn::KernelFunction<double, 2>([&log](const P& x, const P& y) {
        log.push_back({x[0], x[1], y[0], y[1]});
        // The formula treats x and y differently, so swapped arguments change the values. With h =
        // 0.25, x[0] is at least -0.125 in the centred form and 0.5 at true positions, which keeps
        // the denominator positive.
        return 1.0 / (1.0 + x[0] + 2.0 * y[1] * y[1]);
      }));
      const auto nodes = node_set(engine);
      const auto multipole = random_table<double>(16, nodes.size(), 9, -1.0, 1.0);
      if (run == 0) {
        reference_m2l<double, 2>(engine, 4, P{0.5, -1.0}, 1.0, nodes, multipole, tables[run]);
      } else {
        engine.M2L(4, P{0.5, -1.0}, 1.0, nodes, multipole, tables[run]);
      }
    }
    // Comparing the logs checks the number of calls, their order and every coordinate exactly.
    EXPECT_EQ(calls[0], calls[1]) << "flag " << flag;
    expect_tables_identical<double>(tables[0], tables[1]);
  }
}

// In the form with kept tables and wanted boxes (the passes' form), an empty
// multipole vector stands for a box without sources: the wanted boxes get
// the bits of zero vectors there, and only they get local vectors.
TYPED_TEST(M2LTest, AbsentBoxesGiveTheBitsOfZeroVectors) {
  using Scalar = typename TypeParam::Scalar;
  constexpr int dim = TypeParam::dim;
  const std::size_t n = 8;
  const auto origin = shifted_origin<Scalar, dim>();
  for (const bool custom_kernel : {false, true}) {
    for (const int flag : {0, 1}) {
      SCOPED_TRACE("custom kernel " + std::to_string(custom_kernel) + ", flag " +
                   std::to_string(flag));
      vorn::VORN<Scalar, dim> engine;
      engine.set_poly_ord(1);
      engine.set_trans_sym_flag(flag);
      if (custom_kernel) engine.set_fn(vorn::KernelFunction<Scalar, dim>(anchored_kernel<Scalar, dim>));
      const auto nodes = node_set(engine);
      const std::size_t boxes = power(n, dim);
      auto zeros = random_table<Scalar>(boxes, nodes.size(), 21, -1.0, 1.0);
      auto absent = zeros;
      std::vector<char> wanted(boxes, 0);
      for (std::size_t b = 0; b < boxes; ++b) {
        // The periods 3 and 5 mix all four cases even among the first eight boxes: 0 is absent and
        // wanted, 1 present and unwanted, 2 present and wanted, 6 absent and unwanted.
        if (b % 3 == 0) {
          std::fill(zeros[b].begin(), zeros[b].end(), Scalar(0));
          absent[b].clear();
        }
        wanted[b] = b % 5 != 1;
      }
      Table<Scalar, dim> expected, actual;
      // No ready table is passed here, only the wanted mask; both calls get the same mask and
      // differ only in how the source-free boxes are given.
      engine.M2L(n, origin, Scalar(2), nodes, zeros, expected, nullptr, &wanted);
      engine.M2L(n, origin, Scalar(2), nodes, absent, actual, nullptr, &wanted);
      ASSERT_EQ(actual.size(), boxes);
      for (std::size_t b = 0; b < boxes; ++b) {
        if (wanted[b]) {
          ASSERT_EQ(actual[b].size(), nodes.size());
          for (std::size_t r = 0; r < nodes.size(); ++r)
            ASSERT_EQ(actual[b][r], expected[b][r]) << "box " << b << " node " << r;
        } else {
          EXPECT_TRUE(actual[b].empty()) << "box " << b;
        }
      }
    }
  }
}

// A multipole vector whose length does not divide the matrix goes to matvec,
// which reports it.
TEST(M2LDeathTest, MultipoleVectorOfWrongLengthIsAMatvecSizeError) {
  vorn::VORN<double, 3> engine;
  const auto nodes = node_set(engine);
  Table<double, 3> multipole(64, std::vector<double>(nodes.size(), 1.0));
  // The last box gets three entries, and 64 matrix entries do not divide by 3 (21 * 3 = 63), so no
  // column count fits.
  multipole[63].resize(3);
  Table<double, 3> local;
  // The call runs in a child process, so its exit with code 1 is observed without ending the test
  // program.
  EXPECT_EXIT(engine.M2L(4, vorn::Point<double, 3>{}, 1.0, nodes, multipole, local),
              ::testing::ExitedWithCode(1),
              vorn_test::fatal_line("src/math", "matvec size error (A:64, x:3)"));
}

}  // namespace

// The matrix products of M2L give each output the sum written out below
// (y_r + A[r][0] x_0 + A[r][1] x_1 + ..., each step rounded), bit for bit,
// whether a call takes the packed panels (enough vectors) or the stored
// columns (fewer), on every instruction set the CPU runs.
template <class Scalar>
void expect_written_out_sums(vorn::Isa isa) {
  const auto kernels = vorn::matrix_products<Scalar>(isa);
  std::mt19937 gen(7);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  for (const std::size_t N : {1u, 27u, 125u, 343u}) {
    const std::size_t stride = vorn::padded_rows<Scalar>(N);
    std::vector<Scalar> columns(N * stride, Scalar(0));
    for (std::size_t c = 0; c < N; ++c)
      for (std::size_t r = 0; r < N; ++r) columns[c * stride + r] = static_cast<Scalar>(u(gen));
    for (const std::size_t count :
         {std::size_t{1}, vorn::kM2LPanelVectors - 1, vorn::kM2LPanelVectors,
          vorn::kM2LPanelVectors + 7, 3 * vorn::kM2LPanelVectors}) {
      std::vector<Scalar> x(count * N), y(count * stride, Scalar(0)), expected;
      for (Scalar& v : x) v = static_cast<Scalar>(u(gen));
      for (std::size_t i = 0; i < count; ++i)
        for (std::size_t r = 0; r < N; ++r) y[i * stride + r] = static_cast<Scalar>(u(gen));
      expected = y;
      for (std::size_t i = 0; i < count; ++i)
        for (std::size_t r = 0; r < N; ++r) {
          volatile Scalar sum = expected[i * stride + r];
          for (std::size_t c = 0; c < N; ++c) {
            volatile Scalar term = columns[c * stride + r] * x[i * N + c];
            sum = sum + term;
          }
          expected[i * stride + r] = sum;
        }
      vorn::add_products<Scalar>(
          kernels, stride, stride, N, columns.data(), count,
          [&](std::size_t i) { return static_cast<const Scalar*>(x.data() + i * N); },
          [&](std::size_t i) { return y.data() + i * stride; });
      for (std::size_t i = 0; i < count * stride; ++i)
        ASSERT_EQ(y[i], expected[i]) << vorn::isa_name(isa) << " N " << N << " count " << count
                                     << " entry " << i;
    }
  }
}

TEST(M2LMatrixProducts, GiveTheWrittenOutSumsOnEveryInstructionSet) {
  std::vector<vorn::Isa> isas = {vorn::Isa::baseline};
#if defined(VORN_DISPATCH)
  if (__builtin_cpu_supports("x86-64-v3")) isas.push_back(vorn::Isa::avx2);
  if (__builtin_cpu_supports("x86-64-v4")) isas.push_back(vorn::Isa::avx512);
#endif
  for (const vorn::Isa isa : isas) {
    expect_written_out_sums<double>(isa);
    expect_written_out_sums<float>(isa);
  }
}

// Full offset tables that keep their orbit representatives only need a
// sixteenth of the table of every slot in 3-D: at poly_ord 13 (2744 nodes),
// 10^6 points, Depth 4, about 1 GB against 19 GB.
TEST(M2LMemoryEstimate, SharedFullTablesCountTheirRepresentativesOnly) {
  vorn::SolveShape shape;
  shape.solver = vorn::Solver::fmm;
  shape.targets = shape.sources = 1000000;
  shape.poly_ord = 13;
  shape.grid = 4;
  shape.trans_sym_flag = 1;
  const std::uint64_t every_slot = vorn::estimate_solve_memory(shape).whole_call;
  shape.shared_tables = true;
  const std::uint64_t shared = vorn::estimate_solve_memory(shape).whole_call;
  const double table = 2744.0 * 2744.0 * 8.0;  // one offset's matrix
  EXPECT_GT(static_cast<double>(every_slot), 316 * table);
  EXPECT_LT(static_cast<double>(shared), 16 * table + 1.5e9);
  EXPECT_GT(static_cast<double>(shared), 16 * table);
}
