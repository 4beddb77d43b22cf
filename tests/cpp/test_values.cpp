// The box grid and the Chebyshev basis as values, and the operators as
// functions of them: the values agree with the engine's member forms (point
// location, box numbering both ways, neighbour and interaction lists, nodes
// and transfer weights), every free operator (M2L with full and compressed
// offset tables or per pair, and the near field among them) gives the bits
// of its member entry point for any thread count, and M2M followed by L2L
// keeps a polynomial of degree <= poly_ord per axis to rounding.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <type_traits>
#include <vector>

#ifdef _OPENMP
#include <omp.h>
#endif

#include "test_support.hpp"
#include "vorn/box_grid.hpp"
#include "vorn/box_location.hpp"
#include "vorn/chebyshev_basis.hpp"
#include "vorn/math.hpp"
#include "vorn/operators.hpp"
#include "vorn/transfer_weights.hpp"
#include "vorn/vorn.hpp"

namespace {

using vorn_test::expect_identical;
using vorn_test::expect_tables_identical;
using vorn_test::node_set;
using vorn_test::power;
using vorn_test::random_points;
using vorn_test::random_table;
using vorn_test::random_weights;
using vorn_test::same_bits;
using vorn_test::Variants;

// An empty fixture, so no state passes between cases. Each typed case is built once per entry of
// Variants and takes Scalar and dim from TypeParam; dim is read as constexpr because it goes on as
// a template argument.
template <class T>
class ValuesTest : public ::testing::Test {};
TYPED_TEST_SUITE(ValuesTest, Variants);

// Stricter than expect_identical where it matters here: +0 against -0 fails, while two NaNs of the
// same payload pass. With != a NaN would count as a mismatch even against itself, so sums that
// meet a kernel's pole could not be compared that way.
template <class Scalar>
void expect_same_bits(const std::vector<Scalar>& expected, const std::vector<Scalar>& actual,
                      const char* what) {
  // The fatal form protects actual[i] in the loop from reading past a shorter vector. It returns
  // from this helper alone; the calling function goes on with its later comparisons.
  ASSERT_EQ(expected.size(), actual.size()) << what;
  int mismatches = 0;
  // The counter goes up only when the bits differ, because && stops before it otherwise, and it
  // keeps counting after the reports stop. With 8 differing entries, five are printed and the
  // final check shows 8.
  for (std::size_t i = 0; i < expected.size(); ++i)
    if (!same_bits(expected[i], actual[i]) && mismatches++ < 5)
      ADD_FAILURE() << what << " entry " << i << ": " << expected[i] << " != " << actual[i];
  EXPECT_EQ(mismatches, 0) << what;
}

// A few grids: cubes with and without an exactly representable edge, 1 to 4
// levels.
template <class Scalar, int dim>
std::vector<vorn::BoxGrid<Scalar, dim>> some_grids() {
  std::vector<vorn::BoxGrid<Scalar, dim>> grids;
  vorn::Point<Scalar, dim> zero{}, shifted{};
  // The offsets are -0.3, -0.13 and 0.04 for axes 0, 1 and 2, so a swapped axis shows up as a
  // wrong box. Together with an edge of 1.7, box faces fall on values that have to be rounded.
  for (int k = 0; k < dim; ++k) shifted[k] = static_cast<Scalar>(-0.3 + 0.17 * k);
  for (int levels = 1; levels <= 4; ++levels) {
    // Two cubes for each of 1 to 4 levels make eight grids. A grid of L levels has levels 0 to
    // L-1, so the deepest ones end at 8 boxes per side.
    grids.emplace_back(zero, Scalar(1), levels);
    grids.emplace_back(shifted, static_cast<Scalar>(1.7), levels);
  }
  return grids;
}

TYPED_TEST(ValuesTest, GridLocatesAndNumbersLikeTheEngine) {
  using Scalar = typename TypeParam::Scalar;
  constexpr int dim = TypeParam::dim;
  const vorn::VORN<Scalar, dim> engine;
  for (const auto& grid : some_grids<Scalar, dim>()) {
    // Points inside, on the faces and a little outside the cube.
    auto points = random_points<Scalar, dim>(300, 3, -0.5, 2.5);
    // The two opposite corners are added by hand since random draws would hardly hit them. The top
    // corner lies n box widths from the origin, one past the last box number n-1, so the grid and
    // the engine must settle that edge in the same way.
    points.push_back(grid.origin);
    vorn::Point<Scalar, dim> top;
    for (int k = 0; k < dim; ++k) top[k] = grid.origin[k] + grid.length;
    points.push_back(top);
    // Located once for the whole list, since this engine call answers for the finest level alone.
    // The level loop below therefore compares with it only when it reaches that level.
    const std::vector<std::uint64_t> finest =
        engine.finest_boxes(points, grid.origin, grid.length, grid.levels);
    for (int level = 0; level < grid.levels; ++level) {
      const int n = 1 << level;
      ASSERT_EQ(grid.boxes_per_side(level), n);
      ASSERT_EQ(grid.boxes(level), vorn::grid_cells<dim>(static_cast<std::uint64_t>(n)));
      const Scalar h = grid.length / static_cast<Scalar>(n);
      // The width is compared by bits because point location divides by it: a difference in the
      // last place could move a point near a face into the next box.
      ASSERT_TRUE(same_bits(grid.box_width(level), h));
      for (std::size_t i = 0; i < points.size(); ++i) {
        const auto box = grid.locate(points[i], level);
        ASSERT_EQ(box, (vorn::locate_box<Scalar, dim>(points[i], grid.origin, h, n)));
        // The flat number must equal the engine's numbering of the multi-index just checked, so
        // locate and locate_index cannot disagree with each other. The engine's number is cast
        // because the grid returns an unsigned one.
        ASSERT_EQ(grid.locate_index(points[i], level),
                  static_cast<std::uint64_t>(engine.get_ind_of_box_ind(box, n)));
        if (level == grid.finest_level()) {
          ASSERT_EQ(grid.locate_index(points[i], level), finest[i]) << "point " << i;
        }
      }
      // Every box goes from flat number to multi-index and back. Both directions are also held
      // against the engine, since a round trip alone would pass with two axes swapped
      // consistently. The signed copy is needed because index takes signed components while
      // multi_index returns unsigned ones.
      for (std::uint64_t index = 0; index < grid.boxes(level); ++index) {
        const vorn::BoxMultiIndex<dim> multi = grid.multi_index(index, level);
        ASSERT_EQ(multi, engine.get_box_ind_of_ind(index, n));
        const vorn::IntMultiIndex<dim> as_int = vorn::signed_multi_index<dim>(multi);
        ASSERT_EQ(grid.index(as_int, level), static_cast<std::int64_t>(index));
        ASSERT_EQ(grid.index(as_int, level), engine.get_ind_of_box_ind(as_int, n));
      }
    }
  }
}

TYPED_TEST(ValuesTest, GridListsAreTheEngineLists) {
  using Scalar = typename TypeParam::Scalar;
  constexpr int dim = TypeParam::dim;
  const vorn::VORN<Scalar, dim> engine;
  // The loops below visit each box of each level, so 3-D gets one level less: 4 levels end at 8
  // per side, or 512 boxes, while 5 levels in 2-D end at 16 per side, or 256 boxes.
  const vorn::BoxGrid<Scalar, dim> grid(vorn::Point<Scalar, dim>{}, Scalar(1), dim == 3 ? 4 : 5);
  for (int level = 0; level < grid.levels; ++level) {
    const int n = grid.boxes_per_side(level);
    for (std::uint64_t index = 0; index < grid.boxes(level); ++index) {
      const auto multi = grid.multi_index(index, level);
      const auto as_int = vorn::signed_multi_index<dim>(multi);
      const vorn::BoxList neighbours = engine.exact_calc_box_indices(as_int, n);
      // The same list is asked for by signed multi-index, by flat number and from the free
      // function. Whole lists are compared, so the order counts as well as the content; the near
      // field adds its terms in this order, and another order would round differently.
      ASSERT_EQ(grid.neighbours(as_int, level), neighbours) << "level " << level;
      ASSERT_EQ(grid.neighbours(index, level), neighbours) << "level " << level;
      ASSERT_EQ(vorn::neighbour_list<dim>(as_int, n), neighbours);
      const vorn::BoxList far = engine.multipole_calc_box_indices(multi, n);
      ASSERT_EQ(far, engine.multipole_calc_box_indices(as_int, n));
      ASSERT_EQ(grid.interactions(as_int, level), far) << "level " << level;
      ASSERT_EQ(grid.interactions(index, level), far) << "level " << level;
      ASSERT_EQ(vorn::interaction_list<dim>(as_int, n), far);
      // The two lists never share a box, and both ascend.
      for (const std::uint64_t b : far)
        ASSERT_FALSE(std::binary_search(neighbours.begin(), neighbours.end(), b));
      // Checking the order of one far list is enough: the other four forms were just found equal
      // to it, element by element.
      ASSERT_TRUE(std::is_sorted(far.begin(), far.end()));
    }
  }
}

TYPED_TEST(ValuesTest, BasisHoldsTheNodesRowsAndTransferWeightsOfPolyOrd) {
  using Scalar = typename TypeParam::Scalar;
  constexpr int dim = TypeParam::dim;
  using Basis = vorn::ChebyshevBasis<Scalar, dim>;
  // The node count is (poly_ord + 1)^dim, so the upper limit is lower in 3-D: 4^3 = 64 nodes at
  // order 3, against 6^2 = 36 at order 5 in 2-D. Order 0 covers the single-node basis.
  for (int poly_ord = 0; poly_ord <= (dim == 3 ? 3 : 5); ++poly_ord) {
    SCOPED_TRACE(poly_ord);
    vorn::VORN<Scalar, dim> engine;
    engine.set_poly_ord(poly_ord);
    const Basis basis(poly_ord);
    const int m = poly_ord + 1;
    ASSERT_EQ(basis.m, m);
    // The nodes come from three places: the basis, the list a P2M call hands back, and
    // chebyshev_nodes. They must be equal exactly, because the operators below are given the nodes
    // of one side and compared with the other.
    const auto nodes = node_set(engine);
    ASSERT_EQ(basis.nodes, nodes);
    vorn::PointList<Scalar, dim> listed;
    engine.chebyshev_nodes(listed);
    ASSERT_EQ(basis.nodes, listed);
    ASSERT_EQ(basis.size(), power(m, dim));

    // Row j holds the m values tabulated at root j, starting at entry j * m. The roots are
    // computed in double and rounded to Scalar before the tabulation; for float, tabulating in
    // double and rounding afterwards could end in other bits.
    const std::vector<double> roots = vorn::chebyshev_roots(m);
    std::vector<Scalar> rows(static_cast<std::size_t>(m) * m);
    for (int j = 0; j < m; ++j)
      vorn::tabulate_chebyshev(m, static_cast<Scalar>(roots[j]), &rows[std::size_t(j) * m]);
    expect_same_bits(rows, basis.node_rows, "node rows");

    // The weights are recomputed from the engine's nodes and not from the basis, so this also ties
    // the stored matrices to the node order the engine uses. The two directions are separate
    // arrays, and a swap of them would fail here.
    expect_same_bits(vorn::transfer_weights<Scalar, dim>(m, nodes,
                                                         vorn::TransferDirection::kChildToParent),
                     basis.to_parent, "M2M weights");
    expect_same_bits(vorn::transfer_weights<Scalar, dim>(m, nodes,
                                                         vorn::TransferDirection::kParentToChild),
                     basis.to_child, "L2L weights");

    ASSERT_EQ(basis.axes.size(), static_cast<std::size_t>(dim));
    // For each axis, values holds the distinct coordinates and index_of tells, for every node,
    // which of them it uses. With m = 3 in 2-D there are 9 nodes but 3 values per axis, so a
    // node's weight can be put together from values computed once per axis.
    for (int d = 0; d < dim; ++d) {
      const auto axis = vorn::TabulatedCoordinates<Scalar>::along_axis(m, nodes, d);
      expect_same_bits(axis.values, basis.axes[d].values, "axis values");
      ASSERT_EQ(axis.index_of, basis.axes[d].index_of);
      expect_same_bits(axis.rows, basis.axes[d].rows, "axis rows");
    }

    // A basis of some parts leaves the others empty; one on given nodes
    // holds them.
    const Basis rows_only(poly_ord, Basis::kRows);
    // The nodes are present whichever parts are asked for. The parts left out are empty arrays, so
    // an operator that reads a part must be given a basis built with it.
    EXPECT_EQ(rows_only.nodes, nodes);
    expect_same_bits(rows, rows_only.node_rows, "node rows");
    EXPECT_TRUE(rows_only.to_parent.empty() && rows_only.to_child.empty() &&
                rows_only.axes.empty());
    // This constructor takes m, the number of nodes per axis, where the one above takes poly_ord:
    // for poly_ord 2 it is given 3.
    const Basis given(m, nodes, Basis::kToChild);
    EXPECT_TRUE(given.to_parent.empty() && given.node_rows.empty());
    expect_same_bits(basis.to_child, given.to_child, "L2L weights on given nodes");
  }
}

// One solve's worth of inputs for the operators: a grid, sources located on
// its finest level, random tables of every level.
template <class Scalar, int dim>
struct OperatorCase {
  // The grid must stay the one that the sources were located on, since located is indexed by the
  // boxes of its finest level.
  vorn::BoxGrid<Scalar, dim> grid;
  vorn::PointList<Scalar, dim> sources, targets;
  std::vector<Scalar> weights;
  // Holds the member list of each box and the scaled coordinates of the sources. It belongs to
  // this grid and these sources, and has to be filled again if either changes.
  vorn::LocatedSources<Scalar, dim> located;
};

template <class Scalar, int dim>
OperatorCase<Scalar, dim> operator_case(const vorn::VORN<Scalar, dim>& engine, int levels) {
  OperatorCase<Scalar, dim> c;
  vorn::Point<Scalar, dim> origin;
  // The origin is -0.25, -0.5, -0.75 along the axes. With an edge of 1.5 the first axis spans
  // -0.25 to 1.25 and the third -0.75 to 0.75, so some targets (below -0.25 on the first axis)
  // and, in 3-D, some sources (above 0.75 on the third) lie outside the cube. Both forms have to
  // treat such points alike.
  for (int k = 0; k < dim; ++k) origin[k] = static_cast<Scalar>(-0.25 * (k + 1));
  c.grid = vorn::BoxGrid<Scalar, dim>(origin, static_cast<Scalar>(1.5), levels);
  c.sources = random_points<Scalar, dim>(400, 21, -0.25, 1.0);
  c.targets = random_points<Scalar, dim>(300, 22, -0.75, 1.25);
  c.weights = random_weights<Scalar>(c.sources.size(), 23, -1.0, 2.0);
  const int finest = c.grid.finest_level();
  // Runs after the grid and the sources are set, because it reads both. The engine's member does
  // the locating here; the free locate_sources is compared with this result in the near-field
  // case.
  engine.locate_sources(c.sources, c.grid.boxes_per_side(finest), c.grid.origin,
                        c.grid.box_width(finest), c.located);
  return c;
}

// Every free operator with the basis of poly_ord against the engine's member
// of the same name with the nodes of poly_ord and Depth = the grid's levels.
template <class Scalar, int dim>
void expect_free_operators_match_members(bool threads) {
  constexpr int levels = 4;
  vorn::VORN<Scalar, dim> engine;
  engine.set_poly_ord(dim == 3 ? 2 : 3);
  // The member L2P calls below are given an origin and a length but no level, while the free ones
  // read the level from the grid. Depth has to equal the grid's levels for both to mean the same
  // finest boxes.
  engine.set_Depth(levels);
  const auto c = operator_case(engine, levels);
  const vorn::ChebyshevBasis<Scalar, dim> basis(engine.poly_ord);
  const auto& nodes = basis.nodes;
  const std::size_t q = nodes.size();
  // Reaches the free operators alone; the member calls follow the engine's own setting. Equal bits
  // for both values of threads therefore also show that the split of the work does not change a
  // result.
  const vorn::ops::Execution execution{threads};
  const int finest = c.grid.finest_level();
  const std::uint64_t n_finest = std::uint64_t{1} << finest;

  vorn::CoefficientTable<Scalar> member, free;
  engine.P2M(c.weights, c.located, member);
  vorn::ops::P2M(basis, c.weights, c.located, free, execution);
  expect_tables_identical(member, free);

  constexpr std::size_t k = 3;
  // The columns are interleaved: source j owns entries j * k to j * k + k - 1. Column col is w *
  // (col + 1) - col, so a weight of 0.5 gives 0.5, 0 and -0.5. Column 0 repeats the plain weights,
  // and differing columns reveal a swapped index.
  std::vector<Scalar> columns(c.sources.size() * k);
  for (std::size_t j = 0; j < c.sources.size(); ++j)
    for (std::size_t col = 0; col < k; ++col)
      columns[j * k + col] = c.weights[j] * static_cast<Scalar>(col + 1) - Scalar(col);
  std::vector<vorn::CoefficientTable<Scalar>> member_columns, free_columns;
  engine.P2M_columns(columns.data(), k, c.located, member_columns);
  vorn::ops::P2M_columns(basis, columns.data(), k, c.located, free_columns, execution);
  // Fatal, because the loop below indexes both vectors up to k.
  ASSERT_EQ(member_columns.size(), k);
  for (std::size_t col = 0; col < k; ++col)
    expect_tables_identical(member_columns[col], free_columns[col]);

  // M2M is told the child level's boxes per side: 8 here, for a parent table with 4 per side. Each
  // form continues from its own P2M table, so the free operators are checked as a chain too.
  vorn::CoefficientTable<Scalar> member_parent, free_parent;
  engine.M2M(n_finest, nodes, member, member_parent);
  vorn::ops::M2M(basis, n_finest, free, free_parent, execution);
  expect_tables_identical(member_parent, free_parent);

  const auto parent = random_table<Scalar>(c.grid.boxes(finest - 1), q, 24);
  // Marks boxes 0, 3, 6 and so on, one entry per child box. The comparison below covers the length
  // of every row, so the two forms must also agree on what they leave in a box that is not wanted.
  std::vector<char> wanted(c.grid.boxes(finest), 0);
  for (std::size_t b = 0; b < wanted.size(); b += 3) wanted[b] = 1;
  // Null stands for no marks at all. The casts give both entries of the braced list the same
  // pointer type; without them the element type of the list could not be deduced.
  for (const std::vector<char>* marks : {static_cast<const std::vector<char>*>(nullptr),
                                         static_cast<const std::vector<char>*>(&wanted)}) {
    vorn::CoefficientTable<Scalar> member_child, free_child;
    engine.L2L(n_finest, nodes, parent, member_child, marks);
    vorn::ops::L2L(basis, n_finest, parent, free_child, marks, execution);
    expect_tables_identical(member_child, free_child);
  }

  // Random coefficients stand in for the result of a far-field pass, so L2P and its variants are
  // checked independently of M2L and L2L.
  const auto local = random_table<Scalar>(c.grid.boxes(finest), q, 25);
  std::vector<Scalar> member_values(c.targets.size()), free_values(c.targets.size());
  engine.L2P(c.targets, c.grid.origin, c.grid.length, nodes, local, member_values);
  vorn::ops::L2P(c.grid, basis, c.targets, local, free_values, execution);
  expect_same_bits(member_values, free_values, "L2P");

  std::vector<Scalar> member_grad(c.targets.size() * dim), free_grad(c.targets.size() * dim);
  engine.L2P_gradient(c.targets, c.grid.origin, c.grid.length, nodes, local, member_grad.data());
  vorn::ops::L2P_gradient(c.grid, basis, c.targets, local, free_grad.data(), execution);
  expect_same_bits(member_grad, free_grad, "L2P gradient");

  const auto other = random_table<Scalar>(c.grid.boxes(finest), q, 26);
  const vorn::CoefficientTable<Scalar>* locals[2] = {&local, &other};
  std::vector<Scalar> member_k(c.targets.size() * 2), free_k(c.targets.size() * 2);
  engine.L2P_columns(c.targets, c.grid.origin, c.grid.length, nodes, locals, 2,
                     member_k.data());
  vorn::ops::L2P_columns(c.grid, basis, c.targets, locals, 2, free_k.data(), execution);
  expect_same_bits(member_k, free_k, "L2P columns");
}

TYPED_TEST(ValuesTest, FreeOperatorsGiveTheBitsOfTheMembers) {
  using Scalar = typename TypeParam::Scalar;
  constexpr int dim = TypeParam::dim;
  for (const bool threads : {false, true}) {
    SCOPED_TRACE(threads);
    expect_free_operators_match_members<Scalar, dim>(threads);
  }
#ifdef _OPENMP
  // The thread limit is global to the process, so it is put back afterwards or later cases would
  // run with 3. omp_get_max_threads is the right thing to save: omp_get_num_threads gives 1
  // outside a parallel region. Three threads cannot share power-of-two box counts evenly, which
  // shifts the chunk borders.
  const int saved = omp_get_max_threads();
  omp_set_num_threads(3);
  expect_free_operators_match_members<Scalar, dim>(true);
  omp_set_num_threads(saved);
#endif
}

// L2P forms a target's node weights as a tensor product when the nodes lie
// in the layout of the Chebyshev node set, and looks each coordinate up
// otherwise: the same products in the same order, the same bits, with the
// targets' sums side by side (300 targets: a partial group at the end).
TYPED_TEST(ValuesTest, L2PTensorWeightsGiveTheBitsOfTheLookUp) {
  using Scalar = typename TypeParam::Scalar;
  constexpr int dim = TypeParam::dim;
  vorn::VORN<Scalar, dim> engine;
  engine.set_poly_ord(4);
  const auto c = operator_case(engine, 3);
  const vorn::ChebyshevBasis<Scalar, dim> tensor(engine.poly_ord);
  ASSERT_TRUE(tensor.tensor_axes);
  // A copy with only the flag cleared: nodes, axis values and index_of are the same, so any
  // differing bit below comes from the way the weights are formed.
  vorn::ChebyshevBasis<Scalar, dim> looked_up = tensor;
  looked_up.tensor_axes = false;
  // Nodes 1 and m exchanged: along the last axis the second node seen is
  // the first coordinate again. In 1-D (nodes 0 and 1) any order is a tensor
  // layout.
  vorn::PointList<Scalar, dim> exchanged = tensor.nodes;
  // With m = 5 in 2-D, node 1 has axis positions (0, 1) and node 5 has (1, 0); the exchange keeps
  // the set of nodes and breaks its layout. In 1-D there are only m nodes, so index m would be one
  // past the end and index 0 is used instead.
  std::swap(exchanged[1], exchanged[dim == 1 ? 0 : static_cast<std::size_t>(tensor.m)]);
  // The flag is worked out from the nodes passed in, not assumed from their number. The extra
  // parentheses keep the commas of the template arguments from splitting the macro's arguments.
  EXPECT_EQ((vorn::ChebyshevBasis<Scalar, dim>(tensor.m, exchanged,
                                               vorn::ChebyshevBasis<Scalar, dim>::kAxes)
                 .tensor_axes),
            dim == 1);

  const std::size_t n = c.targets.size(), q = tensor.size();
  const auto local = random_table<Scalar>(c.grid.boxes(c.grid.finest_level()), q, 31);
  const auto other = random_table<Scalar>(local.size(), q, 32);
  const vorn::CoefficientTable<Scalar>* locals[2] = {&local, &other};
  for (const bool threads : {false, true}) {
    const vorn::ops::Execution execution{threads};
    std::vector<Scalar> fast(2 * n), slow(2 * n);
    vorn::ops::L2P_columns(c.grid, tensor, c.targets, locals, 2, fast.data(), execution);
    vorn::ops::L2P_columns(c.grid, looked_up, c.targets, locals, 2, slow.data(), execution);
    expect_same_bits(slow, fast, "L2P columns");
    std::vector<Scalar> fast_grad(dim * n), slow_grad(dim * n);
    vorn::ops::L2P_gradient(c.grid, tensor, c.targets, local, fast_grad.data(), execution);
    vorn::ops::L2P_gradient(c.grid, looked_up, c.targets, local, slow_grad.data(), execution);
    expect_same_bits(slow_grad, fast_grad, "L2P gradient");
  }
  // The first target's value, summed here as a scalar loop would.
  std::vector<Scalar> value(n);
  vorn::ops::L2P(c.grid, tensor, c.targets, local, value, vorn::ops::Execution{false});
  const int finest = c.grid.finest_level();
  const Scalar h = c.grid.box_width(finest);
  vorn::IntMultiIndex<dim> box;
  std::vector<Scalar> weights[dim];
  for (int d = 0; d < dim; ++d) {
    // Uses the same helpers in the same sequence as a solve: the coordinate in box widths, the box
    // from it, then the scaled coordinate inside that box. Computing the scaled coordinate by
    // another formula could round differently and spoil the bit comparison.
    const Scalar u = vorn::box_units(c.targets[0][d], c.grid.origin[d], h);
    box[d] = vorn::box_component(u, c.grid.boxes_per_side(finest));
    for (int j = 0; j < tensor.m; ++j)
      weights[d].push_back(vorn::SChebyshev(tensor.m, vorn::scaled_coordinate(u, box[d]),
                                            tensor.axes[d].values[j]));
  }
  const Scalar* coefficients = local[c.grid.index(box, finest)].data();
  Scalar sum = 0;
  // Both orders matter. The product starts at 1 and takes axis 0 first, and the sum runs over the
  // nodes in ascending order. Floating-point products and sums are not associative, so regrouping
  // either one could change the last bits that the final check compares.
  for (std::size_t t = 0; t < q; ++t) {
    Scalar weight = 1;
    for (int d = 0; d < dim; ++d) weight = weights[d][tensor.axes[d].index_of[t]] * weight;
    sum = sum + coefficients[t] * weight;
  }
  EXPECT_TRUE(same_bits(sum, value[0])) << sum << " " << value[0];
}

// M2P at every level of a grid, with a compiled kernel (and its gradient)
// and with a per-pair callable, against the member.
TYPED_TEST(ValuesTest, FreeM2PGivesTheBitsOfTheMember) {
  using Scalar = typename TypeParam::Scalar;
  constexpr int dim = TypeParam::dim;
  constexpr int levels = 4;
  for (const bool callable : {false, true}) {
    SCOPED_TRACE(callable);
    vorn::VORN<Scalar, dim> engine;
    engine.set_poly_ord(2);
    engine.set_Depth(levels);
    if (callable) engine.set_fn(vorn_test::anchored_kernel<Scalar, dim>);
    const auto c = operator_case(engine, levels);
    const vorn::ChebyshevBasis<Scalar, dim> basis(engine.poly_ord);
    // Starts at level 2 because on levels 0 and 1, with at most 2 boxes per side, all boxes are
    // neighbours and there is no far field to evaluate.
    for (int level = 2; level < levels; ++level) {
      const auto table = random_table<Scalar>(c.grid.boxes(level), basis.size(), 30 + level);
      // The sums start at 0.5 and not at zero, since M2P adds to what is already there: a solve
      // calls it once per level on the same vector. A form that overwrote its output would differ
      // from one that adds.
      std::vector<Scalar> member(c.targets.size(), Scalar(0.5)), free = member;
      std::vector<Scalar> member_grad(c.targets.size() * dim, Scalar(0)), free_grad = member_grad;
      // A null pointer asks for no gradient, which is the case for the per-pair callable. The
      // gradient comparison below then looks at two untouched vectors of zeros.
      Scalar* member_g = callable ? nullptr : member_grad.data();
      Scalar* free_g = callable ? nullptr : free_grad.data();
      engine.M2P(c.targets, std::uint64_t{1} << level, c.grid.origin, c.grid.length,
                 basis.nodes, table, member, member_g);
      // with_kernel passes the engine's current kernel to the lambda, whose parameter is generic
      // because the type depends on the kernel that was set. The free operator thus runs the very
      // kernel the member used.
      engine.with_kernel([&](const auto& kernel) {
        vorn::ops::M2P(c.grid, level, basis, kernel, c.targets, table, free, free_g,
                       engine.execution());
      });
      expect_same_bits(member, free, "M2P");
      expect_same_bits(member_grad, free_grad, "M2P gradient");
    }
  }
}

// ---- M2L and the near field --------------------------------------------------

template <class Scalar>
void expect_same_offset_tables(const vorn::OffsetTable<Scalar>& expected,
                               const vorn::OffsetTable<Scalar>& actual) {
  // The sizes and flags are checked without stopping, so one run shows whether the layout, the
  // factorisation or just the numbers differ. The arrays are then compared by bits.
  EXPECT_EQ(expected.N, actual.N);
  EXPECT_EQ(expected.stride, actual.stride);
  EXPECT_EQ(expected.compact, actual.compact);
  EXPECT_EQ(expected.rank, actual.rank);
  EXPECT_EQ(expected.rank_stride, actual.rank_stride);
  expect_same_bits(expected.columns, actual.columns, "offset table columns");
  expect_same_bits(expected.basis_rows, actual.basis_rows, "basis rows");
  expect_same_bits(expected.basis_columns, actual.basis_columns, "basis columns");
  expect_same_bits(expected.small, actual.small, "small matrices");
}

// The kernel and M2L settings of a case; kernel null: a per-pair callable
// that is not a function of x - y.
struct M2LSetup {
  const char* name;
  const char* kernel;
  double scale;  // the kernel's "scale" parameter; 0: none
  // Handed to set_trans_sym_flag. With 1 the M2L options ask for an offset table, with 0 the
  // matrices are formed per pair; the M2L case checks this link.
  int trans_sym_flag;
  double compression;
  bool compresses_in_3d;  // the factorisation is known to pay in 3-D
};

// Only the gaussian row claims that compression takes place in 3-D. The compressed laplace row
// claims nothing of the kind: it asks that both forms decide alike and end in the same bits.
const M2LSetup kM2LSetups[] = {
    {"laplace per pair", "laplace", 0, 0, 0, false},
    {"laplace offset table", "laplace", 0, 1, 0, false},
    {"laplace compressed", "laplace", 0, 1, 1e-6, false},
    {"gaussian compressed", "gaussian", 0.3, 1, 1e-5, true},
    {"callable per pair", nullptr, 0, 0, 0, false},
    {"callable offset table", nullptr, 0, 1, 0, false},
};

template <class Scalar, int dim>
void configure(vorn::VORN<Scalar, dim>& engine, const M2LSetup& setup) {
  // Three ways to set the kernel: a null name installs the callable, a positive scale is passed as
  // a named parameter (gaussian with 0.3), and a scale of 0 leaves the parameter list out
  // altogether instead of passing a zero.
  if (!setup.kernel) {
    engine.set_fn(vorn_test::anchored_kernel<Scalar, dim>);
  } else if (setup.scale > 0) {
    engine.set_kernel(setup.kernel, {{"scale", setup.scale}});
  } else {
    engine.set_kernel(setup.kernel);
  }
  engine.set_trans_sym_flag(setup.trans_sym_flag);
  engine.set_m2l_compression(setup.compression);
}

// The offset table, M2L (with and without a kept table, wanted boxes and
// boxes without sources) and M2L_columns at level 2 of a grid, free
// operators against the members of an engine with the same settings.
template <class Scalar, int dim>
void expect_free_M2L_matches_member(const M2LSetup& setup, bool threads) {
  // Three levels make level 2 the finest, with 4 boxes per side. It is the coarsest level where
  // some boxes are not neighbours, so it exercises M2L at the lowest cost.
  constexpr int levels = 3;
  constexpr int level = 2;
  const std::size_t n = std::size_t{1} << level;
  vorn::VORN<Scalar, dim> engine;
  // A matrix between two boxes has q * q entries. In 3-D, order 3 has 64 nodes and 4096 entries,
  // order 2 has 27 nodes and 729, which is why the callable gets the lower order.
  engine.set_poly_ord(setup.kernel ? 3 : 2);  // a callable's per-pair matrices cost most
  engine.set_Depth(levels);
  configure(engine, setup);
  const vorn::ChebyshevBasis<Scalar, dim> basis(engine.poly_ord);
  const vorn::BoxGrid<Scalar, dim> grid(vorn::Point<Scalar, dim>{}, Scalar(1), levels);
  const vorn::ops::Execution execution{threads};
  // Read after configure, as the options reflect the engine's settings at this moment. The free
  // operators have no engine to ask, so this copy is what carries the settings over to them.
  const vorn::ops::M2LOptions options = engine.m2l_options();
  EXPECT_EQ(options.offset_table, setup.trans_sym_flag == 1);

  // Stays empty for the per-pair setups. It is passed on below only when the options ask for an
  // offset table.
  vorn::OffsetTable<Scalar> member_table;
  if (options.offset_table) {
    member_table = engine.M2L_offset_table(n, grid.origin, grid.length, basis.nodes);
    const vorn::OffsetTable<Scalar> free_table = engine.with_kernel([&](const auto& kernel) {
      return vorn::ops::M2L_offset_table(grid, level, basis, kernel, options.compression,
                                         execution);
    });
    expect_same_offset_tables(member_table, free_table);
    if (dim == 3 && setup.compresses_in_3d) {
      EXPECT_TRUE(free_table.compressed());
    }
  }

  const std::size_t q = basis.size();
  // Boxes without sources (empty vectors) among full ones.
  auto sparse = random_table<Scalar>(grid.boxes(level), q, 40);
  // Clears boxes 1, 6, 11 and so on; an empty row stands for a box without sources. The marks
  // below pick 0, 3, 6 and so on, so in 2-D and 3-D box 6 is both wanted and empty.
  for (std::size_t b = 1; b < sparse.size(); b += 5) sparse[b].clear();
  const auto dense = random_table<Scalar>(grid.boxes(level), q, 41);
  std::vector<char> wanted(grid.boxes(level), 0);
  for (std::size_t b = 0; b < wanted.size(); b += 3) wanted[b] = 1;

  struct Case {
    const vorn::CoefficientTable<Scalar>* multipole;
    const std::vector<char>* wanted;
    bool absent_boxes;
  };
  // The flag must go with the table: sparse has empty rows and is passed with true, dense has none
  // and is passed with false.
  const Case cases[] = {{&sparse, nullptr, true}, {&sparse, &wanted, true}, {&dense, nullptr, false}};
  // Null leaves the operator without a prepared table; the second entry hands both forms the
  // member's table. Both ways are compared, so keeping a table between solves must not change a
  // bit.
  std::vector<const vorn::OffsetTable<Scalar>*> kept_tables = {nullptr};
  if (options.offset_table) kept_tables.push_back(&member_table);
  for (const vorn::OffsetTable<Scalar>* kept : kept_tables) {
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << "kept " << (kept != nullptr) << " wanted "
                                      << (c.wanted != nullptr) << " absent " << c.absent_boxes);
      vorn::CoefficientTable<Scalar> member, free;
      engine.M2L(n, grid.origin, grid.length, basis.nodes, *c.multipole, member, kept, c.wanted,
                 c.absent_boxes);
      engine.with_kernel([&](const auto& kernel) {
        vorn::ops::M2L(grid, level, basis, kernel, *c.multipole, free, kept, c.wanted,
                       c.absent_boxes, options, execution);
      });
      expect_tables_identical(member, free);
    }
    // Two columns with different gaps: box 1 is empty in the first and full in the second, so a
    // box may not be skipped for all columns because one of them has nothing there.
    const vorn::CoefficientTable<Scalar>* sources[2] = {&sparse, &dense};
    vorn::CoefficientTable<Scalar> member_local[2], free_local[2];
    vorn::CoefficientTable<Scalar>* member_targets[2] = {&member_local[0], &member_local[1]};
    vorn::CoefficientTable<Scalar>* free_targets[2] = {&free_local[0], &free_local[1]};
    engine.M2L_columns(n, grid.origin, grid.length, basis.nodes, sources, member_targets, 2, kept);
    engine.with_kernel([&](const auto& kernel) {
      vorn::ops::M2L_columns(grid, level, basis, kernel, sources, free_targets, 2, kept, options,
                             execution);
    });
    for (int col = 0; col < 2; ++col) expect_tables_identical(member_local[col], free_local[col]);
  }
}

TYPED_TEST(ValuesTest, FreeM2LGivesTheBitsOfTheMember) {
  using Scalar = typename TypeParam::Scalar;
  constexpr int dim = TypeParam::dim;
  for (const M2LSetup& setup : kM2LSetups) {
    SCOPED_TRACE(setup.name);
    for (const bool threads : {false, true}) {
      SCOPED_TRACE(threads);
      expect_free_M2L_matches_member<Scalar, dim>(setup, threads);
    }
#ifdef _OPENMP
    const int saved = omp_get_max_threads();
    omp_set_num_threads(3);
    expect_free_M2L_matches_member<Scalar, dim>(setup, true);
    omp_set_num_threads(saved);
#endif
  }
}

// locate_sources, the near field (sums, gradient, columns), its pair count
// and its recorded values, free operators against the members; with a
// per-pair callable, the recorded values replayed give the bits of the
// calls.
template <class Scalar, int dim>
void expect_free_near_field_matches_member(const char* kernel_name, bool exclude_self,
                                           bool threads) {
  constexpr int levels = 4;
  vorn::VORN<Scalar, dim> engine;
  engine.set_poly_ord(2);
  engine.set_Depth(levels);
  if (kernel_name) {
    engine.set_kernel(kernel_name);
  } else {
    engine.set_fn(vorn_test::anchored_kernel<Scalar, dim>);
  }
  engine.set_exclude_self(exclude_self);
  const auto c = operator_case(engine, levels);
  const auto& grid = c.grid;
  const int finest = grid.finest_level();
  const int n_finest = grid.boxes_per_side(finest);
  const vorn::ops::Execution execution{threads};

  vorn::LocatedSources<Scalar, dim> located;
  // Built a second time with the free function and compared with the member's result: the same
  // sources in the same order in each box, and scaled coordinates equal to the last bit. The rest
  // of the function then uses a single member list for both sides.
  vorn::ops::locate_sources(grid, finest, c.sources, located);
  EXPECT_EQ(located.members, c.located.members);
  ASSERT_EQ(located.scaled.size(), c.located.scaled.size());
  for (std::size_t j = 0; j < located.scaled.size(); ++j)
    for (int k = 0; k < dim; ++k)
      EXPECT_TRUE(same_bits(located.scaled[j][k], c.located.scaled[j][k])) << j;
  const vorn::MemberLists& members = c.located.members;

  // Some targets coincide with sources (the pairs exclude_self leaves out).
  vorn::PointList<Scalar, dim> targets = c.targets;
  // Appends the first 40 sources to the 300 targets. Without exclude_self, a kernel that is
  // singular at zero distance gives non-finite sums at these targets, which the bit comparison can
  // still handle.
  targets.insert(targets.end(), c.sources.begin(), c.sources.begin() + 40);
  // The near field adds to sums that already hold a far field, so the starting values are random.
  // They take part in the rounding, which makes a form that sums separately and adds at the end
  // show up.
  const std::vector<Scalar> start = random_weights<Scalar>(targets.size(), 50, -1.0, 1.0);

  std::vector<Scalar> member = start, free = start;
  engine.add_near_field(targets, c.weights, c.sources, grid.origin, grid.length, n_finest,
                        members, member);
  engine.with_kernel([&](const auto& kernel) {
    vorn::ops::add_near_field(grid, kernel, targets, c.weights, c.sources, members, free,
                              nullptr, exclude_self, execution);
  });
  expect_same_bits(member, free, "near field");

  if (kernel_name) {
    std::vector<Scalar> member_sums = start, free_sums = start;
    std::vector<Scalar> member_grad(targets.size() * dim, Scalar(0)), free_grad = member_grad;
    engine.add_near_field_gradient(targets, c.weights, c.sources, grid.origin, grid.length,
                                   n_finest, members, member_sums, member_grad);
    engine.with_kernel([&](const auto& kernel) {
      // The lambda's body is compiled for every kernel type with_kernel may pass, and the gradient
      // needs compiled loops. if constexpr drops the call for other types, and the else branch
      // turns an unexpected type into a failure where it would otherwise go unnoticed.
      if constexpr (std::is_same_v<std::decay_t<decltype(kernel)>,
                                   vorn::CompiledKernelLoops<Scalar, dim>>) {
        vorn::ops::add_near_field_gradient(grid, kernel, targets, c.weights, c.sources, members,
                                           free_sums, free_grad, exclude_self, execution);
      } else {
        ADD_FAILURE() << "a catalogue kernel hands out compiled loops";
      }
    });
    expect_same_bits(member_sums, free_sums, "near field beside the gradient");
    // Asking for the gradient must not disturb the sums: they have to match the run without it,
    // bit for bit, in addition to matching the member.
    expect_same_bits(member, free_sums, "near field with and without the gradient");
    expect_same_bits(member_grad, free_grad, "near-field gradient");
  }

  constexpr std::size_t k = 3;
  std::vector<Scalar> columns(c.sources.size() * k);
  for (std::size_t j = 0; j < c.sources.size(); ++j)
    for (std::size_t col = 0; col < k; ++col)
      columns[j * k + col] = c.weights[j] * static_cast<Scalar>(col + 1) - Scalar(col);
  std::vector<Scalar> member_k(targets.size() * k, Scalar(0.25)), free_k = member_k;
  engine.add_near_field_columns(targets, columns.data(), k, c.sources, grid.origin, grid.length,
                                n_finest, members, member_k.data(), nullptr);
  engine.with_kernel([&](const auto& kernel) {
    vorn::ops::add_near_field_columns(grid, kernel, targets, columns.data(), k, c.sources,
                                      members, free_k.data(), nullptr, exclude_self, execution);
  });
  expect_same_bits(member_k, free_k, "near field columns");

  const std::size_t pairs = engine.count_near_pairs(targets, c.sources, grid.origin,
                                                    grid.length, n_finest, members);
  EXPECT_EQ(pairs, vorn::ops::count_near_pairs(grid, targets, c.sources, members, exclude_self));

  // A record of kernel values, one per near pair, that lets later solves skip the kernel calls. It
  // fits only the targets, sources, member lists and exclude_self setting it was made with.
  vorn::NearFieldValues<Scalar> member_kept, free_kept;
  engine.record_near_field(targets, c.sources, grid.origin, grid.length, n_finest, members,
                           member_kept);
  engine.with_kernel([&](const auto& kernel) {
    vorn::ops::record_near_field(grid, kernel, targets, c.sources, members, free_kept,
                                 exclude_self);
  });
  EXPECT_EQ(member_kept.first, free_kept.first);
  expect_same_bits(member_kept.values, free_kept.values, "recorded near field");
  if (kernel_name) {
    // Only per-pair kernels are recorded; the others call the kernel.
    EXPECT_FALSE(free_kept.filled());
    return;
  }
  // Ties the count to the record: one value for each counted pair, with the pairs left out by
  // exclude_self missing from both.
  EXPECT_EQ(free_kept.values.size(), pairs);

  // add_near_field_kept is given no kernel, so its terms can come only from the record. Equal bits
  // therefore mean that the values are read back in the order the direct sum visits its pairs.
  std::vector<Scalar> replayed = start, member_replayed = start;
  vorn::ops::add_near_field_kept(grid, free_kept, targets, c.weights, c.sources, members,
                                 replayed, exclude_self);
  engine.add_near_field(targets, c.weights, c.sources, grid.origin, grid.length, n_finest,
                        members, member_replayed, &member_kept);
  expect_same_bits(member, replayed, "near field replayed");
  expect_same_bits(member, member_replayed, "member near field replayed");
  std::vector<Scalar> replayed_k(targets.size() * k, Scalar(0.25));
  engine.with_kernel([&](const auto& kernel) {
    vorn::ops::add_near_field_columns(grid, kernel, targets, columns.data(), k, c.sources,
                                      members, replayed_k.data(), &free_kept, exclude_self,
                                      execution);
  });
  expect_same_bits(member_k, replayed_k, "near field columns replayed");
}

TYPED_TEST(ValuesTest, FreeNearFieldGivesTheBitsOfTheMember) {
  using Scalar = typename TypeParam::Scalar;
  constexpr int dim = TypeParam::dim;
  for (const char* kernel : {"laplace", "gaussian", static_cast<const char*>(nullptr)}) {
    for (const bool exclude_self : {false, true}) {
      SCOPED_TRACE(testing::Message() << (kernel ? kernel : "callable") << " exclude_self "
                                      << exclude_self);
      for (const bool threads : {false, true}) {
        SCOPED_TRACE(threads);
        expect_free_near_field_matches_member<Scalar, dim>(kernel, exclude_self, threads);
      }
#ifdef _OPENMP
      const int saved = omp_get_max_threads();
      omp_set_num_threads(3);
      expect_free_near_field_matches_member<Scalar, dim>(kernel, exclude_self, true);
      omp_set_num_threads(saved);
#endif
    }
  }
}

// Points that are their own sources, some boxes holding more than a chunk
// of targets (a cluster) and some points twice: the near field evaluated
// once per pair for both boxes gives the bits of the one-way loops in the
// pairing order (sums, sums beside the gradient, every weight column), for
// any thread count, and differs from list order by rounding alone.
template <class Scalar, int dim>
void expect_near_field_both_ways_matches_pairing_order(const char* kernel_name,
                                                       bool exclude_self, bool threads) {
  constexpr int levels = 4;
  vorn::VORN<Scalar, dim> engine;
  engine.set_kernel(kernel_name);
  engine.set_exclude_self(exclude_self);
  const vorn::Point<Scalar, dim> origin{};
  // At 4 levels the finest boxes are 1/8 wide. The cluster added below lies between 0.30 and 0.34,
  // which is 2.4 to 2.72 box widths, so all its 900 points fall into the box with index 2 on every
  // axis.
  const vorn::BoxGrid<Scalar, dim> grid(origin, static_cast<Scalar>(1), levels);
  vorn::PointList<Scalar, dim> points = random_points<Scalar, dim>(700, 41, 0.0, 1.0);
  const vorn::PointList<Scalar, dim> cluster = random_points<Scalar, dim>(900, 42, 0.30, 0.34);
  points.insert(points.end(), cluster.begin(), cluster.end());
  points.insert(points.end(), points.begin() + 5, points.begin() + 25);  // coinciding
  const std::vector<Scalar> weights = random_weights<Scalar>(points.size(), 43, -1.0, 2.0);
  vorn::LocatedSources<Scalar, dim> located;
  vorn::ops::locate_sources(grid, grid.finest_level(), points, located);
  const vorn::MemberLists& members = located.members;
  std::size_t fullest = 0;
  for (const auto& box : members) fullest = std::max(fullest, box.size());
  // Guards the premise of the case: if the chunk size grew beyond the fullest box, the comparisons
  // would still pass but no longer cross a chunk border.
  ASSERT_GT(fullest, vorn::kTargetChunk);
  const std::vector<Scalar> start = random_weights<Scalar>(points.size(), 44, -1.0, 1.0);
  const vorn::ops::Execution execution{threads};
  using vorn::ops::NearOrder;

  // All the sums start from the same values apart from magnitude, which starts at zero because it
  // measures the size of the terms and is not a result.
  std::vector<Scalar> both = start, paired = start, listed = start, magnitude(points.size(), 0);
  std::vector<Scalar> beside = start, grad(points.size() * dim, Scalar(0));
  std::vector<Scalar> absolute(weights.size());
  // Absolute weights remove the cancellation between weights of opposite sign, so the sum reflects
  // the size of the terms. The rounding bound below needs that size: a sum that cancels to nearly
  // zero still carries the error of its large terms.
  for (std::size_t j = 0; j < weights.size(); ++j) absolute[j] = std::abs(weights[j]);
  engine.with_kernel([&](const auto& kernel) {
    if constexpr (std::is_same_v<std::decay_t<decltype(kernel)>,
                                 vorn::CompiledKernelLoops<Scalar, dim>>) {
      // Takes one point list, as the points are targets and sources at once. That identity is what
      // lets a single kernel value serve both boxes of a pair.
      vorn::ops::add_near_field_both_ways(grid, kernel, points, weights, members, both,
                                          exclude_self, execution);
      vorn::ops::add_near_field(grid, kernel, points, weights, points, members, paired, nullptr,
                                exclude_self, execution, NearOrder::pairing);
      vorn::ops::add_near_field(grid, kernel, points, weights, points, members, listed, nullptr,
                                exclude_self, execution, NearOrder::list);
      vorn::ops::add_near_field(grid, kernel, points, absolute, points, members, magnitude,
                                nullptr, exclude_self, execution, NearOrder::list);
      vorn::ops::add_near_field_gradient(grid, kernel, points, weights, points, members, beside,
                                         grad, exclude_self, execution, NearOrder::pairing);
    } else {
      ADD_FAILURE() << "a catalogue kernel hands out compiled loops";
    }
  });
  expect_same_bits(paired, both, "one-way loops in pairing order");
  expect_same_bits(beside, both, "pairing order beside the gradient");
  // Each sum holds at most all points' terms, each rounded once more or
  // less: within points * eps of the magnitude of its terms.
  const double eps = std::numeric_limits<Scalar>::epsilon();
  for (std::size_t i = 0; i < points.size(); ++i) {
    // Poles are handled apart because infinity minus infinity is NaN, and any comparison with NaN
    // fails. It is enough that both orders end in something non-finite.
    if (!std::isfinite(static_cast<double>(listed[i]))) {
      EXPECT_FALSE(std::isfinite(static_cast<double>(both[i]))) << i;  // a pole, both ways
      continue;
    }
    // With 700 + 900 + 20 = 1620 points the factor is about 3.6e-13 for double and 1.9e-4 for
    // float, applied to the start value plus the magnitude of the terms.
    const double bound =
        static_cast<double>(points.size()) * eps *
        (std::abs(static_cast<double>(start[i])) + static_cast<double>(magnitude[i]));
    EXPECT_LE(std::abs(static_cast<double>(both[i]) - static_cast<double>(listed[i])), bound)
        << i;
  }

  constexpr std::size_t k = 2;
  std::vector<Scalar> columns(points.size() * k), summed(points.size() * k);
  for (std::size_t j = 0; j < points.size(); ++j)
    for (std::size_t col = 0; col < k; ++col) {
      // Column 0 is the plain weights and column 1 is -0.5 w + 0.25, so a weight of 1 becomes
      // -0.25. The columns share one start value per point, which lets each be compared with a
      // single-weight run from start.
      columns[j * k + col] = col == 0 ? weights[j] : weights[j] * Scalar(-0.5) + Scalar(0.25);
      summed[j * k + col] = start[j];
    }
  engine.with_kernel([&](const auto& kernel) {
    if constexpr (std::is_same_v<std::decay_t<decltype(kernel)>,
                                 vorn::CompiledKernelLoops<Scalar, dim>>) {
      vorn::ops::add_near_field_columns(grid, kernel, points, columns.data(), k, points, members,
                                        summed.data(), nullptr, exclude_self, execution,
                                        NearOrder::pairing);
      for (std::size_t col = 0; col < k; ++col) {
        // Each column is pulled out of the interleaved array and run alone from a fresh copy of
        // start. Carrying the many columns together must give each one the bits it would have by
        // itself.
        std::vector<Scalar> column(points.size()), one = start;
        for (std::size_t j = 0; j < points.size(); ++j) column[j] = columns[j * k + col];
        vorn::ops::add_near_field_both_ways(grid, kernel, points, column, members, one,
                                            exclude_self, execution);
        std::vector<Scalar> of_columns(points.size());
        for (std::size_t i = 0; i < points.size(); ++i) of_columns[i] = summed[i * k + col];
        expect_same_bits(one, of_columns, "a column in pairing order");
      }
    }
  });
}

TYPED_TEST(ValuesTest, NearFieldBothWaysGivesTheBitsOfThePairingOrder) {
  using Scalar = typename TypeParam::Scalar;
  constexpr int dim = TypeParam::dim;
  for (const char* kernel : {"laplace", "gaussian", "yukawa"}) {
    for (const bool exclude_self : {false, true}) {
      SCOPED_TRACE(testing::Message() << kernel << " exclude_self " << exclude_self);
      for (const bool threads : {false, true}) {
        SCOPED_TRACE(threads);
        expect_near_field_both_ways_matches_pairing_order<Scalar, dim>(kernel, exclude_self,
                                                                       threads);
      }
#ifdef _OPENMP
      const int saved = omp_get_max_threads();
      omp_set_num_threads(3);
      expect_near_field_both_ways_matches_pairing_order<Scalar, dim>(kernel, exclude_self, true);
      omp_set_num_threads(saved);
#endif
    }
  }
}

// The pairing order holds every box of the neighbour list once, the box
// itself first.
TEST(BoxLists, PairingOrderHoldsTheNeighbourList) {
  // The sizes cover a box without neighbours (1), a grid where all boxes touch (2) and one with
  // full interiors (5): there a corner box has 4 entries and an interior one 9, counting itself.
  for (int n : {1, 2, 5}) {
    for (int i = 0; i < n; ++i)
      for (int j = 0; j < n; ++j) {
        const vorn::IntMultiIndex<2> box{i, j};
        // The front entry has to be read before the sort, which destroys the pairing order.
        // Sorting then allows a comparison with the ascending neighbour list, and a box listed
        // twice or left out would make the two differ.
        vorn::BoxList paired = vorn::neighbour_list_in_pairing_order<2>(box, n);
        EXPECT_EQ(paired.front(), static_cast<std::uint64_t>(vorn::box_index<2>(box, n)));
        std::sort(paired.begin(), paired.end());
        EXPECT_EQ(paired, vorn::neighbour_list<2>(box, n)) << n << " " << i << " " << j;
      }
  }
  // A box in 3-D has 26 neighbours besides itself. They come in opposite pairs, and one offset of
  // each pair is enough when a pair of boxes is treated once: 26 / 2 = 13.
  EXPECT_EQ(vorn::paired_neighbour_offsets<3>().size(), 13u);
}

// p(x) = prod_k (sum_e c_{k,e} x_k^e), degree poly_ord along every axis.
template <int dim>
double tensor_polynomial(const std::vector<double>& c, int degree, const double* x) {
  // Axis k owns the degree + 1 entries of c from k * (degree + 1) on, lowest power first; for
  // degree 2, axis 1 uses c[3] to c[5]. Horner's scheme starts at the highest power, so degree 0
  // reduces to the constant. x must hold dim values.
  double value = 1.0;
  for (int k = 0; k < dim; ++k) {
    double axis = 0.0;
    for (int e = degree; e >= 0; --e) axis = axis * x[k] + c[k * (degree + 1) + e];
    value *= axis;
  }
  return value;
}

// In the reference box of a parent, child c's node t lies at
// (s_k(c) + node_t[k]) / 2 along axis k.
template <class Scalar, int dim>
std::array<double, dim> in_parent(const vorn::Point<Scalar, dim>& node, int position) {
  // The reference box runs from -1 to 1 on each axis. A set bit selects the upper half: a node
  // coordinate of 0.5 lands at (1 + 0.5) / 2 = 0.75 there and at (-1 + 0.5) / 2 = -0.25 in the
  // lower half.
  std::array<double, dim> x;
  for (int k = 0; k < dim; ++k)
    x[k] = ((vorn::child_position_bit<dim>(position, k) ? 1.0 : -1.0) +
            static_cast<double>(node[k])) * 0.5;
  return x;
}

// M2M keeps the moments of every polynomial of degree <= poly_ord per axis
// (sum over a parent's children of coefficient * p(node) equals the
// parent's sum), and L2L of a parent holding p's values gives p's values at
// the child nodes.
TYPED_TEST(ValuesTest, M2MThenL2LKeepPolynomialsOfDegreePolyOrd) {
  using Scalar = typename TypeParam::Scalar;
  constexpr int dim = TypeParam::dim;
  const double tolerance = std::is_same<Scalar, double>::value ? 1e-13 : 1e-5;
  for (int poly_ord = 0; poly_ord <= 4; ++poly_ord) {
    SCOPED_TRACE(poly_ord);
    const vorn::ChebyshevBasis<Scalar, dim> basis(poly_ord);
    const std::size_t q = basis.size();
    std::mt19937 gen(40 + poly_ord);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    std::vector<double> c(static_cast<std::size_t>(dim) * (poly_ord + 1));
    for (double& x : c) x = u(gen);

    // Four children per side sit on level 2 and their parents, two per side, on level 1. In 3-D
    // that is 64 children and 8 parents.
    const std::uint64_t n_child = 4;
    const auto child = random_table<Scalar>(vorn::grid_cells<dim>(n_child), q, 41);
    vorn::CoefficientTable<Scalar> parent;
    vorn::ops::M2M(basis, n_child, child, parent, vorn::ops::Execution{});
    // Used only to convert between flat numbers and multi-indices on levels 1 and 2; its origin
    // and length play no part in the sums.
    const vorn::BoxGrid<Scalar, dim> grid(vorn::Point<Scalar, dim>{}, Scalar(1), 3);
    for (std::uint64_t o = 0; o < parent.size(); ++o) {
      const auto p = grid.multi_index(o, 1);
      double moment = 0.0, scale = 0.0;
      for (int position = 0; position < (1 << dim); ++position) {
        // The child's index is twice the parent's plus the position bit on each axis: parent (1,
        // 0) with bits (0, 1) gives child (2, 1).
        vorn::IntMultiIndex<dim> box;
        for (int k = 0; k < dim; ++k)
          box[k] = static_cast<int>(2 * p[k]) + vorn::child_position_bit<dim>(position, k);
        const auto& coefficients = child[grid.index(box, 2)];
        for (std::size_t t = 0; t < q; ++t) {
          const auto x = in_parent<Scalar, dim>(basis.nodes[t], position);
          // The polynomial is evaluated at the child's node as seen from the parent's reference
          // box, in double, so that the error measured is that of the Scalar coefficients and
          // transfer weights.
          const double term = static_cast<double>(coefficients[t]) *
                              tensor_polynomial<dim>(c, poly_ord, x.data());
          moment += term;
          scale += std::abs(term);
        }
      }
      double parent_moment = 0.0;
      for (std::size_t t = 0; t < q; ++t) {
        std::array<double, dim> y;
        for (int k = 0; k < dim; ++k) y[k] = static_cast<double>(basis.nodes[t][k]);
        parent_moment += static_cast<double>(parent[o][t]) *
                         tensor_polynomial<dim>(c, poly_ord, y.data());
      }
      // The allowance grows with the sum of absolute terms, not with the moment itself, which may
      // cancel to almost nothing. The added 1 keeps it positive when the terms are tiny.
      EXPECT_NEAR(parent_moment, moment, tolerance * q * (scale + 1.0)) << "parent " << o;
    }

    vorn::CoefficientTable<Scalar> values(vorn::grid_cells<dim>(n_child / 2),
                                          std::vector<Scalar>(q));
    // Every parent box gets the same values, since the polynomial is written in each box's own
    // reference coordinates. That is why box 0 alone is enough for the magnitude below.
    for (auto& box : values)
      for (std::size_t t = 0; t < q; ++t) {
        std::array<double, dim> y;
        for (int k = 0; k < dim; ++k) y[k] = static_cast<double>(basis.nodes[t][k]);
        box[t] = static_cast<Scalar>(tensor_polynomial<dim>(c, poly_ord, y.data()));
      }
    double magnitude = 0.0;
    for (const Scalar v : values[0]) magnitude += std::abs(static_cast<double>(v));
    vorn::CoefficientTable<Scalar> children;
    vorn::ops::L2L(basis, n_child, values, children, nullptr, vorn::ops::Execution{});
    for (std::uint64_t i = 0; i < children.size(); ++i) {
      const auto box = grid.multi_index(i, 2);
      int position = 0;
      // Rebuilds the position from the parity of the child's index, axis 0 as the highest bit: box
      // (3, 0, 1) gives bits 1, 0, 1 and position 5. The order must match child_position_bit, or
      // nodes would be compared with the polynomial in the wrong half.
      for (int k = 0; k < dim; ++k) position = position * 2 + static_cast<int>(box[k] & 1);
      for (std::size_t t = 0; t < q; ++t) {
        const auto x = in_parent<Scalar, dim>(basis.nodes[t], position);
        EXPECT_NEAR(static_cast<double>(children[i][t]),
                    tensor_polynomial<dim>(c, poly_ord, x.data()), tolerance * (magnitude + 1.0))
            << "child " << i << " node " << t;
      }
    }
  }
}

// A hierarchy holds the grid of the levels used and the basis of poly_ord;
// building it and running the passes leaves Depth as it was.
TYPED_TEST(ValuesTest, HierarchyHoldsTheGridAndBasisOfTheSolve) {
  using Scalar = typename TypeParam::Scalar;
  constexpr int dim = TypeParam::dim;
  vorn::VORN<Scalar, dim> engine;
  engine.set_solver_type("fmm");
  engine.set_poly_ord(2);
  engine.set_trans_sym_flag(1);
  engine.set_Depth(4);
  const auto sources = random_points<Scalar, dim>(500, 51);
  const auto targets = random_points<Scalar, dim>(400, 52);
  const auto weights = random_weights<Scalar>(sources.size(), 53, 0.5, 1.5);
  const auto hierarchy =
      engine.build_hierarchy(vorn::Solver::fmm, targets, sources, nullptr);
  // Fatal, because the checks below read the grid, the basis and the member lists, which only a
  // non-empty hierarchy is expected to hold.
  ASSERT_FALSE(hierarchy.empty);
  EXPECT_EQ(hierarchy.grid.levels, engine.Depth_used);
  vorn::Point<Scalar, dim> origin{};
  Scalar length = 0;
  // Recomputes the cube from the same points. The edge is compared by bits, since both the box
  // widths and the point location are derived from it.
  engine.solve_bounding_cube(targets, sources, origin, length);
  EXPECT_EQ(hierarchy.grid.origin, origin);
  EXPECT_TRUE(same_bits(hierarchy.grid.length, length));
  EXPECT_EQ(hierarchy.basis.nodes, node_set(engine));
  EXPECT_EQ(hierarchy.sources.members.size(), hierarchy.grid.boxes(hierarchy.grid.finest_level()));

  EXPECT_FALSE(hierarchy.basis.to_parent.empty() || hierarchy.basis.to_child.empty() ||
               hierarchy.basis.axes.empty());

  // The basis holds what the passes over the levels read: no transfer
  // weights without M2M and L2L (finest level 2), none of L2L or L2P for
  // "tree".
  engine.set_Depth(3);
  const auto shallow = engine.build_hierarchy(vorn::Solver::fmm, targets, sources, nullptr);
  ASSERT_EQ(shallow.grid.levels, 3);
  EXPECT_TRUE(shallow.basis.to_parent.empty() && shallow.basis.to_child.empty());
  // The axis tables are still there at three levels: L2P evaluates at the finest level whether or
  // not any transfer between levels took place.
  EXPECT_EQ(shallow.basis.axes.size(), static_cast<std::size_t>(dim));
  EXPECT_EQ(shallow.basis.nodes, hierarchy.basis.nodes);
  engine.set_Depth(4);
  const auto tree = engine.build_hierarchy(vorn::Solver::tree, targets, sources, nullptr);
  // At four levels "tree" still needs M2M from level 3 to level 2, so it holds the same parent
  // weights as "fmm" while the downward parts stay empty.
  expect_same_bits(hierarchy.basis.to_parent, tree.basis.to_parent, "tree's M2M weights");
  EXPECT_TRUE(tree.basis.to_child.empty() && tree.basis.axes.empty());

  engine.set_Depth(7);  // a setting changed after the build does not reach the passes
  std::vector<Scalar> from_hierarchy, solved;
  engine.fmm_passes(hierarchy, targets, weights, sources, from_hierarchy);
  EXPECT_EQ(engine.Depth, 7);
  // Set back to the depth the hierarchy was built with. fmm builds its own hierarchy from the
  // current settings, so with 7 it would use another grid and the bits could not be expected to
  // agree.
  engine.set_Depth(4);
  engine.fmm(targets, weights, sources, solved);
  expect_same_bits(solved, from_hierarchy, "fmm passes");
}

}  // namespace
