/*
 * Checks piecewise linear interpolation and evenly spaced ranges, comparing doubles with exact
 * equality, not a tolerance. Both functions return either the values or an error, and the error's
 * message text is checked as well. Reordering floating-point operations in them can therefore fail
 * a test even where the algebra is unchanged.
 */
#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "helper/interpolation.hpp"

using helper::interpolation::interpolate;
using helper::interpolation::linspace;

namespace {

TEST(Interpolate, CollapsesEqualReferencesAndClampsAtTheEnds) {
  // Of the two references at x = 1 the last y, 20, is kept: query 0.5 gives 0.5 * 20 = 10, where
  // the first y would give 5, and 1.5 gives 0.5 * 10 + 20 = 25.
  const std::vector<double> x = {0, 1, 1, 2};
  const std::vector<double> y = {0, 10, 20, 30};
  const std::vector<double> q = {-5, 0, 0.5, 1, 1.5, 2, 7};
  auto r = interpolate(x, y, q);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, (std::vector<double>{0, 0, 10, 20, 25, 30, 30}));
  // The references are left as they were.
  EXPECT_EQ(x, (std::vector<double>{0, 1, 1, 2}));
}

TEST(Interpolate, SingleDistinctPointAndEmptyQueries) {
  // Both references collapse to the point (3, 2), which leaves no segment to take a slope from, so
  // 2 answers queries on either side.
  auto r = interpolate(std::vector<double>{3, 3}, std::vector<double>{1, 2}, std::vector<double>{-1, 3, 100});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, (std::vector<double>{2, 2, 2}));
  auto empty = interpolate(std::vector<double>{0, 1}, std::vector<double>{0, 1}, std::vector<double>{});
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
}

TEST(Interpolate, FollowsTheOrderOfOperations) {
  // (q - x0) * ((y1 - y0) / dx) + y0, each step rounded.
  const std::vector<double> x = {0.1, 0.7};
  const std::vector<double> y = {0.3, 1.9};
  const double q = 0.4;
  const double slope = (1.9 - 0.3) / (0.7 - 0.1);
  const double product = (q - 0.1) * slope;
  auto r = interpolate(x, y, std::vector<double>{q});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ((*r)[0], product + 0.3);
}

TEST(Interpolate, NanQueryGivesNan) {
  auto r = interpolate(std::vector<double>{0, 1}, std::vector<double>{0, 1},
                       std::vector<double>{std::numeric_limits<double>::quiet_NaN()});
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(std::isnan((*r)[0]));
}

TEST(Interpolate, Errors) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    std::vector<double> x, y;
    const char* message;
  };
  // NaN compares false with everything, so a check that only looked for a descending pair would
  // let {0, nan, 1} through.
  const std::vector<Case> cases = {
      {{0, 1}, {0, 1, 2}, "X and Y references must have the same length (X: 2 vs Y: 3)"},
      {{}, {}, "Reference vectors must not be empty"},
      {{0, 2, 1}, {0, 1, 2}, "Reference vectors must be sorted"},
      {{0, nan, 1}, {0, 1, 2}, "Reference vectors must be sorted"},
  };
  for (const auto& c : cases) {
    auto r = interpolate(c.x, c.y, std::vector<double>{0.5});
    ASSERT_FALSE(r.has_value()) << c.message;
    EXPECT_EQ(r.error().message(), c.message);
  }
}

TEST(Linspace, EvenlySpacedWithExactEnd) {
  EXPECT_EQ(*linspace(0, 1, 5), (std::vector<double>{0, 0.25, 0.5, 0.75, 1}));
  // A single value is the start, not the end; a step of (end - start) / (num - 1) would divide by
  // zero here.
  EXPECT_EQ(*linspace(2, 7, 1), (std::vector<double>{2}));
  auto r = linspace(0, 1, 3);
  EXPECT_EQ(r->back(), 1.0);
  auto tenth = linspace(0.0, 0.3, 4);
  ASSERT_TRUE(tenth.has_value());
  EXPECT_EQ((*tenth)[1], (0.3 - 0.0) / 3.0 * 1.0 + 0.0);
  EXPECT_EQ(tenth->back(), 0.3);
  auto bad = linspace(0, 1, 0);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "The num argument must be larger than 0");
}

}  // namespace
