/*
 * Converts whole texts to unsigned 64-bit integers or 32-bit floats, returning the value or an
 * error message. The syntax is checked by hand before any conversion, so surrounding spaces,
 * hexadecimal forms and trailing characters are refused.
 */
#include "helper/parse.hpp"

#include <cctype>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <limits>

#include <locale.h>

namespace helper::parse {
namespace {

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // The casts are needed because std::tolower is undefined for negative values other than EOF,
    // which a plain char may hold.
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// digits ["." digits] [("e"|"E") [sign] digits], with at least one mantissa digit.
bool valid_decimal(std::string_view s) {
  std::size_t i = 0;
  // Counts digits on both sides of the point, so "5." and ".5" pass while "." and "e5" fail.
  std::size_t mantissa_digits = 0;
  while (i < s.size() && is_digit(s[i])) ++i, ++mantissa_digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && is_digit(s[i])) ++i, ++mantissa_digits;
  }
  if (mantissa_digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < s.size() && is_digit(s[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return false;
  }
  return i == s.size();
}

// Created on the first call and kept for the life of the process. It makes strtof_l read '.' as
// the decimal point whatever locale the program has set.
locale_t c_locale() {
  static const locale_t loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return loc;
}

}  // namespace

std::expected<std::uint64_t, std::string> parse_u64(std::string_view text) {
  if (text.empty()) return std::unexpected("cannot parse integer from empty string");
  std::string_view digits = text;
  if (digits.front() == '+') {
    digits.remove_prefix(1);
    if (digits.empty()) return std::unexpected("invalid digit found in string");
  }
  std::uint64_t value = 0;
  bool overflow = false;
  for (const char c : digits) {
    // Overflow is only remembered, so an invalid character later in an overlong number is still
    // the error reported.
    if (!is_digit(c)) return std::unexpected("invalid digit found in string");
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so value never wraps. The maximum is 18446744073709551615: after
    // 1844674407370955161 a digit 5 still fits, while 6 lowers the bound to 1844674407370955160
    // and sets overflow.
    if (value > (std::numeric_limits<std::uint64_t>::max() - d) / 10) overflow = true;
    if (!overflow) value = value * 10 + d;
  }
  if (overflow) return std::unexpected("number too large to fit in target type");
  return value;
}

std::expected<float, std::string> parse_f32(std::string_view text) {
  if (text.empty()) return std::unexpected("cannot parse float from empty string");
  std::string_view body = text;
  bool negative = false;
  // One sign is removed here and applied to the result, so "-0" gives negative zero, while "+-1"
  // fails in valid_decimal.
  if (body.front() == '+' || body.front() == '-') {
    negative = body.front() == '-';
    body.remove_prefix(1);
  }
  if (iequals(body, "inf") || iequals(body, "infinity")) {
    return negative ? -std::numeric_limits<float>::infinity() : std::numeric_limits<float>::infinity();
  }
  if (iequals(body, "nan")) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    return negative ? -nan : nan;
  }
  if (!valid_decimal(body)) return std::unexpected("invalid float literal");
  // Rounded once, from the decimal text straight to 32 bits; overflow gives an infinity and
  // underflow zero or a subnormal, as the text's exact value rounds.
  const std::string copy(body);
  // strtof_l needs a terminated string, which a string_view does not promise; hence the copy.
  const float magnitude = strtof_l(copy.c_str(), nullptr, c_locale());
  return negative ? -magnitude : magnitude;
}

}  // namespace helper::parse
