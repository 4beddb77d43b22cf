// What the process can still obtain, and the check that refuses a solve whose
// estimate (estimate_solve_memory) exceeds it, before anything is allocated.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#ifdef _OPENMP
#include <omp.h>
#endif

#include "vorn/m2l_compression.hpp"
#include "vorn/memory_estimate.hpp"
#include "vorn/parallel.hpp"

namespace vorn {
namespace {

// Stands for "no limit found". As the largest 64-bit value it never wins a std::min against a real
// bound, so a source that can't be read drops out.
constexpr std::uint64_t kUnbounded = std::numeric_limits<std::uint64_t>::max();

// The coarsest grid on which each hierarchical solver runs all its operators
// (tree and fmm: P2M, M2M and M2P or M2L and L2L need levels 2 and 3). What
// poly_ord needs there, it needs on any grid.
constexpr std::uint64_t kCoarsestFullDepth = 4;
// For nrnmm the grid number is itself the count of boxes per side, so 1 is a single box; a Depth
// of 4 means 1 << 3 = 8 boxes per side.
constexpr std::uint64_t kCoarsestFullNrnN = 1;

// Clamps to kUnbounded on overflow, because a wrapped product could pass for a small, real amount.
std::uint64_t saturating_product(std::uint64_t a, std::uint64_t b) {
  std::uint64_t product = 0;
  return __builtin_mul_overflow(a, b, &product) ? kUnbounded : product;
}

// Unsigned subtraction would wrap when usage has passed the limit: 100 - 120 must give 0 bytes
// left, not a number near 2^64.
std::uint64_t difference_or_zero(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

// "MemAvailable:   123456 kB" from /proc/meminfo.
std::uint64_t mem_available() {
  std::ifstream meminfo("/proc/meminfo");
  std::string key, unit;
  std::uint64_t value = 0;
  while (meminfo >> key >> value) {
    // Drops the rest of the line, so the next key is read from the start of a line whether or not
    // a unit follows the number.
    std::getline(meminfo, unit);
    // The file counts in units of 1024 bytes: 123456 kB becomes 126418944 bytes.
    if (key == "MemAvailable:") return saturating_product(value, 1024);
  }
  return kUnbounded;
}

// RLIMIT_AS minus the current virtual size (/proc/self/statm, in pages).
std::uint64_t address_space_left() {
  rlimit limit{};
  if (getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return kUnbounded;
  std::ifstream statm("/proc/self/statm");
  std::uint64_t pages = 0;
  // Only the first field, the total virtual size, is needed. If it can't be read, the limit is
  // ignored rather than taken as fully available or used up.
  if (!(statm >> pages)) return kUnbounded;
  const long page_size = sysconf(_SC_PAGE_SIZE);
  const std::uint64_t used =
      saturating_product(pages, page_size > 0 ? static_cast<std::uint64_t>(page_size) : 4096);
  return difference_or_zero(static_cast<std::uint64_t>(limit.rlim_cur), used);
}

// A number from a cgroup file; false for "max" (no limit) or a missing file.
bool read_cgroup_number(const std::string& path, std::uint64_t& value) {
  std::ifstream file(path);
  std::string text;
  // Callers may use value only after a true return.
  if (!(file >> text) || text == "max") return false;
  std::istringstream number(text);
  return static_cast<bool>(number >> value);
}

// limit - usage for every cgroup directory that has both files.
std::uint64_t cgroup_left(const std::vector<std::string>& directories, const char* limit_file,
                          const char* usage_file) {
  std::uint64_t left = kUnbounded;
  for (const std::string& directory : directories) {
    std::uint64_t limit = 0, usage = 0;
    // A directory counts only if both numbers can be read. The smallest remainder wins, so listing
    // a directory twice does no harm.
    if (read_cgroup_number(directory + "/" + limit_file, limit) &&
        read_cgroup_number(directory + "/" + usage_file, usage))
      left = std::min(left, difference_or_zero(limit, usage));
  }
  return left;
}

// The cgroup limits: v2 memory.max - memory.current and v1
// memory.limit_in_bytes - memory.usage_in_bytes, looked up both under the
// process's own cgroup path (/proc/self/cgroup) and at the mount's root (a
// container usually sees its own cgroup there). Usage includes page cache
// the kernel could reclaim, so this bound errs on the safe side.
std::uint64_t cgroup_memory_left() {
  std::vector<std::string> v2{"/sys/fs/cgroup", "/sys/fs/cgroup/unified"};
  std::vector<std::string> v1{"/sys/fs/cgroup/memory"};
  std::ifstream cgroups("/proc/self/cgroup");
  std::string line;
  while (std::getline(cgroups, line)) {
    // "hierarchy-id:controllers:path"
    const std::size_t first = line.find(':');
    // If no first colon was found, first + 1 wraps to 0 and this search finds nothing either; the
    // next line then skips the entry.
    const std::size_t second = line.find(':', first + 1);
    if (first == std::string::npos || second == std::string::npos) continue;
    const std::string controllers = line.substr(first + 1, second - first - 1);
    const std::string path = line.substr(second + 1);
    // The root is already in both lists.
    if (path.empty() || path == "/") continue;
    // Version 2 entries name no controllers: "0::/jobs/a" gives an empty controllers string and
    // the path "/jobs/a". Both possible mount points are tried, since absent files are skipped.
    if (controllers.empty()) {
      v2.push_back("/sys/fs/cgroup" + path);
      v2.push_back("/sys/fs/cgroup/unified" + path);
    } else if (("," + controllers + ",").find(",memory,") != std::string::npos) {
      // The commas added around the list make the match cover whole names: "cpu,memory" matches,
      // while a longer name containing "memory" does not.
      v1.push_back("/sys/fs/cgroup/memory" + path);
    }
  }
  return std::min(cgroup_left(v2, "memory.max", "memory.current"),
                  cgroup_left(v1, "memory.limit_in_bytes", "memory.usage_in_bytes"));
}

// An explicitly requested count takes precedence over OpenMP's own maximum; a build without OpenMP
// counts one thread.
int worker_threads() {
#ifdef _OPENMP
  if (requested_thread_count() > 0) return requested_thread_count();
  return omp_get_max_threads();
#else
  return 1;
#endif
}

std::string needs_more(std::uint64_t needed, std::uint64_t obtainable) {
  return "needs about " + std::to_string(needed) + " bytes (estimate), more than the " +
         std::to_string(obtainable) + " bytes this process can get";
}

}  // namespace

// The tightest of the three bounds, read afresh at each call. With no bound found it is
// kUnbounded, which no estimate can exceed.
std::uint64_t obtainable_memory_bytes() {
  return std::min({mem_available(), address_space_left(), cgroup_memory_left()});
}

// Both the estimate and the check build their shape here, so the same engine settings describe the
// solve in each.
template <class Scalar, int dim>
SolveShape solve_shape(const VORN<Scalar, dim>& engine, Solver solver, std::uint64_t targets,
                       std::uint64_t sources, bool weighted, std::uint64_t grid) {
  SolveShape shape;
  shape.solver = solver;
  shape.scalar_bytes = sizeof(Scalar);
  shape.dim = dim;
  shape.targets = targets;
  shape.sources = sources;
  shape.weighted = weighted;
  shape.poly_ord = engine.poly_ord;
  shape.grid = grid;
  shape.trans_sym_flag = engine.trans_sym_flag;
  shape.m2l_compression = engine.compresses_m2l();
  shape.shared_tables = engine.shares_representatives();
  shape.two_stage_factorisation =
      shape.m2l_compression && takes_two_stage_factorisation(engine.m2l_compression_in_effect());
  shape.default_kernel = engine.uses_block_loops();
  shape.user_kernel = engine.user_kernel() != nullptr;
  shape.threads = worker_threads();
  // Only the counts are known here, so equal counts stand for points that are their own sources;
  // the near-field pass compares the point lists themselves.
  shape.near_field_both_ways = engine.near_field_order() == ops::NearOrder::pairing &&
                               engine.uses_compiled_kernel() && targets == sources;
  return shape;
}

template <class Scalar, int dim>
MemoryEstimate estimate_call_memory(const VORN<Scalar, dim>& engine, std::uint64_t targets,
                                    std::uint64_t sources, bool weighted) {
  const std::string& name = engine.solver_type;
  Solver solver = Solver::exact;
  // Signed, so that a zero or negative setting is still recognisable below. The exact solvers have
  // no grid and keep 1.
  long long grid = 1;
  if (name == "exact") {
    solver = Solver::exact;
  } else if (name == "exact_matvec") {
    solver = Solver::exact_matvec;
  } else if (name == "nrnmm") {
    solver = Solver::nrnmm;
    grid = engine.nrn_N;
  } else if (name == "tree" || name == "fmm") {
    solver = name == "tree" ? Solver::tree : Solver::fmm;
    grid = engine.Depth;
  } else {
    throw std::invalid_argument("no memory estimate for solver type \"" + name + "\"");
  }
  // Must come before the cast to unsigned, which would turn -1 into 2^64 - 1.
  if (grid <= 0)
    throw std::invalid_argument(std::string(solver == Solver::nrnmm ? "nrn_N" : "Depth") +
                                " must be set (> 0) for a memory estimate");
  if (engine.poly_ord < 0)
    throw std::invalid_argument("poly_ord must be >= 0 but " + std::to_string(engine.poly_ord));
  return estimate_solve_memory(solve_shape(engine, solver, targets, sources, weighted,
                                           static_cast<std::uint64_t>(grid)));
}

// A null setting marks a solver without a grid. Sizes that 64 bits can't hold throw
// std::invalid_argument; sizes that can be counted but not obtained throw insufficient_memory.
template <class Scalar, int dim>
void require_memory_fits(const VORN<Scalar, dim>& engine, Solver solver, const char* setting,
                         long long value, std::size_t targets, std::size_t sources) {
  const std::uint64_t grid = setting ? static_cast<std::uint64_t>(value) : 1;
  // The weights exist when a driver checks (given, or ones): the form of the
  // call does not change what remains to be allocated.
  const SolveShape shape = solve_shape(engine, solver, targets, sources, true, grid);
  // Read once, so both comparisons and their messages use the same figure.
  const std::uint64_t obtainable = obtainable_memory_bytes();

  // Runs before the check of the whole solve, so that an oversized poly_ord is blamed itself and
  // not the grid setting.
  if (setting) {
    // What poly_ord needs on its own: no points, the coarsest grid that runs
    // every operator (or the solve's grid, if coarser).
    const std::string poly_ord = "poly_ord = " + std::to_string(engine.poly_ord) +
                                 " is too large: ";
    std::uint64_t coefficients = 1;
    for (int k = 0; k < dim; ++k) {
      // Builds (poly_ord + 1)^dim one factor at a time: poly_ord 4 in three dimensions gives 5,
      // 25, 125.
      if (__builtin_mul_overflow(coefficients, static_cast<std::uint64_t>(engine.poly_ord) + 1,
                                 &coefficients))
        throw std::invalid_argument(poly_ord + "the number of coefficients per box overflows 64 bits");
    }
    SolveShape alone = shape;
    alone.targets = alone.sources = 0;
    // A Depth of 10 is lowered to 4 here, while a Depth of 3 stays 3.
    alone.grid = std::min(grid, solver == Solver::nrnmm ? kCoarsestFullNrnN : kCoarsestFullDepth);
    const MemoryEstimate needed = estimate_solve_memory(alone);
    const std::string on_grid = std::to_string(coefficients) + " coefficients per box " +
                                "even with " + setting + " = " + std::to_string(alone.grid);
    // Tested before after_checks is compared, since a byte count that overflowed can't be compared
    // meaningfully.
    if (!needed.representable)
      throw std::invalid_argument(poly_ord + "the bytes needed for " + on_grid +
                                  " overflow 64 bits");
    if (needed.after_checks > obtainable)
      throw insufficient_memory(poly_ord + on_grid + " " + needs_more(needed.after_checks, obtainable));
  }

  const std::string subject =
      setting ? std::string(setting) + " = " + std::to_string(value)
              : std::string(solver == Solver::exact ? "\"exact\"" : "\"exact_matvec\"") +
                    " with " + std::to_string(targets) + " targets and " +
                    std::to_string(sources) + " sources";
  if (setting) {
    std::uint64_t side = grid, boxes = 1;
    // Depth 5 gives 16 boxes per side. Shifting a 64-bit value by 64 or more is undefined, so such
    // depths set side to 0, which the loop reports as overflow. In three dimensions Depth 22 still
    // fits (2^63 boxes) and Depth 23 does not (2^66).
    if (solver != Solver::nrnmm) side = grid - 1 < 64 ? std::uint64_t{1} << (grid - 1) : 0;
    for (int k = 0; k < dim; ++k)
      if (side == 0 || __builtin_mul_overflow(boxes, side, &boxes))
        throw std::invalid_argument(subject + " is too large: the number of boxes overflows 64 bits");
  }
  // The full solve this time, with the real points and grid.
  const MemoryEstimate needed = estimate_solve_memory(shape);
  if (!needed.representable)
    throw std::invalid_argument(subject + " is too large: the grid's size in bytes overflows 64 bits");
  if (needed.after_checks > obtainable)
    throw insufficient_memory(subject + " " + needs_more(needed.after_checks, obtainable));
}

// The templates are defined in this source file, so other files can link only to the variants
// instantiated here; a changed signature must be changed in this list too.
#define VORN_INSTANTIATE(S, D)                                                                  \
  template SolveShape solve_shape(const VORN<S, D>&, Solver, std::uint64_t, std::uint64_t, bool, \
                                  std::uint64_t);                                               \
  template MemoryEstimate estimate_call_memory(const VORN<S, D>&, std::uint64_t, std::uint64_t, \
                                              bool);                                            \
  template void require_memory_fits(const VORN<S, D>&, Solver, const char*, long long,          \
                                    std::size_t, std::size_t);
VORN_FOR_EACH_VARIANT(VORN_INSTANTIATE)
#undef VORN_INSTANTIATE

}  // namespace vorn
