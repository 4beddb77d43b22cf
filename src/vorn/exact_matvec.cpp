// "exact_matvec": the whole kernel matrix, then one matrix-vector product.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <new>

#include "vorn/math.hpp"
#include "vorn/memory_estimate.hpp"
#include "vorn/parallel.hpp"
#include "vorn/vorn.hpp"

namespace vorn {
namespace {

// N * M Scalars must be representable and must fit in physical memory:
// a larger request would either overflow or be granted lazily by the kernel
// and then kill the process while it is filled.
template <class Scalar>
std::size_t kernel_matrix_elements(std::size_t N, std::size_t M) {
  if (N != 0 && M > std::numeric_limits<std::size_t>::max() / sizeof(Scalar) / N)
    throw std::bad_alloc();
  const std::size_t elements = N * M;
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long page_size = sysconf(_SC_PAGE_SIZE);
  if (pages > 0 && page_size > 0 &&
      elements * sizeof(Scalar) / static_cast<std::size_t>(page_size) >
          static_cast<std::size_t>(pages))
    throw std::bad_alloc();
  return elements;
}

// matrix[i * M + j] = K(target_i, source_j); with exclude_self, 0 where the
// two points are equal (the kernel is not evaluated there). A compiled
// kernel fills a row with its block loop, the sources taking the place of
// the block: it computes K(source_j, target_i), which has the same bits,
// as r is formed from fl(x_k - y_k) = -fl(y_k - x_k). A user kernel, which
// need not be symmetric, fills a row as K(target_i, source_j) in batches.
// Any other kernel is called pair by pair, row by row, on the calling thread.
template <class Scalar, int dim, class K>
void fill_kernel_matrix(const K& kernel, bool allow_threads, bool exclude_self,
                        PointView<Scalar, dim> target, PointView<Scalar, dim> source,
                        std::vector<Scalar>& matrix) {
  const std::size_t M = source.size();
  if constexpr (is_user_kernel_v<K>) {
    counted_for(target.size(), allow_threads, [&](std::size_t i) {
      kernel.row(target[i], source.data(), M, matrix.data() + i * M, exclude_self);
    });
  } else if constexpr (is_compiled_kernel_v<K>) {
    std::vector<Scalar> axis[dim];
    const Scalar* y[dim];
    for (int d = 0; d < dim; ++d) {
      axis[d].resize(M);
      for (std::size_t j = 0; j < M; ++j) axis[d][j] = source[j][d];
      y[d] = axis[d].data();
    }
    counted_for(target.size(), allow_threads, [&](std::size_t i) {
      Scalar* row = matrix.data() + i * M;
      kernel.values(y, M, target[i], row);
      if (exclude_self)
        for (std::size_t j = 0; j < M; ++j)
          if (same_point<Scalar, dim>(target[i], source[j])) row[j] = Scalar(0);
    });
  } else {
    counted_for(target.size(), allow_threads, [&](std::size_t i) {
      Scalar* row = matrix.data() + i * M;
      for (std::size_t j = 0; j < M; ++j)
        row[j] = exclude_self && same_point<Scalar, dim>(target[i], source[j])
                     ? Scalar(0)
                     : kernel(target[i], source[j]);
    });
  }
}

}  // namespace

template <class Scalar, int dim>
void VORN<Scalar, dim>::exact_matvec(point_view target, weight_view source_weight,
                                     point_view source, vector_type& ans) {
  const std::size_t N = target.size();
  const std::size_t M = source.size();
  ans.resize(N);
  const std::size_t elements = kernel_matrix_elements<Scalar>(N, M);
  require_memory_fits(*this, Solver::exact_matvec, nullptr, 0, N, M);
  std::vector<Scalar> matrix(elements, Scalar(0));
  // Progress phases: "kernel matrix" (rows), then "matvec" (not counted).
  run_phase("kernel matrix", N, [&] {
    with_kernel([&](const auto& kernel) {
      fill_kernel_matrix<Scalar, dim>(kernel, uses_compiled_kernel(), exclude_self, target,
                                      source, matrix);
    });
  });
  if (M == 0) {
    std::fill(ans.begin(), ans.end(), Scalar(0));
    return;
  }
  run_phase("matvec", 0, [&] {
    matvec(Scalar(1), matrix, source_weight.data(), source_weight.size(), Scalar(0), ans);
  });
}

template <class Scalar, int dim>
void VORN<Scalar, dim>::exact_matvec(point_view target, point_view source,
                                     vector_type& ans) {
  const vector_type ones(source.size(), Scalar(1));
  exact_matvec(target, ones, source, ans);
}

#define VORN_INSTANTIATE(S, D)                                                                \
  template void VORN<S, D>::exact_matvec(PointView<S, D>, PointView<S, D>,      \
                                         std::vector<S>&);                                    \
  template void VORN<S, D>::exact_matvec(PointView<S, D>, ValueView<S>,       \
                                         PointView<S, D>, std::vector<S>&);
VORN_FOR_EACH_VARIANT(VORN_INSTANTIATE)
#undef VORN_INSTANTIATE

}  // namespace vorn
