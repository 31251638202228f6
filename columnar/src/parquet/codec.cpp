#include "parquet/codec.hpp"

#include <snappy-c.h>

#include <array>

namespace columnar::parquet {

void snappy_compress(std::span<const std::uint8_t> input, std::vector<std::uint8_t>& out) {
  std::size_t length = snappy_max_compressed_length(input.size());
  out.resize(length);
  const auto status = ::snappy_compress(reinterpret_cast<const char*>(input.data()), input.size(),
                                        reinterpret_cast<char*>(out.data()), &length);
  // Compression into a buffer of the maximum compressed length cannot fail.
  if (status != SNAPPY_OK) length = 0;
  out.resize(length);
}

std::expected<std::vector<std::uint8_t>, std::string> snappy_uncompress(
    std::span<const std::uint8_t> input) {
  const char* data = reinterpret_cast<const char*>(input.data());
  std::size_t length = 0;
  if (snappy_uncompressed_length(data, input.size(), &length) != SNAPPY_OK ||
      snappy_validate_compressed_buffer(data, input.size()) != SNAPPY_OK) {
    return std::unexpected("invalid snappy data");
  }
  std::vector<std::uint8_t> out(length);
  if (::snappy_uncompress(data, input.size(), reinterpret_cast<char*>(out.data()), &length) !=
      SNAPPY_OK) {
    return std::unexpected("invalid snappy data");
  }
  out.resize(length);
  return out;
}

namespace {
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
}

std::string base64_encode(std::span<const std::uint8_t> input) {
  std::string out;
  out.reserve((input.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= input.size(); i += 3) {
    const std::uint32_t v = (std::uint32_t{input[i]} << 16) | (std::uint32_t{input[i + 1]} << 8) | input[i + 2];
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back(kAlphabet[v & 63]);
  }
  const std::size_t rest = input.size() - i;
  if (rest == 1) {
    const std::uint32_t v = std::uint32_t{input[i]} << 16;
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out += "==";
  } else if (rest == 2) {
    const std::uint32_t v = (std::uint32_t{input[i]} << 16) | (std::uint32_t{input[i + 1]} << 8);
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back('=');
  }
  return out;
}

std::expected<std::vector<std::uint8_t>, std::string> base64_decode(std::string_view text) {
  std::array<int, 256> table{};
  table.fill(-1);
  for (int k = 0; k < 64; ++k) table[static_cast<unsigned char>(kAlphabet[k])] = k;
  if (text.size() % 4 != 0) return std::unexpected("base64 text length is not a multiple of 4");
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int pad = 0;
    std::uint32_t v = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      const char c = text[i + k];
      if (c == '=' && last && k >= 2) {
        ++pad;
        v <<= 6;
        continue;
      }
      const int d = table[static_cast<unsigned char>(c)];
      if (d < 0 || pad > 0) return std::unexpected("invalid base64 text");
      v = (v << 6) | static_cast<std::uint32_t>(d);
    }
    out.push_back(static_cast<std::uint8_t>(v >> 16));
    if (pad < 2) out.push_back(static_cast<std::uint8_t>(v >> 8));
    if (pad < 1) out.push_back(static_cast<std::uint8_t>(v));
  }
  return out;
}

}  // namespace columnar::parquet
