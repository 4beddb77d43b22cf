// How many bytes a solve allocates, and the check that refuses a solve the
// process cannot hold before anything is allocated.
//
// estimate_solve_memory is a function of plain inputs (no engine, no points):
// the guard below, the Python helper `_memory_estimate` and anything that
// plans a solve ahead all ask it the same question.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <string>
#include <utility>

#include "vorn/vorn.hpp"

namespace vorn {

// Everything the allocations of one solve depend on.
struct SolveShape {
  Solver solver = Solver::exact;
  std::size_t scalar_bytes = 8;  // sizeof(Scalar): 8 (double) or 4 (float)
  int dim = 3;
  std::uint64_t targets = 0;
  std::uint64_t sources = 0;
  bool weighted = true;  // solve(target, weights, source, ans), not solve(target, source, ans)
  int poly_ord = 1;      // >= 0
  std::uint64_t grid = 1;  // the levels used: Depth (tree, fmm) or nrn_N (nrnmm), >= 1
  int trans_sym_flag = 0;
  bool m2l_compression = false;  // compressed offset tables (VORN::compresses_m2l)
  bool two_stage_factorisation = false;  // compressed below the Gram matrix's resolution
  bool shared_tables = false;  // full tables of orbit representatives (VORN::shares_representatives)
  bool default_kernel = true;  // block loops (compiled or user batch kernel), not a per-pair callable
  bool user_kernel = false;    // a user kernel evaluated in batches (vorn/user_kernel.hpp)
  int threads = 1;             // threads that may share the work (per-thread scratch)
  // The near field of points on themselves summed both ways, on copies of
  // the points, weights and sums in box order (a tolerance's "fmm" with a
  // catalogue kernel, as many targets as sources).
  bool near_field_both_ways = false;
};

struct MemoryEstimate {
  // False when some count or byte total overflows 64 bits: the solve cannot
  // be represented, and the byte counts below mean nothing.
  bool representable = true;
  // Peak bytes above what existed before a call from Python: the binding's
  // result (the inputs are read in place), the ones of the unweighted form
  // and the solver's own allocations.
  std::uint64_t whole_call = 0;
  // Peak bytes the solver allocates after the driver's checks: what remains
  // to be obtained when the guard runs (the result above exists by then).
  std::uint64_t after_checks = 0;
};

MemoryEstimate estimate_solve_memory(const SolveShape& shape);

// Bytes this process can still obtain: the least of MemAvailable, the
// address-space limit minus the current virtual size, and the cgroup's limit
// minus its usage (v2 or v1, where present). Unknown bounds are left out;
// with none known the result is the largest uint64.
std::uint64_t obtainable_memory_bytes();

// A solve that needs more memory than the process can get. Python sees it as
// MemoryError (the binding registers the translation; as a std::bad_alloc it
// is a MemoryError even without it).
class insufficient_memory : public std::bad_alloc {
 public:
  explicit insufficient_memory(std::string message) : message_(std::move(message)) {}
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};

// The shape of a solve by this engine with its current poly_ord,
// trans_sym_flag and kernel; `grid` is the Depth or nrn_N the solve uses.
template <class Scalar, int dim>
SolveShape solve_shape(const VORN<Scalar, dim>& engine, Solver solver, std::uint64_t targets,
                       std::uint64_t sources, bool weighted, std::uint64_t grid);

// The estimate of one call from Python with `targets` targets and `sources`
// sources: the engine's solver_type, poly_ord, trans_sym_flag and kernel, and
// the Depth or nrn_N it holds, which must be set (> 0) for the hierarchical
// solvers; the automatic choices are made by the solve itself.
// std::invalid_argument for an unknown solver or an unset grid.
template <class Scalar, int dim>
MemoryEstimate estimate_call_memory(const VORN<Scalar, dim>& engine, std::uint64_t targets,
                                    std::uint64_t sources, bool weighted);

// Run by the drivers after their setting checks and before they allocate.
// Throws std::invalid_argument (ValueError) naming poly_ord or `setting` when
// the solve cannot be represented in 64 bits, and insufficient_memory
// (MemoryError) when its estimate exceeds obtainable_memory_bytes(). The
// setting that chose the grid is named as "setting = value" (for example
// "Depth = 9"); `setting` is null for the exact solvers, which have no grid.
template <class Scalar, int dim>
void require_memory_fits(const VORN<Scalar, dim>& engine, Solver solver, const char* setting,
                         long long value, std::size_t targets, std::size_t sources);

}  // namespace vorn
