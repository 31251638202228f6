// The RLE / bit-packed hybrid encoding of repetition and definition levels.

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "parquet/levels.hpp"

namespace {

using namespace columnar::parquet;
using Levels = std::vector<std::uint16_t>;
using Bytes = std::vector<std::uint8_t>;

// The width is the number of bits the maximum itself needs, so it steps up at each power of two: 3
// still fits in 2 bits, 4 takes 3. A maximum of 0 takes no bits at all.
TEST(ParquetLevels, BitWidthOfMaximumLevel) {
  const std::vector<std::pair<std::uint32_t, int>> cases = {{0, 0}, {1, 1}, {2, 2}, {3, 2}, {4, 3}, {7, 3}, {8, 4}};
  for (auto [max, width] : cases) EXPECT_EQ(level_bit_width(max), width) << max;
}

// Byte sequences worked out by hand from the published encoding.
TEST(ParquetLevels, EncodesTheWireFormat) {
  struct Case {
    const char* name;
    Levels levels;
    int bit_width;
    Bytes expected;
  };
  // A run starts with a varint header whose low bit picks the kind. Even is RLE: 0x14 is 10 << 1,
  // ten copies of the value that follows in whole little-endian bytes, so 300 at 9 bits becomes
  // 0x2C 0x01. Odd is bit-packed: 0x03 is one group of eight, lowest bits first, so
  // 0,1,0,1,1,0,1,0 gives 0x5A. A short tail is filled up with zeros to a full group.
  const std::vector<Case> cases = {
      {"one RLE run", Levels(10, 0), 1, {0x14, 0x00}},
      {"RLE run of a wide value", Levels(8, 300), 9, {0x10, 0x2C, 0x01}},
      {"one bit-packed group", {0, 1, 0, 1, 1, 0, 1, 0}, 1, {0x03, 0x5A}},
      {"0..7 in three bits", {0, 1, 2, 3, 4, 5, 6, 7}, 3, {0x03, 0x88, 0xC6, 0xFA}},
      {"short tail padded", {1, 0, 1}, 1, {0x03, 0x05}},
      {"packed then run", {0, 1, 0, 1, 0, 1, 0, 1, 2, 2, 2, 2, 2, 2, 2, 2, 2}, 2,
       {0x03, 0x44, 0x44, 0x12, 0x02}},
      {"nothing to write at width 0", Levels(5, 0), 0, {}},
  };
  for (const auto& c : cases) {
    Bytes out;
    encode_levels(c.levels, c.bit_width, out);
    EXPECT_EQ(out, c.expected) << c.name;
  }
}

TEST(ParquetLevels, RoundTripsEveryShape) {
  std::mt19937 rng(7);
  struct Case {
    const char* name;
    Levels levels;
    std::uint32_t max;
  };
  std::vector<Case> cases;
  cases.push_back({"empty", {}, 1});
  cases.push_back({"single", {1}, 1});
  // Filled in below through cases.back(), so no other case may be added before that loop ends.
  // Each row is a 0 followed by 0 to 12 ones, which puts runs on both sides of the group size of
  // eight.
  cases.push_back({"list rows: 0 then ones", {}, 1});
  for (int r = 0; r < 50; ++r) {
    cases.back().levels.push_back(0);
    cases.back().levels.insert(cases.back().levels.end(), static_cast<std::size_t>(r % 13), 1);
  }
  // Maximum 5 or 16 leaves spare values in its bit width (16 needs 5 bits, which reach 31), so the
  // width and the maximum are separate limits.
  for (std::uint32_t max : {1u, 2u, 3u, 5u, 16u}) {
    Case random{"random", {}, max};
    std::uniform_int_distribution<std::uint32_t> value(0, max);
    std::uniform_int_distribution<int> run(1, 20);
    for (int k = 0; k < 300; ++k) random.levels.insert(random.levels.end(), static_cast<std::size_t>(run(rng)),
                                                       static_cast<std::uint16_t>(value(rng)));
    cases.push_back(random);
  }
  Case alternating{"long alternation (more than 63 groups)", {}, 1};
  // 1001 values fill 125 groups and one value of another. A header for 63 groups is 63 << 1 | 1 =
  // 127, the largest that fits in one varint byte.
  for (int k = 0; k < 1001; ++k) alternating.levels.push_back(static_cast<std::uint16_t>(k % 2));
  cases.push_back(alternating);
  cases.push_back({"a million equal values", Levels(1'000'000, 3), 3});

  for (const auto& c : cases) {
    Bytes out;
    const int width = level_bit_width(c.max);
    encode_levels(c.levels, width, out);
    // The count has to be passed in: the bytes alone can't tell padding in the last group from
    // real levels.
    auto back = decode_levels(out, width, c.levels.size(), c.max);
    ASSERT_TRUE(back) << c.name << ": " << back.error();
    EXPECT_EQ(*back, c.levels) << c.name;
    // Run by run, taking the stretches in uneven bites as a reader of several pages does.
    HybridDecoder decoder(out, width, c.levels.size(), c.max);
    Levels bites;
    // Bites go 1, 2, ... 13 and start over, so they end inside runs as well as on their borders.
    // After a partial skip the next peek must give the rest of the same stretch. A length of 0
    // marks the end, which the empty case meets at once.
    for (std::size_t bite = 1;; bite = bite % 13 + 1) {
      auto run = decoder.peek();
      ASSERT_TRUE(run) << c.name << ": " << run.error();
      if (run->length == 0) break;
      const std::size_t n = std::min(bite, run->length);
      for (std::size_t i = 0; i < n; ++i) bites.push_back(static_cast<std::uint16_t>(run->values ? run->values[i] : run->value));
      decoder.skip(n);
    }
    EXPECT_EQ(bites, c.levels) << c.name;
  }
}

// An RLE run is one stretch whatever its length; bit-packed values come a block at a time.
TEST(ParquetLevels, DecoderHandsOutWholeRuns) {
  Levels levels(1'000'000, 1);
  levels[0] = 0;
  // The leading 0 ends the run of ones, and the eight values fill a group exactly, so no padding
  // follows.
  levels.insert(levels.end(), {0, 1, 0, 1, 0, 1, 0, 1});
  Bytes out;
  encode_levels(levels, 1, out);
  HybridDecoder decoder(out, 1, levels.size(), 1);
  std::vector<std::pair<std::size_t, bool>> stretches;  // length, repeated
  while (true) {
    auto run = decoder.peek();
    ASSERT_TRUE(run) << run.error();
    if (run->length == 0) break;
    // A null values pointer means one value repeated over the whole length.
    stretches.emplace_back(run->length, run->values == nullptr);
    decoder.skip(run->length);
  }
  // The first group of eight is bit-packed (it starts with the row's 0), then one run of ones.
  const std::vector<std::pair<std::size_t, bool>> expected = {{8, false}, {1'000'000 - 8, true}, {8, false}};
  EXPECT_EQ(stretches, expected);
  EXPECT_EQ(decoder.remaining(), 0u);

  // Width 0: every value is 0 and nothing is read.
  HybridDecoder zeros({}, 0, 5, 0);
  auto run = zeros.peek();
  ASSERT_TRUE(run);
  EXPECT_EQ(run->length, 5u);
  EXPECT_EQ(run->values, nullptr);
  EXPECT_EQ(run->value, 0u);
}

TEST(ParquetLevels, DecoderRejectsMalformedInput) {
  struct Case {
    const char* name;
    Bytes bytes;
    int bit_width;
    std::size_t count;
    std::uint32_t max;
    const char* expected;
  };
  // Each input breaks one rule. 0x14 announces ten copies, so it needs a value byte and a count of
  // at least 10. 0x05 announces two groups, two bytes at width 1, but one is there. Level 3 fits
  // in 2 bits yet exceeds maximum 2. The last header has its continuation bit set in six bytes
  // running.
  const std::vector<Case> cases = {
      {"no input", {}, 1, 1, 1, "truncated"},
      {"RLE value missing", {0x14}, 1, 10, 1, "truncated"},
      {"bit-packed bytes missing", {0x05, 0xFF}, 1, 16, 1, "truncated"},
      {"level above the maximum", {0x14, 0x03}, 2, 10, 2, "above maximum"},
      {"run longer than the values asked for", {0x14, 0x01}, 1, 5, 1, "longer than"},
      {"empty RLE run", {0x00, 0x01}, 1, 5, 1, "empty"},
      {"endless header", {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}, 1, 5, 1, "too long"},
  };
  for (const auto& c : cases) {
    auto r = decode_levels(c.bytes, c.bit_width, c.count, c.max);
    ASSERT_FALSE(r) << c.name;
    EXPECT_NE(r.error().find(c.expected), std::string::npos) << c.name << ": " << r.error();
  }
}

}  // namespace
