// Kernels supplied by the user that are evaluated a batch of pairs at a time.
//
// Two kinds share one type, UserKernel:
//
//   compiled     a native function reached through a plain function pointer
//                (a numba cfunc, a ctypes function pointer). It may run on any
//                thread without the GIL, so these kernels share work between
//                threads like the catalogue kernels.
//   batch        a callback that evaluates a whole batch (the binding's bridge
//                to a vectorised Python callable). It runs only on the calling
//                thread, with the GIL held, and may throw.
//
// The engine stores either in its std::function like any other kernel;
// VORN::with_kernel hands the operators a UserKernelLoops, which has the two
// block loops of CompiledKernelLoops (so every block-loop path of the
// operators serves it) plus the few fills that need another shape. The loops
// collect the pairs they need in a UserPairs batch, evaluate the batch with
// one call, then deliver the values in the order the pairs were collected:
// every output element adds its terms in the same order as with a per-pair
// kernel, so the sums are the per-pair sums bit for bit.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <type_traits>
#include <vector>

#include "vorn/kernel.hpp"
#include "vorn/kernel_loops.hpp"
#include "vorn/tuning.hpp"
#include "vorn/types.hpp"

namespace vorn {

// The four signatures of a compiled user kernel (dim = 1, 2, 3):
//   one_point        double f(double d0, ..., double d_{dim-1}), d = x - y
//   two_point        double f(double x0, ..., x_{dim-1}, double y0, ..., y_{dim-1})
//   one_point_batch  void f(const double* d, int64_t k, double* out)
//   two_point_batch  void f(const double* x, const double* y, int64_t k, double* out)
// A batch holds k rows of dim components, row-major; out receives k values.
enum class UserKernelForm : int { one_point, two_point, one_point_batch, two_point_batch };

using OnePointBatchFunction = void (*)(const double* d, std::int64_t k, double* out);
using TwoPointBatchFunction = void (*)(const double* x, const double* y, std::int64_t k,
                                       double* out);


template <class Scalar, int dim>
struct UserKernel {
  // Evaluates k pairs: a holds the rows of x - y (one-point) or of x, b those
  // of y (two-point, otherwise null); out receives k values.
  using Callback = void (*)(const void* context, const Scalar* a, const Scalar* b, std::size_t k,
                            Scalar* out);

  UserKernelForm form = UserKernelForm::one_point_batch;
  void* address = nullptr;            // the compiled function (null for a callback)
  Callback callback = nullptr;        // the batch callback (null for a compiled function)
  const void* context = nullptr;      // the callback's first argument
  std::shared_ptr<const void> owner;  // keeps address or context valid; copies share it

  bool compiled() const { return callback == nullptr; }
  bool one_point() const {
    return form == UserKernelForm::one_point || form == UserKernelForm::one_point_batch;
  }
  std::size_t batch_size() const { return compiled() ? kCompiledUserBatch : kPythonUserBatch; }

  // Evaluates k pairs (a and b as for Callback) in the kernel's own form.
  // Defined in src/kernels/user.cpp.
  void evaluate(const Scalar* a, const Scalar* b, std::size_t k, Scalar* out) const;

  // One pair (the engine never calls a user kernel pair by pair).
  Scalar operator()(const Point<Scalar, dim>& x, const Point<Scalar, dim>& y) const;
};

// Pairs collected for one evaluation, each with the place its value goes:
// stored (*slot = K) or accumulated (*slot = K * weight + *slot), in the
// order in which the pairs were added. A full batch is evaluated and
// delivered at once; flush() delivers the rest. Buffers belong to the
// object: a kernel may start another solve on the same thread.
template <class Scalar, int dim>
class UserPairs {
 public:
  // `at_most` bounds the pairs that will be added (smaller buffers).
  UserPairs(const UserKernel<Scalar, dim>& kernel, bool accumulating,
            std::size_t at_most = std::numeric_limits<std::size_t>::max())
      : kernel_(kernel),
        accumulating_(accumulating),
        capacity_(std::max<std::size_t>(1, std::min(kernel.batch_size(), at_most))),
        one_point_(kernel.one_point()) {
    a_.resize(capacity_ * dim);
    if (!one_point_) b_.resize(capacity_ * dim);
    out_.resize(capacity_);
    slot_.resize(capacity_);
    if (accumulating_) weight_.resize(capacity_);
  }

  // The pair (x, y), coordinates fetched as x(k) and y(k); the one-point
  // form gets x - y formed in Scalar, like a per-pair kernel.
  template <class XCoordinate, class YCoordinate>
  void add(XCoordinate x, YCoordinate y, Scalar* slot, Scalar weight = Scalar(1)) {
    Scalar* a = a_.data() + size_ * dim;
    if (one_point_) {
      for (int k = 0; k < dim; ++k) a[k] = static_cast<Scalar>(x(k) - y(k));
    } else {
      Scalar* b = b_.data() + size_ * dim;
      for (int k = 0; k < dim; ++k) {
        a[k] = x(k);
        b[k] = y(k);
      }
    }
    slot_[size_] = slot;
    if (accumulating_) weight_[size_] = weight;
    if (++size_ == capacity_) flush();
  }

  void add(const Point<Scalar, dim>& x, const Point<Scalar, dim>& y, Scalar* slot,
           Scalar weight = Scalar(1)) {
    add([&](int k) { return x[k]; }, [&](int k) { return y[k]; }, slot, weight);
  }

  void flush() {
    if (size_ == 0) return;
    const std::size_t k = size_;
    size_ = 0;
    kernel_.evaluate(a_.data(), one_point_ ? nullptr : b_.data(), k, out_.data());
    if (accumulating_) {
      for (std::size_t p = 0; p < k; ++p) *slot_[p] = out_[p] * weight_[p] + *slot_[p];
    } else {
      for (std::size_t p = 0; p < k; ++p) *slot_[p] = out_[p];
    }
  }

 private:
  const UserKernel<Scalar, dim>& kernel_;
  bool accumulating_;
  std::size_t capacity_;
  bool one_point_;
  std::size_t size_ = 0;
  std::vector<Scalar> a_, b_, out_, weight_;
  std::vector<Scalar*> slot_;
};

// What VORN::with_kernel hands an operator for a user kernel: the block
// loops of CompiledKernelLoops, evaluated through UserPairs.
template <class Scalar, int dim>
struct UserKernelLoops {
  const UserKernel<Scalar, dim>* kernel;

  // sum[j] = K(x_j, points[f]) * values[f] + sum[j], f ascending, for the
  // targets `on` marks (all when null); with exclude_self, pairs of equal
  // points are left out (and not evaluated).
  void accumulate(const Scalar* const* x, std::size_t count, const Point<Scalar, dim>* points,
                  const Scalar* values, std::size_t terms, Scalar* sum, const bool* on,
                  bool exclude_self) const;
  // out[j] = K(x_j, y).
  void values(const Scalar* const* x, std::size_t count, const Point<Scalar, dim>& y,
              Scalar* out) const;
  // out[j] = K(x, y[j]) (a row of the kernel matrix); with exclude_self,
  // out[j] is left as it is where x == y[j].
  void row(const Point<Scalar, dim>& x, const Point<Scalar, dim>* y, std::size_t count,
           Scalar* out, bool exclude_self) const;
};

template <class Scalar, int dim>
struct is_compiled_kernel<UserKernelLoops<Scalar, dim>> : std::true_type {};

template <class K>
struct is_user_kernel : std::false_type {};
template <class Scalar, int dim>
struct is_user_kernel<UserKernelLoops<Scalar, dim>> : std::true_type {};
template <class K>
inline constexpr bool is_user_kernel_v = is_user_kernel<std::decay_t<K>>::value;

}  // namespace vorn
