// Tensor-product Chebyshev series fitted to a function on [-1, 1]^dim by
// collocation at the Chebyshev nodes of the first kind.
//
// Flat indices of nodes, basis functions and coefficients run with axis 0
// fastest: i stands for (i_0, ..., i_{dim-1}) with i_d = (i / m^d) % m and
// m = order + 1. (The expansion operators of the solvers use the opposite
// convention; the two never meet.)
#pragma once

#include <cstddef>
#include <functional>
#include <vector>

#include "vorn/types.hpp"

namespace vorn {

template <class Scalar, int dim>
class CHEBYSHEV_APPROX {
 public:
  using point_type = Point<Scalar, dim>;
  using Function = std::function<Scalar(const point_type&)>;

  // Assign order and fn directly, then call initialize.
  int order = 0;             // polynomial degree per axis
  Function fn;               // the function to approximate; |x|^2 by default
  std::vector<Scalar> coef;  // one coefficient per tensor basis function
  std::size_t coef_num = 0;  // (order + 1)^dim once initialized

  CHEBYSHEV_APPROX();

  // Fits coef to fn at the (order + 1)^dim nodes. A negative order throws
  // std::invalid_argument; an empty fn throws std::bad_function_call.
  void initialize();

  // The fitted series at x, every coordinate in [-1, 1] (fatal otherwise);
  // 0 before the first initialize.
  Scalar predict(const point_type& x) const;
};

}  // namespace vorn
