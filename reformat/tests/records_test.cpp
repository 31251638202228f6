/*
 * Checks the parsing of region strings and the creation of rows with their reference span. Parsing
 * returns the name and both numbers as written, whereas Row::create turns a 1-based start and the
 * sequence length into a 0-based region with an exclusive end. Both report bad input as an error
 * value with an exact message.
 */
#include <gtest/gtest.h>

#include <limits>

#include "reformat/core/records.hpp"

namespace {

using reformat::core::ReferenceRegion;
using reformat::core::Row;

TEST(ReferenceRegionParse, NameAndNumbersAsWritten) {
  struct Case {
    const char* text;
    const char* name;
    std::uint64_t a;
    std::uint64_t b;
  };
  // The name ends at the first ':' and the '-' is searched for only after it, so "my-ref" keeps
  // its hyphen. A leading plus sign is accepted, and "+5" reads as 5.
  const Case cases[] = {
      {"chr1:100-200", "chr1", 100, 200},
      {"chr1:+5-10", "chr1", 5, 10},
      {":1-2", "", 1, 2},                             // empty name
      {"my-ref:3-4", "my-ref", 3, 4},                 // '-' inside the name
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = ReferenceRegion::parse_string(c.text);
    ASSERT_TRUE(parsed) << parsed.error().message();
    EXPECT_EQ(std::get<0>(*parsed), c.name);
    EXPECT_EQ(std::get<1>(*parsed), c.a);
    EXPECT_EQ(std::get<2>(*parsed), c.b);
  }
}

TEST(ReferenceRegionParse, Errors) {
  struct Case {
    const char* text;
    const char* reason;
  };
  // The text after the colon splits at its first '-': "chr1:-10" has an empty start, and
  // "chr1:5--3" leaves "-3" as the end. Blanks are not trimmed, and 18446744073709551616 is one
  // more than 64 bits can hold.
  const Case cases[] = {
      {"chr1", "':' not found"},
      {"chr1:100", "'-' not found"},
      {"chr1:x-10", "Failed to parse start coordinate"},
      {"chr1:-10", "Failed to parse start coordinate"},
      {"chr1: 5-10", "Failed to parse start coordinate"},
      {"chr1:x-y", "Failed to parse start coordinate"},  // start is parsed first
      {"chr1:5-", "Failed to parse end coordinate"},
      {"chr1:5--3", "Failed to parse end coordinate"},
      {"a:1-2:3-4", "Failed to parse end coordinate"},  // only the first ':' splits
      {"chr1:5-18446744073709551616", "Failed to parse end coordinate"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = ReferenceRegion::parse_string(c.text);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().message(),
              std::string("Failed to parse reference region from string '") + c.text + "': " + c.reason);
  }
}

TEST(RowRecordCreate, ReferenceSpan) {
  const pod5::Uuid id{1, 2, 3};
  auto row = Row::create(id, {0, 1}, "ACGTACGTAC", {1.0}, std::string("chr1"), 1);
  ASSERT_TRUE(row);
  ASSERT_TRUE(row->reference_region);
  // Start 1 becomes 0, and ten bases put the end at 0 + 10 = 10.
  EXPECT_EQ(*row->reference_region, (ReferenceRegion{"chr1", 0, 10}));
  EXPECT_EQ(row->read_id, id);
  EXPECT_EQ(row->alignment, (std::vector<std::uint64_t>{0, 1}));  // the map is taken as given

  auto later = Row::create(id, {}, "ACG", {}, std::string("chr2"), 1001);
  ASSERT_TRUE(later);
  EXPECT_EQ(*later->reference_region, (ReferenceRegion{"chr2", 1000, 1003}));
}

TEST(RowRecordCreate, WithoutSpan) {
  struct Case {
    const char* what;
    std::optional<std::string> name;
    std::optional<std::uint64_t> start;
  };
  // A span needs both name and start. With just one of them the row is still created, without a
  // region and without an error.
  const Case cases[] = {{"no reference columns", std::nullopt, std::nullopt},
                        {"lone name", std::string("chr1"), std::nullopt},
                        {"lone start", std::nullopt, 5}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // An empty sequence is fine without a span.
    auto row = Row::create({}, {0}, "", {}, c.name, c.start);
    ASSERT_TRUE(row);
    EXPECT_FALSE(row->reference_region);
  }
}

TEST(RowRecordCreate, InvalidSpans) {
  struct Case {
    std::uint64_t start;
    const char* sequence;
    const char* message;
  };
  // Start 0 has no 0-based counterpart, as subtracting 1 would wrap around. In the last case the
  // start becomes 18446744073709551614, and adding two bases would pass the 64-bit limit.
  const Case cases[] = {
      {0, "ACGT", "Reference region error: Sam-style coordinates can not start with 0, since they are 1-based"},
      {5, "", "Reference region error: Length must be larger than 0"},
      {std::numeric_limits<std::uint64_t>::max(), "AC",
       "Reference region error: Coordinates out of range: 18446744073709551614 + 2 exceeds the largest coordinate"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    auto row = Row::create({}, {}, c.sequence, {}, std::string("chr1"), c.start);
    ASSERT_FALSE(row);
    EXPECT_EQ(row.error().message(), c.message);
  }
  // The largest span that fits is accepted.
  auto edge = Row::create({}, {}, "A", {}, std::string("chr1"), std::numeric_limits<std::uint64_t>::max());
  // Here the end is (max - 1) + 1 = max, so the limit itself is still allowed.
  ASSERT_TRUE(edge);
  EXPECT_EQ(edge->reference_region->end, std::numeric_limits<std::uint64_t>::max());
}

}  // namespace
