/*
 * Converts UUIDs between 16 raw bytes and text, and hashes them for use as map keys. Parsing first
 * strips a braced or URN wrapper, then reads hex pairs from either the hyphenated or the plain
 * 32-digit form.
 */
#include "pod5_reader_api/uuid.hpp"

#include <algorithm>
#include <cctype>
#include <cstring>

namespace pod5::uuid {

std::string format(const Uuid& id) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < id.size(); ++i) {
    // Hyphens go before these bytes, giving groups of 8, 4, 4, 4 and 12 digits: 32 + 4 = 36
    // characters.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kDigits[id[i] >> 4]);
    out.push_back(kDigits[id[i] & 0x0F]);
  }
  return out;
}

namespace {
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

std::expected<Uuid, UuidError> parse(std::string_view text) {
  // The braced and URN forms wrap the hyphenated one.
  constexpr std::string_view kUrnPrefix = "urn:uuid:";
  std::string_view body = text;
  // 38 is 36 plus two braces. Braces around 32 plain digits are not unwrapped and fail the length
  // check below.
  if (body.size() == 38 && body.front() == '{' && body.back() == '}') {
    body = body.substr(1, 36);
  } else if (body.size() == kUrnPrefix.size() + 36 &&
             std::equal(kUrnPrefix.begin(), kUrnPrefix.end(), body.begin(),
                        [](char a, char b) { return a == std::tolower(static_cast<unsigned char>(b)); })) {
    body = body.substr(kUrnPrefix.size());
  }
  const bool hyphenated = body.size() == 36;
  if (!hyphenated && body.size() != 32) {
    return std::unexpected(UuidError{"invalid UUID length " + std::to_string(text.size()) +
                                     " in '" + std::string(text) + "'"});
  }
  Uuid id{};
  std::size_t pos = 0;
  for (std::size_t i = 0; i < 16; ++i) {
    // pos counts hyphens too: four bytes end at 8, and after that hyphen two more bytes end at 9 +
    // 4 = 13.
    if (hyphenated && (pos == 8 || pos == 13 || pos == 18 || pos == 23)) {
      if (body[pos] != '-') {
        return std::unexpected(UuidError{"invalid UUID group separator in '" + std::string(text) + "'"});
      }
      ++pos;
    }
    const int hi = hex_value(body[pos]);
    const int lo = hex_value(body[pos + 1]);
    // A hyphen in the wrong place also ends here, as it has no hex value.
    if (hi < 0 || lo < 0) {
      return std::unexpected(UuidError{"invalid UUID character in '" + std::string(text) + "'"});
    }
    id[i] = static_cast<std::uint8_t>(hi * 16 + lo);
    pos += 2;
  }
  return id;
}

std::size_t UuidHash::operator()(const Uuid& id) const noexcept {
  // Read ids are random: mixing both halves is enough.
  std::uint64_t a = 0;
  std::uint64_t b = 0;
  // memcpy reads the halves without alignment demands. The result depends on the machine's byte
  // order, so it suits in-memory maps only.
  std::memcpy(&a, id.data(), 8);
  std::memcpy(&b, id.data() + 8, 8);
  return static_cast<std::size_t>(a ^ (b * 0x9E3779B97F4A7C15ULL));
}

}  // namespace pod5::uuid
