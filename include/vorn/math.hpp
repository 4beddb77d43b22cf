// Numeric kernels: Chebyshev basis, dense vector/matrix routines and the GCR
// linear solver. Free functions, provided for float and double.
#pragma once

#include <cstddef>
#include <cstring>
#include <vector>

namespace vorn {

// ---- Chebyshev basis ------------------------------------------------------

// T_n(x) = cos(n * arccos(x)), x in [-1, 1], n >= 0; fatal otherwise.
template <class Scalar>
Scalar Chebyshev(int n, Scalar x);

// S_n(x, y) = 1/n + (2/n) * sum_{k=1}^{n-1} T_k(x) T_k(y): the Lagrange weight
// of Chebyshev node x at point y when n nodes are used; n > 0.
template <class Scalar>
Scalar SChebyshev(int n, Scalar x, Scalar y);

// The m roots of T_m, cos(((2j) + 1) / (2m) * pi) for j = 0 .. m-1 with
// pi = 3.141592653589793, in double and in descending order: the Chebyshev
// nodes of the first kind.
std::vector<double> chebyshev_roots(int m);

// Tabulation of the very values Chebyshev and SChebyshev compute, for loops
// that need S_m for many (node, point) pairs sharing few coordinates:
// T[k] = Chebyshev(k, x) for k = 0 .. m-1, with one arc cosine per x.
// x must lie in [-1, 1] (same check and message as Chebyshev).
template <class Scalar>
void tabulate_chebyshev(int m, Scalar x, Scalar* T);

// The same row by the three-term recurrence T_{k+1} = 2x T_k - T_{k-1} in
// double, each value rounded to Scalar: no arc cosine and no cosine, about
// ten times cheaper. It is exact at x = -1, 0 and 1, and within a few units
// of rounding times k^2 of tabulate_chebyshev elsewhere (a test bounds
// it). Solves with a tolerance tabulate their points this way
// (ChebyshevBasis::rows_by_recurrence); the literal rows stay for the nodes
// and for every solve without one.
template <class Scalar>
void tabulate_chebyshev_by_recurrence(int m, Scalar x, Scalar* T);

// A point's row, the literal way or by the recurrence.
template <class Scalar>
inline void tabulate_point_row(bool by_recurrence, int m, Scalar x, Scalar* T) {
  if (by_recurrence) {
    tabulate_chebyshev_by_recurrence(m, x, T);
  } else {
    tabulate_chebyshev(m, x, T);
  }
}

// S_m(x, y) from two rows made by tabulate_chebyshev, added in the order of
// SChebyshev: bit-identical to SChebyshev(m, x, y). m must be > 0.
template <class Scalar>
inline Scalar SChebyshev_from_rows(int m, const Scalar* Tx, const Scalar* Ty) {
  Scalar s = Scalar(1) / static_cast<Scalar>(m);
  const Scalar c = Scalar(2) / static_cast<Scalar>(m);
  for (int k = 1; k < m; ++k) s = s + (Tx[k] * c) * Ty[k];
  return s;
}

// dT[k] = T_k'(x) = k U_{k-1}(x) for k = 0 .. m-1, the U_k by their
// three-term recurrence in double (no arc cosine: exact at x = +-1).
template <class Scalar>
inline void tabulate_chebyshev_derivative(int m, Scalar x, Scalar* dT) {
  double previous = 0.0, u = 1.0;  // U_{k-2}, U_{k-1}
  const double x2 = 2.0 * static_cast<double>(x);
  if (m > 0) dT[0] = Scalar(0);
  for (int k = 1; k < m; ++k) {
    dT[k] = static_cast<Scalar>(static_cast<double>(k) * u);
    const double next = x2 * u - previous;
    previous = u;
    u = next;
  }
}

// d/dx S_m(x, y) from a row of tabulate_chebyshev_derivative at x and a row
// of tabulate_chebyshev at y, the terms in the order of SChebyshev_from_rows.
template <class Scalar>
inline Scalar SChebyshev_slope_from_rows(int m, const Scalar* dTx, const Scalar* Ty) {
  Scalar s = Scalar(0);
  const Scalar c = Scalar(2) / static_cast<Scalar>(m);
  for (int k = 1; k < m; ++k) s = s + (dTx[k] * c) * Ty[k];
  return s;
}

// The distinct values of a list of coordinates (compared bit for bit), their
// Chebyshev rows T_0 .. T_{m-1}, and for every entry of the list the number
// of its value. A node set has only m distinct coordinates per axis, so the
// operators tabulate each once. m must be > 0.
template <class Scalar>
struct TabulatedCoordinates {
  int m;
  std::vector<Scalar> values;
  std::vector<std::size_t> index_of;
  std::vector<Scalar> rows;  // values.size() rows of m entries

  TabulatedCoordinates(int m_, const std::vector<Scalar>& coordinates) : m(m_) {
    index_of.reserve(coordinates.size());
    for (const Scalar x : coordinates) {
      std::size_t u = 0;
      while (u < values.size() && std::memcmp(&values[u], &x, sizeof(Scalar)) != 0) ++u;
      if (u == values.size()) values.push_back(x);
      index_of.push_back(u);
    }
    rows.resize(values.size() * static_cast<std::size_t>(m));
    for (std::size_t u = 0; u < values.size(); ++u) tabulate_chebyshev(m, values[u], row(u));
  }

  // Coordinate k of every point of a list of fixed-size points.
  template <class Points>
  static TabulatedCoordinates along_axis(int m, const Points& points, int k) {
    std::vector<Scalar> coordinates;
    coordinates.reserve(points.size());
    for (const auto& p : points) coordinates.push_back(p[k]);
    return TabulatedCoordinates(m, coordinates);
  }

  const Scalar* row(std::size_t u) const { return rows.data() + u * static_cast<std::size_t>(m); }
  Scalar* row(std::size_t u) { return rows.data() + u * static_cast<std::size_t>(m); }
};

// ---- Dense routines (row-major matrices, sequential sums) -----------------

template <class Scalar>
void copy(std::size_t n, const Scalar* source, Scalar* destination);

template <class Scalar>
Scalar dot(std::size_t n, const Scalar* x, const Scalar* y);

template <class Scalar>
Scalar dot(const std::vector<Scalar>& x, const std::vector<Scalar>& y);

// sums[g] = dot(n, x[g], y[g]) for g < G, bit for bit: each sum takes its
// terms in ascending order, and the G sums run side by side so that no sum
// waits on the latency of its own previous addition.
template <class Scalar, int G>
inline void interleaved_dots(std::size_t n, const Scalar* const* x, const Scalar* const* y,
                             Scalar* sums) {
  Scalar s[G];
  for (int g = 0; g < G; ++g) s[g] = Scalar(0);
  for (std::size_t i = 0; i < n; ++i)
    for (int g = 0; g < G; ++g) s[g] = s[g] + x[g][i] * y[g][i];
  for (int g = 0; g < G; ++g) sums[g] = s[g];
}

// y = x * a + y
template <class Scalar>
void axpy(Scalar a, const std::vector<Scalar>& x, std::vector<Scalar>& y);

// y = alpha * A * x + beta * y; rows = |A| / |x|, y resized to rows.
template <class Scalar>
void matvec(Scalar alpha, const std::vector<Scalar>& A, const std::vector<Scalar>& x, Scalar beta,
            std::vector<Scalar>& y);
// The same with x given as K values in place (rows = |A| / K).
template <class Scalar>
void matvec(Scalar alpha, const std::vector<Scalar>& A, const Scalar* x, std::size_t K,
            Scalar beta, std::vector<Scalar>& y);

template <class Scalar>
void matvec(const std::vector<Scalar>& A, const std::vector<Scalar>& x, std::vector<Scalar>& y);

// C = alpha * A * B + beta * C with A M-by-K, B K-by-N, C M-by-N.
template <class Scalar>
void matmul(std::size_t M, std::size_t N, std::size_t K, Scalar alpha, const std::vector<Scalar>& A,
            const std::vector<Scalar>& B, Scalar beta, std::vector<Scalar>& C);

template <class Scalar>
void matmul(std::size_t M, std::size_t N, std::size_t K, const std::vector<Scalar>& A,
            const std::vector<Scalar>& B, std::vector<Scalar>& C);

// ---- Linear systems --------------------------------------------------------

// Generalized conjugate residual method, full orthogonalization, no restart,
// random start from rand(); stops when |r|^2 < 1e-6 or after
// min(max_iter, N) iterations.
template <class Scalar>
void solve_gcr(const std::vector<Scalar>& A, std::vector<Scalar>& x, const std::vector<Scalar>& b,
               std::size_t max_iter);

// solve_gcr with at most 100 iterations.
template <class Scalar>
void solve(const std::vector<Scalar>& A, std::vector<Scalar>& x, const std::vector<Scalar>& b);

}  // namespace vorn
