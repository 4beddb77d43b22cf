// Basic value types shared by the engine, the operators and the drivers.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <vector>

namespace vorn {

template <class Scalar, int dim>
using Point = std::array<Scalar, dim>;

// Targets or sources, in caller order.
template <class Scalar, int dim>
using PointList = std::vector<Point<Scalar, dim>>;

// Read-only access to `count` contiguous values owned by someone else: a
// std::vector, a caller's array read in place (the binding hands NumPy
// buffers through), or a braced list for the duration of the call it is an
// argument of. It never outlives what it looks at and never copies it.
template <class T>
class ConstView {
 public:
  using value_type = T;
  using const_iterator = const T*;

  ConstView() = default;
  ConstView(const T* data, std::size_t count) : data_(data), size_(count) {}
  ConstView(const std::vector<T>& values) : data_(values.data()), size_(values.size()) {}
  // A braced list passed as an argument lives until the end of the full
  // expression holding the call, which is as long as the view may be used.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winit-list-lifetime"
#endif
  ConstView(std::initializer_list<T> values) : data_(values.begin()), size_(values.size()) {}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

  const T* data() const { return data_; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const T& operator[](std::size_t i) const { return data_[i]; }
  const T& front() const { return data_[0]; }
  const T& back() const { return data_[size_ - 1]; }
  const T* begin() const { return data_; }
  const T* end() const { return data_ + size_; }

 private:
  const T* data_ = nullptr;
  std::size_t size_ = 0;
};

// Targets or sources read where they lie (rows of dim Scalars).
template <class Scalar, int dim>
using PointView = ConstView<Point<Scalar, dim>>;

// Weights (one Scalar per source) read where they lie.
template <class Scalar>
using ValueView = ConstView<Scalar>;

// One coefficient vector (one Scalar per Chebyshev node) per box of a level,
// indexed by linear box index.
template <class Scalar>
using CoefficientTable = std::vector<std::vector<Scalar>>;

// For each box of a level, the ascending indices of the sources inside it.
using MemberLists = std::vector<std::vector<std::uint64_t>>;

// A sequence of linear box indices (neighbour or interaction list).
using BoxList = std::vector<std::uint64_t>;

template <int dim>
using IntMultiIndex = std::array<int, dim>;

template <int dim>
using BoxMultiIndex = std::array<std::uint64_t, dim>;

enum class Solver { exact, exact_matvec, nrnmm, tree, fmm };

}  // namespace vorn

// Every template of the library exists for these six (Scalar, dim) variants,
// in the order in which the Python classes are registered.
#define VORN_FOR_EACH_VARIANT(X) \
  X(double, 1) X(float, 1) X(double, 2) X(float, 2) X(double, 3) X(float, 3)

#define VORN_FOR_EACH_SCALAR(X) X(double) X(float)
