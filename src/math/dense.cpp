// Dense vector and matrix routines. Every sum runs in ascending index order
// in the Scalar type; that order fixes the rounding of the results.
#include <cstddef>
#include <vector>

#include "vorn/fatal.hpp"
#include "vorn/math.hpp"
#include "vorn/monitor.hpp"
#include "vorn/types.hpp"

namespace vorn {

// Copies upwards, so the ranges may overlap only if destination starts at or before source.
template <class Scalar>
void copy(std::size_t n, const Scalar* source, Scalar* destination) {
  for (std::size_t i = 0; i < n; ++i) destination[i] = source[i];
}

// Adds from a zero start, so n = 0 returns zero without reading either pointer.
template <class Scalar>
Scalar dot(std::size_t n, const Scalar* x, const Scalar* y) {
  Scalar s = Scalar(0);
  for (std::size_t i = 0; i < n; ++i) s = s + x[i] * y[i];
  return s;
}

// The lengths must match exactly; a shorter vector is an error rather than being padded or cutting
// the other short.
template <class Scalar>
Scalar dot(const std::vector<Scalar>& x, const std::vector<Scalar>& y) {
  if (x.size() != y.size())
    VORN_FATAL("%s:%d ERROR : dot size error x(%zu)!=y(%zu)\n", x.size(), y.size());
  return dot(x.size(), x.data(), y.data());
}

// Updates y in place and never resizes it. Each entry depends only on its own index, so x and y
// may be the same vector, which then becomes y * a + y.
template <class Scalar>
void axpy(Scalar a, const std::vector<Scalar>& x, std::vector<Scalar>& y) {
  if (x.size() != y.size())
    VORN_FATAL("%s:%d ERROR : dot size error x(%zu)!=y(%zu)\n", x.size(), y.size());
  for (std::size_t i = 0; i < x.size(); ++i) y[i] = (x[i] * a) + y[i];
}

// An empty x defines no row count: an empty A gives an empty y, anything
// else is the size error.
template <class Scalar>
void matvec(Scalar alpha, const std::vector<Scalar>& A, const Scalar* x, std::size_t K,
            Scalar beta, std::vector<Scalar>& y) {
  if (K == 0) {
    if (!A.empty()) VORN_FATAL("%s:%d ERROR : matvec size error (A:%zu, x:%zu)\n", A.size(), K);
    y.clear();
    return;
  }
  // The row count follows from the sizes. Six entries with K = 3 make two rows; seven also divide
  // to two, but 2 * 3 is not 7, so the check below stops.
  const std::size_t M = A.size() / K;
  if (M * K != A.size())
    VORN_FATAL("%s:%d ERROR : matvec size error (A:%zu, x:%zu)\n", A.size(), K);
  // Existing entries survive the resize and are scaled by beta; added ones start at zero. y must
  // not share storage with x or A, since it is written while later rows still read them.
  y.resize(M);
  for (std::size_t i = 0; i < M; ++i) {
    // At this call the rows before i are final and row i has not been touched.
    checkpoint_every(i);
    const Scalar* row = A.data() + i * K;
    Scalar t = y[i] * beta;
    // The grouping matters: alpha multiplies the matrix entry before x[k] does, and another order
    // could round differently.
    for (std::size_t k = 0; k < K; ++k) t = t + (row[k] * alpha) * x[k];
    y[i] = t;
  }
}

template <class Scalar>
void matvec(Scalar alpha, const std::vector<Scalar>& A, const std::vector<Scalar>& x, Scalar beta,
            std::vector<Scalar>& y) {
  matvec(alpha, A, x.data(), x.size(), beta, y);
}

template <class Scalar>
void matvec(const std::vector<Scalar>& A, const std::vector<Scalar>& x, std::vector<Scalar>& y) {
  matvec(Scalar(1), A, x, Scalar(0), y);
}

template <class Scalar>
void matmul(std::size_t M, std::size_t N, std::size_t K, Scalar alpha, const std::vector<Scalar>& A,
            const std::vector<Scalar>& B, Scalar beta, std::vector<Scalar>& C) {
  if (A.size() != M * K)
    VORN_FATAL("%s:%d ERROR : matrix size error (A:%zu != M(%zu)*K(%zu))\n", A.size(), M, K);
  if (B.size() != K * N)
    VORN_FATAL("%s:%d ERROR : matrix size error (B:%zu != K(%zu)*N(%zu))\n", B.size(), K, N);
  // The resize keeps old entries by flat position, not by row and column, so with a nonzero beta C
  // must already be an M by N matrix stored by rows. C must be distinct from A and B.
  C.resize(M * N);
  for (std::size_t i = 0; i < M; ++i) {
    checkpoint_every(i);
    Scalar* c_row = C.data() + i * N;
    // The scaling comes before any product is added, so beta touches only the old contents. With K
    // = 0 it is the whole computation.
    for (std::size_t l = 0; l < N; ++l) c_row[l] = c_row[l] * beta;
    // With k outside l, B is read along its rows, and every entry of C still adds its terms in
    // ascending k. For A = [1, 2], B = [3, 4] as a column, alpha = 2 and beta = 0, the entry goes
    // 0, 2 * 3 = 6, then 4 * 4 + 6 = 22.
    for (std::size_t k = 0; k < K; ++k) {
      const Scalar a = A[i * K + k] * alpha;
      const Scalar* b_row = B.data() + k * N;
      for (std::size_t l = 0; l < N; ++l) c_row[l] = a * b_row[l] + c_row[l];
    }
  }
}

template <class Scalar>
void matmul(std::size_t M, std::size_t N, std::size_t K, const std::vector<Scalar>& A,
            const std::vector<Scalar>& B, std::vector<Scalar>& C) {
  matmul(M, N, K, Scalar(1), A, B, Scalar(0), C);
}

// The templates are defined in this source file, so callers elsewhere link against these
// instantiations; a new overload needs its own line here.
#define VORN_INSTANTIATE(S)                                                                   \
  template void copy<S>(std::size_t, const S*, S*);                                          \
  template S dot<S>(std::size_t, const S*, const S*);                                        \
  template S dot<S>(const std::vector<S>&, const std::vector<S>&);                           \
  template void axpy<S>(S, const std::vector<S>&, std::vector<S>&);                          \
  template void matvec<S>(S, const std::vector<S>&, const S*, std::size_t, S,                \
                          std::vector<S>&);                                                  \
  template void matvec<S>(S, const std::vector<S>&, const std::vector<S>&, S,                \
                          std::vector<S>&);                                                  \
  template void matvec<S>(const std::vector<S>&, const std::vector<S>&, std::vector<S>&);    \
  template void matmul<S>(std::size_t, std::size_t, std::size_t, S, const std::vector<S>&,   \
                          const std::vector<S>&, S, std::vector<S>&);                        \
  template void matmul<S>(std::size_t, std::size_t, std::size_t, const std::vector<S>&,      \
                          const std::vector<S>&, std::vector<S>&);
VORN_FOR_EACH_SCALAR(VORN_INSTANTIATE)
#undef VORN_INSTANTIATE

}  // namespace vorn
