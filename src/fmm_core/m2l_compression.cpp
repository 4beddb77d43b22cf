// Compressed M2L offset tables: the Gram matrix of a level's far-offset
// matrices, its eigenvectors (Householder tridiagonalisation, implicit QL)
// and the small matrices C_s = U^T K_s U (vorn/m2l_compression.hpp).
#include "vorn/m2l_compression.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <numeric>
#include <ctime>
#include <utility>
#include <type_traits>
#include <vector>

#include "vorn/group_product.hpp"
#include "vorn/monitor.hpp"
#include "vorn/parallel.hpp"
#include "vorn/tolerance_model.hpp"
#include "vorn/tuning.hpp"

namespace vorn {

static_assert(kGramPanelRows % Lanes<double>::count == 0, "panels of whole vectors");

void symmetric_eigen(std::size_t n, std::vector<double>& a, std::vector<double>& values,
                     std::vector<double>& vectors, bool allow_threads) {
  values.assign(n, 0.0);
  vectors.assign(n * n, 0.0);
  if (n == 0) return;
  const auto z = [&](std::size_t i, std::size_t j) -> double& { return a[i * n + j]; };
  std::vector<double> d(n, 0.0), e(n, 0.0), g_of(n, 0.0);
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
        const double* const u = &z(i, 0);
        // e[j] = (A u)_j / h with A's lower triangle read by rows: the sum
        // of row j up to the diagonal, then column j below it one row at a
        // time, so that every sum takes its terms in ascending k. (Shared
        // between threads, these short steps took longer.)
        for (std::size_t j = 0; j < i; ++j) {
          z(j, i) = u[j] / h;
          const double* const row = &z(j, 0);
          double sum = 0.0;
          for (std::size_t k = 0; k <= j; ++k) sum = sum + row[k] * u[k];
          e[j] = sum;
        }
        for (std::size_t k = 1; k < i; ++k) {
          const double uk = u[k];
          const double* const row = &z(k, 0);
          for (std::size_t j = 0; j < k; ++j) e[j] = e[j] + row[j] * uk;
        }
        f = 0.0;
        for (std::size_t j = 0; j < i; ++j) {
          e[j] = e[j] / h;
          f = f + e[j] * u[j];
        }
        const double hh = f / (h + h);
        for (std::size_t j = 0; j < i; ++j) e[j] = e[j] - hh * u[j];
        for (std::size_t j = 0; j < i; ++j) {
          const double fj = u[j], gj = e[j];
          double* const row = &z(j, 0);
          for (std::size_t k = 0; k <= j; ++k) row[k] = row[k] - (fj * e[k] + gj * u[k]);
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
      // g_j = sum_k z(i, k) z(k, j), then column j less g_j times column i:
      // each g_j reads column j alone, so every sum comes first; both loops
      // walk rows, each sum still in ascending k.
      double* const g = g_of.data();
      parallel_for_blocks(i, kEigenColumnBlock, allow_threads,
                          [&](std::size_t begin, std::size_t end) {
        std::fill(g + begin, g + end, 0.0);
        for (std::size_t k = 0; k < i; ++k) {
          const double u = z(i, k);
          const double* const row = &z(k, 0);
          for (std::size_t j = begin; j < end; ++j) g[j] = g[j] + u * row[j];
        }
        for (std::size_t k = 0; k < i; ++k) {
          const double u = z(k, i);
          double* const row = &z(k, 0);
          for (std::size_t j = begin; j < end; ++j) row[j] = row[j] - g[j] * u;
        }
      });
    }
    d[i] = z(i, i);
    z(i, i) = 1.0;
    for (std::size_t j = 0; j < i; ++j) z(j, i) = z(i, j) = 0.0;
  }
  // The transformation by rows (row k = column k of Q): the QL rotations
  // below then update two contiguous rows.
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < n; ++j) vectors[i * n + j] = z(j, i);

  // Implicit QL with Wilkinson shifts on the tridiagonal matrix. The
  // rotations of the vectors do not feed back into d and e: they are kept
  // and applied in batches, every column block of the rows taking all of a
  // batch in order (each entry sees the same operations as one rotation at
  // a time would give it).
  struct Rotation {
    std::size_t row;
    double c, s;
  };
  std::vector<Rotation> pending;
  pending.reserve(kEigenPendingRotations);
  const auto rotate = [&] {
    parallel_for_blocks(n, kEigenColumnBlock, allow_threads,
                        [&](std::size_t begin, std::size_t end) {
      for (const Rotation& r : pending) {
        double* const v0 = vectors.data() + r.row * n;
        double* const v1 = v0 + n;
        const double c = r.c, s = r.s;
        for (std::size_t k = begin; k < end; ++k) {
          const double f = v1[k];
          v1[k] = s * v0[k] + c * f;
          v0[k] = c * v0[k] - s * f;
        }
      }
    });
    pending.clear();
  };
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
      if (pending.size() + (m - l) > kEigenPendingRotations) rotate();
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
        pending.push_back({i, c, s});
      }
      if (underflow) continue;
      d[l] = d[l] - p;
      e[l] = g;
      e[m] = 0.0;
    } while (m != l);
  }
  rotate();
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

std::size_t grid_power(std::size_t m, int dim) {
  std::size_t cells = 1;
  for (int d = 0; d < dim; ++d) cells *= m;
  return cells;
}

}  // namespace

OffsetSymmetry offset_symmetry(int dim, std::size_t N, const std::vector<int>& compact) {
  OffsetSymmetry symmetry;
  if (dim < 1 || N == 0) return symmetry;
  std::size_t m = 1;
  while (grid_power(m + 1, dim) <= N) ++m;
  if (grid_power(m, dim) != N) return symmetry;
  const int offsets = kOffsetRange;
  // Signed axis permutations g: (g v)_d = sign_d v_{axes[d]}; the axis
  // permutations in lexicographic order, each with every sign pattern (bit
  // d of `flips` negates axis d), the identity first.
  std::vector<int> axes(static_cast<std::size_t>(dim));
  std::iota(axes.begin(), axes.end(), 0);
  std::vector<std::pair<std::vector<int>, unsigned>> group;
  do {
    for (unsigned flips = 0; flips < (1u << dim); ++flips) group.emplace_back(axes, flips);
  } while (std::next_permutation(axes.begin(), axes.end()));
  const auto apply = [&](const std::pair<std::vector<int>, unsigned>& g, const std::vector<int>& v) {
    std::vector<int> w(v.size());
    for (int d = 0; d < dim; ++d) {
      const int x = v[static_cast<std::size_t>(g.first[d])];
      w[d] = (g.second >> d) & 1u ? -x : x;
    }
    return w;
  };
  // Nodes as centred integer vectors 2 i_d - (m - 1) (last axis fastest),
  // slots as offsets (axis 0 most significant, offsets -3 .. 3).
  const auto node_vector = [&](std::size_t r) {
    std::vector<int> v(static_cast<std::size_t>(dim));
    for (int d = dim - 1; d >= 0; --d, r /= m) v[d] = 2 * static_cast<int>(r % m) - static_cast<int>(m - 1);
    return v;
  };
  const auto node_index = [&](const std::vector<int>& v) {
    std::size_t r = 0;
    for (int d = 0; d < dim; ++d) r = r * m + static_cast<std::size_t>((v[d] + static_cast<int>(m - 1)) / 2);
    return r;
  };
  const auto slot_vector = [&](int slot) {
    std::vector<int> v(static_cast<std::size_t>(dim));
    for (int d = dim - 1; d >= 0; --d, slot /= offsets) v[d] = slot % offsets - offsets / 2;
    return v;
  };
  const auto slot_index = [&](const std::vector<int>& v) {
    int slot = 0;
    for (int d = 0; d < dim; ++d) slot = slot * offsets + v[d] + offsets / 2;
    return slot;
  };
  symmetry.node_maps.assign(group.size(), std::vector<std::uint32_t>(N));
  for (std::size_t g = 0; g < group.size(); ++g)
    for (std::size_t r = 0; r < N; ++r)
      symmetry.node_maps[g][r] = static_cast<std::uint32_t>(node_index(apply(group[g], node_vector(r))));
  const std::size_t slots = compact.size();
  symmetry.representative.assign(slots, -1);
  symmetry.map.assign(slots, -1);
  for (std::size_t slot = 0; slot < slots; ++slot) {
    if (compact[slot] < 0 || symmetry.representative[slot] >= 0) continue;
    const std::vector<int> offset = slot_vector(static_cast<int>(slot));
    for (std::size_t g = 0; g < group.size(); ++g) {
      const int image = slot_index(apply(group[g], offset));
      if (image < 0 || static_cast<std::size_t>(image) >= slots || compact[image] < 0 ||
          symmetry.representative[image] >= 0)
        continue;
      symmetry.representative[image] = static_cast<int>(slot);
      symmetry.map[image] = static_cast<int>(g);
    }
  }
  return symmetry;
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

double process_cpu_seconds() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + 1e-9 * static_cast<double>(now.tv_nsec);
}

// The orbits of the used slots: each representative (ascending) with the
// slots of its orbit (ascending); without symmetry every used slot alone.
struct Orbit {
  int representative;
  std::vector<int> slots;
};

template <class Scalar>
std::vector<Orbit> orbits_of(const OffsetTable<Scalar>& table, const OffsetSymmetry* symmetry) {
  std::vector<Orbit> orbits;
  std::vector<int> position(table.compact.size(), -1);
  for (std::size_t slot = 0; slot < table.compact.size(); ++slot) {
    if (symmetry ? symmetry->representative[slot] < 0 : table.compact[slot] < 0) continue;
    const int representative =
        symmetry ? symmetry->representative[slot] : static_cast<int>(slot);
    if (position[representative] < 0) {
      position[representative] = static_cast<int>(orbits.size());
      orbits.push_back({representative, {}});
    }
    orbits[position[representative]].slots.push_back(static_cast<int>(slot));
  }
  return orbits;
}

// gram (N x Nd, by columns) += sum over the listed matrices (ascending) of
// K_m K_m^T: the upper triangle (rows 0 .. j of column j, rounded up to
// whole vectors). Threads share the columns in blocks of groups, each
// walking every matrix for its block, a panel of rows at a time.
template <class Scalar>
void add_gram(const OffsetTable<Scalar>& table, const std::vector<std::size_t>& matrices,
              bool allow_threads, std::vector<double>& gram) {
  const std::size_t N = table.N;
  const std::size_t Nd = padded_rows<double>(N);
  const auto add_group = group_product<double, kM2LGroup>(active_isa());
  const auto add_single = group_product<double, 1>(active_isa());
  constexpr std::size_t L = Lanes<double>::count;
  const auto rows_through = [&](std::size_t j) { return (j + 1 + L - 1) / L * L; };
  const std::size_t groups = (N + kM2LGroup - 1) / kM2LGroup;
  parallel_for_blocks(groups, kGramGroupsPerBlock, allow_threads,
                      [&](std::size_t begin, std::size_t end) {
    const std::size_t first_row = begin * kM2LGroup;
    const std::size_t last_row = std::min(N, end * kM2LGroup);
    std::vector<double> K, block_rows((last_row - first_row) * Nd, 0.0);
    for (const std::size_t m : matrices) {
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
}

// The Gram matrix, N x N row-major with both triangles. Without symmetry
// one pass over every used matrix; with it, each representative's product
// (representatives ascending) is added for every slot t of its orbit
// (ascending) with rows and columns permuted: G[i][j] += G_s[psi(i)][psi(j)],
// psi the inverse of phi_{map[t]}.
template <class Scalar>
std::vector<double> gram_matrix(const OffsetTable<Scalar>& table, const std::vector<Orbit>& orbits,
                                const OffsetSymmetry* symmetry, bool allow_threads) {
  const std::size_t N = table.N;
  const std::size_t Nd = padded_rows<double>(N);
  std::vector<double> a(N * N, 0.0);
  if (!symmetry) {
    std::vector<std::size_t> matrices;
    for (const Orbit& orbit : orbits)
      matrices.push_back(static_cast<std::size_t>(table.compact[orbit.representative]));
    std::vector<double> gram(N * Nd, 0.0);
    add_gram(table, matrices, allow_threads, gram);
    for (std::size_t j = 0; j < N; ++j)
      for (std::size_t i = 0; i <= j; ++i) a[i * N + j] = a[j * N + i] = gram[j * Nd + i];
    return a;
  }
  std::vector<std::vector<std::uint32_t>> inverse(symmetry->node_maps.size());
  std::vector<double> gram(N * Nd), full(N * N);
  for (const Orbit& orbit : orbits) {
    checkpoint();
    std::fill(gram.begin(), gram.end(), 0.0);
    add_gram(table, {static_cast<std::size_t>(table.compact[orbit.representative])},
             allow_threads, gram);
    for (std::size_t j = 0; j < N; ++j)
      for (std::size_t i = 0; i <= j; ++i) full[i * N + j] = full[j * N + i] = gram[j * Nd + i];
    std::vector<const std::uint32_t*> maps;
    for (const int slot : orbit.slots) {
      const std::size_t g = static_cast<std::size_t>(symmetry->map[slot]);
      if (inverse[g].empty()) {
        inverse[g].resize(N);
        for (std::size_t r = 0; r < N; ++r) inverse[g][symmetry->node_maps[g][r]] = static_cast<std::uint32_t>(r);
      }
      maps.push_back(inverse[g].data());
    }
    parallel_for_blocks(N, kGramPanelRows, allow_threads, [&](std::size_t begin, std::size_t end) {
      for (std::size_t i = begin; i < end; ++i) {
        double* row = a.data() + i * N;
        for (const std::uint32_t* psi : maps) {
          const double* from = full.data() + std::size_t{psi[i]} * N;
          for (std::size_t j = 0; j < N; ++j) row[j] = row[j] + from[psi[j]];
        }
      }
    });
  }
  return a;
}


// The eigenvalues above `cut` (descending values); with symmetry, values
// equal to the last one kept (to kSymmetricClusterGap) join it: a basis that
// cuts through an eigenspace would not map onto itself.
std::size_t rank_above(const std::vector<double>& values, double cut, bool symmetric) {
  const std::size_t n = values.size();
  std::size_t rank = 0;
  while (rank < n && values[rank] > cut) ++rank;
  if (symmetric)
    while (rank > 0 && rank < n && values[rank] >= values[rank - 1] * (1.0 - kSymmetricClusterGap))
      ++rank;
  return rank;
}

// x -= U (U^T x) for the first `count` rows of `vectors` (unit, orthogonal),
// dot products and updates in ascending order.
void project_out(const std::vector<double>& vectors, std::size_t count, std::size_t N, double* x) {
  for (std::size_t k = 0; k < count; ++k) {
    const double* u = vectors.data() + k * N;
    double dot = 0.0;
    for (std::size_t i = 0; i < N; ++i) dot = dot + u[i] * x[i];
    for (std::size_t i = 0; i < N; ++i) x[i] = x[i] - dot * u[i];
  }
}

// project_out for each of `count` columns x[c], kProjectedColumns at a
// time side by side (each column's sums in its own order, as project_out
// takes them): the dot products' additions then overlap.
void project_out_columns(const std::vector<double>& vectors, std::size_t rows, std::size_t N,
                         double* const* x, std::size_t count) {
  constexpr std::size_t G = kProjectedColumns;
  std::vector<double> block(N * G);
  for (std::size_t c0 = 0; c0 < count; c0 += G) {
    const std::size_t width = std::min(G, count - c0);
    std::fill(block.begin(), block.end(), 0.0);
    for (std::size_t c = 0; c < width; ++c)
      for (std::size_t i = 0; i < N; ++i) block[i * G + c] = x[c0 + c][i];
    for (std::size_t k = 0; k < rows; ++k) {
      const double* u = vectors.data() + k * N;
      double dot[G] = {};
      for (std::size_t i = 0; i < N; ++i)
        for (std::size_t c = 0; c < G; ++c) dot[c] = dot[c] + u[i] * block[i * G + c];
      for (std::size_t i = 0; i < N; ++i)
        for (std::size_t c = 0; c < G; ++c) block[i * G + c] = block[i * G + c] - dot[c] * u[i];
    }
    for (std::size_t c = 0; c < width; ++c)
      for (std::size_t i = 0; i < N; ++i) x[c0 + c][i] = block[i * G + c];
  }
}

// The second stage of a factorisation below the Gram matrix's resolution.
// The first `leading` rows of `vectors` span the leading directions of the
// table; every representative's matrix less its part in them, K - U (U^T
// K), has a Gram matrix of its own whose eigenvalues are resolved relative
// to the largest left out, far below what the first stage resolves. Its
// eigenvectors above `cut` (absolute, in squares of singular values), made
// orthogonal to the first ones (twice, in a fixed order), follow them in
// `vectors`; returns the total rank (N or more: no compression pays).
template <class Scalar>
std::size_t deflated_rank(const OffsetTable<Scalar>& table, const std::vector<Orbit>& orbits,
                          const OffsetSymmetry* symmetry, bool allow_threads, std::size_t leading,
                          double cut, std::vector<double>& vectors) {
  const std::size_t N = table.N;
  const std::size_t Nd = padded_rows<double>(N);
  OffsetTable<double> rest;
  rest.N = N;
  rest.stride = Nd;
  rest.compact.assign(table.compact.size(), -1);
  for (std::size_t o = 0; o < orbits.size(); ++o)
    rest.compact[orbits[o].representative] = static_cast<int>(o);
  rest.columns.assign(orbits.size() * N * Nd, 0.0);
  parallel_for_blocks(orbits.size(), 1, allow_threads, [&](std::size_t begin, std::size_t end) {
    std::vector<double> Km;
    for (std::size_t o = begin; o < end; ++o) {
      checkpoint();
      const std::size_t m = static_cast<std::size_t>(table.compact[orbits[o].representative]);
      const double* columns = matrix_in_double(table, m, Nd, Km);
      std::vector<double*> rest_columns(N);
      for (std::size_t c = 0; c < N; ++c) {
        rest_columns[c] = rest.columns.data() + (o * N + c) * Nd;
        std::copy(columns + c * Nd, columns + c * Nd + N, rest_columns[c]);
      }
      project_out_columns(vectors, leading, N, rest_columns.data(), N);
    }
  });
  std::vector<double> a = gram_matrix(rest, orbits, symmetry, allow_threads);
  rest = OffsetTable<double>();
  std::vector<double> values, more;
  symmetric_eigen(N, a, values, more, allow_threads);
  const std::size_t added = rank_above(values, cut, symmetry != nullptr);
  if (leading + added >= N) return N;
  for (std::size_t k = 0; k < added; ++k) {
    double* v = more.data() + k * N;
    for (int pass = 0; pass < 2; ++pass) {
      project_out(vectors, leading + k, N, v);
      double norm = 0.0;
      for (std::size_t i = 0; i < N; ++i) norm = norm + v[i] * v[i];
      norm = std::sqrt(norm);
      for (std::size_t i = 0; i < N; ++i) v[i] = v[i] / norm;
    }
    std::copy(v, v + N, vectors.begin() + (leading + k) * N);
  }
  return leading + added;
}

// The most factor columns k for which the factors of an n x n small matrix
// cost at most kM2LFactorGain of its own multiply-adds (0: none pays); the
// pass runs over every stored entry, padding included.
template <class Scalar>
std::size_t largest_paying_factor_rank(std::size_t n, std::size_t stride) {
  std::size_t k = 0;
  while (k + 1 < n && static_cast<double>(small_block_entries<Scalar>(n, stride, k + 1)) <=
                          kM2LFactorGain * static_cast<double>(small_block_entries<Scalar>(n, stride, 0)))
    ++k;
  return k;
}

// Householder QR with column pivoting of the n x n matrix C (by columns of
// `stride`), stopped once the remaining columns' Frobenius norm (a bound of
// the error's spectral norm, hence of every entry of U (C - Q R P^T) U^T)
// is at most `cut`:
// C ~ Q R P^T with k columns of Q (a by columns of n) and the k rows of
// R P^T (b by columns of k). Returns k, or 0 when more than max_k columns
// would be needed. Every sum runs in ascending index order.
template <class Scalar>
std::size_t pivoted_factors(const Scalar* C, std::size_t n, std::size_t stride, double cut,
                            std::size_t max_k, std::vector<double>& a, std::vector<double>& b) {
  if (max_k == 0) return 0;
  // w by rows (w[r * n + c]): the column norms, the reflections' dot
  // products and their updates run across columns, each column's own sum
  // still in ascending row order.
  std::vector<double> w(n * n);
  for (std::size_t c = 0; c < n; ++c)
    for (std::size_t r = 0; r < n; ++r) w[r * n + c] = static_cast<double>(C[c * stride + r]);
  std::vector<std::size_t> column(n);
  std::iota(column.begin(), column.end(), std::size_t{0});
  std::vector<std::vector<double>> reflectors;  // v over rows i .. n-1
  std::vector<double> reflector_norms;          // v^T v (0: no reflection)
  std::vector<double> norm2(n), dot(n);
  const double cut2 = cut * cut;
  std::size_t k = 0;
  for (;; ++k) {
    // The remaining columns' norms (rows k ..), recomputed in full: no
    // down-dating, whose cancellation would misjudge small columns.
    std::fill(norm2.begin() + k, norm2.end(), 0.0);
    for (std::size_t r = k; r < n; ++r) {
      const double* row = w.data() + r * n;
      for (std::size_t j = k; j < n; ++j) norm2[j] = norm2[j] + row[j] * row[j];
    }
    std::size_t pivot = k;
    double largest = -1.0, remaining = 0.0;
    for (std::size_t j = k; j < n; ++j) {
      remaining = remaining + norm2[j];
      if (norm2[j] > largest) {
        largest = norm2[j];
        pivot = j;
      }
    }
    if (k == n || !(remaining > cut2)) break;
    if (k == max_k) return 0;
    if (pivot != k) {
      for (std::size_t r = 0; r < n; ++r) std::swap(w[r * n + pivot], w[r * n + k]);
      std::swap(column[pivot], column[k]);
    }
    const double alpha = w[k * n + k] >= 0.0 ? -std::sqrt(largest) : std::sqrt(largest);
    std::vector<double> v(n - k);
    for (std::size_t r = k; r < n; ++r) v[r - k] = w[r * n + k];
    v[0] = v[0] - alpha;
    double vv = 0.0;
    for (const double e : v) vv = vv + e * e;
    w[k * n + k] = alpha;
    for (std::size_t r = k + 1; r < n; ++r) w[r * n + k] = 0.0;
    if (vv > 0.0) {
      std::fill(dot.begin() + k + 1, dot.end(), 0.0);
      for (std::size_t r = 0; r < v.size(); ++r) {
        const double* row = w.data() + (k + r) * n;
        for (std::size_t j = k + 1; j < n; ++j) dot[j] = dot[j] + v[r] * row[j];
      }
      for (std::size_t j = k + 1; j < n; ++j) dot[j] = 2.0 * dot[j] / vv;
      for (std::size_t r = 0; r < v.size(); ++r) {
        double* row = w.data() + (k + r) * n;
        for (std::size_t j = k + 1; j < n; ++j) row[j] = row[j] - dot[j] * v[r];
      }
    }
    reflectors.push_back(std::move(v));
    reflector_norms.push_back(vv);
  }
  if (k == 0) return 0;
  // Q's first k columns: H_0 ... H_{k-1} e_c.
  a.assign(n * k, 0.0);
  for (std::size_t c = 0; c < k; ++c) {
    double* q = a.data() + c * n;
    q[c] = 1.0;
    for (std::size_t i = k; i-- > 0;) {
      if (!(reflector_norms[i] > 0.0)) continue;
      const std::vector<double>& v = reflectors[i];
      double dot = 0.0;
      for (std::size_t r = 0; r < v.size(); ++r) dot = dot + v[r] * q[i + r];
      const double f = 2.0 * dot / reflector_norms[i];
      for (std::size_t r = 0; r < v.size(); ++r) q[i + r] = q[i + r] - f * v[r];
    }
  }
  // R P^T: column j of R (rows 0 .. k-1) is column column[j] of C's factor.
  b.assign(n * k, 0.0);
  for (std::size_t j = 0; j < n; ++j)
    for (std::size_t r = 0; r < k && r <= j; ++r) b[column[j] * k + r] = w[r * n + j];
  return k;
}

}  // namespace

template <class Scalar>
std::vector<double> offset_gram(const OffsetTable<Scalar>& table, bool allow_threads,
                                const OffsetSymmetry* symmetry) {
  if (symmetry && symmetry->empty()) symmetry = nullptr;
  return gram_matrix(table, orbits_of(table, symmetry), symmetry, allow_threads);
}

template <class Scalar>
bool compress_offset_table(OffsetTable<Scalar>& table, double eps, bool allow_threads,
                           const OffsetSymmetry* symmetry, FactorisationSteps* steps,
                           const CompressionUse* use) {
  if (!(eps >= kM2LCompressionFloor) || table.compressed() || table.N == 0) return false;
  if (use && !compression_may_pay(use->dim, use->poly_ord, takes_two_stage_factorisation(eps),
                                  use->pairs))
    return false;
  for (const Scalar value : table.columns)
    if (!std::isfinite(value)) return false;
  if (symmetry && symmetry->empty()) symmetry = nullptr;
  if (symmetry && symmetry->representative.size() != table.compact.size()) return false;
  const std::size_t N = table.N;
  const std::size_t Nd = padded_rows<double>(N);
  const std::vector<Orbit> orbits = orbits_of(table, symmetry);
  if (orbits.empty()) return false;
  for (const Orbit& orbit : orbits)
    if (table.compact[orbit.representative] < 0) return false;
  // The compressed table numbers every used slot (ascending); with the
  // symmetries the full table may hold the representatives' matrices only.
  std::vector<int> compact(table.compact.size(), -1);
  int used = 0;
  for (const Orbit& orbit : orbits)
    for (const int slot : orbit.slots) compact[slot] = 0;
  for (int& number : compact)
    if (number == 0) number = used++;
  const auto kernels = matrix_products<double>(active_isa());
  double clock = steps ? process_cpu_seconds() : 0.0;
  const auto lap = [&](double FactorisationSteps::*step) {
    if (!steps) return;
    const double now = process_cpu_seconds();
    steps->*step += now - clock;
    clock = now;
  };
  if (steps) steps->orbits = orbits.size();

  std::vector<double> a = gram_matrix(table, orbits, symmetry, allow_threads);
  lap(&FactorisationSteps::gram);
  std::vector<double> values, vectors;
  symmetric_eigen(N, a, values, vectors, allow_threads);
  a = std::vector<double>();
  if (!(values[0] > 0.0) || !std::isfinite(values[0])) return false;
  const double largest = values[0];
  std::size_t rank;
  if (!takes_two_stage_factorisation(eps)) {
    rank = rank_above(values, eps * eps * largest, symmetry != nullptr);
  } else {
    // Singular values below the Gram matrix's resolution: the leading
    // directions (well resolved) first, then those of what the matrices
    // keep outside them.
    rank = rank_above(values, kM2LDeflationCut * kM2LDeflationCut * largest,
                      symmetry != nullptr);
    if (rank > 0 && rank < N)
      rank = deflated_rank(table, orbits, symmetry, allow_threads, rank, eps * eps * largest,
                           vectors);
  }
  lap(&FactorisationSteps::eigen);
  if (rank == 0 || rank >= N) return false;
  if (use && !compression_pays(use->dim, use->poly_ord, rank, use->pairs, use->boxes))
    return false;

  // C_m = U^T (K_m U): T = K_m U by columns (Nd, a panel of rows at a time),
  // then U^T T with U^T by columns of Rd (U's rows); each representative's
  // matrix is one thread's output, kept in double.
  const std::size_t Rd = padded_rows<double>(rank);
  const std::size_t Rs = padded_rows<Scalar>(rank);
  std::vector<double> ut(N * Rd, 0.0);
  for (std::size_t i = 0; i < N; ++i)
    for (std::size_t k = 0; k < rank; ++k) ut[i * Rd + k] = vectors[k * N + i];
  std::vector<double> direct(orbits.size() * rank * Rd, 0.0);
  parallel_for_blocks(orbits.size(), 1, allow_threads, [&](std::size_t begin, std::size_t end) {
    std::vector<double> Km, T(rank * Nd);
    for (std::size_t o = begin; o < end; ++o) {
      const std::size_t m = static_cast<std::size_t>(table.compact[orbits[o].representative]);
      const double* columns = matrix_in_double(table, m, Nd, Km);
      std::fill(T.begin(), T.end(), 0.0);
      for (std::size_t r0 = 0; r0 < Nd; r0 += kGramPanelRows) {
        const std::size_t rows = std::min(Nd, r0 + kGramPanelRows) - r0;
        add_products<double>(
            kernels, rows, Nd, N, columns + r0, rank,
            [&](std::size_t k) { return vectors.data() + k * N; },
            [&](std::size_t k) { return T.data() + k * Nd + r0; });
      }
      double* C = direct.data() + o * rank * Rd;
      add_products<double>(
          kernels, Rd, Rd, N, ut.data(), rank,
          [&](std::size_t k) { return T.data() + k * Nd; },
          [&](std::size_t k) { return C + k * Rd; });
    }
  });
  // Each used slot's block (vorn/operator_tables.hpp): its small matrix C,
  // or C's thin factors A and B where they pay. The representatives' C are
  // factored (pivoted_factors, in double); every other slot of an orbit
  // takes its representative's factors rotated, or its matrix rotated where
  // the representative keeps its matrix.
  const double cut = kM2LFactorCut * eps * std::sqrt(largest);
  const std::size_t max_k = largest_paying_factor_rank<Scalar>(rank, Rs);
  std::vector<std::vector<Scalar>> blocks(static_cast<std::size_t>(used));
  std::vector<std::size_t> ranks(static_cast<std::size_t>(used), 0);
  const auto store_matrix = [&](int slot, const double* C) {
    const std::size_t m = static_cast<std::size_t>(compact[slot]);
    blocks[m].assign(small_block_entries<Scalar>(rank, Rs, 0), Scalar(0));
    for (std::size_t b = 0; b < rank; ++b)
      for (std::size_t k = 0; k < rank; ++k)
        blocks[m][b * Rs + k] = static_cast<Scalar>(C[b * Rd + k]);
    ranks[m] = 0;
  };
  // A by columns of a_stride (rank entries each), B by columns of b_stride
  // (k entries each).
  const auto store_factors = [&](int slot, std::size_t k, const double* A, std::size_t a_stride,
                                 const double* B, std::size_t b_stride) {
    const std::size_t m = static_cast<std::size_t>(compact[slot]);
    const std::size_t ks = padded_rows<Scalar>(k);
    std::vector<Scalar>& block = blocks[m];
    block.assign(small_block_entries<Scalar>(rank, Rs, k), Scalar(0));
    for (std::size_t c = 0; c < k; ++c)
      for (std::size_t r = 0; r < rank; ++r)
        block[c * Rs + r] = static_cast<Scalar>(A[c * a_stride + r]);
    Scalar* right = block.data() + k * Rs;
    for (std::size_t c = 0; c < rank; ++c)
      for (std::size_t r = 0; r < k; ++r) right[c * ks + r] = static_cast<Scalar>(B[c * b_stride + r]);
    ranks[m] = k;
  };
  // Each representative's factors in double: A by columns of rank, B by
  // columns of k padded to whole vectors (as the rotations below read it).
  std::vector<std::size_t> orbit_k(orbits.size(), 0);
  std::vector<std::vector<double>> orbit_a(orbits.size()), orbit_b(orbits.size());
  parallel_for_blocks(orbits.size(), 1, allow_threads, [&](std::size_t begin, std::size_t end) {
    std::vector<double> b;
    for (std::size_t o = begin; o < end; ++o) {
      const double* C = direct.data() + o * rank * Rd;
      const std::size_t k = pivoted_factors(C, rank, Rd, cut, max_k, orbit_a[o], b);
      orbit_k[o] = k;
      const int slot = orbits[o].representative;
      if (k == 0) {
        store_matrix(slot, C);
        continue;
      }
      const std::size_t kd = padded_rows<double>(k);
      orbit_b[o].assign(rank * kd, 0.0);
      for (std::size_t c = 0; c < rank; ++c)
        for (std::size_t r = 0; r < k; ++r) orbit_b[o][c * kd + r] = b[c * k + r];
      store_factors(slot, k, orbit_a[o].data(), rank, orbit_b[o].data(), kd);
    }
  });
  if (symmetry) {
    // The other slots by symmetry, g by g: R = U^T P_g^T U by columns
    // (column b = U^T x_b, x_b[r] = U[phi_g(r)][b]) and by rows (R^T by
    // columns), then for every slot t = g(s) whose mirror -t (slot count -
    // 1 - t, in the same orbit) comes later the factors R^T A_s and B_s R,
    // or C_t = R^T (C_s R) where s keeps its matrix; the others are the
    // transposes of their mirrors' (K_{-t} = K_t^T).
    const int last = static_cast<int>(compact.size()) - 1;
    std::vector<std::vector<std::pair<int, std::size_t>>> by_map(symmetry->node_maps.size());
    std::vector<int> mirrored;
    for (std::size_t o = 0; o < orbits.size(); ++o)
      for (const int slot : orbits[o].slots) {
        if (slot == orbits[o].representative) continue;
        if (last - slot < slot && compact[last - slot] >= 0) {
          mirrored.push_back(slot);
        } else {
          by_map[static_cast<std::size_t>(symmetry->map[slot])].emplace_back(slot, o);
        }
      }
    std::vector<double> R(rank * Rd), Rt(rank * Rd), permuted(rank * N);
    for (std::size_t g = 0; g < by_map.size(); ++g) {
      if (by_map[g].empty()) continue;
      checkpoint();
      const std::vector<std::uint32_t>& phi = symmetry->node_maps[g];
      for (std::size_t b = 0; b < rank; ++b)
        for (std::size_t r = 0; r < N; ++r) permuted[b * N + r] = vectors[b * N + phi[r]];
      std::fill(R.begin(), R.end(), 0.0);
      parallel_for_blocks(rank, kM2LGroup, allow_threads, [&](std::size_t begin, std::size_t end) {
        add_products<double>(
            kernels, Rd, Rd, N, ut.data(), end - begin,
            [&](std::size_t k) { return permuted.data() + (begin + k) * N; },
            [&](std::size_t k) { return R.data() + (begin + k) * Rd; });
      });
      std::fill(Rt.begin(), Rt.end(), 0.0);
      for (std::size_t b = 0; b < rank; ++b)
        for (std::size_t k = 0; k < rank; ++k) Rt[k * Rd + b] = R[b * Rd + k];
      const auto& slots = by_map[g];
      parallel_for_blocks(slots.size(), 1, allow_threads, [&](std::size_t begin, std::size_t end) {
        std::vector<double> Y, C;
        for (std::size_t i = begin; i < end; ++i) {
          const std::size_t o = slots[i].second;
          const std::size_t k = orbit_k[o];
          if (k > 0) {
            // A_t = R^T A_s (k columns of Rd), B_t = B_s R (rank columns
            // of kd).
            const std::size_t kd = padded_rows<double>(k);
            Y.assign(k * Rd, 0.0);
            C.assign(rank * kd, 0.0);
            add_products<double>(
                kernels, Rd, Rd, rank, Rt.data(), k,
                [&](std::size_t c) { return orbit_a[o].data() + c * rank; },
                [&](std::size_t c) { return Y.data() + c * Rd; });
            add_products<double>(
                kernels, kd, kd, rank, orbit_b[o].data(), rank,
                [&](std::size_t c) { return R.data() + c * Rd; },
                [&](std::size_t c) { return C.data() + c * kd; });
            store_factors(slots[i].first, k, Y.data(), Rd, C.data(), kd);
            continue;
          }
          const double* Cs = direct.data() + o * rank * Rd;
          Y.assign(rank * Rd, 0.0);
          C.assign(rank * Rd, 0.0);
          add_products<double>(
              kernels, Rd, Rd, rank, Cs, rank,
              [&](std::size_t c) { return R.data() + c * Rd; },
              [&](std::size_t c) { return Y.data() + c * Rd; });
          add_products<double>(
              kernels, Rd, Rd, rank, Rt.data(), rank,
              [&](std::size_t c) { return Y.data() + c * Rd; },
              [&](std::size_t c) { return C.data() + c * Rd; });
          store_matrix(slots[i].first, C.data());
        }
      });
    }
    // C_{-t} = C_t^T: the transposed matrix, or the factors B_t^T, A_t^T.
    for (const int slot : mirrored) {
      const std::size_t source = static_cast<std::size_t>(compact[last - slot]);
      const std::size_t m = static_cast<std::size_t>(compact[slot]);
      const std::size_t k = ranks[source];
      const Scalar* from = blocks[source].data();
      std::vector<Scalar>& out = blocks[m];
      out.assign(blocks[source].size(), Scalar(0));
      ranks[m] = k;
      if (k == 0) {
        for (std::size_t b = 0; b < rank; ++b)
          for (std::size_t c = 0; c < rank; ++c) out[b * Rs + c] = from[c * Rs + b];
        continue;
      }
      const std::size_t ks = padded_rows<Scalar>(k);
      const Scalar* A = from;
      const Scalar* B = from + k * Rs;
      for (std::size_t c = 0; c < k; ++c)
        for (std::size_t j = 0; j < rank; ++j) {
          out[c * Rs + j] = B[j * ks + c];
          out[k * Rs + j * ks + c] = A[c * Rs + j];
        }
    }
  }
  std::vector<Scalar> small;
  std::vector<std::size_t> offsets(static_cast<std::size_t>(used), 0);
  std::size_t total = 0;
  for (std::size_t m = 0; m < blocks.size(); ++m) {
    offsets[m] = total;
    total += blocks[m].size();
  }
  small.reserve(total);
  for (const std::vector<Scalar>& block : blocks) small.insert(small.end(), block.begin(), block.end());
  lap(&FactorisationSteps::small);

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
  table.small_offset.swap(offsets);
  table.factor_rank.swap(ranks);
  table.compact.swap(compact);
  table.columns = std::vector<Scalar>();
  return true;
}

template <class Scalar>
std::size_t small_block_entries(std::size_t rank, std::size_t rank_stride, std::size_t k) {
  return k == 0 ? rank * rank_stride : k * rank_stride + rank * padded_rows<Scalar>(k);
}

namespace {

// `scaled` becomes `table` with its small matrices scaled (a factored
// slot's left factor takes the whole scaling). The copy assignment reuses
// the memory `scaled` holds.
template <class Scalar, class Scale>
void copy_with_small_matrices_scaled(const OffsetTable<Scalar>& table, Scale scale,
                                     OffsetTable<Scalar>& scaled) {
  scaled = table;
  for (std::size_t m = 0; m < scaled.small_offset.size(); ++m) {
    const std::size_t k = scaled.factor_rank[m];
    const std::size_t entries = k == 0 ? scaled.rank * scaled.rank_stride : k * scaled.rank_stride;
    Scalar* block = scaled.small.data() + scaled.small_offset[m];
    for (std::size_t e = 0; e < entries; ++e) block[e] = scale(block[e]);
  }
}

}  // namespace

template <class Scalar>
OffsetTable<Scalar> scaled_offset_table(const OffsetTable<Scalar>& table, int exponent) {
  OffsetTable<Scalar> scaled;
  copy_with_small_matrices_scaled(
      table, [&](Scalar v) { return std::ldexp(v, exponent); }, scaled);
  return scaled;
}

template <class Scalar>
void scale_offset_table_into(const OffsetTable<Scalar>& table, double factor,
                             OffsetTable<Scalar>& scaled) {
  copy_with_small_matrices_scaled(
      table, [&](Scalar v) { return static_cast<Scalar>(static_cast<double>(v) * factor); },
      scaled);
}

template <class Scalar>
OffsetTable<Scalar> scaled_offset_table(const OffsetTable<Scalar>& table, double factor) {
  OffsetTable<Scalar> scaled;
  scale_offset_table_into(table, factor, scaled);
  return scaled;
}

template bool compress_offset_table(OffsetTable<float>&, double, bool, const OffsetSymmetry*,
                                     FactorisationSteps*, const CompressionUse*);
template bool compress_offset_table(OffsetTable<double>&, double, bool, const OffsetSymmetry*,
                                     FactorisationSteps*, const CompressionUse*);
template std::vector<double> offset_gram(const OffsetTable<float>&, bool, const OffsetSymmetry*);
template std::vector<double> offset_gram(const OffsetTable<double>&, bool, const OffsetSymmetry*);
template std::size_t small_block_entries<float>(std::size_t, std::size_t, std::size_t);
template std::size_t small_block_entries<double>(std::size_t, std::size_t, std::size_t);
template OffsetTable<float> scaled_offset_table(const OffsetTable<float>&, int);
template OffsetTable<double> scaled_offset_table(const OffsetTable<double>&, int);
template OffsetTable<float> scaled_offset_table(const OffsetTable<float>&, double);
template OffsetTable<double> scaled_offset_table(const OffsetTable<double>&, double);
template void scale_offset_table_into(const OffsetTable<float>&, double, OffsetTable<float>&);
template void scale_offset_table_into(const OffsetTable<double>&, double, OffsetTable<double>&);

}  // namespace vorn
