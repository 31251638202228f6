#include "pod5_reader_api/core/decompression.hpp"

#include <zstd.h>
#include <zstd_errors.h>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <array>
#include <utility>

namespace pod5::core::decompression {

namespace {

ZSTD_DCtx* ctx(void* p) { return static_cast<ZSTD_DCtx*>(p); }

DecompressionError invalid(std::string what) { return DecompressionError{std::move(what)}; }

// For each key byte: where each of its 8 values starts in the data section, and how many
// bytes the 8 values take together.
struct GroupLayout {
  std::uint8_t offset[8];
  std::uint8_t size;
};

constexpr std::array<GroupLayout, 256> make_group_layouts() {
  std::array<GroupLayout, 256> table{};
  for (unsigned k = 0; k < 256; ++k) {
    unsigned at = 0;
    for (unsigned b = 0; b < 8; ++b) {
      table[k].offset[b] = static_cast<std::uint8_t>(at);
      at += 1 + ((k >> b) & 1u);
    }
    table[k].size = static_cast<std::uint8_t>(at);
  }
  return table;
}

constexpr std::array<GroupLayout, 256> kGroupLayout = make_group_layouts();

#if defined(__x86_64__)
// Byte shuffles that spread the 8 values of one key byte into 8 little-endian 16-bit lanes
// (0x80 clears the high byte of a one-byte value).
struct ShuffleMask {
  alignas(16) std::uint8_t bytes[16];
};

constexpr std::array<ShuffleMask, 256> make_shuffle_masks() {
  std::array<ShuffleMask, 256> table{};
  for (unsigned k = 0; k < 256; ++k) {
    unsigned at = 0;
    for (unsigned b = 0; b < 8; ++b) {
      const bool wide = (k >> b) & 1u;
      table[k].bytes[2 * b] = static_cast<std::uint8_t>(at);
      table[k].bytes[2 * b + 1] = wide ? static_cast<std::uint8_t>(at + 1) : 0x80;
      at += wide ? 2 : 1;
    }
  }
  return table;
}

constexpr std::array<ShuffleMask, 256> kShuffleMasks = make_shuffle_masks();

// Zig-zag decoding of 8 lanes, then their running sum: lane i holds the sum of the deltas of
// lanes 0 to i.
__attribute__((target("ssse3"))) inline __m128i group_sums(__m128i values) {
  const __m128i one = _mm_set1_epi16(1);
  __m128i d = _mm_xor_si128(_mm_srli_epi16(values, 1), _mm_sub_epi16(_mm_setzero_si128(), _mm_and_si128(values, one)));
  d = _mm_add_epi16(d, _mm_slli_si128(d, 2));
  d = _mm_add_epi16(d, _mm_slli_si128(d, 4));
  return _mm_add_epi16(d, _mm_slli_si128(d, 8));
}

__attribute__((target("ssse3"))) inline __m128i spread_group(const std::uint8_t* data, unsigned bits) {
  const __m128i raw = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data));
  return _mm_shuffle_epi8(raw, _mm_load_si128(reinterpret_cast<const __m128i*>(kShuffleMasks[bits].bytes)));
}

// The packed size of the 8 values of each key byte: 8 bytes plus one per wide value.
constexpr std::array<std::uint8_t, 256> make_group_sizes() {
  std::array<std::uint8_t, 256> table{};
  for (unsigned k = 0; k < 256; ++k) table[k] = kGroupLayout[k].size;
  return table;
}

alignas(64) constexpr std::array<std::uint8_t, 256> kGroupSizes = make_group_sizes();

// Decodes `Step` key bytes at a time while at least 16 * Step data bytes remain (the most
// their values can take); returns how many key bytes were done. The groups of a step are
// spread and summed independently; the samples then only add the running carry, which
// advances by each group's total, so the one chain from step to step is a chain of additions.
template <unsigned Step>
__attribute__((target("ssse3"))) std::uint64_t unpack_groups_ssse3(const std::uint8_t* key, std::uint64_t groups,
                                                                   const std::uint8_t*& data, const std::uint8_t* end,
                                                                   std::int16_t* dst, std::uint16_t& previous) {
  const __m128i last_lane = _mm_set1_epi16(0x0F0E);  // broadcasts lane 7
  __m128i carry = _mm_set1_epi16(static_cast<std::int16_t>(previous));
  std::uint64_t g = 0;
  for (; g + Step <= groups && end - data >= static_cast<std::ptrdiff_t>(16 * Step); g += Step) {
    __m128i sums[Step];
    for (unsigned j = 0; j < Step; ++j) {
      const unsigned bits = key[g + j];
      sums[j] = group_sums(spread_group(data, bits));
      data += kGroupSizes[bits];
    }
    for (unsigned j = 0; j < Step; ++j) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 8 * (g + j)), _mm_add_epi16(sums[j], carry));
      carry = _mm_add_epi16(carry, _mm_shuffle_epi8(sums[j], last_lane));
    }
  }
  previous = static_cast<std::uint16_t>(_mm_extract_epi16(carry, 0));
  return g;
}

// Whole key bytes with SSSE3: eight at a time, then one at a time.
std::uint64_t unpack_ssse3(const std::uint8_t* key, std::uint64_t groups, const std::uint8_t*& data,
                           const std::uint8_t* end, std::int16_t* dst, std::uint16_t& previous) {
  const std::uint64_t done = unpack_groups_ssse3<8>(key, groups, data, end, dst, previous);
  return done + unpack_groups_ssse3<1>(key + done, groups - done, data, end, dst + 8 * done, previous);
}
#endif

// The key and data sections of a chunk of n values.
struct Sections {
  const std::uint8_t* key;
  const std::uint8_t* data;
  const std::uint8_t* end;
};

// Splits the packed bytes, checking that they can hold n values: the key section, and at
// least one byte per value after it.
std::expected<Sections, DecompressionError> sections(std::span<const std::uint8_t> packed, std::uint64_t n) {
  const std::uint64_t keys = n / 8 + (n % 8 != 0 ? 1 : 0);
  if (packed.size() < keys) {
    return std::unexpected(invalid("invalid data: decompressed chunk of " + std::to_string(packed.size()) +
                                   " bytes is shorter than its key section of " + std::to_string(keys)));
  }
  const std::uint64_t data_size = packed.size() - keys;
  if (data_size < n) {
    return std::unexpected(invalid("invalid data: the data section ends before value " + std::to_string(data_size) +
                                   " of " + std::to_string(n)));
  }
  return Sections{packed.data(), packed.data() + keys, packed.data() + packed.size()};
}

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

  // A frame header can claim any size: the buffer starts no larger than the input could
  // plausibly inflate to, and grows as output actually arrives, never beyond `limit`.
  const std::uint64_t plausible = std::max<std::uint64_t>(64 * bytes.size(), 1 << 20);
  std::uint64_t want = 0;
  const unsigned long long declared = ZSTD_getFrameContentSize(bytes.data(), bytes.size());
  if (declared != ZSTD_CONTENTSIZE_UNKNOWN && declared != ZSTD_CONTENTSIZE_ERROR) {
    if (declared <= limit && declared <= plausible) {
      // The usual case: one frame of known size, decompressed in one call. Anything else
      // (another frame or other bytes after it, a damaged frame) makes the call fail and is
      // decoded again by the stream below, which tells what can be ignored from what fails.
      if (packed_.size() < declared) packed_.resize(declared);
      const std::size_t n = ZSTD_decompressDCtx(ctx(dctx_), packed_.data(), declared, bytes.data(), bytes.size());
      if (!ZSTD_isError(n) && n == declared) return std::span<const std::uint8_t>(packed_.data(), n);
      ZSTD_DCtx_reset(ctx(dctx_), ZSTD_reset_session_only);
    }
    want = std::min<std::uint64_t>({limit, declared, plausible});
  } else {
    want = std::min<std::uint64_t>(limit, std::max<std::uint64_t>(4 * bytes.size(), 4096));
  }
  if (packed_.size() < want) packed_.resize(want);

  ZSTD_inBuffer in{bytes.data(), bytes.size(), 0};
  std::size_t produced = 0;
  while (true) {
    const std::size_t room = std::min<std::uint64_t>(packed_.size(), limit) - produced;
    ZSTD_outBuffer out{packed_.data() + produced, room, 0};
    const std::size_t hint = ZSTD_decompressStream(ctx(dctx_), &out, &in);
    if (ZSTD_isError(hint)) return std::unexpected(invalid(ZSTD_getErrorName(hint)));
    produced += out.pos;
    if (hint == 0 && in.pos == in.size) break;  // last frame complete, all input used
    // Everything that the samples can need has arrived: the rest of the stream is not
    // decompressed (a chunk that inflates further cannot make the decoder allocate more).
    if (produced == limit) break;
    if (out.pos < out.size && in.pos == in.size) {
      // The decoder stopped for want of input: the stream is cut short.
      return std::unexpected(invalid("truncated Zstandard stream"));
    }
    if (produced == packed_.size()) {
      packed_.resize(std::min<std::uint64_t>(limit, std::max<std::uint64_t>(2 * packed_.size(), 4096)));
    }
  }
  return std::span<const std::uint8_t>(packed_.data(), produced);
}

std::expected<void, DecompressionError> unpack_into(std::span<const std::uint8_t> packed, std::span<std::int16_t> out,
                                                    UnpackKernel kernel) {
  const std::uint64_t n = out.size();
  auto checked = sections(packed, n);
  if (!checked) return std::unexpected(checked.error());
  const std::uint8_t* key = checked->key;
  const std::uint8_t* data = checked->data;
  const std::uint8_t* end = checked->end;
  std::int16_t* dst = out.data();
  std::uint16_t previous = 0;
  // Zig-zag: 0 -> 0, 1 -> -1, 2 -> 1, ...; the running sum wraps modulo 2^16.
  auto emit = [&](std::uint64_t i, std::uint16_t v) {
    const auto delta = static_cast<std::uint16_t>((v >> 1) ^ (0u - (v & 1u)));
    previous = static_cast<std::uint16_t>(previous + delta);
    dst[i] = static_cast<std::int16_t>(previous);
  };
  std::uint64_t i = 0;
#if defined(__x86_64__)
  if (kernel == UnpackKernel::Fastest && __builtin_cpu_supports("ssse3")) {
    i = 8 * unpack_ssse3(key, n / 8, data, end, dst, previous);
  }
#else
  (void)kernel;
#endif
  // Whole key bytes while at least 16 data bytes remain (the most 8 values can take): no
  // per-value bounds checks.
  const std::uint64_t groups = n / 8;
  for (std::uint64_t g = i / 8; g < groups && end - data >= 16; ++g, i += 8) {
    const unsigned bits = key[g];
    const auto& layout = kGroupLayout[bits];
    std::uint16_t v[8];
    for (unsigned b = 0; b < 8; ++b) {
      const std::uint8_t* p = data + layout.offset[b];
      const unsigned wide = (bits >> b) & 1u;
      v[b] = static_cast<std::uint16_t>(p[0] | ((p[1] << 8) & (0u - wide)));
    }
    data += layout.size;
    for (unsigned b = 0; b < 8; ++b) emit(i + b, v[b]);
  }
  // The rest value by value, checking the data section's end.
  for (; i < n; ++i) {
    std::uint16_t v;
    if ((key[i >> 3] >> (i & 7)) & 1) {
      if (end - data < 2) {
        return std::unexpected(invalid("invalid data: the data section ends inside value " + std::to_string(i) +
                                       " of " + std::to_string(n)));
      }
      v = static_cast<std::uint16_t>(data[0] | (data[1] << 8));
      data += 2;
    } else {
      if (data == end) {
        return std::unexpected(invalid("invalid data: the data section ends before value " + std::to_string(i) +
                                       " of " + std::to_string(n)));
      }
      v = *data++;
    }
    emit(i, v);
  }
  return {};
}

std::expected<void, DecompressionError> unpack_append(std::span<const std::uint8_t> packed, std::uint64_t n,
                                                      std::vector<std::int16_t>& out, UnpackKernel kernel) {
  // Checked before the output grows: n comes from the file, the packed bytes bound it.
  if (auto checked = sections(packed, n); !checked) return std::unexpected(checked.error());
  const std::size_t start = out.size();
  out.resize(start + n);
  auto done = unpack_into(packed, std::span<std::int16_t>(out).subspan(start), kernel);
  if (!done) out.resize(start);
  return done;
}

std::expected<void, DecompressionError> Decoder::decode_into(std::span<const std::uint8_t> bytes,
                                                             std::span<std::int16_t> out) {
  auto packed = decompress(bytes, max_packed_size(out.size()));
  if (!packed) return std::unexpected(packed.error());
  return unpack_into(*packed, out);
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
