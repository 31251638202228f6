/*
 * Encodes samples in two stages, delta packing and then Zstandard; each stage can be called alone.
 */
#include "vbz_encoder.hpp"

#include <zstd.h>

#include <stdexcept>

namespace pod5::testing {

std::vector<std::uint8_t> vbz_pack(std::span<const std::int16_t> samples) {
  const std::size_t n = samples.size();
  // One key bit per sample, rounded up to whole bytes: 10 samples reserve 2. Data bytes are
  // appended behind them.
  std::vector<std::uint8_t> out(n / 8 + (n % 8 != 0 ? 1 : 0), 0);
  std::uint16_t previous = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const auto current = static_cast<std::uint16_t>(samples[i]);
    // The difference wraps modulo 65536, so 32767 followed by -32768 gives 1.
    const auto d = static_cast<std::int16_t>(static_cast<std::uint16_t>(current - previous));
    previous = current;
    // Zig-zag: -2 becomes 3 and 400 becomes 800. Samples {400, 398} thus pack to 01 20 03 03.
    const auto v = static_cast<std::uint16_t>((static_cast<std::uint16_t>(d) << 1) ^ static_cast<std::uint16_t>(d >> 15));
    if (v > 0xFF) {
      out[i / 8] |= static_cast<std::uint8_t>(1u << (i % 8));
      out.push_back(static_cast<std::uint8_t>(v & 0xFF));
      out.push_back(static_cast<std::uint8_t>(v >> 8));
    } else {
      out.push_back(static_cast<std::uint8_t>(v));
    }
  }
  return out;
}

std::vector<std::uint8_t> zstd_compress(std::span<const std::uint8_t> bytes) {
  // The bound is the worst case, so the buffer suffices; it is trimmed afterwards.
  std::vector<std::uint8_t> out(ZSTD_compressBound(bytes.size()));
  const std::size_t size = ZSTD_compress(out.data(), out.size(), bytes.data(), bytes.size(), 1);
  if (ZSTD_isError(size)) throw std::runtime_error(ZSTD_getErrorName(size));
  out.resize(size);
  return out;
}

std::vector<std::uint8_t> vbz_encode(std::span<const std::int16_t> samples) {
  const auto packed = vbz_pack(samples);
  return zstd_compress(packed);
}

}  // namespace pod5::testing
