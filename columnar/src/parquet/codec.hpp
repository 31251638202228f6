#pragma once
// Page compression and the text encoding of binary footer values.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace columnar::parquet {

// Snappy raw-block compression of `input`, replacing the contents of `out`.
void snappy_compress(std::span<const std::uint8_t> input, std::vector<std::uint8_t>& out);
std::expected<std::vector<std::uint8_t>, std::string> snappy_uncompress(
    std::span<const std::uint8_t> input);

// RFC 4648 Base64, standard alphabet, with padding.
std::string base64_encode(std::span<const std::uint8_t> input);
std::expected<std::vector<std::uint8_t>, std::string> base64_decode(std::string_view text);

}  // namespace columnar::parquet
