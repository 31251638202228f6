#pragma once
// The RLE / bit-packed hybrid encoding of repetition and definition levels (and of dictionary
// indices and RLE booleans): the writer's encoder and the reader's run-wise decoder, kept
// together so that each is tested against the other.

#include <array>
#include <cstddef>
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

// Decodes `count` values of the hybrid encoding run by run: an RLE run is handed out as one
// value and its length, whatever that length, and bit-packed values are unpacked a block at a
// time into the decoder's own buffer (no allocation). Every run header and length is checked
// against the bytes left, every value against `max_value`. A bit width of 0 means `count`
// zeros and no input.
class HybridDecoder {
 public:
  // A stretch of values: `length` copies of `value` when `values` is null, else the `length`
  // values it points to (valid until the next call of peek() or skip()).
  struct Run {
    std::size_t length = 0;
    std::uint32_t value = 0;
    const std::uint32_t* values = nullptr;
  };

  HybridDecoder() = default;
  // `exact`: an RLE run reaching past `count` is an error; otherwise it is cut at `count`.
  HybridDecoder(std::span<const std::uint8_t> input, int bit_width, std::size_t count, std::uint32_t max_value,
                bool exact = true);

  // The current stretch, reading the next run header when the current run is used up; a
  // length of 0 once all `count` values are handed out.
  std::expected<Run, std::string> peek();
  // Moves past `n` values of the stretch peek() returned (n at most its length).
  void skip(std::size_t n) noexcept;
  // Values not yet handed out.
  [[nodiscard]] std::size_t remaining() const noexcept { return left_; }

 private:
  static constexpr std::size_t kBlock = 512;

  std::expected<void, std::string> next_run();
  std::expected<void, std::string> unpack_block();

  std::span<const std::uint8_t> input_;
  std::size_t pos_ = 0;
  int bit_width_ = 0;
  std::size_t left_ = 0;
  std::uint32_t max_value_ = 0;
  bool exact_ = true;
  // The current RLE run.
  std::size_t repeat_left_ = 0;
  std::uint32_t repeat_value_ = 0;
  // The current bit-packed run: its bytes, its values still to unpack, the next one's index.
  const std::uint8_t* packed_ = nullptr;
  std::size_t packed_bytes_ = 0;
  std::size_t packed_left_ = 0;
  std::size_t packed_next_ = 0;
  std::array<std::uint32_t, kBlock> block_{};
  std::size_t block_pos_ = 0;
  std::size_t block_len_ = 0;
};

// Decodes exactly `count` levels from `input`; fails on truncated input, a value above
// `max_level` or a malformed run header.
std::expected<std::vector<std::uint16_t>, std::string> decode_levels(
    std::span<const std::uint8_t> input, int bit_width, std::size_t count,
    std::uint32_t max_level);

}  // namespace columnar::parquet
