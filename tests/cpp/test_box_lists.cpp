// Neighbour and interaction lists: worked examples, ordering, and the
// covering property the tree and fmm drivers rely on.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "vorn/vorn.hpp"

namespace {

using vorn::BoxList;

// A neighbour list holds the box itself and the boxes touching it, cut off at the grid's edge. For
// (0, 0, 0) and n = 8 the last entry is (1, 1, 1), numbered 1 * 64 + 1 * 8 + 1 = 73.
TEST(BoxLists, NeighbourListExamples) {
  vorn::VORN<double, 3> e3;
  EXPECT_EQ(e3.exact_calc_box_indices({0, 0, 0}, 8), (BoxList{0, 1, 8, 9, 64, 65, 72, 73}));
  EXPECT_EQ(e3.exact_calc_box_indices({3, 3, 3}, 8).size(), 27u);
  EXPECT_EQ(e3.exact_calc_box_indices({0, 0, 0}, 1), (BoxList{0}));

  vorn::VORN<float, 1> e1;
  EXPECT_EQ(e1.exact_calc_box_indices({3}, 8), (BoxList{2, 3, 4}));
  EXPECT_EQ(e1.exact_calc_box_indices({7}, 8), (BoxList{6, 7}));

  vorn::VORN<double, 2> e2;
  // Rows 2 and 3 (row 4 is off the grid) with columns 0 and 1 give 2 * 4 + 0 = 8, then 9, 12 and
  // 13.
  EXPECT_EQ(e2.exact_calc_box_indices({3, 0}, 4), (BoxList{8, 9, 12, 13}));
}

TEST(BoxLists, InteractionListExamples) {
  vorn::VORN<double, 1> e1;
  // The list holds the children of the parent and its neighbours, less the box's own neighbour
  // list. Box 3 has parent 1; boxes 0, 1, 2 have children 0 to 5, and taking away 2, 3, 4 leaves
  // 0, 1, 5.
  EXPECT_EQ(e1.multipole_calc_box_indices(vorn::IntMultiIndex<1>{3}, 8), (BoxList{0, 1, 5}));
  EXPECT_EQ(e1.multipole_calc_box_indices(vorn::IntMultiIndex<1>{7}, 8), (BoxList{4, 5}));
  EXPECT_EQ(e1.multipole_calc_box_indices(vorn::IntMultiIndex<1>{0}, 4), (BoxList{2, 3}));
  EXPECT_EQ(e1.multipole_calc_box_indices(vorn::IntMultiIndex<1>{1}, 4), (BoxList{3}));

  // dim 2, n = 4, (0, 0): the 12 boxes at distance >= 2, ascending.
  vorn::VORN<float, 2> e2;
  BoxList far;
  for (std::uint64_t j = 0; j < 16; ++j)
    if (j / 4 >= 2 || j % 4 >= 2) far.push_back(j);
  ASSERT_EQ(far.size(), 12u);
  EXPECT_EQ(e2.multipole_calc_box_indices(vorn::IntMultiIndex<2>{0, 0}, 4), far);

  vorn::VORN<double, 3> e3;
  // An interior parent offers 6^3 = 216 children; the box's own 3^3 = 27 near boxes drop out,
  // leaving 189.
  EXPECT_EQ(e3.multipole_calc_box_indices(vorn::IntMultiIndex<3>{3, 3, 3}, 8).size(), 189u);
}

TEST(BoxLists, InteractionListIsEmptyAtLevelsZeroAndOne) {
  vorn::VORN<double, 3> e3;
  EXPECT_TRUE(e3.multipole_calc_box_indices(vorn::IntMultiIndex<3>{0, 0, 0}, 1).empty());
  for (int c = 0; c < 8; ++c) {
    // The bits of c are the three components: c = 5 gives (1, 0, 1). With two boxes per axis all
    // of them touch, so the near list takes all 8 and the far list gets none.
    const vorn::IntMultiIndex<3> b{c >> 2, (c >> 1) & 1, c & 1};
    EXPECT_TRUE(e3.multipole_calc_box_indices(b, 2).empty());
    EXPECT_EQ(e3.exact_calc_box_indices(b, 2).size(), 8u);
  }
}

// Both component types give the same list for every box of a few grids.
TEST(BoxLists, UnsignedAndIntFormsAgree) {
  vorn::VORN<double, 2> e2;
  for (int n : {1, 2, 4, 8}) {
    for (int i = 0; i < n; ++i) {
      for (int j = 0; j < n; ++j) {
        const vorn::IntMultiIndex<2> b{i, j};
        const vorn::BoxMultiIndex<2> u{std::uint64_t(i), std::uint64_t(j)};
        EXPECT_EQ(e2.multipole_calc_box_indices(b, n), e2.multipole_calc_box_indices(u, n));
      }
    }
  }
}

// For every finest box of the grid: the neighbour list at the finest level
// plus the interaction lists of the box and its ancestors down to level 2
// cover every finest box exactly once. Also checks ascending order and that
// interaction lists never touch their box.
template <int dim>
void expect_exact_cover(int finest_level) {
  vorn::VORN<double, dim> engine;
  const int nL = 1 << finest_level;
  std::uint64_t boxes = 1;
  for (int k = 0; k < dim; ++k) boxes *= nL;

  for (std::uint64_t index = 0; index < boxes; ++index) {
    const vorn::BoxMultiIndex<dim> u = engine.get_box_ind_of_ind(index, nL);
    vorn::IntMultiIndex<dim> b;
    for (int k = 0; k < dim; ++k) b[k] = static_cast<int>(u[k]);

    std::vector<int> hits(boxes, 0);
    // Marks every finest descendant of box `listed` of level `level`.
    auto cover = [&](std::uint64_t listed, int level) {
      const int n = 1 << level;
      // Finest boxes along one edge of the listed box: with finest_level 4 and level 2 this is 4.
      const int span = 1 << (finest_level - level);
      const vorn::BoxMultiIndex<dim> m = engine.get_box_ind_of_ind(listed, n);
      std::uint64_t per_box = 1;
      for (int k = 0; k < dim; ++k) per_box *= span;
      for (std::uint64_t t = 0; t < per_box; ++t) {
        vorn::IntMultiIndex<dim> f;
        std::uint64_t rest = t;
        // The digits of t in base span are the offsets inside the listed box, last axis first.
        // With span 2, m = (1, 3) and t = 2 this gives f = (3, 6).
        for (int k = dim - 1; k >= 0; --k) {
          f[k] = static_cast<int>(m[k]) * span + static_cast<int>(rest % span);
          rest /= span;
        }
        ++hits[engine.get_ind_of_box_ind(f, nL)];
      }
    };
    auto expect_ascending = [&](const BoxList& list) {
      EXPECT_TRUE(std::is_sorted(list.begin(), list.end()));
      // is_sorted lets equal entries pass, so duplicates need this second check.
      EXPECT_EQ(std::adjacent_find(list.begin(), list.end()), list.end());
    };

    const BoxList near = engine.exact_calc_box_indices(b, nL);
    expect_ascending(near);
    for (std::uint64_t j : near) cover(j, finest_level);
    // The first pass uses the box itself as its ancestor. Levels 0 and 1 are left out because
    // their interaction lists are empty.
    for (int level = finest_level; level >= 2; --level) {
      vorn::IntMultiIndex<dim> ancestor;
      // Going up one level drops one low bit: component 13 at level 4 lies in box 13 >> 2 = 3 at
      // level 2.
      for (int k = 0; k < dim; ++k) ancestor[k] = b[k] >> (finest_level - level);
      const BoxList far = engine.multipole_calc_box_indices(ancestor, 1 << level);
      expect_ascending(far);
      for (std::uint64_t j : far) {
        const vorn::BoxMultiIndex<dim> m = engine.get_box_ind_of_ind(j, 1 << level);
        int distance = 0;
        for (int k = 0; k < dim; ++k)
          distance = std::max(distance, std::abs(static_cast<int>(m[k]) - ancestor[k]));
        EXPECT_GE(distance, 2);
        cover(j, level);
      }
    }
    // A count of 0 means a source box lost between the lists, 2 one that would be added twice.
    for (std::uint64_t f = 0; f < boxes; ++f)
      ASSERT_EQ(hits[f], 1) << "finest box " << f << " seen from box " << index << " (dim "
                            << dim << ", finest level " << finest_level << ")";
  }
}

TEST(BoxLists, ListsCoverTheGridExactlyOnce) {
  // The work grows with the square of the number of finest boxes, so the depth falls with the
  // dimension: at most 64, 256 and 512 boxes.
  for (int level = 2; level <= 6; ++level) expect_exact_cover<1>(level);
  for (int level = 2; level <= 4; ++level) expect_exact_cover<2>(level);
  for (int level = 2; level <= 3; ++level) expect_exact_cover<3>(level);
}

}  // namespace
