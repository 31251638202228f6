#pragma once
// Number parsing as the command line and the input files accept it.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace helper::parse {

// Decimal digits with an optional leading "+". Errors: "cannot parse integer from empty string",
// "invalid digit found in string", "number too large to fit in target type".
std::expected<std::uint64_t, std::string> parse_u64(std::string_view text);

// A 32-bit float, rounded directly from the decimal text: optional sign, digits with an
// optional fraction ("1.", ".5") and exponent, or "inf", "infinity", "nan" in any case.
// No whitespace, no hexadecimal. Errors: "cannot parse float from empty string",
// "invalid float literal".
std::expected<float, std::string> parse_f32(std::string_view text);

}  // namespace helper::parse
