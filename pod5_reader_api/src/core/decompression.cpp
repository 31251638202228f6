#include "pod5_reader_api/core/decompression.hpp"

#include <zstd.h>

#include <algorithm>
#include <utility>

namespace pod5::core::decompression {

namespace {

ZSTD_DCtx* ctx(void* p) { return static_cast<ZSTD_DCtx*>(p); }

DecompressionError invalid(std::string what) { return DecompressionError{std::move(what)}; }

}  // namespace

std::uint64_t max_packed_size(std::uint64_t n) {
  // n fits in 64 bits; the bound saturates instead of wrapping for absurd counts.
  const std::uint64_t keys = n / 8 + (n % 8 != 0 ? 1 : 0);
  if (n > (UINT64_MAX - keys) / 2) return UINT64_MAX;
  return keys + 2 * n;
}

Decoder::Decoder() : dctx_(ZSTD_createDCtx()) {}
Decoder::~Decoder() { ZSTD_freeDCtx(ctx(dctx_)); }
Decoder::Decoder(Decoder&& other) noexcept
    : dctx_(std::exchange(other.dctx_, nullptr)), packed_(std::move(other.packed_)) {}
Decoder& Decoder::operator=(Decoder&& other) noexcept {
  if (this != &other) {
    ZSTD_freeDCtx(ctx(dctx_));
    dctx_ = std::exchange(other.dctx_, nullptr);
    packed_ = std::move(other.packed_);
  }
  return *this;
}

std::expected<std::span<const std::uint8_t>, DecompressionError> Decoder::decompress(
    std::span<const std::uint8_t> bytes, std::uint64_t limit) {
  if (dctx_ == nullptr) {
    dctx_ = ZSTD_createDCtx();
    if (dctx_ == nullptr) return std::unexpected(invalid("could not create a Zstandard decoder"));
  }
  if (bytes.empty()) return std::span<const std::uint8_t>{};  // no frame: nothing to decode
  ZSTD_DCtx_reset(ctx(dctx_), ZSTD_reset_session_only);

  // Size the buffer from the frame header when it declares its content size; never beyond
  // what n samples can need (one byte more, to detect a chunk that inflates further).
  const std::uint64_t cap = limit == UINT64_MAX ? limit : limit + 1;
  std::uint64_t want = 0;
  const unsigned long long declared = ZSTD_getFrameContentSize(bytes.data(), bytes.size());
  if (declared != ZSTD_CONTENTSIZE_UNKNOWN && declared != ZSTD_CONTENTSIZE_ERROR) {
    if (declared > limit) {
      return std::unexpected(invalid("decompressed chunk of " + std::to_string(declared) +
                                     " bytes exceeds the " + std::to_string(limit) +
                                     " bytes its sample count allows"));
    }
    // A frame header can claim any size: trust it only as far as the input could plausibly
    // inflate, and grow from there as output actually arrives.
    want = std::min<std::uint64_t>({cap, declared + 1, std::max<std::uint64_t>(64 * bytes.size(), 1 << 20)});
  } else {
    want = std::min<std::uint64_t>(cap, std::max<std::uint64_t>(4 * bytes.size(), 4096));
  }
  if (packed_.size() < want) packed_.resize(want);

  ZSTD_inBuffer in{bytes.data(), bytes.size(), 0};
  std::size_t produced = 0;
  std::size_t hint = 1;
  while (true) {
    ZSTD_outBuffer out{packed_.data() + produced, std::min<std::size_t>(packed_.size(), cap) - produced, 0};
    hint = ZSTD_decompressStream(ctx(dctx_), &out, &in);
    if (ZSTD_isError(hint)) return std::unexpected(invalid(ZSTD_getErrorName(hint)));
    produced += out.pos;
    if (produced > limit) {
      return std::unexpected(invalid("decompressed chunk exceeds the " + std::to_string(limit) +
                                     " bytes its sample count allows"));
    }
    if (hint == 0 && in.pos == in.size) break;  // last frame complete, all input used
    if (out.pos < out.size && in.pos == in.size) {
      // The decoder stopped for want of input: the stream is cut short.
      return std::unexpected(invalid("truncated Zstandard stream"));
    }
    if (produced == std::min<std::size_t>(packed_.size(), cap)) {
      if (packed_.size() >= cap) continue;  // the next call reports output beyond the limit
      packed_.resize(std::min<std::uint64_t>(cap, 2 * packed_.size()));
    }
  }
  return std::span<const std::uint8_t>(packed_.data(), produced);
}

std::expected<void, DecompressionError> unpack_append(std::span<const std::uint8_t> packed, std::uint64_t n,
                                                      std::vector<std::int16_t>& out) {
  const std::uint64_t keys = n / 8 + (n % 8 != 0 ? 1 : 0);
  if (packed.size() < keys) {
    return std::unexpected(invalid("invalid data: decompressed chunk of " + std::to_string(packed.size()) +
                                   " bytes is shorter than its key section of " + std::to_string(keys)));
  }
  const std::uint8_t* key = packed.data();
  const std::uint8_t* data = packed.data() + keys;
  const std::uint8_t* end = packed.data() + packed.size();
  // Each value takes at least one byte: a data section shorter than n cannot hold them all,
  // which is checked before the output grows.
  if (static_cast<std::uint64_t>(end - data) < n) {
    return std::unexpected(invalid("invalid data: the data section ends before value " +
                                   std::to_string(end - data) + " of " + std::to_string(n)));
  }
  const std::size_t start = out.size();
  out.resize(start + n);
  std::int16_t* dst = out.data() + start;
  std::uint16_t previous = 0;
  for (std::uint64_t i = 0; i < n; ++i) {
    std::uint16_t v;
    if ((key[i >> 3] >> (i & 7)) & 1) {
      if (end - data < 2) {
        out.resize(start);
        return std::unexpected(invalid("invalid data: the data section ends inside value " + std::to_string(i) +
                                       " of " + std::to_string(n)));
      }
      v = static_cast<std::uint16_t>(data[0] | (data[1] << 8));
      data += 2;
    } else {
      if (data == end) {
        out.resize(start);
        return std::unexpected(invalid("invalid data: the data section ends before value " + std::to_string(i) +
                                       " of " + std::to_string(n)));
      }
      v = *data++;
    }
    // Zig-zag: 0 -> 0, 1 -> -1, 2 -> 1, ...; the sum wraps modulo 2^16.
    const std::uint16_t delta = static_cast<std::uint16_t>((v >> 1) ^ (0u - (v & 1u)));
    previous = static_cast<std::uint16_t>(previous + delta);
    dst[i] = static_cast<std::int16_t>(previous);
  }
  return {};
}

std::expected<void, DecompressionError> Decoder::decode_append(std::span<const std::uint8_t> bytes,
                                                               std::uint64_t n, std::vector<std::int16_t>& out) {
  auto packed = decompress(bytes, max_packed_size(n));
  if (!packed) return std::unexpected(packed.error());
  return unpack_append(*packed, n, out);
}

std::expected<std::vector<std::int16_t>, DecompressionError> decode(std::span<const std::uint8_t> bytes,
                                                                    std::uint64_t n) {
  Decoder decoder;
  std::vector<std::int16_t> out;
  auto done = decoder.decode_append(bytes, n, out);
  if (!done) return std::unexpected(done.error());
  return out;
}

}  // namespace pod5::core::decompression
