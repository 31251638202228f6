#include "parquet/levels.hpp"

#include <algorithm>
#include <bit>

namespace columnar::parquet {

namespace {

void put_varint(std::uint64_t v, std::vector<std::uint8_t>& out) {
  while (v >= 0x80) {
    out.push_back(static_cast<std::uint8_t>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(v));
}

std::size_t run_length(std::span<const std::uint16_t> levels, std::size_t i) {
  std::size_t j = i + 1;
  while (j < levels.size() && levels[j] == levels[i]) ++j;
  return j - i;
}

}  // namespace

int level_bit_width(std::uint32_t max_level) {
  return max_level == 0 ? 0 : static_cast<int>(std::bit_width(max_level));
}

void encode_levels(std::span<const std::uint16_t> levels, int bit_width,
                   std::vector<std::uint8_t>& out) {
  if (bit_width == 0 || levels.empty()) return;
  const std::size_t value_bytes = static_cast<std::size_t>((bit_width + 7) / 8);
  const std::size_t n = levels.size();
  std::size_t i = 0;
  while (i < n) {
    const std::size_t run = run_length(levels, i);
    if (run >= 8) {
      put_varint(static_cast<std::uint64_t>(run) << 1, out);
      for (std::size_t b = 0; b < value_bytes; ++b) {
        out.push_back(static_cast<std::uint8_t>(levels[i] >> (8 * b)));
      }
      i += run;
      continue;
    }
    // Bit-pack groups of eight until a long run starts at a group boundary.
    const std::size_t start = i;
    std::size_t groups = 0;
    do {
      i = std::min(n, i + 8);
      ++groups;
    } while (i < n && groups < 63 && run_length(levels, i) < 8);
    put_varint((static_cast<std::uint64_t>(groups) << 1) | 1, out);
    const std::size_t total_bits = groups * 8 * static_cast<std::size_t>(bit_width);
    const std::size_t base = out.size();
    out.resize(base + total_bits / 8, 0);
    std::size_t bit = 0;
    for (std::size_t k = start; k < i; ++k) {
      const std::uint32_t v = levels[k];
      for (int b = 0; b < bit_width; ++b, ++bit) {
        if ((v >> b) & 1u) out[base + bit / 8] |= static_cast<std::uint8_t>(1u << (bit % 8));
      }
    }
  }
}

std::expected<std::vector<std::uint16_t>, std::string> decode_levels(
    std::span<const std::uint8_t> input, int bit_width, std::size_t count,
    std::uint32_t max_level) {
  std::vector<std::uint16_t> out;
  if (bit_width == 0) {
    out.assign(count, 0);
    return out;
  }
  if (bit_width > 16) return std::unexpected("level bit width above 16");
  out.reserve(std::min<std::size_t>(count, input.size() * 8 + 1024));
  const std::size_t value_bytes = static_cast<std::size_t>((bit_width + 7) / 8);
  std::size_t pos = 0;
  while (out.size() < count) {
    std::uint64_t header = 0;
    int shift = 0;
    while (true) {
      if (pos >= input.size()) return std::unexpected("truncated level run header");
      if (shift > 35) return std::unexpected("level run header too long");
      const std::uint8_t byte = input[pos++];
      header |= static_cast<std::uint64_t>(byte & 0x7F) << shift;
      shift += 7;
      if ((byte & 0x80) == 0) break;
    }
    if (header & 1) {
      const std::uint64_t groups = header >> 1;
      const std::uint64_t bytes = groups * static_cast<std::uint64_t>(bit_width);
      if (groups == 0) return std::unexpected("empty bit-packed level run");
      if (bytes > input.size() - pos) return std::unexpected("truncated bit-packed level run");
      const std::uint64_t values = std::min<std::uint64_t>(groups * 8, count - out.size());
      for (std::uint64_t k = 0; k < values; ++k) {
        std::uint32_t v = 0;
        for (int b = 0; b < bit_width; ++b) {
          const std::uint64_t bit = k * static_cast<std::uint64_t>(bit_width) + static_cast<std::uint64_t>(b);
          if ((input[pos + bit / 8] >> (bit % 8)) & 1u) v |= 1u << b;
        }
        if (v > max_level) return std::unexpected("level " + std::to_string(v) + " above maximum " + std::to_string(max_level));
        out.push_back(static_cast<std::uint16_t>(v));
      }
      pos += static_cast<std::size_t>(bytes);
    } else {
      const std::uint64_t run = header >> 1;
      if (run == 0) return std::unexpected("empty RLE level run");
      if (value_bytes > input.size() - pos) return std::unexpected("truncated RLE level run");
      std::uint32_t v = 0;
      for (std::size_t b = 0; b < value_bytes; ++b) v |= static_cast<std::uint32_t>(input[pos + b]) << (8 * b);
      pos += value_bytes;
      if (v > max_level) return std::unexpected("level " + std::to_string(v) + " above maximum " + std::to_string(max_level));
      if (run > count - out.size()) return std::unexpected("RLE level run longer than the values left");
      out.insert(out.end(), static_cast<std::size_t>(run), static_cast<std::uint16_t>(v));
    }
  }
  return out;
}

}  // namespace columnar::parquet
