// Multipole-to-local translation at one level of the box hierarchy.
//
// Every box's local vector receives, for each box of its interaction list in
// list order, the kernel matrix between the two boxes' nodes applied to that
// box's multipole vector. The accumulation is the one of matvec with
// alpha = beta = 1: y[r] = y[r] + K(r, c) * x[c] for c ascending. Both factors
// are exact, so the fast paths below leave them out without changing a bit.
//
// With an offset table (M2LOptions::offset_table; the engine's
// trans_sym_flag 1) one matrix per relative offset of the two boxes (7^dim
// slots, kept or built once per call) serves every pair; otherwise the
// matrix of every pair is evaluated at the boxes' true positions.
//
// The loops are those of the free operators (vorn/operators.hpp) and of the
// engine's members alike; boxes are numbered and listed by the rules of
// vorn/box_grid.hpp.
#include <algorithm>
#include <cmath>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "vorn/box_grid.hpp"
#include "vorn/far_pairs.hpp"
#include "vorn/group_product.hpp"
#include "vorn/isa.hpp"
#include "vorn/kernel.hpp"
#include "vorn/kernel_loops.hpp"
#include "vorn/m2l_compression.hpp"
#include "vorn/math.hpp"
#include "vorn/operators.hpp"
#include "vorn/parallel.hpp"
#include "vorn/tolerance_model.hpp"
#include "vorn/tuning.hpp"
#include "vorn/vorn.hpp"

namespace vorn {
namespace {

constexpr int offset_slot_count(int dim) { return dim == 1 ? 7 : dim == 2 ? 49 : 343; }

template <class Scalar, int dim>
struct Level {
  std::size_t n;  // boxes per side
  int side;       // the same, as the box-list functions take it
  Point<Scalar, dim> origin;
  Scalar h;  // box edge
  PointView<Scalar, dim> nodes;
  std::size_t N;  // nodes per box
  // Target boxes whose local vectors are wanted (null: all); the others get
  // no terms (a plan evaluating chosen boxes only).
  const std::vector<char>* wanted = nullptr;
  bool takes(std::size_t box) const { return !wanted || (*wanted)[box]; }
  // Source boxes whose multipole vectors hold a nonzero (null: all). The
  // fast paths give the others no terms: their products are exact zeros
  // when the kernel values are finite, and a local sum that starts at +0
  // is not changed by adding a zero.
  const std::vector<char>* occupied = nullptr;
  bool gives(std::uint64_t box) const { return !occupied || (*occupied)[box]; }
  // Whether an empty multipole vector stands for a box without sources (all
  // zeros; its terms are left out) rather than a vector of the wrong length.
  bool absent_boxes = false;
  bool absent(const std::vector<Scalar>& vector) const { return absent_boxes && vector.empty(); }
  // Pairs summed directly instead (vorn/far_pairs.hpp), null: none. The
  // offset-table paths (apply_by_slot) leave them out.
  const DirectFarPairs* direct_pairs = nullptr;
};

// occupied[box] = 1 where some column's multipole vector of the box holds a
// value other than zero (NaN included).
template <class Scalar>
std::vector<char> occupied_boxes(const CoefficientTable<Scalar>* const* multipole,
                                 std::size_t k) {
  std::vector<char> occupied(multipole[0]->size(), 0);
  for (std::size_t c = 0; c < k; ++c)
    for (std::size_t box = 0; box < occupied.size(); ++box)
      if (!occupied[box])
        for (const Scalar value : (*multipole[c])[box])
          if (value != Scalar(0)) {
            occupied[box] = 1;
            break;
          }
  return occupied;
}

// Node position of a box at its true place. The coordinate is formed in
// double from the Scalar inputs and rounded once, so float engines place
// per-pair nodes as accurately as double ones.
template <class Scalar>
Scalar box_node_coordinate(Scalar node, std::uint64_t box, Scalar h, Scalar origin) {
  const double within = (static_cast<double>(node) + 1.0) * 0.5;
  const double box_start = static_cast<double>(static_cast<Scalar>(box));
  return static_cast<Scalar>((within + box_start) * static_cast<double>(h) +
                             static_cast<double>(origin));
}

template <class Scalar, int dim>
void place_box_nodes(const Level<Scalar, dim>& level, const BoxMultiIndex<dim>& box,
                     PointList<Scalar, dim>& positions) {
  positions.resize(level.N);
  for (std::size_t r = 0; r < level.N; ++r)
    for (int d = 0; d < dim; ++d)
      positions[r][d] = box_node_coordinate(level.nodes[r][d], box[d], level.h, level.origin[d]);
}

// Offset-table geometry: the target box centred on the zero point, the source
// box centred on offset * h; Scalar arithmetic throughout.
template <class Scalar>
Scalar centred_node_coordinate(Scalar node, Scalar h) {
  return node * Scalar(0.5) * h;
}

template <class Scalar>
Scalar offset_node_coordinate(Scalar node, int offset, Scalar h) {
  return (node * Scalar(0.5) + static_cast<Scalar>(offset)) * h;
}

// Slot of an offset: axis 0 is the most significant base-7 digit.
template <int dim>
int slot_of_offset(const std::array<int, dim>& offset) {
  int slot = 0;
  for (int d = 0; d < dim; ++d) slot = slot * kOffsetRange + (offset[d] + 3);
  return slot;
}

template <int dim>
std::array<int, dim> offset_of_slot(int slot) {
  std::array<int, dim> offset;
  for (int d = dim - 1; d >= 0; --d) {
    offset[d] = slot % kOffsetRange - 3;
    slot /= kOffsetRange;
  }
  return offset;
}

// Boxes at distance 0 or 1 never interact through M2L: their slots stay unused.
template <int dim>
bool is_far_offset(const std::array<int, dim>& offset) {
  for (int d = 0; d < dim; ++d)
    if (std::abs(offset[d]) >= 2) return true;
  return false;
}

template <int dim>
std::array<int, dim> box_offset(const BoxMultiIndex<dim>& from, const BoxMultiIndex<dim>& to) {
  std::array<int, dim> offset;
  for (int d = 0; d < dim; ++d) offset[d] = static_cast<int>(to[d]) - static_cast<int>(from[d]);
  return offset;
}

// ---- kernel matrices -----------------------------------------------------------

// matrix[r * row_step + c * column_step] = K(target_nodes[r], source_nodes[c]).
// A compiled kernel fills a column at a time with its block loop (targets
// by coordinate); any other is called pair by pair, rows outer, columns
// inner (the order in which Python kernels see their calls).
template <class Scalar, int dim, class K>
void fill_node_matrix(const K& kernel, PointView<Scalar, dim> target_nodes,
                      PointView<Scalar, dim> source_nodes, Scalar* matrix,
                      std::size_t row_step, std::size_t column_step) {
  const std::size_t rows = target_nodes.size();
  const std::size_t columns = source_nodes.size();
  if constexpr (is_compiled_kernel_v<K>) {
    std::vector<Scalar> axis[dim];
    const Scalar* x[dim];
    for (int d = 0; d < dim; ++d) {
      axis[d].resize(rows);
      for (std::size_t r = 0; r < rows; ++r) axis[d][r] = target_nodes[r][d];
      x[d] = axis[d].data();
    }
    std::vector<Scalar> column(rows);
    for (std::size_t c = 0; c < columns; ++c) {
      kernel.values(x, rows, source_nodes[c], column.data());
      for (std::size_t r = 0; r < rows; ++r) matrix[r * row_step + c * column_step] = column[r];
    }
  } else {
    for (std::size_t r = 0; r < rows; ++r)
      for (std::size_t c = 0; c < columns; ++c)
        matrix[r * row_step + c * column_step] = kernel(target_nodes[r], source_nodes[c]);
  }
}

// ---- per pair ---------------------------------------------------------------

// The matrix of every pair is built in full (rows outer, columns inner) and
// applied with matvec. Used for kernels that may call back into Python, whose
// calls must come in this order, and whenever a multipole vector has an
// unexpected length (matvec then reports it).
template <class Scalar, int dim, class K>
void per_pair_with_matrices(const K& kernel,
                            const Level<Scalar, dim>& level,
                            const CoefficientTable<Scalar>& multipole,
                            CoefficientTable<Scalar>& local) {
  const std::size_t N = level.N;
  PointList<Scalar, dim> target_nodes, source_nodes;
  std::vector<Scalar> matrix(N * N);
  for (std::size_t t = 0; t < local.size(); ++t) {
    checkpoint();
    count_done(1);
    if (!level.takes(t)) continue;
    const BoxMultiIndex<dim> box = box_multi_index<dim>(t, level.side);
    place_box_nodes<Scalar, dim>(level, box, target_nodes);
    for (const std::uint64_t s : interaction_list<dim>(signed_multi_index<dim>(box), level.side)) {
      if (level.absent(multipole[s])) continue;
      place_box_nodes<Scalar, dim>(level, box_multi_index<dim>(s, level.side), source_nodes);
      fill_node_matrix<Scalar, dim>(kernel, target_nodes, source_nodes, matrix.data(), N, 1);
      matvec(Scalar(1), matrix, multipole[s], Scalar(1), local[t]);
    }
  }
}

// The same sums for a user kernel: the matrices of as many boxes of a target
// box's interaction list as fill one batch of the kernel (at least one box)
// are evaluated together, then applied in list order with matvec. Target
// boxes are shared among threads when the kernel allows it.
template <class Scalar, int dim>
void per_pair_user(const UserKernelLoops<Scalar, dim>& kernel,
                   const Level<Scalar, dim>& level, const CoefficientTable<Scalar>& multipole,
                   CoefficientTable<Scalar>& local, bool allow_threads) {
  const std::size_t N = level.N;
  const std::size_t per_box = N * N;
  const std::size_t group = std::max<std::size_t>(1, kernel.kernel->batch_size() / per_box);
  counted_for_blocks(local.size(), 1, allow_threads,
                      [&](std::size_t begin, std::size_t end) {
    PointList<Scalar, dim> target_nodes, source_nodes;
    std::vector<Scalar> matrices, matrix(per_box);
    for (std::size_t t = begin; t < end; ++t) {
      if (!level.takes(t)) continue;
      const BoxMultiIndex<dim> box = box_multi_index<dim>(t, level.side);
      place_box_nodes<Scalar, dim>(level, box, target_nodes);
      BoxList list = interaction_list<dim>(signed_multi_index<dim>(box), level.side);
      list.erase(std::remove_if(list.begin(), list.end(),
                                [&](std::uint64_t s) { return level.absent(multipole[s]); }),
                 list.end());
      for (std::size_t first = 0; first < list.size(); first += group) {
        const std::size_t last = std::min(list.size(), first + group);
        matrices.resize((last - first) * per_box);
        UserPairs<Scalar, dim> pairs(*kernel.kernel, false, matrices.size());
        for (std::size_t g = first; g < last; ++g) {
          place_box_nodes<Scalar, dim>(level, box_multi_index<dim>(list[g], level.side),
                                       source_nodes);
          Scalar* m = matrices.data() + (g - first) * per_box;
          for (std::size_t r = 0; r < N; ++r)
            for (std::size_t c = 0; c < N; ++c)
              pairs.add(target_nodes[r], source_nodes[c], m + r * N + c);
        }
        pairs.flush();
        for (std::size_t g = first; g < last; ++g) {
          const Scalar* m = matrices.data() + (g - first) * per_box;
          std::copy(m, m + per_box, matrix.begin());
          matvec(Scalar(1), matrix, multipole[list[g]], Scalar(1), local[t]);
        }
      }
    }
  });
}

// Same sums for a compiled kernel without storing matrices: one column of
// the matrix at a time (one source node against all target nodes, the block
// loop) is evaluated and applied, target boxes shared among threads. With k
// columns (multipole[c] -> local[c]) each matrix column is evaluated once and
// applied to the k multipole vectors in turn, so every local vector receives
// exactly the terms, in the order, of its own one-column pass.
template <class Scalar, int dim>
void per_pair_fused_columns(const CompiledKernelLoops<Scalar, dim>& kernel,
                            const Level<Scalar, dim>& level,
                            const CoefficientTable<Scalar>* const* multipole,
                            CoefficientTable<Scalar>* const* local, std::size_t k) {
  const std::size_t N = level.N;
  // Each target box counts once per column: the phase counts boxes of every column.
  counted_for_blocks(local[0]->size(), 1, true, [&](std::size_t begin, std::size_t end) {
    PointList<Scalar, dim> target_nodes, source_nodes;
    std::vector<Scalar> target_axis[dim];
    const Scalar* x_axis[dim];
    for (int d = 0; d < dim; ++d) {
      target_axis[d].resize(N);
      x_axis[d] = target_axis[d].data();
    }
    std::vector<Scalar> column(N);
    std::vector<Scalar*> y(k);
    std::vector<const Scalar*> x(k);
    for (std::size_t t = begin; t < end; ++t) {
      if (!level.takes(t)) continue;
      const BoxMultiIndex<dim> box = box_multi_index<dim>(t, level.side);
      place_box_nodes<Scalar, dim>(level, box, target_nodes);
      for (std::size_t r = 0; r < N; ++r)
        for (int d = 0; d < dim; ++d) target_axis[d][r] = target_nodes[r][d];
      for (std::size_t c = 0; c < k; ++c) y[c] = (*local[c])[t].data();
      for (const std::uint64_t s : interaction_list<dim>(signed_multi_index<dim>(box), level.side)) {
        // A kernel that is not finite at these nodes would have made NaN of
        // the zero terms; the far field then differs from before only where
        // it would have been summed again directly.
        if (!level.gives(s)) continue;
        place_box_nodes<Scalar, dim>(level, box_multi_index<dim>(s, level.side), source_nodes);
        for (std::size_t c = 0; c < k; ++c) x[c] = (*multipole[c])[s].data();
        for (std::size_t node = 0; node < N; ++node) {
          kernel.values(x_axis, N, source_nodes[node], column.data());
          for (std::size_t c = 0; c < k; ++c) {
            const Scalar weight = x[c][node];
            Scalar* sum = y[c];
            for (std::size_t r = 0; r < N; ++r) sum[r] = sum[r] + column[r] * weight;
          }
        }
      }
    }
    return (end - begin) * k;
  });
}

template <class Scalar, int dim>
void per_pair_fused(const CompiledKernelLoops<Scalar, dim>& kernel,
                    const Level<Scalar, dim>& level, const CoefficientTable<Scalar>& multipole,
                    CoefficientTable<Scalar>& local) {
  const CoefficientTable<Scalar>* source = &multipole;
  CoefficientTable<Scalar>* target = &local;
  per_pair_fused_columns(kernel, level, &source, &target, 1);
}

// ---- offset table -------------------------------------------------------------

// slot -> matrix number of an offset table, -1 for the slots M2L never reads.
template <int dim>
std::vector<int> far_offset_numbers() {
  std::vector<int> compact(offset_slot_count(dim), -1);
  int used = 0;
  for (int slot = 0; slot < offset_slot_count(dim); ++slot)
    if (is_far_offset<dim>(offset_of_slot<dim>(slot))) compact[slot] = used++;
  return compact;
}

// The table of every far slot; with `filled`, of the far slots it accepts
// only (the others get compact[slot] = -1).
template <class Scalar, int dim, class K, class Filled>
OffsetTable<Scalar> build_offset_table(const K& kernel, const Level<Scalar, dim>& level,
                                       const Filled& filled) {
  const std::size_t N = level.N;
  OffsetTable<Scalar> table;
  table.N = N;
  table.stride = padded_rows<Scalar>(N);
  table.compact = far_offset_numbers<dim>();
  int kept = 0;
  for (int slot = 0; slot < offset_slot_count(dim); ++slot)
    if (table.compact[slot] >= 0) table.compact[slot] = filled(slot) ? kept++ : -1;
  std::size_t used = 0;
  for (const int m : table.compact) used += m >= 0;
  table.columns.assign(used * N * table.stride, Scalar(0));

  PointList<Scalar, dim> target_nodes(N), source_nodes(N);
  for (std::size_t r = 0; r < N; ++r)
    for (int d = 0; d < dim; ++d)
      target_nodes[r][d] = centred_node_coordinate(level.nodes[r][d], level.h);
  // A user kernel evaluates the pairs of all slots in batches.
  std::optional<UserPairs<Scalar, dim>> user_pairs;
  if constexpr (is_user_kernel_v<K>) user_pairs.emplace(*kernel.kernel, false);
  for (int slot = 0; slot < offset_slot_count(dim); ++slot) {
    if (table.compact[slot] < 0) continue;
    const std::array<int, dim> offset = offset_of_slot<dim>(slot);
    for (std::size_t c = 0; c < N; ++c)
      for (int d = 0; d < dim; ++d)
        source_nodes[c][d] = offset_node_coordinate(level.nodes[c][d], offset[d], level.h);
    if (user_pairs) {
      Scalar* matrix = table.matrix(slot);
      for (std::size_t r = 0; r < N; ++r)
        for (std::size_t c = 0; c < N; ++c)
          user_pairs->add(target_nodes[r], source_nodes[c], matrix + c * table.stride + r);
    } else {
      fill_node_matrix<Scalar, dim>(kernel, target_nodes, source_nodes, table.matrix(slot), 1,
                                    table.stride);
    }
  }
  if (user_pairs) user_pairs->flush();
  return table;
}

template <class Scalar, int dim, class K>
OffsetTable<Scalar> build_offset_table(const K& kernel, const Level<Scalar, dim>& level) {
  return build_offset_table(kernel, level, [](int) { return true; });
}

// ---- offset table, slot by slot --------------------------------------------------

// For one target box, ascending linear index of the listed boxes is ascending
// slot order. A block of target boxes can therefore take the slots one after
// another, each slot's matrix applied to every box of the block that lists the
// box at that offset, while every local vector still receives its terms in
// interaction-list order. Each matrix then stays in cache for the whole block.

// The pass over blocks of target boxes shared by the full and the compressed
// tables. For each block, sums[t] (width entries per box) receives, slot by
// slot in ascending order, apply_slot(slot, count, x_of, y_of) (y_of(i) +=
// the slot's matrix times x_of(i) for the count pairs of the block at that
// slot, x_of(i) = source(s)): each box's terms come in interaction-list
// order. start(t, sums) fills a box's sums before the products, finish(t,
// sums) takes them afterwards (the wanted boxes of the block). Pairs
// whose source box holds only zeros are left out where the slot's entries
// (entries(slot): pointer and count) are finite (their terms are exact
// zeros).
template <class Scalar, int dim, class Entries, class ApplySlot, class Source, class Start,
          class Finish>
void apply_by_slot(const std::vector<int>& compact,
                   const Level<Scalar, dim>& level, std::size_t boxes, std::size_t width,
                   const Entries& entries, const ApplySlot& apply_slot, const Source& source,
                   const Start& start, const Finish& finish, bool allow_threads) {
  struct Pair {
    std::size_t target;  // within the block
    std::uint64_t source;
    int slot;
  };
  constexpr int slots = offset_slot_count(dim);
  std::vector<char> finite_slot(slots, 1);
  for (int slot = 0; slot < slots && level.occupied; ++slot) {
    if (compact[slot] < 0) continue;
    const auto [values, count] = entries(slot);
    for (std::size_t e = 0; e < count && finite_slot[slot]; ++e)
      finite_slot[slot] = std::isfinite(values[e]);
  }
  // The blocks run over the wanted boxes only (ascending), so that a block
  // shares each matrix among as many boxes as it can also where the wanted
  // boxes are few and scattered (a part of the grid, clustered targets).
  // Each box's sum is its own, whichever boxes share its block.
  std::vector<std::size_t> taken;
  if (level.wanted) {
    for (std::size_t t = 0; t < boxes; ++t)
      if (level.takes(t)) taken.push_back(t);
  }
  const std::size_t count = level.wanted ? taken.size() : boxes;
  const auto box_at = [&](std::size_t i) { return level.wanted ? taken[i] : i; };
  counted_for_blocks(count, kM2LBoxBlock, allow_threads,
                      [&](std::size_t begin, std::size_t end) {
    // Boxes of the level this block accounts for in the progress count:
    // those up to its last, the rest of the level with the last block.
    const std::size_t done_from = begin == 0 ? 0 : box_at(begin - 1) + 1;
    const std::size_t done_to = end == count ? boxes : box_at(end - 1) + 1;
    // The block's pairs, stably sorted by slot (counting sort).
    std::vector<Pair> listed;
    std::vector<std::size_t> first(slots + 1, 0);
    for (std::size_t i = begin; i < end; ++i) {
      const BoxMultiIndex<dim> box = box_multi_index<dim>(box_at(i), level.side);
      // The box's pairs summed directly instead, by list position.
      const DirectFarPairs::Mask* direct =
          level.direct_pairs ? level.direct_pairs->mask_of(box_at(i)) : nullptr;
      const BoxList list = interaction_list<dim>(signed_multi_index<dim>(box), level.side);
      for (std::size_t p = 0; p < list.size(); ++p) {
        const std::uint64_t s = list[p];
        if (direct && DirectFarPairs::holds(*direct, p)) continue;
        const int slot =
            slot_of_offset<dim>(box_offset<dim>(box, box_multi_index<dim>(s, level.side)));
        if (!level.gives(s) && finite_slot[slot]) continue;
        listed.push_back({i - begin, s, slot});
        ++first[slot + 1];
      }
    }
    for (int slot = 0; slot < slots; ++slot) first[slot + 1] += first[slot];
    std::vector<Pair> pairs(listed.size());
    {
      std::vector<std::size_t> next(first.begin(), first.end() - 1);
      for (const Pair& pair : listed) pairs[next[pair.slot]++] = pair;
    }
    std::vector<Scalar> sums((end - begin) * width, Scalar(0));
    for (std::size_t i = begin; i < end; ++i) start(box_at(i), sums.data() + (i - begin) * width);
    for (int slot = 0; slot < slots; ++slot) {
      if (first[slot] == first[slot + 1]) continue;
      const Pair* listed_at_slot = pairs.data() + first[slot];
      apply_slot(
          slot, first[slot + 1] - first[slot],
          [&](std::size_t i) { return source(listed_at_slot[i].source); },
          [&](std::size_t i) { return sums.data() + listed_at_slot[i].target * width; });
    }
    finish(
        end - begin, [&](std::size_t j) { return box_at(begin + j); },
        [&](std::size_t j) { return static_cast<const Scalar*>(sums.data() + j * width); });
    return done_to - done_from;
  });
  // No wanted box: the level's boxes count as done all the same.
  if (count == 0 && boxes > 0) count_done(boxes);
}

template <class Scalar, int dim>
void apply_offset_table(const OffsetTable<Scalar>& table, const Level<Scalar, dim>& level,
                        const CoefficientTable<Scalar>& multipole,
                        CoefficientTable<Scalar>& local, bool allow_threads) {
  const std::size_t N = level.N;
  // A box without sources is read as zeros where a slot's matrix is not
  // finite (its terms then make the NaN they always made).
  const std::vector<Scalar> zeros(N, Scalar(0));
  const auto kernels = matrix_products<Scalar>(active_isa());
  apply_by_slot(
      table.compact, level, local.size(), table.stride,
      [&](int slot) { return std::pair(table.matrix(slot), N * table.stride); },
      [&](int slot, std::size_t count, const auto& x_of, const auto& y_of) {
        const int g = table.slot_symmetry(slot);
        if (g == 0) {
          add_products<Scalar>(kernels, table.stride,
                               table.stride, N, table.matrix(slot), count, x_of, y_of);
          return;
        }
        // The representative's matrix in the slot's place:
        // y[phi(r)] += sum_c K[r][c] x[phi(c)], through scratch the thread keeps.
        const std::uint32_t* phi = table.node_maps[static_cast<std::size_t>(g)].data();
        const std::size_t stride = table.stride;
        thread_local std::vector<Scalar> gathered, products;
        gathered.assign(count * stride, Scalar(0));
        products.assign(count * stride, Scalar(0));
        for (std::size_t i = 0; i < count; ++i) {
          const Scalar* x = x_of(i);
          Scalar* into = gathered.data() + i * stride;
          for (std::size_t c = 0; c < N; ++c) into[c] = x[phi[c]];
        }
        add_products<Scalar>(
            kernels, stride, stride, N, table.matrix(slot), count,
            [&](std::size_t i) { return static_cast<const Scalar*>(gathered.data() + i * stride); },
            [&](std::size_t i) { return products.data() + i * stride; });
        for (std::size_t i = 0; i < count; ++i) {
          Scalar* y = y_of(i);
          const Scalar* z = products.data() + i * stride;
          for (std::size_t r = 0; r < N; ++r) y[phi[r]] = y[phi[r]] + z[r];
        }
      },
      [&](std::uint64_t s) { return multipole[s].empty() ? zeros.data() : multipole[s].data(); },
      [&](std::size_t t, Scalar* sums) {
        if (!level.takes(t)) return;
        for (std::size_t r = 0; r < N; ++r) sums[r] = local[t][r];
      },
      [&](std::size_t n, const auto& box_of, const auto& sums_of) {
        for (std::size_t j = 0; j < n; ++j) {
          const std::size_t t = box_of(j);
          if (!level.takes(t)) continue;
          const Scalar* sums = sums_of(j);
          for (std::size_t r = 0; r < N; ++r) local[t][r] = sums[r];
        }
      },
      allow_threads);
}

// A compressed table (vorn/m2l_compression.hpp): every source box that holds
// a nonzero gets its reduced vector U^T m once (rows of U in order), the
// target boxes' reduced sums take the small matrices by slot as above, and
// each wanted box then adds U times its reduced sum (columns of U in order)
// to its local vector.
template <class Scalar, int dim>
void apply_compressed_table(const OffsetTable<Scalar>& table,
                            const Level<Scalar, dim>& level,
                            const CoefficientTable<Scalar>& multipole,
                            CoefficientTable<Scalar>& local, bool allow_threads) {
  const std::size_t N = level.N;
  const std::size_t rank = table.rank;
  const std::size_t width = table.rank_stride;
  std::vector<Scalar> reduced(multipole.size() * width, Scalar(0));
  const auto kernels = matrix_products<Scalar>(active_isa());
  // U by columns of whole vectors (zero rows below N).
  const std::size_t rows = padded_rows<Scalar>(N);
  std::vector<Scalar> columns(rank * rows, Scalar(0));
  for (std::size_t k = 0; k < rank; ++k)
    std::copy_n(table.basis_columns.data() + k * N, N, columns.data() + k * rows);
  // U^T m for the block's boxes that give: U^T by columns of `width` (U's
  // rows), each reduced vector summed over U's rows in order.
  parallel_for_blocks(multipole.size(), kM2LBoxBlock, allow_threads,
                      [&](std::size_t begin, std::size_t end) {
    std::size_t giving[kM2LBoxBlock];
    std::size_t count = 0;
    for (std::size_t s = begin; s < end; ++s)
      if (level.gives(s)) giving[count++] = s;
    add_products<Scalar>(
        kernels, width, width, N, table.basis_rows.data(), count,
        [&](std::size_t i) { return static_cast<const Scalar*>(multipole[giving[i]].data()); },
        [&](std::size_t i) { return reduced.data() + giving[i] * width; });
  });
  apply_by_slot(
      table.compact, level, local.size(), width,
      [&](int slot) {
        return std::pair(table.small_matrix(slot),
                         small_block_entries<Scalar>(rank, width, table.slot_factor_rank(slot)));
      },
      [&](int slot, std::size_t count, const auto& x_of, const auto& y_of) {
        const Scalar* block = table.small_matrix(slot);
        const std::size_t k = table.slot_factor_rank(slot);
        if (k == 0) {
          add_products<Scalar>(kernels, width, width, rank, block,
                               count, x_of, y_of);
          return;
        }
        // Through the factors: t_i = B x_i (k entries), then y_i += A t_i.
        // The thread keeps its scratch from slot to slot.
        const std::size_t ks = padded_rows<Scalar>(k);
        thread_local std::vector<Scalar> through;
        through.assign(count * ks, Scalar(0));
        add_products<Scalar>(kernels, ks, ks, rank,
                             block + k * width, count, x_of,
                             [&](std::size_t i) { return through.data() + i * ks; });
        add_products<Scalar>(
            kernels, width, width, k, block, count,
            [&](std::size_t i) { return static_cast<const Scalar*>(through.data() + i * ks); },
            y_of);
      },
      [&](std::uint64_t s) { return reduced.data() + s * width; },
      [](std::size_t, Scalar*) {},
      [&](std::size_t n, const auto& box_of, const auto& sums_of) {
        // U l for the block's boxes that take: each local vector (in
        // scratch of whole vectors) summed over U's columns in order.
        std::size_t taking[kM2LBoxBlock];
        std::size_t count = 0;
        for (std::size_t j = 0; j < n; ++j)
          if (level.takes(box_of(j))) taking[count++] = j;
        thread_local std::vector<Scalar> out;
        out.assign(count * rows, Scalar(0));
        for (std::size_t i = 0; i < count; ++i)
          std::copy_n(local[box_of(taking[i])].data(), N, out.data() + i * rows);
        add_products<Scalar>(
            kernels, rows, rows, rank, columns.data(), count,
            [&](std::size_t i) { return sums_of(taking[i]); },
            [&](std::size_t i) { return out.data() + i * rows; });
        for (std::size_t i = 0; i < count; ++i)
          std::copy_n(out.data() + i * rows, N, local[box_of(taking[i])].data());
      },
      allow_threads);
}

// The offset table's matrices, copied row-major and applied with matvec so
// that its size check sees multipole vectors of unexpected length.
template <class Scalar, int dim>
void apply_offset_table_with_matvec(const OffsetTable<Scalar>& table,
                                    const Level<Scalar, dim>& level,
                                    const CoefficientTable<Scalar>& multipole,
                                    CoefficientTable<Scalar>& local) {
  const std::size_t N = level.N;
  std::vector<Scalar> matrix(N * N);
  for (std::size_t t = 0; t < local.size(); ++t) {
    count_done(1);
    if (!level.takes(t)) continue;
    const BoxMultiIndex<dim> box = box_multi_index<dim>(t, level.side);
    for (const std::uint64_t s : interaction_list<dim>(signed_multi_index<dim>(box), level.side)) {
      if (level.absent(multipole[s])) continue;
      const int slot =
          slot_of_offset<dim>(box_offset<dim>(box, box_multi_index<dim>(s, level.side)));
      for (std::size_t r = 0; r < N; ++r)
        for (std::size_t c = 0; c < N; ++c) matrix[r * N + c] = table.element(slot, r, c);
      matvec(Scalar(1), matrix, multipole[s], Scalar(1), local[t]);
    }
  }
}

// Every vector has N entries (or none, where empty vectors stand for boxes
// without sources).
template <class Scalar>
bool all_vectors_have_length(const CoefficientTable<Scalar>& table, std::size_t N,
                             bool absent_boxes) {
  for (const auto& vector : table)
    if (vector.size() != N && !(absent_boxes && vector.empty())) return false;
  return true;
}

// The local vectors M2L adds to: those of the wanted boxes (every box
// without `wanted`) get N entries; the others are left as they are.
template <class Scalar, int dim>
void size_local_vectors(const Level<Scalar, dim>& level, std::size_t boxes,
                        CoefficientTable<Scalar>& local) {
  local.resize(boxes);
  for (std::size_t t = 0; t < boxes; ++t)
    if (level.takes(t)) local[t].resize(level.N);
}

// A level of the grid (the free operators), or n boxes per side of a cube
// (the engine's members, whose n need not come from a grid): the same edge
// for the same n.
template <class Scalar, int dim>
Level<Scalar, dim> level_of_grid(const BoxGrid<Scalar, dim>& grid, int level,
                                 PointView<Scalar, dim> nodes) {
  const int side = grid.boxes_per_side(level);
  return Level<Scalar, dim>{static_cast<std::size_t>(side), side, grid.origin,
                            grid.box_width(level), nodes, nodes.size()};
}

template <class Scalar, int dim>
Level<Scalar, dim> level_of_cube(std::size_t n, const Point<Scalar, dim>& origin, Scalar length,
                                 PointView<Scalar, dim> nodes) {
  return Level<Scalar, dim>{n,     static_cast<int>(n), origin,
                            length / static_cast<Scalar>(n), nodes, nodes.size()};
}

// A table of the representatives' matrices (every other slot's compact
// entry -1) made the full table with symmetries: each used slot takes its
// representative's matrix number and the symmetry that carries it there.
template <class Scalar>
void share_representatives(OffsetTable<Scalar>& table, const OffsetSymmetry& symmetry) {
  for (std::size_t slot = 0; slot < table.compact.size(); ++slot) {
    const int representative = symmetry.representative[slot];
    if (representative >= 0)
      table.compact[slot] = table.compact[static_cast<std::size_t>(representative)];
  }
  table.slot_map = symmetry.map;
  table.node_maps = symmetry.node_maps;
  table.inverse_node_maps = symmetry.node_maps;
  for (std::size_t g = 0; g < symmetry.node_maps.size(); ++g)
    for (std::size_t r = 0; r < table.N; ++r)
      table.inverse_node_maps[g][symmetry.node_maps[g][r]] = static_cast<std::uint32_t>(r);
}

// use (null: compress whatever it costs): the one level the table serves
// (vorn/m2l_compression.hpp), whose pairs must repay the compression.
// shared: a full table keeps the representatives' matrices only
// (M2LOptions::shared_representatives).
template <class Scalar, int dim, class K>
OffsetTable<Scalar> offset_table_on_level(const K& kernel, const Level<Scalar, dim>& level,
                                          double compression, bool allow_threads,
                                          const CompressionUse* use = nullptr,
                                          bool shared = false) {
  if constexpr (std::is_same_v<K, CompiledKernelLoops<Scalar, dim>>) {
    if (compression >= kM2LCompressionFloor) {
      // Catalogue kernels are radial: the symmetries of the offsets hold,
      // and the factorisation reads the matrices of the orbits'
      // representatives only, so only theirs are made. Where it declines,
      // they serve as the full table with symmetries.
      const OffsetSymmetry symmetry = offset_symmetry(dim, level.N, far_offset_numbers<dim>());
      OffsetTable<Scalar> table = build_offset_table(kernel, level, [&](int slot) {
        return symmetry.empty() || symmetry.representative[slot] == slot;
      });
      if (compress_offset_table(table, compression, allow_threads, &symmetry, nullptr, use))
        return table;
      if (!symmetry.empty()) {
        share_representatives(table, symmetry);
        return table;
      }
    } else if (shared) {
      const OffsetSymmetry symmetry = offset_symmetry(dim, level.N, far_offset_numbers<dim>());
      if (!symmetry.empty()) {
        OffsetTable<Scalar> table = build_offset_table(
            kernel, level, [&](int slot) { return symmetry.representative[slot] == slot; });
        share_representatives(table, symmetry);
        return table;
      }
    }
  }
  return build_offset_table(kernel, level);
}

// M2L on a level (its wanted boxes and absent_boxes set by the caller).
template <class Scalar, int dim, class K>
void M2L_on_level(const K& kernel, Level<Scalar, dim> level,
                  const CoefficientTable<Scalar>& multipole, CoefficientTable<Scalar>& local,
                  const OffsetTable<Scalar>* kept, ops::M2LOptions options, bool allow_threads) {
  size_local_vectors(level, multipole.size(), local);
  level.direct_pairs = options.direct_pairs;
  // The fast paths read N entries of every multipole vector; other lengths
  // take the matvec path, which checks them.
  const bool regular = all_vectors_have_length(multipole, level.N, level.absent_boxes);
  const CoefficientTable<Scalar>* source = &multipole;
  const std::vector<char> occupied = regular ? occupied_boxes(&source, 1) : std::vector<char>{};
  if (regular) level.occupied = &occupied;

  if (options.offset_table) {
    OffsetTable<Scalar> built;
    if (!kept)
      built = offset_table_on_level(kernel, level, options.compression, allow_threads, nullptr,
                                    options.shared_representatives);
    const OffsetTable<Scalar>& table = kept ? *kept : built;
    if (regular && table.compressed()) {
      apply_compressed_table(table, level, multipole, local, allow_threads);
    } else if (regular) {
      apply_offset_table(table, level, multipole, local, allow_threads);
    } else if (table.compressed()) {
      // matvec reports the unexpected lengths against the full matrices.
      const OffsetTable<Scalar> full = build_offset_table(kernel, level);
      apply_offset_table_with_matvec(full, level, multipole, local);
    } else {
      apply_offset_table_with_matvec(table, level, multipole, local);
    }
    return;
  }

  if (local.empty()) return;
  if constexpr (is_user_kernel_v<K>) {
    per_pair_user(kernel, level, multipole, local, allow_threads);
    return;
  } else if constexpr (is_compiled_kernel_v<K>) {
    if (regular) {
      per_pair_fused(kernel, level, multipole, local);
      return;
    }
  }
  per_pair_with_matrices(kernel, level, multipole, local);
}

// M2L for k columns on a level (every box wanted, absent boxes).
template <class Scalar, int dim, class K>
void M2L_columns_on_level(const K& kernel, Level<Scalar, dim> level,
                          const CoefficientTable<Scalar>* const* multipole,
                          CoefficientTable<Scalar>* const* local, std::size_t k,
                          const OffsetTable<Scalar>* kept, ops::M2LOptions options,
                          bool allow_threads) {
  if (k == 0) return;
  level.absent_boxes = true;
  if constexpr (is_compiled_kernel_v<K> && !is_user_kernel_v<K>) {
    bool shared = !options.offset_table;
    for (std::size_t c = 0; c < k && shared; ++c)
      shared = all_vectors_have_length(*multipole[c], level.N, true) &&
               multipole[c]->size() == multipole[0]->size();
    if (shared) {
      const std::vector<char> occupied = occupied_boxes(multipole, k);
      level.occupied = &occupied;
      for (std::size_t c = 0; c < k; ++c) size_local_vectors(level, multipole[c]->size(), *local[c]);
      per_pair_fused_columns(kernel, level, multipole, local, k);
      return;
    }
  }
  for (std::size_t c = 0; c < k; ++c)
    M2L_on_level(kernel, level, *multipole[c], *local[c], kept, options, allow_threads);
}

}  // namespace

namespace ops {

template <class Scalar, int dim, class K>
OffsetTable<Scalar> M2L_offset_table(const BoxGrid<Scalar, dim>& grid, int level,
                                     const ChebyshevBasis<Scalar, dim>& basis, const K& kernel,
                                     double compression, Execution execution, bool one_level,
                                     bool shared_representatives) {
  const Level<Scalar, dim> on = level_of_grid<Scalar, dim>(grid, level, basis.nodes);
  CompressionUse use;
  use.dim = dim;
  use.poly_ord = basis.m - 1;
  use.pairs = uniform_m2l_pairs<dim>(on.side);
  use.boxes = static_cast<double>(grid_cells<dim>(on.n));
  return offset_table_on_level(kernel, on, compression, execution.threads,
                               one_level ? &use : nullptr, shared_representatives);
}

template <class Scalar, int dim, class K>
void M2L(const BoxGrid<Scalar, dim>& grid, int level, const ChebyshevBasis<Scalar, dim>& basis,
         const K& kernel, const CoefficientTable<Scalar>& multipole,
         CoefficientTable<Scalar>& local, Given<const OffsetTable<Scalar>*> table,
         const std::vector<char>* wanted, bool absent_boxes, M2LOptions options,
         Execution execution) {
  Level<Scalar, dim> on = level_of_grid<Scalar, dim>(grid, level, basis.nodes);
  on.wanted = wanted;
  on.absent_boxes = absent_boxes;
  M2L_on_level(kernel, on, multipole, local, table, options, execution.threads);
}

template <class Scalar, int dim, class K>
void M2L_columns(const BoxGrid<Scalar, dim>& grid, int level,
                 const ChebyshevBasis<Scalar, dim>& basis, const K& kernel,
                 const CoefficientTable<Scalar>* const* multipole,
                 CoefficientTable<Scalar>* const* local, std::size_t k,
                 Given<const OffsetTable<Scalar>*> table, M2LOptions options, Execution execution) {
  M2L_columns_on_level(kernel, level_of_grid<Scalar, dim>(grid, level, basis.nodes),
                       multipole, local, k, table, options, execution.threads);
}

}  // namespace ops

// The members: the level of n boxes per side of the given cube on the nodes
// given, the kernel and the engine's M2L settings (m2l_options()).
template <class Scalar, int dim>
OffsetTable<Scalar> VORN<Scalar, dim>::M2L_offset_table(std::size_t n, const point_type& origin,
                                                        Scalar length,
                                                        point_view nodes) const {
  const Level<Scalar, dim> level = level_of_cube<Scalar, dim>(n, origin, length, nodes);
  const double compression = m2l_options().compression;
  return with_kernel([&](const auto& kernel) {
    return offset_table_on_level(kernel, level, compression, uses_compiled_kernel());
  });
}

template <class Scalar, int dim>
void VORN<Scalar, dim>::M2L(std::size_t n, const point_type& origin, Scalar length,
                            point_view nodes, const coefficient_table& multipole,
                            coefficient_table& local) const {
  M2L(n, origin, length, nodes, multipole, local, nullptr, nullptr, false);
}

template <class Scalar, int dim>
void VORN<Scalar, dim>::M2L(std::size_t n, const point_type& origin, Scalar length,
                            point_view nodes, const coefficient_table& multipole,
                            coefficient_table& local, const OffsetTable<Scalar>* kept,
                            const std::vector<char>* wanted, bool absent_boxes) const {
  Level<Scalar, dim> level = level_of_cube<Scalar, dim>(n, origin, length, nodes);
  level.wanted = wanted;
  level.absent_boxes = absent_boxes;
  const ops::M2LOptions options = m2l_options();
  with_kernel([&](const auto& kernel) {
    M2L_on_level(kernel, level, multipole, local, kept, options, uses_compiled_kernel());
  });
}

template <class Scalar, int dim>
void VORN<Scalar, dim>::M2L_columns(std::size_t n, const point_type& origin, Scalar length,
                                    point_view nodes,
                                    const coefficient_table* const* multipole,
                                    coefficient_table* const* local, std::size_t k,
                                    const OffsetTable<Scalar>* kept) const {
  const Level<Scalar, dim> level = level_of_cube<Scalar, dim>(n, origin, length, nodes);
  const ops::M2LOptions options = m2l_options();
  with_kernel([&](const auto& kernel) {
    M2L_columns_on_level(kernel, level, multipole, local, k, kept, options,
                         uses_compiled_kernel());
  });
}

#define VORN_M2L_FOR_KERNEL(S, D, K)                                                            \
  template OffsetTable<S> ops::M2L_offset_table(const BoxGrid<S, D>&, int,                      \
                                                const ChebyshevBasis<S, D>&, const K<S, D>&,    \
                                                double, ops::Execution, bool, bool);            \
  template void ops::M2L(const BoxGrid<S, D>&, int, const ChebyshevBasis<S, D>&, const K<S, D>&, \
                         const CoefficientTable<S>&, CoefficientTable<S>&, const OffsetTable<S>*, \
                         const std::vector<char>*, bool, ops::M2LOptions, ops::Execution);      \
  template void ops::M2L_columns(const BoxGrid<S, D>&, int, const ChebyshevBasis<S, D>&,        \
                                 const K<S, D>&, const CoefficientTable<S>* const*,             \
                                 CoefficientTable<S>* const*, std::size_t,                      \
                                 const OffsetTable<S>*, ops::M2LOptions, ops::Execution);
#define VORN_INSTANTIATE(S, D)                                                                   \
  VORN_M2L_FOR_KERNEL(S, D, CompiledKernelLoops)                                                 \
  VORN_M2L_FOR_KERNEL(S, D, UserKernelLoops)                                                     \
  VORN_M2L_FOR_KERNEL(S, D, StoredKernel)                                                        \
  template OffsetTable<S> VORN<S, D>::M2L_offset_table(std::size_t, const Point<S, D>&, S,      \
                                                       PointView<S, D>) const;          \
  template void VORN<S, D>::M2L(std::size_t, const Point<S, D>&, S, PointView<S, D>,     \
                                const CoefficientTable<S>&, CoefficientTable<S>&) const;       \
  template void VORN<S, D>::M2L(std::size_t, const Point<S, D>&, S, PointView<S, D>,     \
                                const CoefficientTable<S>&, CoefficientTable<S>&,              \
                                const OffsetTable<S>*, const std::vector<char>*, bool) const;  \
  template void VORN<S, D>::M2L_columns(std::size_t, const Point<S, D>&, S,                     \
                                        PointView<S, D>, const CoefficientTable<S>* const*,     \
                                        CoefficientTable<S>* const*, std::size_t,               \
                                        const OffsetTable<S>*) const;
VORN_FOR_EACH_VARIANT(VORN_INSTANTIATE)
#undef VORN_INSTANTIATE
#undef VORN_M2L_FOR_KERNEL

}  // namespace vorn
