// The blocked matrix product of M2L with offset tables, y_g = y_g + A x_g for
// a group of vectors at once, and the short vectors it runs on. The offset
// tables' pass (src/fmm_core/m2l.cpp) and the factorisation of compressed
// tables (src/fmm_core/m2l_compression.cpp) share it.
#pragma once

#include <cstddef>
#include <cstring>

#include "vorn/isa.hpp"
#include "vorn/tuning.hpp"

namespace vorn {

// A short vector of Scalars. Its lane-wise multiply and add are the scalar
// IEEE operations (never fused: the build turns contraction off), so each
// lane computes exactly what the scalar loop would.
template <class Scalar, std::size_t bytes = kM2LLaneBytes>
struct Lanes {
  typedef Scalar type __attribute__((vector_size(bytes)));
  static constexpr std::size_t count = bytes / sizeof(Scalar);
};

// Rows rounded up to whole vectors.
template <class Scalar>
std::size_t padded_rows(std::size_t N) {
  constexpr std::size_t L = Lanes<Scalar>::count;
  return (N + L - 1) / L * L;
}

template <class V, class Scalar>
inline V load_lanes(const Scalar* p) {
  V v;
  std::memcpy(&v, p, sizeof(V));
  return v;
}

template <class V, class Scalar>
inline void store_lanes(Scalar* p, const V& v) {
  std::memcpy(p, &v, sizeof(V));
}

// y_g[r] = y_g[r] + A[r][c] * x_g[c], c ascending, for G vectors at once and
// the first `rows` rows (a multiple of the chunk); A is stored by columns
// of `stride` entries (a multiple of the chunk, zero padded). Compiled once
// per instruction set (vorn/isa.hpp), with vectors of `bytes` that keep the
// 2 G running sums in registers (64 bytes need the 32 registers of
// AVX-512); every element's sum runs over c in the same order whatever the
// width.
template <class Scalar, int G, std::size_t bytes>
struct GroupProduct {
  static void run(std::size_t rows, std::size_t stride, std::size_t N, const Scalar* columns,
                  const Scalar* const* x, Scalar* const* y) {
    using V = typename Lanes<Scalar, bytes>::type;
    constexpr std::size_t L = Lanes<Scalar, bytes>::count;
    static_assert(Lanes<Scalar>::count % L == 0, "rows are padded to whole 64-byte vectors");
    for (std::size_t r0 = 0; r0 < rows; r0 += L) {
      V sum[G];
      for (int g = 0; g < G; ++g) sum[g] = load_lanes<V>(y[g] + r0);
      for (std::size_t c = 0; c < N; ++c) {
        const V a = load_lanes<V>(columns + c * stride + r0);
        for (int g = 0; g < G; ++g) sum[g] = sum[g] + a * x[g][c];
      }
      for (int g = 0; g < G; ++g) store_lanes(y[g] + r0, sum[g]);
    }
  }
};

template <class Scalar>
using GroupProductFunction = void (*)(std::size_t, std::size_t, std::size_t, const Scalar*,
                                      const Scalar* const*, Scalar* const*);

// The version of GroupProduct for an instruction set; fetched once per pass,
// never per product.
template <class Scalar, int G>
GroupProductFunction<Scalar> group_product(Isa isa) {
  const auto version = [isa](auto loop) -> GroupProductFunction<Scalar> {
    return isa_version<decltype(loop), std::size_t, std::size_t, std::size_t, const Scalar*,
                       const Scalar* const*, Scalar* const*>(isa);
  };
  if (isa == Isa::baseline) return version(GroupProduct<Scalar, G, 16>{});
  if (isa == Isa::avx2) return version(GroupProduct<Scalar, G, 32>{});
  return version(GroupProduct<Scalar, G, 64>{});
}

// y_i = y_i + A x_i for i = 0 .. count - 1, the vectors given by x_of(i) and
// y_of(i): kM2LGroup at a time, the rest one by one (each y_i's sum is the
// same either way).
template <class Scalar, class X, class Y>
void add_products(GroupProductFunction<Scalar> group, GroupProductFunction<Scalar> single,
                  std::size_t rows, std::size_t stride, std::size_t N, const Scalar* columns,
                  std::size_t count, const X& x_of, const Y& y_of) {
  std::size_t i = 0;
  for (; i + kM2LGroup <= count; i += kM2LGroup) {
    const Scalar* x[kM2LGroup];
    Scalar* y[kM2LGroup];
    for (int g = 0; g < kM2LGroup; ++g) {
      x[g] = x_of(i + g);
      y[g] = y_of(i + g);
    }
    group(rows, stride, N, columns, x, y);
  }
  for (; i < count; ++i) {
    const Scalar* x[1] = {x_of(i)};
    Scalar* y[1] = {y_of(i)};
    single(rows, stride, N, columns, x, y);
  }
}

}  // namespace vorn
