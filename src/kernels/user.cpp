// User kernels (vorn/user_kernel.hpp): calling the user's function for a
// batch of pairs, and the block loops built on UserPairs.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <type_traits>

#include "vorn/user_kernel.hpp"

namespace vorn {
namespace {

// Casts the address to a plain function of dim doubles returning double and spreads the
// coordinates over its arguments. The cast checks nothing, so the function behind address must
// have exactly that signature.
template <int dim>
double call_one_point(void* address, const double* d) {
  if constexpr (dim == 1) {
    return reinterpret_cast<double (*)(double)>(address)(d[0]);
  } else if constexpr (dim == 2) {
    return reinterpret_cast<double (*)(double, double)>(address)(d[0], d[1]);
  } else {
    static_assert(dim == 3);
    return reinterpret_cast<double (*)(double, double, double)>(address)(d[0], d[1], d[2]);
  }
}

// Passes all coordinates of x before those of y: in two dimensions the call is f(x0, x1, y0, y1).
template <int dim>
double call_two_point(void* address, const double* x, const double* y) {
  if constexpr (dim == 1) {
    return reinterpret_cast<double (*)(double, double)>(address)(x[0], y[0]);
  } else if constexpr (dim == 2) {
    return reinterpret_cast<double (*)(double, double, double, double)>(address)(x[0], x[1],
                                                                                 y[0], y[1]);
  } else {
    static_assert(dim == 3);
    return reinterpret_cast<double (*)(double, double, double, double, double, double)>(address)(
        x[0], x[1], x[2], y[0], y[1], y[2]);
  }
}

// k pairs in double through the compiled function.
template <int dim>
void call_compiled(UserKernelForm form, void* address, const double* a, const double* b,
                   std::size_t k, double* out) {
  // Pair p occupies dim consecutive entries from p * dim, so in three dimensions pair 2 starts at
  // entry 6. The one-point forms never read b, which may then be null.
  switch (form) {
    case UserKernelForm::one_point_batch:
      reinterpret_cast<OnePointBatchFunction>(address)(a, static_cast<std::int64_t>(k), out);
      return;
    case UserKernelForm::two_point_batch:
      reinterpret_cast<TwoPointBatchFunction>(address)(a, b, static_cast<std::int64_t>(k), out);
      return;
    case UserKernelForm::one_point:
      for (std::size_t p = 0; p < k; ++p) out[p] = call_one_point<dim>(address, a + p * dim);
      return;
    case UserKernelForm::two_point:
      for (std::size_t p = 0; p < k; ++p)
        out[p] = call_two_point<dim>(address, a + p * dim, b + p * dim);
      return;
  }
}

}  // namespace

template <class Scalar, int dim>
void UserKernel<Scalar, dim>::evaluate(const Scalar* a, const Scalar* b, std::size_t k,
                                       Scalar* out) const {
  // A callback takes precedence over address. It receives the whole batch in Scalar, with no
  // conversion and no splitting into chunks.
  if (callback) {
    callback(context, a, b, k, out);
    return;
  }
  if constexpr (std::is_same_v<Scalar, double>) {
    call_compiled<dim>(form, address, a, b, k, out);
  } else {
    // The float classes hand the function doubles and round what it returns.
    constexpr std::size_t chunk = kCompiledUserBatch;
    // The buffers have a fixed size on the stack, so a batch of any length is converted without
    // allocating. With a chunk of 256, k = 600 would run as 256, 256 and 88 pairs.
    double da[chunk * dim], db[chunk * dim], dout[chunk];
    for (std::size_t first = 0; first < k; first += chunk) {
      const std::size_t n = std::min(chunk, k - first);
      for (std::size_t i = 0; i < n * dim; ++i) da[i] = a[first * dim + i];
      // One-point kernels come with a null b; db then stays unset, and call_compiled does not read
      // it for those forms.
      if (b)
        for (std::size_t i = 0; i < n * dim; ++i) db[i] = b[first * dim + i];
      call_compiled<dim>(form, address, da, db, n, dout);
      for (std::size_t p = 0; p < n; ++p) out[first + p] = static_cast<Scalar>(dout[p]);
    }
  }
}

template <class Scalar, int dim>
Scalar UserKernel<Scalar, dim>::operator()(const Point<Scalar, dim>& x,
                                           const Point<Scalar, dim>& y) const {
  // A single pair takes the same UserPairs path as a batch. value is read only after the flush,
  // since add may merely queue the pair.
  Scalar value = Scalar(0);
  UserPairs<Scalar, dim> pair(*this, false, 1);
  pair.add(x, y, &value);
  pair.flush();
  return value;
}

namespace {

// The pairs of `sources` consecutive terms against the targets
// [first, first + width), f outer and j inner, skipping the pairs that are
// not taken: gathered into a and b, evaluated with one call, then added to
// the sums in the same order (the predicate is evaluated again, so no
// per-pair bookkeeping is stored). Each target still adds its terms in
// ascending f.
template <class Scalar, int dim, bool masked, bool exclude>
void accumulate_pairs(const UserKernel<Scalar, dim>& kernel, const Scalar* const* x,
                      std::size_t count, const Point<Scalar, dim>* points, const Scalar* values,
                      std::size_t terms, Scalar* sum, const bool* on) {
  // A one-point kernel sees only the difference x - y, so its rows hold that and b stays empty; a
  // two-point kernel gets both points in full.
  const bool one_point = kernel.one_point();
  // A block is width targets by sources terms and holds at most batch_size pairs. With a batch of
  // 1000 and 300 targets, width is 300 and sources 3, so up to 900 pairs go into one call; with
  // 2500 targets, width is 1000 and sources 1.
  const std::size_t width = std::min(count, kernel.batch_size());
  const std::size_t sources = std::max<std::size_t>(1, kernel.batch_size() / width);
  // Capping sources at terms keeps a short source list from allocating room it cannot fill.
  const std::size_t capacity = width * std::min(sources, terms);
  std::vector<Scalar> a(capacity * dim), b(one_point ? 0 : capacity * dim), out(capacity);
  // The gathering pass and the adding pass both ask this predicate, so it must give the same
  // answers in both; the mask and the coordinates may not change in between.
  const auto taken = [&](std::size_t j, const Scalar* y) {
    bool take = true;
    if constexpr (masked) take = on[j];
    if constexpr (exclude)
      take = take && !same_point<dim>([&](int d) { return x[d][j]; }, [&](int d) { return y[d]; });
    return take;
  };
  // Targets are cut into runs of width, the last possibly shorter, and each run goes through all
  // terms before the next begins. The buffers are reused from block to block.
  for (std::size_t first = 0; first < count; first += width) {
    const std::size_t last = std::min(count, first + width);
    for (std::size_t f0 = 0; f0 < terms; f0 += sources) {
      const std::size_t f1 = std::min(terms, f0 + sources);
      std::size_t k = 0;
      if constexpr (!masked && !exclude) {
        // Every pair: plain loops over the block (they vectorise).
        const std::size_t n = last - first;
        for (std::size_t f = f0; f < f1; ++f) {
          Scalar y[dim];
          for (int d = 0; d < dim; ++d) y[d] = points[f][d];
          Scalar* __restrict rows = a.data() + k * dim;
          if (one_point) {
            for (std::size_t j = 0; j < n; ++j)
              for (int d = 0; d < dim; ++d)
                rows[j * dim + d] = static_cast<Scalar>(x[d][first + j] - y[d]);
          } else {
            Scalar* __restrict others = b.data() + k * dim;
            for (std::size_t j = 0; j < n; ++j)
              for (int d = 0; d < dim; ++d) {
                rows[j * dim + d] = x[d][first + j];
                others[j * dim + d] = y[d];
              }
          }
          // Every term fills n rows, so the pair of term f and target first + j lies at (f - f0) *
          // n + j. With n = 300, the third term and j = 5 give row 605.
          k += n;
        }
        kernel.evaluate(a.data(), one_point ? nullptr : b.data(), k, out.data());
        const Scalar* __restrict values_out = out.data();
        Scalar* __restrict sums = sum + first;
        for (std::size_t f = f0; f < f1; ++f) {
          const Scalar value = values[f];
          // The same offset finds the term's results again, so no running counter is needed and
          // the loop over j stays simple.
          const Scalar* __restrict o = values_out + (f - f0) * n;
#pragma GCC ivdep
          for (std::size_t j = 0; j < n; ++j) sums[j] = o[j] * value + sums[j];
        }
        // This variant is finished with the block here; the code below serves the masked and
        // excluding variants.
        continue;
      }
      for (std::size_t f = f0; f < f1; ++f) {
        const Scalar* y = points[f].data();
        for (std::size_t j = first; j < last; ++j) {
          // Skipped pairs take no row, so the kernel is never called for them. A function that is
          // undefined at coincident points can therefore be used with exclude.
          if (!taken(j, y)) continue;
          Scalar* row = a.data() + k * dim;
          if (one_point) {
            for (int d = 0; d < dim; ++d) row[d] = static_cast<Scalar>(x[d][j] - y[d]);
          } else {
            Scalar* other = b.data() + k * dim;
            for (int d = 0; d < dim; ++d) {
              row[d] = x[d][j];
              other[d] = y[d];
            }
          }
          ++k;
        }
      }
      // When no pair of the block is taken, the user's function is not called with an empty batch.
      if (k == 0) continue;
      kernel.evaluate(a.data(), one_point ? nullptr : b.data(), k, out.data());
      // k now becomes the read position in out. With three targets masked 1, 0, 1 and two terms,
      // the results lie as (f0, 0), (f0, 2), (f0 + 1, 0), (f0 + 1, 2), so target 2 takes entries 1
      // and 3.
      k = 0;
      for (std::size_t f = f0; f < f1; ++f) {
        const Scalar* y = points[f].data();
        const Scalar value = values[f];
        for (std::size_t j = first; j < last; ++j) {
          if (!taken(j, y)) continue;
          sum[j] = out[k++] * value + sum[j];
        }
      }
    }
  }
}

}  // namespace

template <class Scalar, int dim>
void UserKernelLoops<Scalar, dim>::accumulate(const Scalar* const* x, std::size_t count,
                                              const Point<Scalar, dim>* points,
                                              const Scalar* values, std::size_t terms,
                                              Scalar* sum, const bool* on,
                                              bool exclude_self) const {
  // Without targets width would be zero and the division for sources would fail; without terms
  // there is nothing to add. Either way sum stays unchanged.
  if (count == 0 || terms == 0) return;
  if (on) {
    if (exclude_self) {
      accumulate_pairs<Scalar, dim, true, true>(*kernel, x, count, points, values, terms, sum, on);
    } else {
      accumulate_pairs<Scalar, dim, true, false>(*kernel, x, count, points, values, terms, sum,
                                                 on);
    }
  } else if (exclude_self) {
    accumulate_pairs<Scalar, dim, false, true>(*kernel, x, count, points, values, terms, sum, on);
  } else {
    accumulate_pairs<Scalar, dim, false, false>(*kernel, x, count, points, values, terms, sum,
                                                on);
  }
}

template <class Scalar, int dim>
void UserKernelLoops<Scalar, dim>::values(const Scalar* const* x, std::size_t count,
                                          const Point<Scalar, dim>& y, Scalar* out) const {
  if (count == 0) return;
  // The batch is given room for all count pairs, and the flush at the end makes sure that every
  // entry of out has been delivered before returning.
  UserPairs<Scalar, dim> pairs(*kernel, false, count);
  const auto at_y = [&](int d) { return y[d]; };
  for (std::size_t j = 0; j < count; ++j)
    pairs.add([&](int d) { return x[d][j]; }, at_y, out + j);
  pairs.flush();
}

template <class Scalar, int dim>
void UserKernelLoops<Scalar, dim>::row(const Point<Scalar, dim>& x, const Point<Scalar, dim>* y,
                                       std::size_t count, Scalar* out,
                                       bool exclude_self) const {
  if (count == 0) return;
  UserPairs<Scalar, dim> pairs(*kernel, false, count);
  for (std::size_t j = 0; j < count; ++j) {
    // A skipped pair never hands its address to the batch, so out[j] keeps what the caller had
    // stored there; a caller that needs a zero must set it beforehand.
    if (exclude_self && same_point<Scalar, dim>(x, y[j])) continue;
    pairs.add(x, y[j], out + j);
  }
  pairs.flush();
}

// The member definitions live in this source file, so other translation units can link only
// against the variants instantiated here.
#define VORN_INSTANTIATE(S, D)    \
  template struct UserKernel<S, D>; \
  template struct UserKernelLoops<S, D>;
VORN_FOR_EACH_VARIANT(VORN_INSTANTIATE)
#undef VORN_INSTANTIATE

}  // namespace vorn
