/*
 * Checks the two text-to-number parsers against tables of texts. Each row goes through the parser
 * once: an accepted text must give exactly the listed value, a rejected one exactly the listed
 * message. The rows share no state, and the text is streamed into each table assertion so that a
 * failure names its row.
 */
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "helper/parse.hpp"

using helper::parse::parse_f32;
using helper::parse::parse_u64;

namespace {

TEST(ParseU64, AcceptedTexts) {
  // A leading plus and leading zeros are allowed, and the last row is the largest value that fits.
  const std::vector<std::pair<std::string, std::uint64_t>> cases = {
      {"0", 0}, {"8", 8}, {"+5", 5}, {"0004000", 4000}, {"18446744073709551615", UINT64_MAX}};
  for (const auto& [text, value] : cases) {
    auto r = parse_u64(text);
    ASSERT_TRUE(r.has_value()) << text;
    EXPECT_EQ(*r, value) << text;
  }
}

TEST(ParseU64, RejectedTextsWithTheirMessages) {
  // Empty text has its own message, and a minus is an invalid digit, not a range error.
  // 18446744073709551616 is UINT64_MAX + 1, the first value too large.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "cannot parse integer from empty string"},
      {"-1", "invalid digit found in string"},
      {"+", "invalid digit found in string"},
      {" 1", "invalid digit found in string"},
      {"1 ", "invalid digit found in string"},
      {"1.0", "invalid digit found in string"},
      {"0x10", "invalid digit found in string"},
      {"abc", "invalid digit found in string"},
      {"18446744073709551616", "number too large to fit in target type"},
      {"99999999999999999999999", "number too large to fit in target type"},
  };
  for (const auto& [text, message] : cases) {
    auto r = parse_u64(text);
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_EQ(r.error(), message) << text;
  }
}

TEST(ParseF32, AcceptedTexts) {
  const float inf = std::numeric_limits<float>::infinity();
  // Out-of-range magnitudes are accepted: 1e39 exceeds the largest float (about 3.4e38) and gives
  // infinity, 1e-50 gives zero. The last text lies just above 1 + 2^-24, halfway between 1 and the
  // next float, so it must round up.
  const std::vector<std::pair<std::string, float>> cases = {
      {"1", 1.0F},       {"1.", 1.0F},      {".5", 0.5F},        {"-0.5", -0.5F},   {"+2", 2.0F},
      {"1e-1", 0.1F},    {"1E3", 1000.0F},  {"2.5e+2", 250.0F},  {"0.05", 0.05F},   {"inf", inf},
      {"INF", inf},      {"-Infinity", -inf}, {"+infinity", inf}, {"1e39", inf},    {"-1e39", -inf},
      {"1e-50", 0.0F},   {"007", 7.0F},
      // Rounded once from the decimal text: via a double this would tie down to 1.
      {"1.0000000596046448", std::nextafter(1.0F, 2.0F)},
  };
  for (const auto& [text, value] : cases) {
    auto r = parse_f32(text);
    ASSERT_TRUE(r.has_value()) << text;
    EXPECT_EQ(*r, value) << text;
  }
  // -0 compares equal to 0, so only the sign bit shows that the minus was kept.
  auto neg_zero = parse_f32("-0");
  ASSERT_TRUE(neg_zero.has_value());
  EXPECT_TRUE(std::signbit(*neg_zero));
  // NaN equals nothing, itself included, so these texts cannot be rows of the table above.
  for (const char* text : {"nan", "NaN", "NAN", "-nan"}) {
    auto r = parse_f32(text);
    ASSERT_TRUE(r.has_value()) << text;
    EXPECT_TRUE(std::isnan(*r)) << text;
  }
}

TEST(ParseF32, RejectedTextsWithTheirMessages) {
  // Digits are required in the mantissa and after an exponent mark, and the whole text must match:
  // "infinit" and "nan1" fail.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "cannot parse float from empty string"},
      {".", "invalid float literal"},
      {"-", "invalid float literal"},
      {"e5", "invalid float literal"},
      {"1e", "invalid float literal"},
      {"1e+", "invalid float literal"},
      {" 1", "invalid float literal"},
      {"1 ", "invalid float literal"},
      {"0x1p3", "invalid float literal"},
      {"infinit", "invalid float literal"},
      {"nan1", "invalid float literal"},
      {"1,5", "invalid float literal"},
      {"--1", "invalid float literal"},
  };
  for (const auto& [text, message] : cases) {
    auto r = parse_f32(text);
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_EQ(r.error(), message) << text;
  }
}

}  // namespace
