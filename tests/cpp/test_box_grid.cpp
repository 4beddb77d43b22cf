// Bounding cube, box numbering and the point-location rule.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "vorn/box_location.hpp"
#include "vorn/vorn.hpp"

namespace {

template <int dim>
void expect_round_trips(int n) {
  vorn::VORN<double, dim> engine;
  std::uint64_t boxes = 1;
  for (int k = 0; k < dim; ++k) boxes *= static_cast<std::uint64_t>(n);
  for (std::uint64_t index = 0; index < boxes; ++index) {
    const vorn::BoxMultiIndex<dim> multi = engine.get_box_ind_of_ind(index, n);
    vorn::IntMultiIndex<dim> as_int;
    for (int k = 0; k < dim; ++k) {
      ASSERT_LT(multi[k], static_cast<std::uint64_t>(n));
      as_int[k] = static_cast<int>(multi[k]);
    }
    ASSERT_EQ(engine.get_ind_of_box_ind(as_int, n), static_cast<std::int64_t>(index))
        << "dim " << dim << " n " << n;
  }
  // The last axis varies fastest.
  if (boxes > 1) {
    EXPECT_EQ(engine.get_box_ind_of_ind(1, n)[dim - 1], 1u);
  }
}

TEST(BoxNumbering, RoundTripsForEveryBox) {
  for (const int n : {1, 2, 3, 4, 7}) {
    expect_round_trips<1>(n);
    expect_round_trips<2>(n);
    expect_round_trips<3>(n);
  }
}

TEST(BoxNumbering, Examples) {
  vorn::VORN<double, 3> engine3;
  const vorn::BoxMultiIndex<3> expected{1, 2, 3};
  EXPECT_EQ(engine3.get_box_ind_of_ind(27, 4), expected);
  EXPECT_EQ(engine3.get_ind_of_box_ind({1, 2, 3}, 4), 27);
  vorn::VORN<float, 2> engine2;
  EXPECT_EQ(engine2.get_ind_of_box_ind({3, 5}, 8), 29);
  vorn::VORN<float, 1> engine1;
  EXPECT_EQ(engine1.get_ind_of_box_ind({5}, 2), 5);  // dim 1 ignores n
}

TEST(BoxNumbering, LargeGridsUseSixtyFourBitsAndIndicesWrap) {
  vorn::VORN<double, 3> engine;
  const int n = 100000;
  const std::int64_t index = engine.get_ind_of_box_ind({n - 1, n - 1, n - 1}, n);
  EXPECT_EQ(index, std::int64_t{n} * n * n - 1);
  const vorn::BoxMultiIndex<3> last{n - 1, n - 1, n - 1};
  EXPECT_EQ(engine.get_box_ind_of_ind(static_cast<std::uint64_t>(index), n), last);
  // n^dim and beyond wrap component by component.
  const vorn::BoxMultiIndex<3> wrapped{0, 0, 1};
  EXPECT_EQ(engine.get_box_ind_of_ind(4 * 4 * 4 + 1, 4), wrapped);
}

TEST(BoundingCube, CentredOnTheBoundingBoxLongestExtentSetsTheEdge) {
  vorn::VORN<double, 3> engine;
  vorn::Point<double, 3> origin;
  double length = -1;
  engine.get_origin_and_length({{1.0, 2.0, 3.0}}, {{2.0, 6.0, 5.0}}, origin, length);
  EXPECT_EQ(length, 4.0);
  const vorn::Point<double, 3> expected_origin{-0.5, 2.0, 2.0};
  EXPECT_EQ(origin, expected_origin);

  // A shared coordinate contributes no extent; its origin is that
  // coordinate minus half the edge.
  engine.get_origin_and_length({{0.0, 7.0, 1.0}, {3.0, 7.0, 1.0}}, {{1.0, 7.0, 2.0}}, origin,
                               length);
  EXPECT_EQ(length, 3.0);
  const vorn::Point<double, 3> shared{0.0, 5.5, 0.0};
  EXPECT_EQ(origin, shared);
}

TEST(BoundingCube, MinMaxReadsTargetsThenSourcesAndLeavesEmptyInputAlone) {
  vorn::VORN<float, 2> engine;
  vorn::Point<float, 2> min{}, max{};
  engine.get_minmax({}, {{3.0f, -1.0f}, {-2.0f, 4.0f}}, min, max);
  EXPECT_EQ(min, (vorn::Point<float, 2>{-2.0f, -1.0f}));
  EXPECT_EQ(max, (vorn::Point<float, 2>{3.0f, 4.0f}));

  engine.get_minmax({{10.0f, 10.0f}}, {{9.0f, 11.0f}}, min, max);
  EXPECT_EQ(min, (vorn::Point<float, 2>{9.0f, 10.0f}));
  EXPECT_EQ(max, (vorn::Point<float, 2>{10.0f, 11.0f}));

  vorn::Point<float, 2> untouched_min{5.0f, 6.0f}, untouched_max{7.0f, 8.0f};
  engine.get_minmax({}, {}, untouched_min, untouched_max);
  EXPECT_EQ(untouched_min, (vorn::Point<float, 2>{5.0f, 6.0f}));
  EXPECT_EQ(untouched_max, (vorn::Point<float, 2>{7.0f, 8.0f}));

  vorn::Point<float, 2> origin;
  float length;
  engine.get_origin_and_length({}, {{0.0f, 0.0f}, {2.0f, 1.0f}}, origin, length);
  EXPECT_EQ(length, 2.0f);
  EXPECT_EQ(origin, (vorn::Point<float, 2>{0.0f, -0.5f}));
}

// The extreme points lie on the cube's faces: the origin face belongs to
// box 0 at scaled coordinate -1, the far face to box n - 1 at +1, also when
// the division overshoots n.
TEST(PointLocation, OriginAndFarFaces) {
  for (const int n : {1, 3, 7, 10}) {
    const double length = 1.0;
    const double h = length / n;
    const double u_origin = vorn::box_units(0.25, 0.25, h);
    EXPECT_EQ(vorn::box_component(u_origin, n), 0);
    EXPECT_EQ(vorn::scaled_coordinate(u_origin, 0), -1.0);
    const double u_far = vorn::box_units(1.25, 0.25, h);
    const int i = vorn::box_component(u_far, n);
    EXPECT_EQ(i, n - 1) << "n " << n;
    EXPECT_EQ(vorn::scaled_coordinate(u_far, i), 1.0) << "n " << n;
  }
  // 2.2 / (2.2 / 15) overshoots 15 in double, 0.3f / (0.3f / 19) overshoots
  // 19 in float: the last box still takes the point and the clamp brings s
  // back to exactly 1.
  const double u = vorn::box_units(2.2, 0.0, 2.2 / 15);
  ASSERT_GT(u, 15.0);
  EXPECT_EQ(vorn::box_component(u, 15), 14);
  EXPECT_EQ(vorn::scaled_coordinate(u, 14), 1.0);
  const float uf = vorn::box_units(0.3f, 0.0f, 0.3f / 19);
  ASSERT_GT(uf, 19.0f);
  EXPECT_EQ(vorn::box_component(uf, 19), 18);
  EXPECT_EQ(vorn::scaled_coordinate(uf, 18), 1.0f);

  const vorn::IntMultiIndex<3> corner{3, 0, 3};
  EXPECT_EQ((vorn::locate_box<double, 3>({4.0, 0.0, 4.0}, {0.0, 0.0, 0.0}, 1.0, 4)), corner);
}

TEST(PointLocation, InteriorPointsAndBoxBoundaries) {
  // Truncation: a point on an inner boundary belongs to the upper box.
  EXPECT_EQ(vorn::box_component(2.0, 4), 2);
  EXPECT_EQ(vorn::scaled_coordinate(2.0, 2), -1.0);
  EXPECT_EQ(vorn::box_component(2.75, 4), 2);
  EXPECT_EQ(vorn::scaled_coordinate(2.75, 2), 0.5);
}

// Float engines form u and u - i in float and only the doubling, the
// subtraction of 1 and the clamp in double.
TEST(PointLocation, FloatKeepsTheBoxCoordinateInFloat) {
  const float x = 0.7f, origin = 0.1f, h = 0.3f;
  const float u = vorn::box_units(x, origin, h);
  const float u_float = (x - origin) / h;
  EXPECT_EQ(u, u_float);
  const double u_double = (static_cast<double>(x) - origin) / h;
  ASSERT_NE(static_cast<double>(u_float), u_double);
  const int i = vorn::box_component(u, 4);
  ASSERT_EQ(i, 1);
  const float offset = u - 1.0f;
  EXPECT_EQ(vorn::scaled_coordinate(u, i), static_cast<float>(static_cast<double>(offset) * 2.0 - 1.0));
  EXPECT_NE(vorn::scaled_coordinate(u, i), static_cast<float>((u_double - 1.0) * 2.0 - 1.0));
}

}  // namespace
