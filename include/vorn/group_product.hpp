// The blocked matrix product of M2L with offset tables, y_g = y_g + A x_g for
// a group of vectors at once, and the short vectors it runs on. The offset
// tables' pass (src/fmm_core/m2l.cpp) and the factorisation of compressed
// tables (src/fmm_core/m2l_compression.cpp) share it.
#pragma once

#include <cstddef>
#include <cstring>
#include <vector>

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

// The same product for the rows of one panel: y_g[r0 + r] = y_g[r0 + r] +
// P[c][r] * x_g[c], c ascending, for the kM2LLaneBytes of rows r the panel
// holds (P packed: column c's rows at P + c * rows, contiguous), `count`
// vectors at a time in groups that keep 12 running vectors in registers.
// A packed panel is read sequentially and stays in the first-level cache
// while every group takes it; each element's sum is the one GroupProduct
// forms (the same operations in the same order).
template <class Scalar, std::size_t bytes>
struct PanelProduct {
  static constexpr std::size_t L = Lanes<Scalar, bytes>::count;
  static constexpr std::size_t P = kM2LLaneBytes / bytes;  // vectors per panel row
  static constexpr int G = static_cast<int>(12 / P);

  template <int groups>
  static void group(std::size_t N, const Scalar* panel, std::size_t r0, const Scalar* const* x,
                    Scalar* const* y) {
    using V = typename Lanes<Scalar, bytes>::type;
    V sum[groups][P];
    for (int g = 0; g < groups; ++g)
      for (std::size_t p = 0; p < P; ++p) sum[g][p] = load_lanes<V>(y[g] + r0 + p * L);
    for (std::size_t c = 0; c < N; ++c) {
      V a[P];
      for (std::size_t p = 0; p < P; ++p) a[p] = load_lanes<V>(panel + (c * P + p) * L);
      for (int g = 0; g < groups; ++g) {
        const Scalar xc = x[g][c];
        for (std::size_t p = 0; p < P; ++p) sum[g][p] = sum[g][p] + a[p] * xc;
      }
    }
    for (int g = 0; g < groups; ++g)
      for (std::size_t p = 0; p < P; ++p) store_lanes(y[g] + r0 + p * L, sum[g][p]);
  }

  static void run(std::size_t N, const Scalar* panel, std::size_t r0, std::size_t count,
                  const Scalar* const* x, Scalar* const* y) {
    std::size_t i = 0;
    for (; i + G <= count; i += G) group<G>(N, panel, r0, x + i, y + i);
    for (; i < count; ++i) group<1>(N, panel, r0, x + i, y + i);
  }
};

template <class Scalar>
using PanelProductFunction = void (*)(std::size_t, const Scalar*, std::size_t, std::size_t,
                                      const Scalar* const*, Scalar* const*);

template <class Scalar>
PanelProductFunction<Scalar> panel_product(Isa isa) {
  const auto version = [isa](auto loop) -> PanelProductFunction<Scalar> {
    return isa_version<decltype(loop), std::size_t, const Scalar*, std::size_t, std::size_t,
                       const Scalar* const*, Scalar* const*>(isa);
  };
  if (isa == Isa::baseline) return version(PanelProduct<Scalar, 16>{});
  if (isa == Isa::avx2) return version(PanelProduct<Scalar, 32>{});
  return version(PanelProduct<Scalar, 64>{});
}

// The products of one instruction set, fetched once per pass.
template <class Scalar>
struct MatrixProducts {
  GroupProductFunction<Scalar> group;
  GroupProductFunction<Scalar> single;
  PanelProductFunction<Scalar> panel;
};

template <class Scalar>
MatrixProducts<Scalar> matrix_products(Isa isa) {
  return {group_product<Scalar, kM2LGroup>(isa), group_product<Scalar, 1>(isa),
          panel_product<Scalar>(isa)};
}

// y_i = y_i + A x_i for i = 0 .. count - 1, the vectors given by x_of(i) and
// y_of(i) (none of them the same memory), A's `rows` rows (whole
// kM2LLaneBytes) stored by columns of `stride`. Enough vectors share each
// panel of rows, packed once (kM2LPanelVectors); fewer take A as it is
// stored, kM2LGroup at a time and the rest one by one. Each y_i's sum is the
// same either way.
template <class Scalar, class X, class Y>
void add_products(const MatrixProducts<Scalar>& kernels, std::size_t rows, std::size_t stride,
                  std::size_t N, const Scalar* columns, std::size_t count, const X& x_of,
                  const Y& y_of) {
  if (count >= kM2LPanelVectors && N > 0) {
    constexpr std::size_t H = Lanes<Scalar>::count;  // rows per panel
    thread_local std::vector<Scalar> panel;
    thread_local std::vector<const Scalar*> x;
    thread_local std::vector<Scalar*> y;
    panel.resize(N * H);
    x.resize(count);
    y.resize(count);
    for (std::size_t i = 0; i < count; ++i) {
      x[i] = x_of(i);
      y[i] = y_of(i);
    }
    for (std::size_t r0 = 0; r0 < rows; r0 += H) {
      for (std::size_t c = 0; c < N; ++c)
        std::memcpy(panel.data() + c * H, columns + c * stride + r0, H * sizeof(Scalar));
      kernels.panel(N, panel.data(), r0, count, x.data(), y.data());
    }
    return;
  }
  std::size_t i = 0;
  for (; i + kM2LGroup <= count; i += kM2LGroup) {
    const Scalar* x[kM2LGroup];
    Scalar* y[kM2LGroup];
    for (int g = 0; g < kM2LGroup; ++g) {
      x[g] = x_of(i + g);
      y[g] = y_of(i + g);
    }
    kernels.group(rows, stride, N, columns, x, y);
  }
  for (; i < count; ++i) {
    const Scalar* x[1] = {x_of(i)};
    Scalar* y[1] = {y_of(i)};
    kernels.single(rows, stride, N, columns, x, y);
  }
}

}  // namespace vorn
