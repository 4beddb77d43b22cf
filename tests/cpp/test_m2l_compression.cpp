// Compressed M2L offset tables: the eigen-solver against its defining
// properties, the symmetries of the offsets (a permuted slot's matrix equals
// the built one, the Gram matrix from orbit representatives equals the
// literal one), the compressed table's basis (orthonormal to rounding) and
// its matrices U C U^T against the full ones with and without the
// symmetries, and the M2L pass with it against the full pass.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <random>
#include <vector>

#include "test_support.hpp"
#include "vorn/group_product.hpp"
#include "vorn/m2l_compression.hpp"
#include "vorn/vorn.hpp"

namespace {

using vorn_test::node_set;
using vorn_test::random_table;

// Random symmetric matrices, a rank-deficient Gram matrix (B B^T, B n x 5:
// repeated zero eigenvalues), a diagonal one and the zero matrix.
std::vector<double> test_matrix(std::size_t n, int kind) {
  std::mt19937 gen(static_cast<unsigned>(n * 10 + kind));
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  std::vector<double> a(n * n, 0.0);
  if (kind == 0) {
    for (std::size_t i = 0; i < n; ++i)
      for (std::size_t j = 0; j <= i; ++j) a[i * n + j] = a[j * n + i] = u(gen);
  } else if (kind == 1) {
    std::vector<double> b(n * 5);
    for (double& x : b) x = u(gen);
    for (std::size_t i = 0; i < n; ++i)
      for (std::size_t j = 0; j < n; ++j)
        for (std::size_t k = 0; k < 5; ++k) a[i * n + j] += b[i * 5 + k] * b[j * 5 + k];
  } else if (kind == 2) {
    for (std::size_t i = 0; i < n; ++i) a[i * n + i] = double(i % 3);
  }
  return a;
}

// 300 rows: several row and column blocks of the threaded steps, and more
// QL rotations than are kept before they are applied.
TEST(M2LCompression, SymmetricEigenDecomposition) {
  for (const std::size_t n : {1, 2, 7, 40, 300})
    for (int kind = 0; kind < 4; ++kind) {
      std::vector<double> a = test_matrix(n, kind);
      const std::vector<double> original = a;
      std::vector<double> values, vectors;
      vorn::symmetric_eigen(n, a, values, vectors);
      ASSERT_EQ(values.size(), n);
      // Threads share each step's outputs, never a sum: the same bits.
      std::vector<double> b = original, threaded_values, threaded_vectors;
      vorn::symmetric_eigen(n, b, threaded_values, threaded_vectors, true);
      EXPECT_EQ(threaded_values, values) << n << " " << kind;
      EXPECT_EQ(threaded_vectors, vectors) << n << " " << kind;
      const double scale = std::max(1.0, double(n) / 40);
      for (std::size_t k = 0; k + 1 < n; ++k) EXPECT_GE(values[k], values[k + 1]);
      for (std::size_t k = 0; k < n; ++k) {
        for (std::size_t l = 0; l < n; ++l) {
          double dot = 0;
          for (std::size_t i = 0; i < n; ++i) dot += vectors[k * n + i] * vectors[l * n + i];
          EXPECT_NEAR(dot, k == l ? 1.0 : 0.0, 1e-13 * scale)
              << n << " " << kind << " " << k << " " << l;
        }
        for (std::size_t i = 0; i < n; ++i) {
          double av = 0;
          for (std::size_t j = 0; j < n; ++j) av += original[i * n + j] * vectors[k * n + j];
          EXPECT_NEAR(av, values[k] * vectors[k * n + i], 1e-12 * scale)
              << n << " " << kind << " " << k;
        }
      }
    }
}

// The level-2 table of a 3-D engine with `kernel` ("" : 1/r).
template <class Scalar>
vorn::OffsetTable<Scalar> level_table(int poly_ord, const char* kernel) {
  vorn::VORN<Scalar, 3> engine;
  engine.set_poly_ord(poly_ord);
  engine.set_trans_sym_flag(1);
  if (*kernel) engine.set_kernel(kernel, {{"scale", 0.3}});
  const auto nodes = node_set(engine);
  return engine.M2L_offset_table(4, vorn::Point<Scalar, 3>{}, Scalar(1), nodes);
}

// The largest difference between two tables of local vectors over the
// largest entry of the first (infinite when the first is all zeros).
double largest_relative_difference(const vorn::CoefficientTable<double>& reference,
                                   const vorn::CoefficientTable<double>& other) {
  double scale = 0, worst = 0;
  for (std::size_t b = 0; b < reference.size(); ++b)
    for (std::size_t i = 0; i < reference[b].size(); ++i) {
      scale = std::max(scale, std::fabs(reference[b][i]));
      worst = std::max(worst, std::fabs(reference[b][i] - other[b][i]));
    }
  return scale > 0 ? worst / scale : std::numeric_limits<double>::infinity();
}

// A slot's small matrix C (rank x rank by columns of rank entries), formed
// from its factors A B where the table keeps them.
template <class Scalar>
std::vector<double> dense_small_matrix(const vorn::OffsetTable<Scalar>& table, int slot) {
  const std::size_t r = table.rank, rs = table.rank_stride;
  const std::size_t k = table.slot_factor_rank(slot);
  const Scalar* block = table.small_matrix(slot);
  std::vector<double> C(r * r, 0.0);
  if (k == 0) {
    for (std::size_t b = 0; b < r; ++b)
      for (std::size_t a = 0; a < r; ++a) C[b * r + a] = double(block[b * rs + a]);
    return C;
  }
  const std::size_t ks = vorn::padded_rows<Scalar>(k);
  const Scalar* right = block + k * rs;
  for (std::size_t b = 0; b < r; ++b)
    for (std::size_t a = 0; a < r; ++a)
      for (std::size_t c = 0; c < k; ++c)
        C[b * r + a] += double(block[c * rs + a]) * double(right[b * ks + c]);
  return C;
}

template <class Scalar>
void check_compressed_table(int poly_ord, const char* kernel, double eps, double unit,
                            bool symmetric) {
  const vorn::OffsetTable<Scalar> full = level_table<Scalar>(poly_ord, kernel);
  vorn::OffsetTable<Scalar> table = full;
  const vorn::OffsetSymmetry symmetry = vorn::offset_symmetry(3, full.N, full.compact);
  ASSERT_TRUE(vorn::compress_offset_table(table, eps, true, symmetric ? &symmetry : nullptr));
  const std::size_t N = table.N, r = table.rank, rs = table.rank_stride;
  ASSERT_GT(r, 0u);
  ASSERT_LT(r, N);
  EXPECT_TRUE(table.columns.empty());
  // U^T U = I to rounding; both stored forms hold the same U.
  for (std::size_t a = 0; a < r; ++a)
    for (std::size_t b = 0; b < r; ++b) {
      double dot = 0;
      for (std::size_t i = 0; i < N; ++i)
        dot += double(table.basis_columns[a * N + i]) * double(table.basis_columns[b * N + i]);
      EXPECT_NEAR(dot, a == b ? 1.0 : 0.0, 50 * N * unit) << a << " " << b;
    }
  for (std::size_t i = 0; i < N; ++i)
    for (std::size_t a = 0; a < r; ++a)
      ASSERT_EQ(table.basis_rows[i * rs + a], table.basis_columns[a * N + i]);
  // Every entry of K_s - U C_s U^T is at most 2 sigma_{r+1} <= 2 eps sigma_1
  // of [K_1 ... K_S], plus kM2LFactorCut eps sigma_1 where C_s is factored,
  // and sigma_1 is at most its Frobenius norm.
  double frobenius = 0, worst = 0;
  // Every seventh slot (the bound holds for each; with the symmetries most
  // of them are rotated from their orbit's representative).
  for (int slot = 0; slot < static_cast<int>(full.compact.size()); slot += 7) {
    if (full.compact[slot] < 0) continue;
    const std::vector<double> C = dense_small_matrix(table, slot);
    std::vector<double> CUt(r * N, 0.0);  // C U^T
    for (std::size_t a = 0; a < r; ++a)
      for (std::size_t j = 0; j < N; ++j)
        for (std::size_t b = 0; b < r; ++b)
          CUt[a * N + j] += C[b * r + a] * double(table.basis_columns[b * N + j]);
    for (std::size_t i = 0; i < N; ++i)
      for (std::size_t j = 0; j < N; ++j) {
        double approx = 0;
        for (std::size_t a = 0; a < r; ++a)
          approx += double(table.basis_columns[a * N + i]) * CUt[a * N + j];
        const double exact = full.element(slot, i, j);
        frobenius += exact * exact;
        worst = std::max(worst, std::fabs(exact - approx));
      }
  }
  frobenius = std::sqrt(frobenius);
  EXPECT_LT(worst, (2 + vorn::kM2LFactorCut) * eps * frobenius + 100 * N * unit * frobenius)
      << kernel << " " << poly_ord;
  EXPECT_LT(table.bytes(), full.bytes());
}

TEST(M2LCompression, TableBasisAndMatrices) {
  for (const bool symmetric : {false, true}) {
    check_compressed_table<double>(3, "", 1e-6, 2.2e-16, symmetric);
    check_compressed_table<double>(3, "gaussian", 1e-3, 2.2e-16, symmetric);
    check_compressed_table<float>(3, "", 1e-4, 1.2e-7, symmetric);
    // Below the Gram matrix's resolution (two stages).
    check_compressed_table<double>(4, "", 1e-10, 2.2e-16, symmetric);
    check_compressed_table<double>(4, "gaussian", 1e-9, 2.2e-16, symmetric);
  }
}

// Below the Gram matrix's resolution the second stage keeps adding
// directions as eps falls, the same bits with and without threads.
TEST(M2LCompression, SecondStageResolvesSmallSingularValues) {
  const vorn::OffsetTable<double> full = level_table<double>(4, "");
  const vorn::OffsetSymmetry symmetry = vorn::offset_symmetry(3, full.N, full.compact);
  std::size_t previous = 0;
  for (const double eps : {1e-7, 1e-9, 1e-11}) {
    vorn::OffsetTable<double> threaded = full, serial = full;
    ASSERT_TRUE(vorn::compress_offset_table(threaded, eps, true, &symmetry)) << eps;
    ASSERT_TRUE(vorn::compress_offset_table(serial, eps, false, &symmetry)) << eps;
    EXPECT_EQ(threaded.small, serial.small) << eps;
    EXPECT_EQ(threaded.factor_rank, serial.factor_rank) << eps;
    EXPECT_EQ(threaded.basis_rows, serial.basis_rows) << eps;
    EXPECT_GT(threaded.rank, previous) << eps;
    previous = threaded.rank;
  }
}

// The level-2 table of an engine of dimension dim with `kernel` ("" : 1/r).
template <int dim>
vorn::OffsetTable<double> table_of_dim(int poly_ord, const char* kernel) {
  vorn::VORN<double, dim> engine;
  engine.set_poly_ord(poly_ord);
  engine.set_trans_sym_flag(1);
  if (*kernel) engine.set_kernel(kernel, {{"scale", 0.3}});
  const auto nodes = node_set(engine);
  return engine.M2L_offset_table(4, vorn::Point<double, dim>{}, 1.0, nodes);
}

// Orbits and node maps: every used slot's matrix is its representative's
// with rows and columns permuted (to rounding: the kernel sums the squared
// differences in another axis order), the maps are permutations, the
// representative is the first slot of its orbit, and the orbits are those
// of the sorted absolute offsets (2, 7 and 16 in 1-, 2- and 3-D).
template <int dim>
void check_symmetry(int poly_ord, const char* kernel, std::size_t orbits) {
  const vorn::OffsetTable<double> table = table_of_dim<dim>(poly_ord, kernel);
  const vorn::OffsetSymmetry symmetry = vorn::offset_symmetry(dim, table.N, table.compact);
  ASSERT_FALSE(symmetry.empty());
  const std::size_t N = table.N;
  for (const auto& map : symmetry.node_maps) {
    std::vector<std::uint32_t> sorted = map;
    std::sort(sorted.begin(), sorted.end());
    for (std::size_t r = 0; r < N; ++r) ASSERT_EQ(sorted[r], r);
  }
  std::size_t found = 0;
  double worst = 0, largest = 0;
  for (int slot = 0; slot < static_cast<int>(table.compact.size()); ++slot) {
    if (table.compact[slot] < 0) {
      EXPECT_EQ(symmetry.representative[slot], -1);
      continue;
    }
    const int rep = symmetry.representative[slot];
    ASSERT_GE(rep, 0);
    ASSERT_LE(rep, slot);
    EXPECT_EQ(symmetry.representative[rep], rep);
    found += rep == slot;
    if (rep == slot) {
      EXPECT_EQ(symmetry.map[slot], 0);  // the identity
    }
    const auto& phi = symmetry.node_maps[static_cast<std::size_t>(symmetry.map[slot])];
    for (std::size_t r = 0; r < N; ++r)
      for (std::size_t c = 0; c < N; ++c) {
        largest = std::max(largest, std::fabs(table.element(rep, r, c)));
        worst = std::max(worst, std::fabs(table.element(slot, phi[r], phi[c]) -
                                          table.element(rep, r, c)));
      }
  }
  EXPECT_EQ(found, orbits);
  EXPECT_LE(worst, 8 * 2.2e-16 * largest) << dim << " " << kernel;

  // The Gram matrix from the representatives equals the literal one to
  // rounding, and is symmetric bit for bit.
  const std::vector<double> literal = vorn::offset_gram(table, true);
  const std::vector<double> permuted = vorn::offset_gram(table, true, &symmetry);
  double scale = 0, difference = 0;
  for (std::size_t i = 0; i < N; ++i)
    for (std::size_t j = 0; j < N; ++j) {
      scale = std::max(scale, std::fabs(literal[i * N + j]));
      difference = std::max(difference, std::fabs(literal[i * N + j] - permuted[i * N + j]));
      ASSERT_EQ(permuted[i * N + j], permuted[j * N + i]);
    }
  EXPECT_GT(scale, 0);
  EXPECT_LE(difference, 64 * N * 2.2e-16 * scale) << dim << " " << kernel;
}

TEST(M2LCompression, OffsetSymmetriesHold) {
  check_symmetry<1>(6, "", 2);
  check_symmetry<2>(4, "gaussian", 7);
  check_symmetry<3>(2, "", 16);
  check_symmetry<3>(3, "cauchy", 16);
  // No tensor grid of N nodes: no symmetry.
  EXPECT_TRUE(vorn::offset_symmetry(3, 10, std::vector<int>(343, 0)).empty());
}

// The symmetric factorisation gives the same bits with and without threads,
// and the same rank as the literal one (both keep whole eigenspaces here).
TEST(M2LCompression, SymmetricFactorisationIsDeterministic) {
  const vorn::OffsetTable<double> full = level_table<double>(3, "gaussian");
  const vorn::OffsetSymmetry symmetry = vorn::offset_symmetry(3, full.N, full.compact);
  vorn::OffsetTable<double> threaded = full, serial = full, literal = full;
  vorn::FactorisationSteps steps;
  ASSERT_TRUE(vorn::compress_offset_table(threaded, 1e-5, true, &symmetry, &steps));
  ASSERT_TRUE(vorn::compress_offset_table(serial, 1e-5, false, &symmetry));
  ASSERT_TRUE(vorn::compress_offset_table(literal, 1e-5, true));
  EXPECT_EQ(steps.orbits, 16u);
  EXPECT_EQ(threaded.small, serial.small);
  EXPECT_EQ(threaded.basis_rows, serial.basis_rows);
  EXPECT_GE(threaded.rank, literal.rank);
  // The engine makes the representatives' matrices only: the same table.
  vorn::VORN<double, 3> engine;
  engine.set_poly_ord(3);
  engine.set_trans_sym_flag(1);
  engine.set_kernel("gaussian", {{"scale", 0.3}});
  engine.set_m2l_compression(1e-5);
  const auto nodes = node_set(engine);
  const vorn::OffsetTable<double> made =
      engine.M2L_offset_table(4, vorn::Point<double, 3>{}, 1.0, nodes);
  EXPECT_EQ(made.compact, full.compact);
  EXPECT_EQ(made.rank, threaded.rank);
  EXPECT_EQ(made.small, threaded.small);
  EXPECT_EQ(made.basis_columns, threaded.basis_columns);
}

TEST(M2LCompression, RefusedBelowTheFloorAndForNonFiniteMatrices) {
  vorn::OffsetTable<double> table = level_table<double>(2, "");
  EXPECT_FALSE(vorn::compress_offset_table(table, vorn::kM2LCompressionFloor / 2, true));
  EXPECT_FALSE(table.compressed());
  table.columns[5] = std::numeric_limits<double>::infinity();
  EXPECT_FALSE(vorn::compress_offset_table(table, 1e-3, true));
  EXPECT_FALSE(table.compressed());
}

TEST(M2LCompression, PassAgreesWithFullTableAndScalesExactly) {
  // 1/r at level l: the level-2 table times 2^(l - 2), bit for bit.
  const vorn::OffsetTable<double> level2 = level_table<double>(3, "");
  vorn::VORN<double, 3> engine;
  engine.set_poly_ord(3);
  engine.set_trans_sym_flag(1);
  const auto nodes = node_set(engine);
  const vorn::OffsetTable<double> level3 =
      engine.M2L_offset_table(8, vorn::Point<double, 3>{}, 1.0, nodes);
  for (std::size_t e = 0; e < level2.columns.size(); ++e)
    ASSERT_EQ(level3.columns[e], 2 * level2.columns[e]);

  // The pass: local vectors within eps of the full table's.
  const std::size_t boxes = 64, q = nodes.size();
  const auto multipole = random_table<double>(boxes, q, 7);
  vorn::CoefficientTable<double> full_local, compressed_local;
  engine.M2L(4, vorn::Point<double, 3>{}, 1.0, nodes, multipole, full_local, &level2);
  vorn::OffsetTable<double> compressed = level2;
  ASSERT_TRUE(vorn::compress_offset_table(compressed, 1e-5, false));
  engine.M2L(4, vorn::Point<double, 3>{}, 1.0, nodes, multipole, compressed_local, &compressed);
  EXPECT_LT(largest_relative_difference(full_local, compressed_local), 1e-3);
}

// Well-separated offsets have a far lower rank than the span of all of
// them: most slots keep two thin factors, and the pass through them gives
// what the pass through their product gives, to rounding.
TEST(M2LCompression, FarSlotsTakeThinFactors) {
  const vorn::OffsetTable<double> full = level_table<double>(5, "");
  const vorn::OffsetSymmetry symmetry = vorn::offset_symmetry(3, full.N, full.compact);
  vorn::OffsetTable<double> factored = full;
  ASSERT_TRUE(vorn::compress_offset_table(factored, 1e-6, true, &symmetry));
  const std::size_t r = factored.rank, rs = factored.rank_stride;
  std::size_t used = 0, thin = 0;
  vorn::OffsetTable<double> product = factored;  // every slot's C = A B itself
  product.small.clear();
  product.small_offset.clear();
  product.factor_rank.clear();
  for (int slot = 0; slot < static_cast<int>(factored.compact.size()); ++slot) {
    if (factored.compact[slot] < 0) continue;
    ASSERT_EQ(factored.compact[slot], static_cast<int>(used));
    ++used;
    const std::size_t k = factored.slot_factor_rank(slot);
    if (k > 0) {
      ++thin;
      EXPECT_LT(2 * k, r) << slot;
    }
    const std::vector<double> C = dense_small_matrix(factored, slot);
    product.small_offset.push_back(product.small.size());
    product.factor_rank.push_back(0);
    product.small.resize(product.small.size() + r * rs, 0.0);
    double* block = product.small.data() + product.small_offset.back();
    for (std::size_t b = 0; b < r; ++b)
      for (std::size_t a = 0; a < r; ++a) block[b * rs + a] = C[b * r + a];
  }
  EXPECT_GT(thin, used / 2);
  EXPECT_LT(factored.small.size(), product.small.size() / 2);

  vorn::VORN<double, 3> engine;
  engine.set_poly_ord(5);
  engine.set_trans_sym_flag(1);
  const auto nodes = node_set(engine);
  const std::size_t boxes = 512, q = nodes.size();
  const auto multipole = random_table<double>(boxes, q, 11);
  vorn::CoefficientTable<double> through_factors, through_product;
  engine.M2L(8, vorn::Point<double, 3>{}, 1.0, nodes, multipole, through_factors, &factored);
  engine.M2L(8, vorn::Point<double, 3>{}, 1.0, nodes, multipole, through_product, &product);
  EXPECT_LT(largest_relative_difference(through_product, through_factors), 1e-12);
}

}  // namespace
