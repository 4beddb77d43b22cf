// The tuning constants of the solvers, one place for all of them. None of
// them changes a result: each only decides how work is cut into blocks,
// batches and polls (the order of every sum stays the same for any value).
// Each line says what a larger value trades for what.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vorn {

// Targets walked together by nrnmm and taken by the masked block loops: more
// lanes share one walk of the grid, but lanes whose walks differ do more
// masked work.
inline constexpr std::size_t kMaskedLanes = 16;
// nrnmm's blocks of kMaskedLanes targets per work item of a thread: larger
// items cost less scheduling, smaller ones balance the threads better.
inline constexpr std::size_t kNrnmmBlocksPerSlice = 4;
// Far-field terms below which nrnmm stays on the calling thread: starting the
// threads costs more than sharing a smaller walk.
inline constexpr double kNrnmmTermsWorthThreads = 1 << 20;

// Targets per work item of L2P: larger items cost less scheduling, smaller
// ones balance the threads better.
inline constexpr std::size_t kL2PTargetBlock = 256;

// Targets whose interpolation sums L2P forms side by side (each sum in its
// own order): enough independent additions to hide their latency.
inline constexpr int kL2PInterleave = 8;
// Targets of one box per chunk of the near field and M2P: a chunk is one call
// of the block loops; longer chunks vectorise better but balance worse.
inline constexpr std::size_t kTargetChunk = 256;
// The points of a run whose pairs with a block of targets accumulate_both
// evaluates into one tile (vorn/kernel_loops.hpp): the points' sums are
// vectorised across the run.
inline constexpr std::size_t kBothRun = 16;
// Source boxes of the near field holding at least this many sources are
// gathered once per pass and read in place by every chunk beside them,
// rather than copied into each chunk's batch (a blob in one box, beside
// many boxes that hold a few targets each, would be copied for each).
inline constexpr std::size_t kNearBoxReadInPlace = 2048;
// ... at most this many sources in all per pass (their copies are memory
// beside the solve's own; the boxes beyond it are copied as before, with the
// same sums).
inline constexpr std::size_t kNearBoxesReadInPlaceAtMost = std::size_t{1} << 20;

// Grids the tolerance model counts the occupied boxes of (one count per box
// and level while it chooses the Depth): at most this many boxes per level.
inline constexpr std::uint64_t kOccupancyGridBoxes = std::uint64_t{1} << 24;

// Target boxes per M2L work block with offset tables: each offset's matrix is
// reused across the block while it stays in cache; more boxes reuse it more
// but hold more partial sums.
inline constexpr std::size_t kM2LBoxBlock = 64;
// Target boxes that share one pass over an offset's matrix: more boxes load
// each matrix column fewer times but need more vector registers.
inline constexpr int kM2LGroup = 8;
// Vectors that take one matrix at once from which its rows are packed in
// panels (vorn/group_product.hpp): packing reads the matrix once more, which
// pays when the panel then serves this many vectors.
inline constexpr std::size_t kM2LPanelVectors = 12;
// The poly_ord from which a tolerance's full offset tables keep one matrix
// per orbit of the offsets (VORN::shares_representatives): at 9 the table of
// every slot takes 2.5 GB in 3-D double, at 13 19 GB.
inline constexpr int kSharedTablesFromOrder = 9;
// Bytes of the vectors M2L's matrix products run on; offset matrices pad their
// columns to whole vectors of this size.
inline constexpr std::size_t kM2LLaneBytes = 64;
// A compressed slot's small matrix is applied as two thin factors when
// they take at most this share of its multiply-adds (the intermediate
// vector they pass through costs a little on top).
inline constexpr double kM2LFactorGain = 0.75;

// Groups of kM2LGroup Gram-matrix columns per work item when an M2L table is
// compressed: each item walks every offset matrix once, so larger items read
// the table fewer times but balance the threads worse.
inline constexpr std::size_t kGramGroupsPerBlock = 16;
// Rows of an offset matrix (a multiple of 8) that the groups of a block take
// in turn while the panel stays in the second-level cache: taller panels
// load each column fewer times but need a larger cache.
inline constexpr std::size_t kGramPanelRows = 64;
// A compressed basis built with the symmetries of the offsets keeps every
// eigenvalue of the Gram matrix within this relative distance below the
// last one kept: the eigenspaces the symmetries map onto themselves stay
// whole (src/fmm_core/m2l_compression.cpp).
inline constexpr double kSymmetricClusterGap = 1e-3;

// The eigen-decomposition of a compressed table's Gram matrix: columns per
// work item of the accumulated transformation and the QL rotations (a block
// of that many columns of every row stays in the second-level cache), and
// rotations kept before they are applied (more share each pass over the
// vectors but need more memory).
inline constexpr std::size_t kEigenColumnBlock = 256;
inline constexpr std::size_t kEigenPendingRotations = std::size_t{1} << 16;
// Columns whose projections out of a basis run side by side in the second
// stage of a factorisation: more overlap more additions but need more
// registers.
inline constexpr std::size_t kProjectedColumns = 8;

// Pairs per call of a user's kernel: a compiled batch stays in the first level
// cache; a Python call is worth thousands of pairs.
inline constexpr std::size_t kCompiledUserBatch = 512;
inline constexpr std::size_t kPythonUserBatch = 8192;

// Time between two polls of a solve's monitor (Ctrl-C, progress): short enough
// that a stop is seen well within 0.1 s, long enough that the poll (which may
// take a lock) costs nothing measurable.
inline constexpr std::int64_t kPollIntervalNs = 20'000'000;
// Serial loops over cheap items check for a stop every this many items.
inline constexpr std::size_t kCheckpointStride = 4096;

}  // namespace vorn
