#pragma once
// The RLE / bit-packed hybrid encoding used for repetition and definition levels.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace columnar::parquet {

// Number of bits needed for values 0..max_level.
int level_bit_width(std::uint32_t max_level);

// Appends the hybrid encoding of `levels` (each below 2^bit_width) to `out`, without a length
// prefix. Runs of eight or more equal values become RLE runs, the rest bit-packed groups of
// eight (only the last group is ever padded).
void encode_levels(std::span<const std::uint16_t> levels, int bit_width,
                   std::vector<std::uint8_t>& out);

// Decodes exactly `count` levels from `input`; fails on truncated input, a value above
// `max_level` or a malformed run header.
std::expected<std::vector<std::uint16_t>, std::string> decode_levels(
    std::span<const std::uint8_t> input, int bit_width, std::size_t count,
    std::uint32_t max_level);

}  // namespace columnar::parquet
