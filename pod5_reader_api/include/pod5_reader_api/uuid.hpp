#pragma once
// Read ids: 16-byte UUIDs, shown as lower-case hyphenated text of 36 characters.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace pod5 {

using Uuid = std::array<std::uint8_t, 16>;

namespace uuid {

struct UuidError {
  std::string text;
  std::string message() const { return text; }
};

// "00010203-0405-0607-0809-0a0b0c0d0e0f" for the bytes 0x00..0x0f in order.
std::string format(const Uuid& id);

// Accepts the standard text forms, with hexadecimal digits in either case: hyphenated
// (36 characters), plain (32 digits), braced ("{" hyphenated "}") and URN ("urn:uuid:"
// hyphenated).
std::expected<Uuid, UuidError> parse(std::string_view text);

struct UuidHash {
  std::size_t operator()(const Uuid& id) const noexcept;
};

}  // namespace uuid
}  // namespace pod5
