// Generalized conjugate residual method for dense, possibly non-symmetric
// systems A x = b: full orthogonalization against every earlier direction, no
// restart. The only caller is the Chebyshev approximator's fit, whose
// collocation matrices are small, so all directions stay in memory.
#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <vector>

#include "vorn/fatal.hpp"
#include "vorn/math.hpp"
#include "vorn/types.hpp"

namespace vorn {
namespace {

// Absolute threshold on |r|^2, compared in double for both precisions.
constexpr double kResidualThreshold = 1e-6;

// rand() spans 0 .. 2147483647 with glibc.
constexpr int kRandMax = 2147483647;

// The starting vector continues the process-wide rand() sequence (never
// seeded here), so two calls on one system start from different points.
inline double random_start_entry(std::size_t n, double) {
  return (static_cast<double>(std::rand()) / static_cast<double>(kRandMax) - 0.5) /
         static_cast<double>(n);
}

// The float solver forms the quotient in float (where 2147483647 rounds to
// 2^31) and only the centring and scaling in double.
inline float random_start_entry(std::size_t n, float) {
  const float quotient = static_cast<float>(std::rand()) / static_cast<float>(kRandMax);
  return static_cast<float>((static_cast<double>(quotient) - 0.5) / static_cast<double>(n));
}

template <class Scalar>
bool converged(const std::vector<Scalar>& r) {
  return static_cast<double>(dot(r, r)) < kResidualThreshold;
}

// The message divides |A| by N to show A's row count; with N = 0 there is no
// row count, so the whole length of A is shown in its place.
template <class Scalar>
void require_square_system(const std::vector<Scalar>& A, std::size_t n) {
  if (A.size() == n * n) return;
  const std::size_t rows = n == 0 ? A.size() : A.size() / n;
  VORN_FATAL("%s:%d ERROR : A size error A(%zu,%zu), b(%zu)\n", rows, n, n);
}

}  // namespace

template <class Scalar>
void solve_gcr(const std::vector<Scalar>& A, std::vector<Scalar>& x, const std::vector<Scalar>& b,
               std::size_t max_iter) {
  const std::size_t n = b.size();
  require_square_system(A, n);
  x.resize(n);
  // An empty system has nothing to solve; x is left empty.
  if (n == 0) return;

  std::vector<Scalar> r(b);
  for (std::size_t i = 0; i < n; ++i) x[i] = random_start_entry(n, Scalar());

  std::vector<Scalar> Ax;
  matvec(A, x, Ax);
  for (std::size_t i = 0; i < n; ++i) r[i] = r[i] - Ax[i];

  std::vector<Scalar> p(r);
  if (converged(r)) return;

  const std::size_t iterations = std::min(max_iter, n);
  std::vector<std::vector<Scalar>> directions;
  std::vector<std::vector<Scalar>> images;
  std::vector<Scalar> image_norms;
  directions.reserve(iterations);
  images.reserve(iterations);
  image_norms.reserve(iterations);

  std::vector<Scalar> Ap;
  std::vector<Scalar> Ar;
  for (std::size_t i = 0; i < iterations; ++i) {
    matvec(A, p, Ap);
    directions.push_back(p);
    images.push_back(Ap);
    const Scalar d = dot(Ap, Ap);
    image_norms.push_back(d);

    const Scalar alpha = dot(r, Ap) / d;
    axpy(alpha, p, x);
    axpy(-alpha, Ap, r);
    if (converged(r)) return;

    // The next direction's image is recomputed from scratch at the top of
    // the loop rather than updated from A r, which keeps it free of the
    // rounding of the orthogonalization.
    matvec(A, r, Ar);
    p = r;
    for (std::size_t k = 0; k <= i; ++k) {
      const Scalar beta = -dot(Ar, images[k]) / image_norms[k];
      axpy(beta, directions[k], p);
    }
  }
}

template <class Scalar>
void solve(const std::vector<Scalar>& A, std::vector<Scalar>& x, const std::vector<Scalar>& b) {
  solve_gcr(A, x, b, 100);
}

#define VORN_INSTANTIATE(S)                                                                   \
  template void solve_gcr<S>(const std::vector<S>&, std::vector<S>&, const std::vector<S>&,  \
                             std::size_t);                                                   \
  template void solve<S>(const std::vector<S>&, std::vector<S>&, const std::vector<S>&);
VORN_FOR_EACH_SCALAR(VORN_INSTANTIATE)
#undef VORN_INSTANTIATE

}  // namespace vorn
