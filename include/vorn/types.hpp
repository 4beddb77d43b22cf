// Basic value types shared by the engine, the operators and the drivers.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace vorn {

template <class Scalar, int dim>
using Point = std::array<Scalar, dim>;

// Targets or sources, in caller order.
template <class Scalar, int dim>
using PointList = std::vector<Point<Scalar, dim>>;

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
