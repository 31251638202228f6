#pragma once
// Test-side encoder of signal chunks in the layout the reader decodes.

#include <cstdint>
#include <span>
#include <vector>

namespace pod5::testing {

// Packed (uncompressed) bytes: key bits, then 1- or 2-byte zig-zag deltas.
std::vector<std::uint8_t> vbz_pack(std::span<const std::int16_t> samples);
// Zstandard stream of arbitrary bytes (level 1).
std::vector<std::uint8_t> zstd_compress(std::span<const std::uint8_t> bytes);
// The compressed chunk of `samples`.
std::vector<std::uint8_t> vbz_encode(std::span<const std::int16_t> samples);

}  // namespace pod5::testing
