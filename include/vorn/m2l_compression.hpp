// Compressed M2L offset tables (set_m2l_compression): every far-offset matrix
// K_s of a level is replaced by U C_s U^T, U (N x r) the leading left
// singular vectors of [K_1 ... K_S], C_s = U^T K_s U (r x r).
//
// The catalogue kernels are radial, K(x, y) = K(y, x), and the far offsets
// come in pairs s, -s with K_{-s} = K_s^T, so the right singular vectors of
// [K_1; ...; K_S] are the left ones of [K_1 ... K_S]: one basis serves both
// sides.
//
// The factorisation is our own and runs in a fixed order: the Gram matrix
// G = sum_s K_s K_s^T in double (slots ascending, columns ascending, the
// blocked group product of M2L), then its eigenvectors by Householder
// reduction to tridiagonal form and implicit QL iterations (serial, in a
// fixed order, IEEE operations only). It gives the same bits for any thread
// count and instruction set.
//
// Accuracy limit: G holds the squares of the singular values, so those
// below about sqrt(machine epsilon) * sigma_1 of double (1.5e-8) are not
// resolved. Compression below kM2LCompressionFloor is not attempted: the
// tables then stay uncompressed.
#pragma once

#include <cstddef>
#include <vector>

#include "vorn/operator_tables.hpp"

namespace vorn {

inline constexpr double kM2LCompressionFloor = 1e-7;

// The eigen-decomposition of a symmetric n x n matrix `a` (row-major, both
// triangles; overwritten) by Householder tridiagonalisation and implicit QL
// with Wilkinson shifts: values descending,
// vectors[k * n + i] the i-th component of the k-th (unit) eigenvector.
void symmetric_eigen(std::size_t n, std::vector<double>& a, std::vector<double>& values,
                     std::vector<double>& vectors);

// Replaces the full matrices of `table` by the compressed form with
// singular values down to eps * sigma_1 kept (sigma_{r+1} <= eps sigma_1).
// Returns false and leaves the table as it is when eps is below the floor,
// a matrix holds a value that is not finite, or no rank below N reaches eps.
// allow_threads: the Gram matrix and the small matrices are shared among
// threads (by output, the same bits).
template <class Scalar>
bool compress_offset_table(OffsetTable<Scalar>& table, double eps, bool allow_threads);

// A compressed table with every small matrix multiplied by 2^exponent (an
// exact scaling while no value overflows or becomes subnormal): the table of
// another level of a kernel homogeneous of degree -1 (1/r).
template <class Scalar>
OffsetTable<Scalar> scaled_offset_table(const OffsetTable<Scalar>& table, int exponent);

}  // namespace vorn
