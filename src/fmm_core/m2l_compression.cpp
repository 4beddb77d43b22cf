// Compressed M2L offset tables: the Gram matrix of a level's far-offset
// matrices, its eigenvectors by cyclic Jacobi rotations, and the small
// matrices C_s = U^T K_s U (vorn/m2l_compression.hpp).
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

void symmetric_eigen(std::size_t n, std::vector<double>& a, std::vector<double>& values,
                     std::vector<double>& vectors) {
  // vectors holds V^T: row p is the p-th column of V, so that a rotation of
  // columns p and q of V updates two contiguous rows.
  vectors.assign(n * n, 0.0);
  for (std::size_t i = 0; i < n; ++i) vectors[i * n + i] = 1.0;
  constexpr int kMaxSweeps = 60;
  for (int sweep = 0; sweep < kMaxSweeps; ++sweep) {
    bool rotated = false;
    for (std::size_t p = 0; p + 1 < n; ++p) {
      checkpoint();
      for (std::size_t q = p + 1; q < n; ++q) {
        double* const row_p = a.data() + p * n;
        double* const row_q = a.data() + q * n;
        const double apq = row_p[q];
        if (apq == 0.0) continue;
        const double app = row_p[p], aqq = row_q[q];
        // From the fourth sweep on, an element too small to change either
        // diagonal element is set to zero (it cannot rotate them any more).
        const double g = 100.0 * std::fabs(apq);
        if (sweep > 3 && std::fabs(app) + g == std::fabs(app) &&
            std::fabs(aqq) + g == std::fabs(aqq)) {
          row_p[q] = 0.0;
          row_q[p] = 0.0;
          continue;
        }
        rotated = true;
        // The rotation that zeroes a_pq: t = tan(phi), smaller root.
        const double theta = (aqq - app) / (2.0 * apq);
        double t;
        if (std::fabs(theta) > 1e150) {
          t = 0.5 / theta;
        } else {
          t = 1.0 / (std::fabs(theta) + std::sqrt(theta * theta + 1.0));
          if (theta < 0.0) t = -t;
        }
        const double c = 1.0 / std::sqrt(t * t + 1.0);
        const double s = t * c;
        // Rows p and q of J^T A J outside the 2 x 2 block, then the block,
        // then the columns from the rows (A stays exactly symmetric).
        for (std::size_t k = 0; k < n; ++k) {
          const double xp = row_p[k], xq = row_q[k];
          row_p[k] = c * xp - s * xq;
          row_q[k] = s * xp + c * xq;
        }
        row_p[p] = app - t * apq;
        row_q[q] = aqq + t * apq;
        row_p[q] = 0.0;
        row_q[p] = 0.0;
        for (std::size_t k = 0; k < n; ++k) {
          a[k * n + p] = row_p[k];
          a[k * n + q] = row_q[k];
        }
        double* const v_p = vectors.data() + p * n;
        double* const v_q = vectors.data() + q * n;
        for (std::size_t k = 0; k < n; ++k) {
          const double xp = v_p[k], xq = v_q[k];
          v_p[k] = c * xp - s * xq;
          v_q[k] = s * xp + c * xq;
        }
      }
    }
    if (!rotated) break;
  }
  // Descending values; equal values keep their index order.
  std::vector<std::size_t> order(n);
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](std::size_t i, std::size_t j) {
    return a[i * n + i] > a[j * n + j];
  });
  values.resize(n);
  std::vector<double> sorted(n * n);
  for (std::size_t k = 0; k < n; ++k) {
    values[k] = a[order[k] * n + order[k]];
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
  // matrix for its block.
  std::vector<double> gram(N * Nd, 0.0);
  const std::size_t groups = (N + kM2LGroup - 1) / kM2LGroup;
  parallel_for_blocks(groups, kGramGroupsPerBlock, allow_threads,
                      [&](std::size_t begin, std::size_t end) {
    const std::size_t first_row = begin * kM2LGroup;
    const std::size_t last_row = std::min(N, end * kM2LGroup);
    std::vector<double> K, rows((last_row - first_row) * Nd, 0.0);
    for (std::size_t m = 0; m < used; ++m) {
      const double* columns = matrix_in_double(table, m, Nd, K);
      for (std::size_t j = first_row; j < last_row; ++j)
        for (std::size_t c = 0; c < N; ++c) rows[(j - first_row) * Nd + c] = columns[c * Nd + j];
      for (std::size_t group = begin; group < end; ++group) {
        const std::size_t j0 = group * kM2LGroup;
        const std::size_t j1 = std::min(N, j0 + kM2LGroup);
        if (j1 - j0 == static_cast<std::size_t>(kM2LGroup)) {
          const double* x[kM2LGroup];
          double* y[kM2LGroup];
          for (int g = 0; g < kM2LGroup; ++g) {
            x[g] = rows.data() + (j0 + g - first_row) * Nd;
            y[g] = gram.data() + (j0 + g) * Nd;
          }
          add_group(rows_through(j1 - 1), Nd, N, columns, x, y);
        } else {
          for (std::size_t j = j0; j < j1; ++j) {
            const double* x[1] = {rows.data() + (j - first_row) * Nd};
            double* y[1] = {gram.data() + j * Nd};
            add_single(rows_through(j), Nd, N, columns, x, y);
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

  // C_m = U^T (K_m U): T = K_m U by columns (Nd), then U^T T with U^T by
  // columns of Rd (U's rows); each matrix is one thread's output.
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
      std::size_t k = 0;
      for (; k + kM2LGroup <= rank; k += kM2LGroup) {
        const double* x[kM2LGroup];
        double* y[kM2LGroup];
        for (int g = 0; g < kM2LGroup; ++g) {
          x[g] = vectors.data() + (k + g) * N;
          y[g] = T.data() + (k + g) * Nd;
        }
        add_group(Nd, Nd, N, columns, x, y);
      }
      for (; k < rank; ++k) {
        const double* x[1] = {vectors.data() + k * N};
        double* y[1] = {T.data() + k * Nd};
        add_single(Nd, Nd, N, columns, x, y);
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
