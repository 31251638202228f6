/*
 * Turns floats and byte strings into text, in a plain display form and a debug form. Both float
 * forms start from the shortest digits that read back to the same value, taken from std::to_chars
 * in scientific notation and then rearranged as text, so no further rounding happens. The debug
 * form differs by switching to an exponent for very small or large values and by marking whole
 * numbers with ".0".
 */
#include "helper/display.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>

#include <fmt/format.h>

#include "helper/utf8.hpp"

namespace helper::display {
namespace {

// Expects a value that is not finite: anything but NaN comes out as an infinity. NaN is tested
// first because it can carry a sign bit too, which is not shown.
template <typename F>
std::string special(F v) {
  if (std::isnan(v)) return "NaN";
  return std::signbit(v) ? "-inf" : "inf";
}

// The shortest round-trip digits placed without an exponent (1e20 -> "100000000000000000000").
template <typename F>
std::string fixed_shortest(F v) {
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view text(buf, static_cast<std::size_t>(res.ptr - buf));
  std::string out;
  if (!text.empty() && text.front() == '-') {
    out += '-';
    text.remove_prefix(1);
  }
  const auto e = text.find('e');
  std::string digits;
  for (const char c : text.substr(0, e)) {
    if (c != '.') digits += c;
  }
  int exponent = 0;
  // std::from_chars accepts a minus sign but no plus, so a plus is skipped first.
  std::from_chars(text.data() + e + 1 + (text[e + 1] == '+' ? 1 : 0), text.data() + text.size(), exponent);
  if (exponent >= 0) {
    const auto int_len = static_cast<std::size_t>(exponent) + 1;
    // The digits end at or before the decimal point: 1.5e+03 gives digits "15" and int_len 4, so
    // two zeros are added for "1500".
    if (digits.size() <= int_len) {
      out += digits;
      out.append(int_len - digits.size(), '0');
    } else {
      // The point falls inside the digits: 1.2345e+02 gives int_len 3 and "123.45".
      out += digits.substr(0, int_len);
      out += '.';
      out += digits.substr(int_len);
    }
  } else {
    // For 2.5e-03 the exponent puts two zeros after the point, giving "0.0025".
    out += "0.";
    out.append(static_cast<std::size_t>(-exponent - 1), '0');
    out += digits;
  }
  return out;
}

// Shortest scientific digits rewritten as "<mantissa>e<exponent>" without "+" or padding.
template <typename F>
std::string scientific_shortest(F v) {
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string text(buf, res.ptr);
  const auto e = text.find('e');
  std::string mantissa = text.substr(0, e);
  std::string exponent = text.substr(e + 1);
  bool negative = false;
  // The sign is set aside so that the padding zeros can be stripped: "1e-07" becomes "1e-7" and
  // "1e+16" becomes "1e16".
  if (!exponent.empty() && (exponent[0] == '+' || exponent[0] == '-')) {
    negative = exponent[0] == '-';
    exponent.erase(0, 1);
  }
  while (exponent.size() > 1 && exponent[0] == '0') exponent.erase(0, 1);
  return mantissa + "e" + (negative ? "-" : "") + exponent;
}

template <typename F>
std::string display_float(F v) {
  if (!std::isfinite(v)) return special(v);
  return fixed_shortest(v);
}

template <typename F>
std::string debug_float(F v) {
  if (!std::isfinite(v)) return special(v);
  const F a = std::fabs(v);
  // Zero is below the lower bound but keeps the fixed form, giving "0.0". The upper bound is
  // exclusive: 1e16 itself gets an exponent.
  if (a != F(0) && (a < F(1e-4) || a >= F(1e16))) return scientific_shortest(v);
  std::string text = fixed_shortest(v);
  if (text.find('.') == std::string::npos) text += ".0";
  return text;
}

}  // namespace

// The float versions must not widen to double first: 0.1f has the shortest digits "0.1" as a
// float, but many more as a double.
std::string display_f32(float v) { return display_float(v); }
std::string debug_f32(float v) { return debug_float(v); }
std::string display_f64(double v) { return display_float(v); }
std::string debug_f64(double v) { return debug_float(v); }

std::string debug_str(std::string_view s) {
  const std::string text = utf8::to_utf8_lossy(s);
  std::string out = "\"";
  for (const char c : text) {
    // Bytes of multi-byte UTF-8 characters are 0x80 or above; as a signed char they would be
    // negative and count as control characters below. Unsigned, they are copied unchanged.
    const auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (u < 0x20 || u == 0x7F) {
          out += fmt::format("\\u{{{:x}}}", u);
        } else {
          out += c;
        }
    }
  }
  out += "\"";
  return out;
}

}  // namespace helper::display
