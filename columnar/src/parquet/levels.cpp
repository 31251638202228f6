/*
 * Encodes and decodes small integers as a mix of RLE runs and bit-packed groups of eight. The
 * encoder picks the form at each run or group boundary, and the low bit of the varint header tells
 * the decoder which one follows. HybridDecoder alternates peek, which loads a run or block when
 * the current one is used up, and skip, which consumes values from it; decode_levels drives that
 * loop to fill a plain vector. No value count is stored in the data, so the caller must supply it
 * when decoding.
 */
#include "parquet/levels.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <string>

namespace columnar::parquet {

namespace {

// Writes seven bits per byte, lowest first, with the top bit set on all but the last: 300 becomes
// AC 02.
void put_varint(std::uint64_t v, std::vector<std::uint8_t>& out) {
  while (v >= 0x80) {
    out.push_back(static_cast<std::uint8_t>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(v));
}

// Counts the equal values from i on; i must be a valid index.
std::size_t run_length(std::span<const std::uint16_t> levels, std::size_t i) {
  std::size_t j = i + 1;
  while (j < levels.size() && levels[j] == levels[i]) ++j;
  return j - i;
}

}  // namespace

// Gives 1 for a maximum of 1, 2 for 3 and 3 for 4.
int level_bit_width(std::uint32_t max_level) {
  return max_level == 0 ? 0 : static_cast<int>(std::bit_width(max_level));
}

void encode_levels(std::span<const std::uint16_t> levels, int bit_width,
                   std::vector<std::uint8_t>& out) {
  // With width 0 nothing is written, and the decoder recreates the zeros from its count alone.
  if (bit_width == 0 || levels.empty()) return;
  const std::size_t value_bytes = static_cast<std::size_t>((bit_width + 7) / 8);
  const std::size_t n = levels.size();
  std::size_t i = 0;
  while (i < n) {
    const std::size_t run = run_length(levels, i);
    if (run >= 8) {
      // An even header marks an RLE run: ten equal values give 20, or byte 14. The value follows
      // in whole bytes, lowest first.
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
      // The first group needs no run test, since the branch above already found fewer than eight
      // equal values. The limit of 63 groups keeps the header in one byte: 63 * 2 + 1 = 127.
      i = std::min(n, i + 8);
      ++groups;
    } while (i < n && groups < 63 && run_length(levels, i) < 8);
    put_varint((static_cast<std::uint64_t>(groups) << 1) | 1, out);
    const std::size_t total_bits = groups * 8 * static_cast<std::size_t>(bit_width);
    const std::size_t base = out.size();
    // The zero fill is required: the loop below only sets bits, and the places missing from a
    // short last group stay 0.
    out.resize(base + total_bits / 8, 0);
    std::size_t bit = 0;
    for (std::size_t k = start; k < i; ++k) {
      const std::uint32_t v = levels[k];
      for (int b = 0; b < bit_width; ++b, ++bit) {
        // Values are packed from the lowest bit up. At width 3 the values 1 and 2 give 1 + 2 * 8 =
        // 17 in the first byte.
        if ((v >> b) & 1u) out[base + bit / 8] |= static_cast<std::uint8_t>(1u << (bit % 8));
      }
    }
  }
}

HybridDecoder::HybridDecoder(std::span<const std::uint8_t> input, int bit_width, std::size_t count,
                             std::uint32_t max_value, bool exact)
    : input_(input), bit_width_(bit_width), left_(count), max_value_(max_value), exact_(exact) {
  // Treating all the values as one repeat run means next_run is never called and the input never
  // read.
  if (bit_width == 0) {  // every value is 0; nothing is stored
    repeat_left_ = count;
    repeat_value_ = 0;
  }
}

// repeat_left_ above 0 marks an RLE run as current; otherwise the values come from block_. A
// larger n than peek() offered would wrap the unsigned counters.
void HybridDecoder::skip(std::size_t n) noexcept {
  left_ -= n;
  if (repeat_left_ > 0) {
    repeat_left_ -= n;
  } else {
    block_pos_ += n;
  }
}

// Consumes no values, so calling it again without skip() returns the same stretch. It moves on in
// order: the current repeat, the unpacked block, the rest of the packed run, then a new header.
std::expected<HybridDecoder::Run, std::string> HybridDecoder::peek() {
  if (left_ == 0) return Run{};
  if (repeat_left_ > 0) return Run{repeat_left_, repeat_value_, nullptr};
  if (block_pos_ == block_len_) {
    if (packed_left_ == 0) {
      if (auto ok = next_run(); !ok) return std::unexpected(ok.error());
      if (repeat_left_ > 0) return Run{repeat_left_, repeat_value_, nullptr};
    }
    if (auto ok = unpack_block(); !ok) return std::unexpected(ok.error());
  }
  return Run{block_len_ - block_pos_, 0, block_.data() + block_pos_};
}

// Reads one header and sets up either the repeat or the packed fields. It must run only when both
// are used up, as peek() ensures. The width is tested here because the constructor cannot report
// an error.
std::expected<void, std::string> HybridDecoder::next_run() {
  if (bit_width_ < 0 || bit_width_ > 32) return std::unexpected("bit width " + std::to_string(bit_width_) + " outside 0 to 32");
  std::uint64_t header = 0;
  for (int shift = 0;; shift += 7) {
    if (pos_ >= input_.size()) return std::unexpected("truncated run header");
    // Allows six header bytes, or 42 bits, so the products of the group count with 8 or the bit
    // width cannot overflow 64 bits.
    if (shift > 35) return std::unexpected("run header too long");
    const std::uint8_t byte = input_[pos_++];
    header |= static_cast<std::uint64_t>(byte & 0x7F) << shift;
    if ((byte & 0x80) == 0) break;
  }
  if (header & 1) {
    const std::uint64_t groups = header >> 1;
    if (groups == 0) return std::unexpected("empty bit-packed run");
    const std::uint64_t bytes = groups * static_cast<std::uint64_t>(bit_width_);
    if (bytes > input_.size() - pos_) return std::unexpected("truncated bit-packed run");
    packed_ = input_.data() + pos_;
    packed_bytes_ = static_cast<std::size_t>(bytes);
    // The last group may be padded: ten values take two groups, and the six extra places are
    // neither returned nor checked against max_value_. pos_ still moves past all the bytes.
    packed_left_ = static_cast<std::size_t>(std::min<std::uint64_t>(groups * 8, left_));
    packed_next_ = 0;
    pos_ += static_cast<std::size_t>(bytes);
    return {};
  }
  const std::uint64_t run = header >> 1;
  if (run == 0) return std::unexpected("empty RLE run");
  const std::size_t value_bytes = static_cast<std::size_t>((bit_width_ + 7) / 8);
  if (value_bytes > input_.size() - pos_) return std::unexpected("truncated RLE run");
  std::uint32_t v = 0;
  for (std::size_t b = 0; b < value_bytes; ++b) v |= static_cast<std::uint32_t>(input_[pos_ + b]) << (8 * b);
  pos_ += value_bytes;
  if (v > max_value_) return std::unexpected("value " + std::to_string(v) + " above maximum " + std::to_string(max_value_));
  if (run > left_ && exact_) return std::unexpected("RLE run longer than the values left");
  repeat_left_ = static_cast<std::size_t>(std::min<std::uint64_t>(run, left_));
  repeat_value_ = v;
  return {};
}

// Unpacks the next values of the packed run, at most kBlock of them, into block_. The position
// advances only after every value has passed the maximum check.
std::expected<void, std::string> HybridDecoder::unpack_block() {
  const std::size_t n = std::min(kBlock, packed_left_);
  const auto width = static_cast<std::uint64_t>(bit_width_);
  const std::uint64_t mask = (std::uint64_t{1} << width) - 1;
  std::uint32_t above = 0;
  for (std::size_t i = 0; i < n; ++i) {
    // Up to 32 bits starting anywhere in a byte: one load of 8 bytes (fewer at the end).
    const std::uint64_t bit = static_cast<std::uint64_t>(packed_next_ + i) * width;
    const std::size_t byte = static_cast<std::size_t>(bit >> 3);
    std::uint64_t word = 0;
    if (byte + 8 <= packed_bytes_) {
      std::memcpy(&word, packed_ + byte, 8);
    } else {
      // Near the end only the remaining bytes are copied, so nothing past the run is read; word
      // starts at 0 to make the missing high bytes zeros.
      std::memcpy(&word, packed_ + byte, packed_bytes_ - byte);
    }
    const auto v = static_cast<std::uint32_t>((word >> (bit & 7)) & mask);
    block_[i] = v;
    // Excess values are only flagged here, keeping the loop free of early exits; the second loop
    // finds the first one for the message.
    above |= v > max_value_ ? 1u : 0u;
  }
  if (above != 0) {
    for (std::size_t i = 0; i < n; ++i) {
      if (block_[i] > max_value_) {
        return std::unexpected("value " + std::to_string(block_[i]) + " above maximum " + std::to_string(max_value_));
      }
    }
  }
  packed_next_ += n;
  packed_left_ -= n;
  block_pos_ = 0;
  block_len_ = n;
  return {};
}

std::expected<std::vector<std::uint16_t>, std::string> decode_levels(
    std::span<const std::uint8_t> input, int bit_width, std::size_t count,
    std::uint32_t max_level) {
  if (bit_width > 16) return std::unexpected("level bit width above 16");
  std::vector<std::uint16_t> out;
  // The count alone must not decide the allocation, since it may far exceed what the input holds.
  // Long RLE runs can go beyond this guess, and the vector then grows.
  out.reserve(std::min<std::size_t>(count, input.size() * 8 + 1024));
  HybridDecoder decoder(input, bit_width, count, max_level);
  while (true) {
    auto run = decoder.peek();
    if (!run) return std::unexpected(run.error());
    if (run->length == 0) return out;
    if (run->values == nullptr) {
      out.insert(out.end(), run->length, static_cast<std::uint16_t>(run->value));
    } else {
      for (std::size_t i = 0; i < run->length; ++i) out.push_back(static_cast<std::uint16_t>(run->values[i]));
    }
    decoder.skip(run->length);
  }
}

}  // namespace columnar::parquet
