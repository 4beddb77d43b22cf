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
// reduction to tridiagonal form and implicit QL iterations (each output in a
// fixed order, IEEE operations only). It gives the same bits for any thread
// count and instruction set.
//
// Symmetries (OffsetSymmetry): the tensor Chebyshev nodes are invariant
// under the 2^dim dim! signed axis permutations g of the cube (node i <->
// m - 1 - i along an axis, axes exchanged), and so is a radial kernel, so
// K_{g s}[phi_g(r)][phi_g(c)] = K_s[r][c] with phi_g the node permutation
// of g. The Gram matrix then needs the product K_s K_s^T of one slot per
// orbit only: G_{g s} is G_s with rows and columns permuted by phi_g. The
// basis U spans whole eigenspaces of G, which every phi_g maps onto
// themselves, so with R_g = U^T P_g^T U (P_g the permutation matrix of
// phi_g, R_g orthogonal up to the dropped part) the small matrix of slot
// g s is R_g^T C_s R_g: 2 r^3 multiply-adds in place of N^2 r, and that of
// -t the transpose of C_t (K_{-t} = K_t^T). All follow from the
// representative's products in a fixed order (representatives ascending,
// then the slots of each orbit ascending).
//
// Accuracy: G holds the squares of the singular values, so those below
// about sqrt(machine epsilon) * sigma_1 of double (1.5e-8) are not resolved.
// Below kM2LGramResolution the factorisation therefore runs in two stages:
// the eigenvectors of G above kM2LDeflationCut * sigma_1 (well resolved),
// then those of the Gram matrix of what the matrices keep outside them,
// K_s - U (U^T K_s), whose singular values are resolved relative to the
// largest left out (1.5e-8 * kM2LDeflationCut * sigma_1). Compression below
// kM2LCompressionFloor is not attempted: the tables then stay uncompressed.
//
// Per slot: the offset between two well-separated boxes has a much lower
// rank than the span of all offsets (3-D 1/r, poly_ord 6 at eps 1e-7: 16
// on average against 145). Each C_s is therefore factored once more,
// C_s P = Q R by Householder QR with column pivoting (largest remaining
// column first, the lower index on ties), stopped once the remaining
// columns' Frobenius norm is at most kM2LFactorCut * eps * sigma_1 (each
// entry of K_s - U C_s U^T then grows by at most that); where the k
// columns of Q and the k rows of R P^T cost fewer multiply-adds than C_s
// (tuning.hpp's kM2LFactorGain), they replace it. With the symmetries only
// the orbit representatives are factored: slot g s takes R_g^T A and B R_g
// (its matrix R_g^T C_s R_g where s keeps its matrix), whose dropped part
// R_g^T (C_s - A B) R_g is no larger, and slot -t the transposed factors
// B^T, A^T of t. Serial per slot, IEEE operations in a fixed order: the
// same bits for any thread count and instruction set.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "vorn/operator_tables.hpp"

namespace vorn {

inline constexpr double kM2LCompressionFloor = 1e-11;
inline constexpr double kM2LGramResolution = 1e-7;
inline constexpr double kM2LDeflationCut = 1e-4;
inline constexpr double kM2LFactorCut = 0.25;

// Whether compressing to eps takes the two-stage factorisation (and its
// cost and memory): the one test for it.
inline bool takes_two_stage_factorisation(double eps) {
  return eps > 0 && eps < kM2LGramResolution;
}

// The eigen-decomposition of a symmetric n x n matrix `a` (row-major, both
// triangles; overwritten) by Householder tridiagonalisation and implicit QL
// with Wilkinson shifts: values descending,
// vectors[k * n + i] the i-th component of the k-th (unit) eigenvector.
// Every loop walks rows and every sum keeps its order; allow_threads shares
// the columns of the accumulated transformation and of the QL rotations
// between threads (the same bits).
void symmetric_eigen(std::size_t n, std::vector<double>& a, std::vector<double>& values,
                     std::vector<double>& vectors, bool allow_threads = false);

// The orbits of a level's far-offset slots under the symmetries of the
// cube, for N = m^dim tensor nodes (last axis fastest) and slots numbered as
// in M2L (base 7, axis 0 most significant, compact[slot] < 0 unused).
// node_maps[g][r] = phi_g(r), the node at g applied to node r (g = 0 the
// identity); representative[slot] is the first used slot of its orbit,
// map[slot] a g with slot = g(representative): K_slot[phi_g(r)][phi_g(c)]
// = K_representative[r][c] for a radial kernel. Both -1 for unused slots.
// Empty (no maps) when N is not a dim-th power.
// The far-offset slots of a level (7^dim - 3^dim), their orbits under the
// cube's symmetries and the symmetries themselves (2^dim dim!).
constexpr int far_offset_count(int dim) { return dim == 1 ? 4 : dim == 2 ? 40 : 316; }
constexpr int offset_orbit_count(int dim) { return dim == 1 ? 2 : dim == 2 ? 7 : 16; }
constexpr int cube_symmetry_count(int dim) { return dim == 1 ? 2 : dim == 2 ? 8 : 48; }

struct OffsetSymmetry {
  std::vector<std::vector<std::uint32_t>> node_maps;
  std::vector<int> representative;
  std::vector<int> map;
  bool empty() const { return node_maps.empty(); }
};
OffsetSymmetry offset_symmetry(int dim, std::size_t N, const std::vector<int>& compact);

// CPU seconds (of the whole process, every thread) of the factorisation's
// steps, for the benchmarks.
struct FactorisationSteps {
  double gram = 0;         // the Gram matrix
  double eigen = 0;        // its eigen-decomposition
  double small = 0;        // the small matrices C_s
  std::size_t orbits = 0;  // slots whose products were formed (all used ones without symmetry)
};

// Replaces the full matrices of `table` by the compressed form with
// singular values down to eps * sigma_1 kept (sigma_{r+1} <= eps sigma_1).
// Returns false and leaves the table as it is when eps is below the floor,
// a matrix holds a value that is not finite, or no rank below N reaches eps.
// allow_threads: the Gram matrix and the small matrices are shared among
// threads (by output, the same bits). symmetry (the table's kernel radial,
// its nodes the tensor Chebyshev nodes): products of orbit representatives
// only, and the table needs to hold only their matrices (the compressed one
// numbers every slot the symmetry lists); null or empty: every slot's own
// products.
//
// use (null: compress whatever it costs, as for a table that serves every
// level): the level the table serves; the factorisation then returns false
// at once where its first steps alone would cost more than the full table's
// pass over the level (compression_may_pay, vorn/tolerance_model.hpp), and
// once its rank shows that the compressed table would cost more than the
// full one there (compression_pays).
struct CompressionUse {
  int dim = 0;
  int poly_ord = 0;
  double pairs = 0;  // M2L pairs of the level
  double boxes = 0;  // boxes of the level
};
template <class Scalar>
bool compress_offset_table(OffsetTable<Scalar>& table, double eps, bool allow_threads,
                           const OffsetSymmetry* symmetry = nullptr,
                           FactorisationSteps* steps = nullptr,
                           const CompressionUse* use = nullptr);

// The Gram matrix G = sum_s K_s K_s^T of a full table in double (N x N,
// row-major, both triangles), as the factorisation forms it: every slot's
// product, or the representatives' permuted with `symmetry`.
template <class Scalar>
std::vector<double> offset_gram(const OffsetTable<Scalar>& table, bool allow_threads,
                                const OffsetSymmetry* symmetry = nullptr);

// The entries of one compressed slot's block: its small matrix C (rank
// columns of rank_stride) when k = 0, else its factors, A (k columns of
// rank_stride) then B (rank columns of k padded to whole lanes).
template <class Scalar>
std::size_t small_block_entries(std::size_t rank, std::size_t rank_stride, std::size_t k);

// A compressed table with every small matrix multiplied by 2^exponent (an
// exact scaling while no value overflows or becomes subnormal): the table of
// another level of a kernel homogeneous of degree -1 (1/r).
template <class Scalar>
OffsetTable<Scalar> scaled_offset_table(const OffsetTable<Scalar>& table, int exponent);
// The same with every small matrix multiplied by `factor` (rounded once per
// entry): the table of 1/r on boxes `factor` times smaller, a near region's
// (VORN::NearRegion).
template <class Scalar>
OffsetTable<Scalar> scaled_offset_table(const OffsetTable<Scalar>& table, double factor);
// scaled_offset_table(table, factor) made in `scaled`, whose memory it
// reuses (the regions of a solve, one after another, each scale the same
// table: no fresh pages for each).
template <class Scalar>
void scale_offset_table_into(const OffsetTable<Scalar>& table, double factor,
                             OffsetTable<Scalar>& scaled);

}  // namespace vorn
