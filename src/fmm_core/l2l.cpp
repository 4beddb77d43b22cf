// Local-to-local translation: the downward pass from parents to children.
//
// It is the transpose of the multipole-to-multipole step: every child node is
// mapped into its parent's reference box and the parent's local expansion is
// interpolated there. The interpolation weights are S_m values tabulated from
// the Chebyshev rows of the distinct node coordinates; they are the very
// values SChebyshev returns.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "vorn/box_location.hpp"
#include "vorn/fatal.hpp"
#include "vorn/math.hpp"
#include "vorn/parallel.hpp"
#include "vorn/vorn.hpp"

namespace vorn {
namespace {

// The distinct values of a list of coordinates (compared bit for bit) and,
// for every entry, the number of its value.
template <class Scalar>
struct DistinctValues {
  std::vector<Scalar> values;
  std::vector<std::size_t> index_of;

  explicit DistinctValues(const std::vector<Scalar>& coordinates) {
    index_of.reserve(coordinates.size());
    for (const Scalar x : coordinates) {
      std::size_t u = 0;
      while (u < values.size() && std::memcmp(&values[u], &x, sizeof(Scalar)) != 0) ++u;
      if (u == values.size()) values.push_back(x);
      index_of.push_back(u);
    }
  }
};

template <class Scalar>
std::vector<Scalar> chebyshev_rows(int m, const std::vector<Scalar>& xs) {
  std::vector<Scalar> rows(xs.size() * static_cast<std::size_t>(m));
  for (std::size_t u = 0; u < xs.size(); ++u) tabulate_chebyshev(m, xs[u], rows.data() + u * m);
  return rows;
}

// S_m(x_u, y_v) for all pairs, row u, column v.
template <class Scalar>
std::vector<Scalar> interpolation_weights(int m, const std::vector<Scalar>& xs,
                                          const std::vector<Scalar>& ys) {
  if (m < 1) {
    // No node count below one is valid: SChebyshev reports it.
    std::vector<Scalar> weights;
    for (const Scalar x : xs)
      for (const Scalar y : ys) weights.push_back(SChebyshev(m, x, y));
    return weights;
  }
  const std::vector<Scalar> x_rows = chebyshev_rows(m, xs), y_rows = chebyshev_rows(m, ys);
  std::vector<Scalar> weights(xs.size() * ys.size());
  for (std::size_t u = 0; u < xs.size(); ++u)
    for (std::size_t v = 0; v < ys.size(); ++v)
      weights[u * ys.size() + v] =
          SChebyshev_from_rows(m, x_rows.data() + u * m, y_rows.data() + v * m);
  return weights;
}

template <class Scalar, int dim>
std::vector<Scalar> axis_coordinates(const PointList<Scalar, dim>& nodes, int k) {
  std::vector<Scalar> coordinates(nodes.size());
  for (std::size_t t = 0; t < nodes.size(); ++t) coordinates[t] = nodes[t][k];
  return coordinates;
}

// transfer[c][a][b] = prod over axes k = dim-1 .. 0 of
// S_m((s_k(c) + node_b[k]) * 0.5, node_a[k]), each factor multiplied in from
// the left onto a product that starts at 1. Laid out child node fastest so
// that the application runs along contiguous rows.
template <class Scalar, int dim>
std::vector<Scalar> local_transfer_table(int m, const PointList<Scalar, dim>& nodes) {
  constexpr int positions = 1 << dim;
  const std::size_t q = nodes.size();
  // weights[k][shift][b][a]: the factor of axis k, over distinct coordinates.
  std::vector<DistinctValues<Scalar>> parent_values, child_values[2];
  std::vector<std::vector<Scalar>> weights[2];
  for (int k = 0; k < dim; ++k) {
    const std::vector<Scalar> coordinates = axis_coordinates<Scalar, dim>(nodes, k);
    parent_values.emplace_back(coordinates);
    for (int side = 0; side < 2; ++side) {
      const Scalar shift = side ? Scalar(1) : Scalar(-1);
      std::vector<Scalar> mapped(q);
      for (std::size_t b = 0; b < q; ++b) mapped[b] = (shift + coordinates[b]) * Scalar(0.5);
      child_values[side].emplace_back(mapped);
      weights[side].push_back(interpolation_weights(m, child_values[side][k].values,
                                                    parent_values[k].values));
    }
  }
  std::vector<Scalar> transfer(positions * q * q);
  for (std::size_t a = 0; a < q; ++a) {
    for (std::size_t b = 0; b < q; ++b) {
      for (int c = 0; c < positions; ++c) {
        Scalar v = Scalar(1);
        for (int k = dim - 1; k >= 0; --k) {
          const int side = child_position_bit<dim>(c, k);
          const std::size_t columns = parent_values[k].values.size();
          const std::size_t row = child_values[side][k].index_of[b];
          v = weights[side][k][row * columns + parent_values[k].index_of[a]] * v;
        }
        transfer[(static_cast<std::size_t>(c) * q + a) * q + b] = v;
      }
    }
  }
  return transfer;
}

}  // namespace

template <class Scalar, int dim>
void VORN<Scalar, dim>::L2L(std::uint64_t n_child, const point_list& nodes,
                            const coefficient_table& parent, coefficient_table& child) const {
  const std::uint64_t half = n_child >> 1;
  const std::uint64_t expected = grid_cells<dim>(half);
  if (parent.size() != expected)
    VORN_FATAL("%s:%d ERROR : size error %zu != %zu\n", parent.size(),
               static_cast<std::size_t>(expected));
  const std::size_t q = nodes.size();
  child.resize(parent.size() << dim);
  for (auto& vector : child) vector.resize(q);
  if (child.empty() || q == 0) return;

  const std::vector<Scalar> transfer = local_transfer_table<Scalar, dim>(poly_ord + 1, nodes);
  const int side = static_cast<int>(n_child);
  const int parent_side = static_cast<int>(half);
  parallel_for_blocks(child.size(), 64, uses_default_kernel(),
                      [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      const BoxMultiIndex<dim> box = get_box_ind_of_ind(i, side);
      IntMultiIndex<dim> parent_box;
      int position = 0;
      for (int k = 0; k < dim; ++k) {
        parent_box[k] = static_cast<int>(box[k] >> 1);
        position = position * 2 + static_cast<int>(box[k] & 1);
      }
      const Scalar* from = parent[get_ind_of_box_ind(parent_box, parent_side)].data();
      const Scalar* table = transfer.data() + static_cast<std::size_t>(position) * q * q;
      Scalar* to = child[i].data();
      // child[b] gets parent[a] * T[a][b] for a ascending, b independent.
      for (std::size_t a = 0; a < q; ++a) {
        const Scalar pa = from[a];
        const Scalar* row = table + a * q;
        for (std::size_t b = 0; b < q; ++b) to[b] = to[b] + pa * row[b];
      }
    }
  });
}

#define VORN_INSTANTIATE(S, D)                                                         \
  template void VORN<S, D>::L2L(std::uint64_t, const PointList<S, D>&,                 \
                                const CoefficientTable<S>&, CoefficientTable<S>&) const;
VORN_FOR_EACH_VARIANT(VORN_INSTANTIATE)
#undef VORN_INSTANTIATE

}  // namespace vorn
