// Compressed M2L offset tables: the Gram matrix of a level's far-offset
// matrices, its eigenvectors (Householder tridiagonalisation, implicit QL)
// and the small matrices C_s = U^T K_s U (vorn/m2l_compression.hpp).
#include "vorn/m2l_compression.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <numeric>
#include <type_traits>
#include <vector>

#include "vorn/group_product.hpp"
#include "vorn/monitor.hpp"
#include "vorn/parallel.hpp"
#include "vorn/tuning.hpp"

namespace vorn {

static_assert(kGramPanelRows % Lanes<double>::count == 0, "panels of whole vectors");

void symmetric_eigen(std::size_t n, std::vector<double>& a, std::vector<double>& values,
                     std::vector<double>& vectors) {
  values.assign(n, 0.0);
  vectors.assign(n * n, 0.0);
  if (n == 0) return;
  const auto z = [&](std::size_t i, std::size_t j) -> double& { return a[i * n + j]; };
  std::vector<double> d(n, 0.0), e(n, 0.0);
  // Householder reduction to tridiagonal form (rows n-1 down to 1), the
  // transformation accumulated in a; d the diagonal, e the subdiagonal.
  for (std::size_t i = n - 1; i > 0; --i) {
    if (i % 16 == 0) checkpoint();
    const std::size_t l = i - 1;
    double h = 0.0;
    if (l > 0) {
      double scale = 0.0;
      for (std::size_t k = 0; k < i; ++k) scale = scale + std::fabs(z(i, k));
      if (scale == 0.0) {
        e[i] = z(i, l);
      } else {
        for (std::size_t k = 0; k < i; ++k) {
          z(i, k) = z(i, k) / scale;
          h = h + z(i, k) * z(i, k);
        }
        double f = z(i, l);
        double g = f >= 0.0 ? -std::sqrt(h) : std::sqrt(h);
        e[i] = scale * g;
        h = h - f * g;
        z(i, l) = f - g;
        f = 0.0;
        for (std::size_t j = 0; j < i; ++j) {
          z(j, i) = z(i, j) / h;
          g = 0.0;
          for (std::size_t k = 0; k <= j; ++k) g = g + z(j, k) * z(i, k);
          for (std::size_t k = j + 1; k < i; ++k) g = g + z(k, j) * z(i, k);
          e[j] = g / h;
          f = f + e[j] * z(i, j);
        }
        const double hh = f / (h + h);
        for (std::size_t j = 0; j < i; ++j) {
          f = z(i, j);
          g = e[j] - hh * f;
          e[j] = g;
          for (std::size_t k = 0; k <= j; ++k) z(j, k) = z(j, k) - (f * e[k] + g * z(i, k));
        }
      }
    } else {
      e[i] = z(i, l);
    }
    d[i] = h;
  }
  d[0] = 0.0;
  e[0] = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    if (i % 16 == 0) checkpoint();
    if (d[i] != 0.0) {
      for (std::size_t j = 0; j < i; ++j) {
        double g = 0.0;
        for (std::size_t k = 0; k < i; ++k) g = g + z(i, k) * z(k, j);
        for (std::size_t k = 0; k < i; ++k) z(k, j) = z(k, j) - g * z(k, i);
      }
    }
    d[i] = z(i, i);
    z(i, i) = 1.0;
    for (std::size_t j = 0; j < i; ++j) z(j, i) = z(i, j) = 0.0;
  }
  // The transformation by rows (row k = column k of Q): the QL rotations
  // below then update two contiguous rows.
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < n; ++j) vectors[i * n + j] = z(j, i);

  // Implicit QL with Wilkinson shifts on the tridiagonal matrix.
  const auto hypotenuse = [](double x, double y) {
    const double ax = std::fabs(x), ay = std::fabs(y);
    if (ax > ay) return ax * std::sqrt(1.0 + (ay / ax) * (ay / ax));
    return ay == 0.0 ? 0.0 : ay * std::sqrt(1.0 + (ax / ay) * (ax / ay));
  };
  constexpr double kEps = 2.220446049250313e-16;
  constexpr int kMaxIterations = 60;
  for (std::size_t i = 1; i < n; ++i) e[i - 1] = e[i];
  e[n - 1] = 0.0;
  for (std::size_t l = 0; l < n; ++l) {
    checkpoint();
    int iterations = 0;
    std::size_t m;
    do {
      for (m = l; m + 1 < n; ++m) {
        const double dd = std::fabs(d[m]) + std::fabs(d[m + 1]);
        if (std::fabs(e[m]) <= kEps * dd) break;
      }
      if (m == l || ++iterations > kMaxIterations) break;
      double g = (d[l + 1] - d[l]) / (2.0 * e[l]);
      double r = hypotenuse(g, 1.0);
      g = d[m] - d[l] + e[l] / (g + (g >= 0.0 ? std::fabs(r) : -std::fabs(r)));
      double s = 1.0, c = 1.0, p = 0.0;
      bool underflow = false;
      for (std::size_t i = m; i-- > l;) {
        double f = s * e[i];
        const double b = c * e[i];
        r = hypotenuse(f, g);
        e[i + 1] = r;
        if (r == 0.0) {
          d[i + 1] = d[i + 1] - p;
          e[m] = 0.0;
          underflow = true;
          break;
        }
        s = f / r;
        c = g / r;
        g = d[i + 1] - p;
        r = (d[i] - g) * s + 2.0 * c * b;
        p = s * r;
        d[i + 1] = g + p;
        g = c * r - b;
        double* const v0 = vectors.data() + i * n;
        double* const v1 = vectors.data() + (i + 1) * n;
        for (std::size_t k = 0; k < n; ++k) {
          f = v1[k];
          v1[k] = s * v0[k] + c * f;
          v0[k] = c * v0[k] - s * f;
        }
      }
      if (underflow) continue;
      d[l] = d[l] - p;
      e[l] = g;
      e[m] = 0.0;
    } while (m != l);
  }
  // Descending values; equal values keep their index order.
  std::vector<std::size_t> order(n);
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t i, std::size_t j) { return d[i] > d[j]; });
  std::vector<double> sorted(n * n);
  for (std::size_t k = 0; k < n; ++k) {
    values[k] = d[order[k]];
    std::copy(vectors.begin() + order[k] * n, vectors.begin() + (order[k] + 1) * n,
              sorted.begin() + k * n);
  }
  vectors.swap(sorted);
}

namespace {

// Matrix m of the table in double, by columns of `stride` entries (zero
// padded): the table's own storage for double, else converted into `copy`.
template <class Scalar>
const double* matrix_in_double(const OffsetTable<Scalar>& table, std::size_t m,
                               std::size_t stride, std::vector<double>& copy) {
  const std::size_t N = table.N;
  const Scalar* source = table.columns.data() + m * N * table.stride;
  if constexpr (std::is_same_v<Scalar, double>) {
    if (table.stride == stride) return source;
  }
  copy.assign(N * stride, 0.0);
  for (std::size_t c = 0; c < N; ++c)
    for (std::size_t r = 0; r < N; ++r)
      copy[c * stride + r] = static_cast<double>(source[c * table.stride + r]);
  return copy.data();
}

}  // namespace

template <class Scalar>
bool compress_offset_table(OffsetTable<Scalar>& table, double eps, bool allow_threads) {
  if (!(eps >= kM2LCompressionFloor) || table.compressed() || table.N == 0) return false;
  for (const Scalar value : table.columns)
    if (!std::isfinite(value)) return false;
  const std::size_t N = table.N;
  const std::size_t Nd = padded_rows<double>(N);
  std::size_t used = 0;
  for (const int m : table.compact) used += m >= 0;
  if (used == 0) return false;
  const auto add_group = group_product<double, kM2LGroup>(active_isa());
  const auto add_single = group_product<double, 1>(active_isa());
  constexpr std::size_t L = Lanes<double>::count;
  const auto rows_through = [&](std::size_t j) { return (j + 1 + L - 1) / L * L; };

  // G(:, j) = sum over matrices m (slots ascending) of K_m x_j, x_j = row j
  // of K_m: the upper triangle (rows 0 .. j, rounded up to whole vectors).
  // Threads share the columns of G in blocks of groups, each walking every
  // matrix for its block, a panel of rows at a time.
  std::vector<double> gram(N * Nd, 0.0);
  const std::size_t groups = (N + kM2LGroup - 1) / kM2LGroup;
  parallel_for_blocks(groups, kGramGroupsPerBlock, allow_threads,
                      [&](std::size_t begin, std::size_t end) {
    const std::size_t first_row = begin * kM2LGroup;
    const std::size_t last_row = std::min(N, end * kM2LGroup);
    std::vector<double> K, block_rows((last_row - first_row) * Nd, 0.0);
    for (std::size_t m = 0; m < used; ++m) {
      const double* columns = matrix_in_double(table, m, Nd, K);
      for (std::size_t j = first_row; j < last_row; ++j)
        for (std::size_t c = 0; c < N; ++c)
          block_rows[(j - first_row) * Nd + c] = columns[c * Nd + j];
      // Panels of rows that stay in the second-level cache while every
      // group of the block takes them.
      for (std::size_t r0 = 0; r0 < Nd; r0 += kGramPanelRows) {
        const std::size_t r1 = std::min(Nd, r0 + kGramPanelRows);
        for (std::size_t group = begin; group < end; ++group) {
          const std::size_t j0 = group * kM2LGroup;
          const std::size_t j1 = std::min(N, j0 + kM2LGroup);
          if (j1 - j0 == static_cast<std::size_t>(kM2LGroup)) {
            const std::size_t rows = std::min(r1, rows_through(j1 - 1));
            if (rows <= r0) continue;
            const double* x[kM2LGroup];
            double* y[kM2LGroup];
            for (int g = 0; g < kM2LGroup; ++g) {
              x[g] = block_rows.data() + (j0 + g - first_row) * Nd;
              y[g] = gram.data() + (j0 + g) * Nd + r0;
            }
            add_group(rows - r0, Nd, N, columns + r0, x, y);
          } else {
            for (std::size_t j = j0; j < j1; ++j) {
              const std::size_t rows = std::min(r1, rows_through(j));
              if (rows <= r0) continue;
              const double* x[1] = {block_rows.data() + (j - first_row) * Nd};
              double* y[1] = {gram.data() + j * Nd + r0};
              add_single(rows - r0, Nd, N, columns + r0, x, y);
            }
          }
        }
      }
    }
  });
  std::vector<double> a(N * N);
  for (std::size_t j = 0; j < N; ++j)
    for (std::size_t i = 0; i <= j; ++i) a[i * N + j] = a[j * N + i] = gram[j * Nd + i];
  gram = std::vector<double>();

  std::vector<double> values, vectors;
  symmetric_eigen(N, a, values, vectors);
  a = std::vector<double>();
  if (!(values[0] > 0.0) || !std::isfinite(values[0])) return false;
  // sigma_{r+1} <= eps sigma_1, in squares.
  const double cut = eps * eps * values[0];
  std::size_t rank = 0;
  while (rank < N && values[rank] > cut) ++rank;
  if (rank == 0 || rank >= N) return false;

  // C_m = U^T (K_m U): T = K_m U by columns (Nd, a panel of rows at a time),
  // then U^T T with U^T by columns of Rd (U's rows); each matrix is one
  // thread's output.
  const std::size_t Rd = padded_rows<double>(rank);
  const std::size_t Rs = padded_rows<Scalar>(rank);
  std::vector<double> ut(N * Rd, 0.0);
  for (std::size_t i = 0; i < N; ++i)
    for (std::size_t k = 0; k < rank; ++k) ut[i * Rd + k] = vectors[k * N + i];
  std::vector<Scalar> small(used * rank * Rs, Scalar(0));
  parallel_for_blocks(used, 1, allow_threads, [&](std::size_t begin, std::size_t end) {
    std::vector<double> Km, T(rank * Nd), C(rank * Rd);
    for (std::size_t m = begin; m < end; ++m) {
      const double* columns = matrix_in_double(table, m, Nd, Km);
      std::fill(T.begin(), T.end(), 0.0);
      std::fill(C.begin(), C.end(), 0.0);
      for (std::size_t r0 = 0; r0 < Nd; r0 += kGramPanelRows) {
        const std::size_t rows = std::min(Nd, r0 + kGramPanelRows) - r0;
        add_products<double>(
            add_group, add_single, rows, Nd, N, columns + r0, rank,
            [&](std::size_t k) { return vectors.data() + k * N; },
            [&](std::size_t k) { return T.data() + k * Nd + r0; });
      }
      for (std::size_t k = 0; k < rank; ++k) {
        const double* x[1] = {T.data() + k * Nd};
        double* y[1] = {C.data() + k * Rd};
        add_single(Rd, Rd, N, ut.data(), x, y);
      }
      Scalar* out = small.data() + m * rank * Rs;
      for (std::size_t b = 0; b < rank; ++b)
        for (std::size_t k = 0; k < rank; ++k)
          out[b * Rs + k] = static_cast<Scalar>(C[b * Rd + k]);
    }
  });

  table.rank = rank;
  table.rank_stride = Rs;
  table.basis_rows.assign(N * Rs, Scalar(0));
  table.basis_columns.assign(rank * N, Scalar(0));
  for (std::size_t i = 0; i < N; ++i)
    for (std::size_t k = 0; k < rank; ++k) {
      const Scalar u = static_cast<Scalar>(vectors[k * N + i]);
      table.basis_rows[i * Rs + k] = u;
      table.basis_columns[k * N + i] = u;
    }
  table.small.swap(small);
  table.columns = std::vector<Scalar>();
  return true;
}

template <class Scalar>
OffsetTable<Scalar> scaled_offset_table(const OffsetTable<Scalar>& table, int exponent) {
  OffsetTable<Scalar> scaled = table;
  for (Scalar& value : scaled.small) value = std::ldexp(value, exponent);
  return scaled;
}

template bool compress_offset_table(OffsetTable<float>&, double, bool);
template bool compress_offset_table(OffsetTable<double>&, double, bool);
template OffsetTable<float> scaled_offset_table(const OffsetTable<float>&, int);
template OffsetTable<double> scaled_offset_table(const OffsetTable<double>&, int);

}  // namespace vorn
