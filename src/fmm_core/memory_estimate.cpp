// The bytes a solve allocates, solver by solver, as the largest total of the
// blocks alive at one time (the peak resident memory of the solve).
//
// Each solver is a sequence of phases; each phase lists the blocks alive in
// it, one term per allocation, with a comment naming the allocation. A block
// is counted as the allocator stores it (block()), so that many small
// vectors (one coefficient vector per box) weigh what they really take.
//
// Where the estimate is approximate:
//  * The allocator model is glibc's (see block()); another malloc rounds
//    differently.
//  * Member lists, target groups and near-field batches grow by push_back;
//    their capacity is taken as the next power of two of the expected
//    length, and the number of sources per box as the average (sources
//    spread over the grid). Strongly clustered sources make the near-field
//    batches of the crowded boxes longer than estimated, and the near field
//    copies its crowded boxes once (at most kNearBoxesReadInPlaceAtMost
//    sources, vorn/tuning.hpp).
//  * The far pairs a tolerance's solve sums directly (vorn/far_pairs.hpp)
//    are not counted: per finest box with such pairs a mask of 24 bytes and
//    its targets' rows (beside its (poly_ord + 1)^dim-entry local vector),
//    4 bytes per pair, and during the near-field stage a copy of the far
//    boxes' sources (at most every source once) and a batch of one box's
//    per thread.
//  * Nor are the targets beside a near region (NearRegion::beside_targets):
//    their indices and points, a box per target of the region's extended
//    grid, and while they are summed the region's levels 0 and 1, a copy of
//    its sources box after box and one walk's batch per thread; nor a
//    region's surroundings (their indices and points, and while its targets
//    are summed the walk's lists, a slot per box of the region's grid, a
//    local table per level and its target counts).
//  * Blocks freed between phases are assumed to leave the resident set. The
//    allocator keeps some freed heap memory; the tests hold the estimate to
//    the measured peak within a factor 1.5.
//  * Worker threads' stacks and malloc arenas (address space reserved on the
//    first parallel region) are not counted.
//  * The binding reads C-contiguous arrays of the class's dtype in place;
//    any other target, source or weight array is first copied (converted)
//    into one more block of its size, which is not counted.
#include "vorn/memory_estimate.hpp"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "vorn/m2l_compression.hpp"
#include "vorn/target_groups.hpp"
#include "vorn/tuning.hpp"
#include "vorn/user_kernel.hpp"

namespace vorn {
namespace {

// ---- checked arithmetic -------------------------------------------------------

// A count of items or bytes. A sum or product that overflows 64 bits makes
// the count, and every count computed from it, unrepresentable.
class Count {
 public:
  constexpr Count(std::uint64_t value = 0) : value_(value) {}  // NOLINT: counts from integers
  static Count overflowed() {
    Count count;
    count.fits_ = false;
    return count;
  }
  bool fits() const { return fits_; }
  std::uint64_t value() const { return value_; }

  friend Count operator+(Count a, Count b) {
    std::uint64_t sum = 0;
    if (!a.fits_ || !b.fits_ || __builtin_add_overflow(a.value_, b.value_, &sum))
      return overflowed();
    return Count(sum);
  }
  friend Count operator*(Count a, Count b) {
    std::uint64_t product = 0;
    if (!a.fits_ || !b.fits_ || __builtin_mul_overflow(a.value_, b.value_, &product))
      return overflowed();
    return Count(product);
  }
  Count& operator+=(Count b) { return *this = *this + b; }
  friend Count max(Count a, Count b) {
    if (!a.fits_ || !b.fits_) return overflowed();
    return a.value_ >= b.value_ ? a : b;
  }
  friend Count min(Count a, Count b) {
    if (!a.fits_ || !b.fits_) return overflowed();
    return a.value_ <= b.value_ ? a : b;
  }

 private:
  std::uint64_t value_ = 0;
  bool fits_ = true;
};

Count power(Count base, int exponent) {
  Count result = 1;
  for (int k = 0; k < exponent; ++k) result = result * base;
  return result;
}

Count round_up(Count n, std::uint64_t multiple) {
  if (!n.fits()) return n;
  const std::uint64_t rest = n.value() % multiple;
  return rest == 0 ? n : n + (multiple - rest);
}

// The smallest power of two >= n (0 for 0): the capacity push_back reaches.
Count grown_capacity(Count n) {
  if (!n.fits() || n.value() == 0) return n;
  Count capacity = 1;
  while (capacity.fits() && capacity.value() < n.value()) capacity = capacity * 2;
  return capacity;
}

// ceil(a / b); unrepresentable for b = 0 (a divisor that overflowed).
Count divide_up(Count a, std::uint64_t b) {
  if (!a.fits() || b == 0) return Count::overflowed();
  return Count(a.value() / b + (a.value() % b != 0 ? 1 : 0));
}

// ---- the allocator (glibc malloc, 64-bit) -------------------------------------

constexpr std::uint64_t kChunkHeader = 8;      // size field in front of a heap chunk
constexpr std::uint64_t kChunkAlignment = 16;  // heap chunks are multiples of 16 bytes
constexpr std::uint64_t kMinimumChunk = 32;
constexpr std::uint64_t kMmapThreshold = 128 * 1024;  // larger blocks get pages of their own
constexpr std::uint64_t kMmapHeader = 16;
constexpr std::uint64_t kPageBytes = 4096;
constexpr std::uint64_t kVectorHeader = sizeof(std::vector<char>);  // begin, end, capacity
constexpr std::uint64_t kWorkerThreadBytes = 1 << 20;  // a thread's touched stack and arena
// The calling thread's blocks the model leaves out (level records, lists of a
// few entries, the heap's padding and the gaps between freed blocks, code
// pages first run by the solve): the measured rises of large tree solves
// exceeded the modelled blocks by up to 1.5 MB from run to run.
constexpr std::uint64_t kCallingThreadBytes = 2 << 20;

// Resident bytes of one allocation of `bytes` bytes (none for an empty vector).
Count block(Count bytes) {
  if (!bytes.fits() || bytes.value() == 0) return bytes;
  if (bytes.value() >= kMmapThreshold) return round_up(bytes + kMmapHeader, kPageBytes);
  return max(Count(kMinimumChunk), round_up(bytes + kChunkHeader, kChunkAlignment));
}

// A vector grown by push_back to `length` elements: its last reallocation
// holds the old and the new block at once.
Count grown_vector_peak(Count length, std::uint64_t element_bytes) {
  const Count capacity = grown_capacity(length);
  if (!capacity.fits()) return capacity;
  return block(capacity * element_bytes) + block(Count(capacity.value() / 2) * element_bytes);
}

// ---- sizes shared by the solvers ------------------------------------------------

constexpr std::uint64_t kIndexBytes = 8;  // std::uint64_t / std::size_t
constexpr std::uint64_t kIntBytes = 4;
constexpr std::uint64_t kTargetChunkBytes = sizeof(TargetChunk);
constexpr std::uint64_t kM2LPairBytes = 24;  // M2L's (target, source, slot) record

struct Sizes {
  Count S;       // bytes of a Scalar
  Count P;       // bytes of a point (dim Scalars)
  Count N;       // targets
  Count M;       // sources
  Count m;       // Chebyshev nodes per axis (poly_ord + 1)
  Count q;       // nodes (coefficients) per box, m^dim
  int dim;
  Count threads;
  Count near_boxes;         // boxes touching a box, itself included: 3^dim
  Count interaction_boxes;  // the longest interaction list: 6^dim - 3^dim
  Count offset_slots;       // far offsets of M2L's table: 7^dim - 3^dim
};

Sizes sizes_of(const SolveShape& shape) {
  Sizes z;
  z.S = shape.scalar_bytes;
  z.dim = shape.dim;
  z.P = z.S * static_cast<std::uint64_t>(shape.dim);
  z.N = shape.targets;
  z.M = shape.sources;
  z.m = Count(static_cast<std::uint64_t>(shape.poly_ord)) + 1;
  z.q = power(z.m, shape.dim);
  z.threads = static_cast<std::uint64_t>(std::max(1, shape.threads));
  z.near_boxes = power(3, shape.dim);
  z.interaction_boxes = power(6, shape.dim).value() - z.near_boxes.value();
  z.offset_slots = power(7, shape.dim).value() - z.near_boxes.value();
  return z;
}

// Boxes of a level with `side` boxes per side.
Count boxes_of(const Sizes& z, Count side) { return power(side, z.dim); }

// Boxes of level `level` of the tree: 2^level per side.
Count level_boxes(const Sizes& z, int level) {
  if (level >= 64) return Count::overflowed();
  return boxes_of(z, Count(std::uint64_t{1} << level));
}

// One coefficient table: a vector of q Scalars per box.
Count coefficient_table(const Sizes& z, Count boxes) {
  return boxes * kVectorHeader            // the table's vector headers
         + boxes * block(z.q * z.S);      // each box's coefficients
}

// A table whose vectors exist only for boxes holding points (at most one
// box per point): a header per box, coefficients for at most `points` boxes.
Count occupied_table(const Sizes& z, Count boxes, Count points) {
  return boxes * kVectorHeader + min(boxes, points) * block(z.q * z.S);
}

// Threads that get work when `items` independent items are shared.
Count busy_threads(const Sizes& z, Count items) { return max(Count(1), min(z.threads, items)); }

// P2M's scaled source coordinates, freed when it returns. On the heap (when
// the allocator's mmap threshold has risen above their size, as it does
// after NumPy frees a larger array) the freed block stays resident below
// blocks allocated later; phases after P2M count it unless a block of the
// same size takes its place.
Count scaled_sources(const Sizes& z) { return block(z.M * z.P); }

// P2M's member lists: a header per box, and for every box holding sources
// the ascending source indices, grown by push_back.
Count member_lists(const Sizes& z, Count boxes) {
  Count total = boxes * kVectorHeader;  // the lists' headers
  if (z.M.value() == 0) return total;
  const Count filled = min(boxes, z.M);  // boxes holding at least one source
  if (!filled.fits()) return filled;
  const Count per_box = divide_up(z.M, filled.value());
  // The indices; the blocks each list outgrew are free but, scattered
  // between the others, mostly stay resident.
  total += filled * grown_vector_peak(per_box, kIndexBytes);
  return total;
}

// The blocks P2M allocates besides the finest table and the member lists,
// alive until it returns.
Count p2m_scratch(const Sizes& z) {
  return block(z.m * 8)                               // chebyshev_roots
         + block(z.m * z.m * z.S)                     // the nodes' Chebyshev rows
         + scaled_sources(z)                          // scaled source coordinates
         + z.threads * (block(z.m * z.S)              // a source's Chebyshev row
                        + block(z.m * z.S * static_cast<std::uint64_t>(z.dim)));  // axis weights
}

// The node set of a box: q points.
Count node_set(const Sizes& z) { return block(z.q * z.P); }

// The distinct coordinates of q points along one axis with their Chebyshev
// rows (TabulatedCoordinates), plus the coordinate list it is built from.
Count tabulated_axis(const Sizes& z) {
  return block(z.q * z.S)             // the coordinates of the axis
         + block(z.q * kIndexBytes)   // the value number of every point
         + block(z.m * z.S)           // the distinct values
         + block(z.m * z.m * z.S);    // their Chebyshev rows
}

// transfer_weights (M2M or L2L): the weights of the 2^dim child positions,
// and the per-axis tables they are formed from (freed once they are).
Count transfer_weights_table(const Sizes& z) { return block(power(2, z.dim) * z.q * z.q * z.S); }
Count transfer_scratch(const Sizes& z) {
  const Count axes = Count(static_cast<std::uint64_t>(z.dim));
  return axes * tabulated_axis(z)                   // parent coordinates
         + axes * 2 * tabulated_axis(z)             // mapped child coordinates, both sides
         + axes * 2 * block(z.m * z.m * z.S);       // per-axis factors, both sides
}

// The Chebyshev basis a hierarchy holds for the whole solve
// (vorn/chebyshev_basis.hpp): the nodes and the rows of the roots (P2M);
// with M2M (finest >= 3) its transfer weights; for "fmm" L2L's weights
// (finest >= 3) and the tabulated node coordinates of L2P (finest >= 2).
// axis_only: "fmm" by axis (compressed or shared tables) holds the per-axis
// weights alone, both sides of dim axes of m x m factors each way.
Count held_basis(const Sizes& z, bool fmm, int finest, bool axis_only = false) {
  Count total = node_set(z) + block(z.m * z.m * z.S);
  const Count axis_weights =
      block(2 * Count(static_cast<std::uint64_t>(z.dim)) * z.m * z.m * z.S);
  if (finest >= 3)
    total += fmm && axis_only ? 2 * axis_weights : (fmm ? 2 : 1) * transfer_weights_table(z);
  if (fmm && finest >= 2) total += Count(static_cast<std::uint64_t>(z.dim)) * tabulated_axis(z);
  return total;
}

// group_targets_by_box over a level of `boxes` boxes: its peak while
// grouping, and what stays alive (the order and the chunks).
struct Groups {
  Count peak;
  Count kept;
};
Groups target_groups(const Sizes& z, Count boxes) {
  const Count chunks = min(boxes, z.N) + divide_up(z.N, kTargetChunk);
  const bool counting = boxes.fits() && boxes.value() <= 2 * z.N.value() + 1024;
  const Count key = block(z.N * kIndexBytes);                         // box of every target
  const Count order = block(z.N * kIndexBytes);                       // targets by box
  const Count start = counting ? block((boxes + 1) * kIndexBytes) : Count(0);  // counting sort
  const Count chunk_list = grown_vector_peak(chunks, kTargetChunkBytes);       // the chunks
  return {key + order + max(start, chunk_list),
          order + block(grown_capacity(chunks) * kTargetChunkBytes)};
}

// A SourceBatch (positions and weights) grown by push_back to `entries`.
Count source_batch(const Sizes& z, Count entries) {
  const Count capacity = grown_capacity(entries);
  return block(capacity * z.P) + block(capacity * z.S);
}

// M2P at one level of `boxes` boxes: the target groups and one batch of
// interaction-list nodes per busy thread (a compiled kernel), or one batch
// on the calling thread (a user kernel).
Count m2p_scratch(const Sizes& z, const SolveShape& shape, Count boxes) {
  const Count batch = source_batch(z, z.interaction_boxes * z.q);
  if (!shape.default_kernel) return batch;
  const Groups groups = target_groups(z, boxes);
  return max(groups.peak, groups.kept + busy_threads(z, z.N) * batch);
}

// The near field of tree and fmm: with a compiled kernel, the target
// groups of the finest level and per busy thread one batch of the sources
// of 3^dim boxes, sources spread evenly over the boxes. Both ways: the
// points, weights and sums copied in box order, where each box starts, the
// occupied boxes and a phase's pairs of them.
Count near_field_scratch(const Sizes& z, const SolveShape& shape, Count boxes) {
  if (!shape.default_kernel) return 0;
  if (shape.near_field_both_ways) {
    const Count occupied = min(boxes, z.M);
    return block(z.M * z.P) + 2 * block(z.M * z.S) + block((boxes + 1) * kIndexBytes) +
           block(occupied * kIndexBytes) + block(occupied * (2 * kIndexBytes));
  }
  const Count per_box = divide_up(z.M, std::max<std::uint64_t>(1, boxes.value()));
  const Count batch = source_batch(z, min(z.M, z.near_boxes * per_box));
  const Groups groups = target_groups(z, boxes);
  return max(groups.peak, groups.kept + busy_threads(z, z.N) * batch);
}

// ---- the solvers ------------------------------------------------------------------

// The sources and weights are read where they lie; each block of targets
// lists its own (on the stack).
Count exact_memory(const Sizes& z, bool weighted) {
  return weighted ? Count(0) : block(z.M * z.S);  // weights of 1 (unweighted form)
}

Count exact_matvec_memory(const Sizes& z) {
  return block(z.N * z.M * z.S);  // the kernel matrix
}

Count nrnmm_memory(const Sizes& z, const SolveShape& shape) {
  const Count boxes = boxes_of(z, shape.grid);
  const Count table = coefficient_table(z, boxes);  // P2M's coefficients
  const Count members = member_lists(z, boxes);
  const Count nodes = node_set(z);
  const Count terms = block((boxes + 1) * kIndexBytes)  // first source of every box
                      + block(z.M * z.P)                // sources in box order
                      + block(z.M * z.S)                // their weights
                      + block(boxes * z.q * z.P)        // every box's nodes in place
                      + block(boxes * z.q * z.S);       // their coefficients

  const Count p2m = table + members + nodes + p2m_scratch(z);
  // The member lists are released before the nodes are placed; the sources
  // in box order take the place of the scaled coordinates.
  const Count placing = table + nodes + terms;

  Count walking = terms;
  if (shape.default_kernel) {
    const Count lanes = round_up(z.N, kMaskedLanes);
    const Count box_index = Count(kIntBytes) * static_cast<std::uint64_t>(z.dim);
    const Count layout = block(grown_capacity(lanes) * kIndexBytes)      // lane -> target
                         + block(lanes * box_index);                    // lane -> box
    const Count laying_out = block(z.N * 16)                               // (box, target) pairs
                             + block(z.N * box_index)                      // box of every target
                             + block(grown_capacity(z.N) * kIndexBytes);   // targets left over
    walking += layout + laying_out;
  }
  return max(max(p2m, placing), walking);
}

// The multipole tables of levels 2 .. finest (the finest alone below
// Depth 3), and the peak of the upward pass that builds them.
struct Upward {
  Count tables;  // all levels
  Count peak;
};
Upward upward_pass(const Sizes& z, int finest, const Count& basis) {
  // Boxes without sources have no coefficients.
  const Count finest_table = occupied_table(z, level_boxes(z, finest), z.M);
  const Count members = member_lists(z, level_boxes(z, finest));
  Count tables = finest_table;
  for (int level = finest - 1; level >= 2; --level)
    tables += occupied_table(z, level_boxes(z, level), z.M);  // M2M's parents
  // The basis is built beside the located sources, before P2M (transfer
  // weights only where M2M runs).
  Count peak = finest_table + members + basis + p2m_scratch(z);
  if (finest >= 3) peak = max(peak, members + scaled_sources(z) + basis + transfer_scratch(z));
  if (finest >= 3) peak = max(peak, tables + members + basis + scaled_sources(z));
  return {tables, peak};
}

Count tree_memory(const Sizes& z, const SolveShape& shape) {
  const int finest = static_cast<int>(shape.grid) - 1;
  const Count basis = held_basis(z, false, finest);
  const Upward up = upward_pass(z, finest, basis);
  const Count held =
      up.tables + member_lists(z, level_boxes(z, finest)) + basis + scaled_sources(z);
  Count peak = up.peak;
  for (int level = 2; level <= finest; ++level)
    peak = max(peak, held + m2p_scratch(z, shape, level_boxes(z, level)));
  return max(peak, held + near_field_scratch(z, shape, level_boxes(z, finest)));
}

// A compressed offset table at its largest (rank q): the small matrices by
// columns of `rows` entries, U by rows (padded) and by columns.
Count compressed_table(const Sizes& z) {
  const Count rows = round_up(z.q, std::max<std::uint64_t>(1, kM2LLaneBytes / z.S.value()));
  return block(z.offset_slots * z.q * rows * z.S)  // the small matrices
         + block(z.q * rows * z.S)                 // U by rows
         + block(z.q * z.q * z.S);                 // U by columns
}

// What the factorisation of one table allocates (src/fmm_core/
// m2l_compression.cpp), in double, at rank q, beside the full table.
// Below the Gram matrix's resolution a second stage holds, beside the
// first stage's eigenvectors, every slot's matrix less its part in them (at
// most one per slot) and a second Gram matrix and eigen-decomposition.
Count factorisation(const Sizes& z, bool two_stage) {
  const Count rows = round_up(z.q, kM2LLaneBytes / 8);
  const Count square = block(z.q * z.q * 8);
  const Count padded = block(z.q * rows * 8);
  const Count threads = busy_threads(z, z.offset_slots);
  const Count single = 2 * padded               // a matrix and its transpose in double
                       + padded                 // the Gram matrix (freed before the next)
                       + 3 * square             // the symmetric matrix, eigenvectors, their sorted copy
                       + padded                 // U^T by columns
                       + compressed_table(z)    // the small matrices being filled
                       + threads * 3 * padded;  // each thread's matrix, K U and U^T K U
  if (!two_stage) return single;
  return single + block(z.offset_slots * z.q * rows * 8)  // the slots' remainders
         + 4 * square;                                    // the second stage's matrices
}

// M2L at one level: with trans_sym_flag = 1 the offset table (one matrix per
// far offset, columns padded to whole vectors) and each busy thread's pairs
// and sums for a block of target boxes; otherwise node positions per thread,
// plus a full matrix for a user kernel.
Count m2l_scratch(const Sizes& z, const SolveShape& shape, Count boxes) {
  const Count positions = node_set(z);
  if (shape.trans_sym_flag == 1) {
    const Count rows = round_up(z.q, std::max<std::uint64_t>(1, kM2LLaneBytes / z.S.value()));
    const Count table = block(z.offset_slots * z.q * rows * z.S)  // the offset matrices
                        + 2 * positions;                         // target and source nodes
    const Count block_boxes = min(boxes, kM2LBoxBlock);
    const Count pairs = block_boxes * z.interaction_boxes;
    const Count per_thread = grown_vector_peak(pairs, kM2LPairBytes)  // pairs as listed
                             + block(pairs * kM2LPairBytes)           // pairs by slot
                             + block(block_boxes * rows * z.S);       // the block's sums
    const Count threads = shape.default_kernel ? busy_threads(z, divide_up(boxes, kM2LBoxBlock))
                                               : Count(1);
    if (shape.trans_sym_flag == 1 && shape.m2l_compression) {
      // Compressed tables (rank r < q, counted as q): every level's table
      // is made before the first level's M2L and held to the last, each
      // factorisation beside the full table it compresses; the pass keeps a
      // reduced vector per box and sums of r entries per target box.
      const Count levels = Count(shape.grid);
      return levels * compressed_table(z)                     // the kept compressed tables
             + max(table + factorisation(z, shape.two_stage_factorisation),  // building one
                   block(boxes * rows * z.S)                  // U^T m of every box
                       + threads * per_thread);               // the blocks' pairs and sums
    }
    if (shape.shared_tables) {
      // One matrix per orbit of the far offsets, the node maps of the
      // symmetries (and their inverses) and, per thread, a block's gathered
      // sources and products.
      const auto orbits = static_cast<std::uint64_t>(offset_orbit_count(shape.dim));
      const auto symmetries = static_cast<std::uint64_t>(cube_symmetry_count(shape.dim));
      const Count shared = block(Count(orbits) * z.q * rows * z.S) + 2 * positions +
                           block(Count(2 * symmetries) * z.q * Count(4));
      return shared + threads * (per_thread + 2 * block(block_boxes * rows * z.S));
    }
    return table + threads * per_thread;
  }
  if (!shape.default_kernel) return block(z.q * z.q * z.S) + 2 * positions;  // one matrix
  const Count axes = block(z.q * z.S) * static_cast<std::uint64_t>(z.dim);
  // A user kernel evaluates the matrices of several listed boxes at once
  // (at least one, up to a batch) and applies them through one more.
  const Count matrices = shape.user_kernel
                             ? block(max(z.q * z.q, Count(kPythonUserBatch)) * z.S) +
                                   block(z.q * z.q * z.S)
                             : Count(0);
  return busy_threads(z, boxes) * (2 * positions + axes + matrices);
}

Count fmm_memory(const Sizes& z, const SolveShape& shape) {
  const int finest = static_cast<int>(shape.grid) - 1;
  const Count basis =
      held_basis(z, true, finest, shape.m2l_compression || shape.shared_tables);
  const Upward up = upward_pass(z, finest, basis);
  const Count finest_boxes = level_boxes(z, finest);
  const Count base = up.tables + member_lists(z, finest_boxes) + basis + scaled_sources(z);
  if (finest < 2) return max(up.peak, base + near_field_scratch(z, shape, finest_boxes));

  Count local;
  for (int level = 2; level <= finest; ++level)
    local += occupied_table(z, level_boxes(z, level), z.N);  // boxes holding targets
  Count wanted;
  for (int level = 0; level <= finest; ++level)
    wanted += block(level_boxes(z, level));  // the boxes the targets read, a byte each
  const Count held = base + local + wanted;
  Count peak = max(up.peak, held + block(z.q * z.S));  // the zero vector they are copied from
  for (int level = 2; level <= finest; ++level)
    peak = max(peak, held + m2l_scratch(z, shape, level_boxes(z, level)));
  const Count located = block(z.N * round_up(z.P + kIndexBytes, 8));  // box, scaled position
  // The targets put in box order (their boxes and the sort, at most what
  // target groups take), then the order and each busy thread's rows.
  const Count l2p =
      located + max(target_groups(z, finest_boxes).peak,
                    block(z.N * kIndexBytes) +
                        busy_threads(z, z.N) * (block(z.m * z.S)          // a target's row
                                                + block(z.q * z.S)        // the node weights
                                                + static_cast<std::uint64_t>(z.dim) *
                                                      block(z.m * z.S)));  // axis weights
  peak = max(peak, held + l2p);
  return max(peak, held + near_field_scratch(z, shape, finest_boxes));
}

}  // namespace

MemoryEstimate estimate_solve_memory(const SolveShape& shape) {
  const Sizes z = sizes_of(shape);
  Count solver;
  switch (shape.solver) {
    case Solver::exact: solver = exact_memory(z, shape.weighted); break;
    case Solver::exact_matvec: solver = exact_matvec_memory(z); break;
    case Solver::nrnmm: solver = nrnmm_memory(z, shape); break;
    case Solver::tree: solver = tree_memory(z, shape); break;
    case Solver::fmm: solver = fmm_memory(z, shape); break;
  }
  // Each worker thread touches its stack and its own malloc arena; both stay
  // for the rest of the call.
  const Count workers = shape.default_kernel ? z.threads * kWorkerThreadBytes : Count(0);
  // A user kernel's batch buffers, per thread: the pairs' rows (one or two
  // sets), values and weights (or destinations), and the arrays a Python
  // kernel is handed and returns.
  const Count batch(kPythonUserBatch);
  const Count per_thread = 4 * block(batch * z.P) + 2 * block(batch * z.S) +
                           2 * block(batch * kIndexBytes);
  const Count user = shape.user_kernel ? z.threads * per_thread : Count(0);

  // The binding reads the inputs in place and holds the result, which it
  // then copies into ans.
  const Count copies = block(z.N * z.S);  // the result
  // ans itself, whose pages become resident when written if they never were
  // (an array from np.zeros).
  const Count handed_back = round_up(z.N * z.S, kPageBytes);
  // The unweighted form of every solver but "exact" makes weights of ones.
  const Count ones =
      !shape.weighted && shape.solver != Solver::exact ? block(z.M * z.S) : Count(0);
  const Count whole =
      copies + Count(kCallingThreadBytes) + workers + user + max(ones + solver, handed_back);

  MemoryEstimate estimate;
  estimate.representable = whole.fits();
  estimate.whole_call = whole.fits() ? whole.value() : 0;
  estimate.after_checks = whole.fits() ? (solver + workers + user).value() : 0;
  return estimate;
}

}  // namespace vorn
