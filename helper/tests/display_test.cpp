/*
 * Checks how values become text: floats, optionals, lists and quoted strings first, then the
 * repair of broken UTF-8, then terminal colour codes. The conversion tests compare whole strings
 * for fixed inputs, so a change to a single digit or escape shows up. The colour test depends on
 * the process environment, so its fixture clears the variables concerned beforehand and puts them
 * back afterwards.
 */
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "helper/display.hpp"
#include "helper/style.hpp"
#include "helper/utf8.hpp"

namespace hd = helper::display;

namespace {

struct FloatCase {
  float value;
  const char* display;
  const char* debug;
};

TEST(Display, F32DisplayAndDebugForms) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // The display form writes out plain decimals at any size, while the debug form adds ".0" to
  // whole numbers and turns to an exponent below 1e-4 and from 1e16 on. Digits are the shortest
  // that read back as the same float: 123456789 is stored as 123456792, and 12345679 followed by a
  // zero is enough to find it again.
  const std::vector<FloatCase> cases = {
      {1.0F, "1", "1.0"},
      {0.0F, "0", "0.0"},
      {-0.0F, "-0", "-0.0"},
      {0.1F, "0.1", "0.1"},
      {-0.5F, "-0.5", "-0.5"},
      {4.0F, "4", "4.0"},
      {0.0001F, "0.0001", "0.0001"},
      {0.00001F, "0.00001", "1e-5"},
      {1.5e-7F, "0.00000015", "1.5e-7"},
      {123456789.0F, "123456790", "123456790.0"},
      {1e15F, "1000000000000000", "1000000000000000.0"},
      {1e16F, "10000000000000000", "1e16"},
      {1.5e16F, "15000000000000000", "1.5e16"},
      {1e20F, "100000000000000000000", "1e20"},
      {nan, "NaN", "NaN"},
      {inf, "inf", "inf"},
      {-inf, "-inf", "-inf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.display);
    EXPECT_EQ(hd::display_f32(c.value), c.display);
    EXPECT_EQ(hd::debug_f32(c.value), c.debug);
  }
}

TEST(Display, F64UsesShortestDigitsOfTheWiderType) {
  EXPECT_EQ(hd::display_f64(0.1), "0.1");
  EXPECT_EQ(hd::debug_f64(0.1), "0.1");
  EXPECT_EQ(hd::debug_f64(2.0), "2.0");
  EXPECT_EQ(hd::debug_f64(1e-7), "1e-7");
  EXPECT_EQ(hd::debug_f64(2.5e300), "2.5e300");
  EXPECT_EQ(hd::display_f64(1e-7), "0.0000001");
  // The float 0.1 widened keeps all its binary digits.
  EXPECT_EQ(hd::debug_f64(static_cast<double>(0.1F)), "0.10000000149011612");
}

TEST(Display, OptionsListsAndQuotedText) {
  EXPECT_EQ(hd::debug_option(std::optional<int>(3)), "Some(3)");
  EXPECT_EQ(hd::debug_option(std::optional<int>()), "None");
  EXPECT_EQ(hd::debug_option(std::optional<float>(2.0F)), "Some(2.0)");
  EXPECT_EQ(hd::debug_list(std::vector<std::uint64_t>{1, 2, 3}), "[1, 2, 3]");
  EXPECT_EQ(hd::debug_list(std::vector<float>{1.0F, 0.5F}), "[1.0, 0.5]");
  EXPECT_EQ(hd::debug_list(std::vector<int>{}), "[]");
  EXPECT_EQ(hd::debug_list(std::vector<std::string>{"AC", "G"}), "[\"AC\", \"G\"]");
  // Bytes are listed as numbers, not as characters.
  EXPECT_EQ(hd::debug_list(std::vector<std::uint8_t>{65, 67}), "[65, 67]");
  EXPECT_EQ(hd::debug_list(std::string("AC")), "[65, 67]");  // bytes of a sequence
  EXPECT_EQ(hd::debug_str("a\"b\\c\nd\te"), "\"a\\\"b\\\\c\\nd\\te\"");
  // A control character is escaped by its hexadecimal code without padding.
  EXPECT_EQ(hd::debug_str(std::string("x\x01y", 3)), "\"x\\u{1}y\"");
  EXPECT_EQ(hd::debug_str("caf\xC3\xA9"), "\"caf\xC3\xA9\"");
}

TEST(Utf8, InvalidSequencesBecomeReplacementCharacters) {
  const std::string fffd = "\xEF\xBF\xBD";
  struct Case {
    std::string in;
    std::string out;
  };
  // Some literals are split in two because a hex escape takes in as many hex digits as follow:
  // "\xFFb" would be read as one escape.
  const std::vector<Case> cases = {
      {"plain", "plain"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"a\xFF" "b", "a" + fffd + "b"},
      {"\xE2\x82", fffd},                      // truncated sequence: one replacement
      {"\xE2\x82" "A", fffd + "A"},            // maximal invalid prefix replaced once
      {"\xC0\x80", fffd + fffd},               // overlong form
      {"\xED\xA0\x80", fffd + fffd + fffd},    // surrogate
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},  // four-byte sequence
  };
  for (const auto& c : cases) {
    EXPECT_EQ(helper::utf8::to_utf8_lossy(c.in), c.out);
    // Text is valid exactly when the repair leaves it unchanged.
    EXPECT_EQ(helper::utf8::is_valid(c.in), c.in == c.out);
  }
}

class StyleEnv : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"CLICOLOR_FORCE", "NO_COLOR", "CLICOLOR", "TERM"}) {
      // The value is copied into a string before unsetenv, which may invalidate the pointer from
      // getenv. An unset variable is kept as nullopt, so that it is not restored as an empty one.
      const char* v = std::getenv(name);
      saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
      unsetenv(name);
    }
  }
  void TearDown() override {
    for (const auto& [name, value] : saved_) {
      if (value) {
        setenv(name.c_str(), value->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Each variable is removed before the next is set, so that each result comes from one setting
// alone.
TEST_F(StyleEnv, ForcingAndSwitchingOffColours) {
  setenv("CLICOLOR_FORCE", "1", 1);
  EXPECT_TRUE(helper::style::colors_enabled_stdout());
  EXPECT_EQ(helper::style::red("x"), "\x1b[31mx\x1b[0m");
  EXPECT_EQ(helper::style::green_bold("x"), "\x1b[32m\x1b[1mx\x1b[0m");
  unsetenv("CLICOLOR_FORCE");
  setenv("NO_COLOR", "1", 1);
  EXPECT_FALSE(helper::style::colors_enabled_stdout());
  EXPECT_EQ(helper::style::red("x"), "x");
  unsetenv("NO_COLOR");
  setenv("TERM", "dumb", 1);
  EXPECT_FALSE(helper::style::colors_enabled_stdout());
  unsetenv("TERM");
  setenv("CLICOLOR", "0", 1);
  EXPECT_FALSE(helper::style::colors_enabled_stdout());
}

}  // namespace
