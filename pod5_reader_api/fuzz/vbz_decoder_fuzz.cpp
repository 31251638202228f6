// libFuzzer target: the decoder of compressed signal chunks. The first byte chooses the mode:
//  0: a Zstandard stream of any bytes with a sample count from the input, decoded twice by one
//     decoder: a failure leaves the output as it was, and the decoder still decodes a genuine
//     chunk correctly afterwards;
//  1: packed bytes (no Zstandard) with a sample count, checked against a value-by-value
//     decoding written here (the library decodes whole key bytes, with SIMD where it can);
//  2: the input as samples, encoded by the test encoder and decoded back unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <span>
#include <vector>

#include "fuzz_input.hpp"
#include "pod5_reader_api/core/decompression.hpp"
#include "support/vbz_encoder.hpp"

namespace {

namespace decompression = pod5::core::decompression;

// Key bits (one per value: two bytes when set), then zig-zag deltas summed modulo 2^16.
std::optional<std::vector<std::int16_t>> reference_unpack(std::span<const std::uint8_t> packed, std::uint64_t n) {
  const std::uint64_t keys = (n + 7) / 8;
  if (packed.size() < keys) return std::nullopt;
  std::size_t at = keys;
  std::uint16_t sample = 0;
  std::vector<std::int16_t> out;
  for (std::uint64_t i = 0; i < n; ++i) {
    const bool wide = (packed[i / 8] >> (i % 8)) & 1;
    if (packed.size() - at < (wide ? 2u : 1u)) return std::nullopt;
    std::uint16_t v = packed[at++];
    if (wide) v = static_cast<std::uint16_t>(v | (packed[at++] << 8));
    const auto delta = static_cast<std::uint16_t>((v & 1) != 0 ? ~(v >> 1) : (v >> 1));
    sample = static_cast<std::uint16_t>(sample + delta);
    out.push_back(static_cast<std::int16_t>(sample));
  }
  return out;
}

std::vector<std::int16_t> samples_of(std::span<const std::uint8_t> bytes) {
  std::vector<std::int16_t> samples(bytes.size() / 2);
  if (!samples.empty()) std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
  return samples;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  quorvel_fuzz::FuzzInput input(data, size);
  const std::uint8_t mode = input.byte();
  switch (mode % 3) {
    case 0: {
      const std::uint64_t n = input.u32() % (1u << 20);
      decompression::Decoder decoder;
      std::vector<std::int16_t> out{1, 2, 3};
      const auto decoded = decoder.decode_append(input.rest(), n, out);
      if (out.size() != (decoded ? 3 + n : 3)) std::abort();
      const std::vector<std::int16_t> genuine{0, 5, -300, 32767, -32768, 7, 7, 7, 1000};
      out.clear();
      if (!decoder.decode_append(pod5::testing::vbz_encode(genuine), genuine.size(), out) || out != genuine) {
        std::abort();
      }
      break;
    }
    case 1: {
      const std::uint64_t n = input.u32() % (1u << 16);
      const auto packed = input.rest();
      std::vector<std::int16_t> out{9};
      const auto unpacked = decompression::unpack_append(packed, n, out);
      const auto expected = reference_unpack(packed, n);
      if (unpacked.has_value() != expected.has_value()) std::abort();
      if (!expected) {
        if (out.size() != 1) std::abort();
      } else if (out.size() != 1 + n || !std::equal(expected->begin(), expected->end(), out.begin() + 1)) {
        std::abort();
      }
      break;
    }
    default: {
      const auto samples = samples_of(input.rest());
      auto decoded = decompression::decode(pod5::testing::vbz_encode(samples), samples.size());
      if (!decoded || *decoded != samples) std::abort();
      break;
    }
  }
  return 0;
}
