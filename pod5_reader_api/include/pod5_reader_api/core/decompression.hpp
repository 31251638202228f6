#pragma once
// Decoding of compressed signal chunks: a Zstandard stream of packed zig-zag deltas, one key
// bit per value saying whether the value takes one byte or two (little-endian).

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace pod5::core::decompression {

struct DecompressionError {
  std::string text;
  std::string message() const { return text; }
};

// The most packed bytes that n samples can need: ceil(n / 8) key bytes plus two bytes each.
std::uint64_t max_packed_size(std::uint64_t n);

// Reusable decoder: keeps its Zstandard context and packed-bytes buffer between chunks, so
// decoding many chunks allocates only for the output. One thread at a time.
class Decoder {
 public:
  Decoder();
  ~Decoder();
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;
  Decoder(Decoder&&) noexcept;
  Decoder& operator=(Decoder&&) noexcept;

  // Appends the n decoded samples of `bytes` to `out`; on failure `out` keeps its old length.
  std::expected<void, DecompressionError> decode_append(std::span<const std::uint8_t> bytes, std::uint64_t n,
                                                        std::vector<std::int16_t>& out);
  // Decodes a chunk of out.size() samples into `out`, storage that need not be initialised;
  // on failure its contents are unspecified.
  std::expected<void, DecompressionError> decode_into(std::span<const std::uint8_t> bytes, std::span<std::int16_t> out);

  // Decompresses the stream up to its end or its first `limit` bytes, whichever comes first;
  // what lies beyond `limit` is neither decompressed nor checked.
  std::expected<std::span<const std::uint8_t>, DecompressionError> decompress(std::span<const std::uint8_t> bytes,
                                                                              std::uint64_t limit);

 private:
  void* dctx_ = nullptr;
  std::vector<std::uint8_t> packed_;
};

// Decodes one chunk of n samples.
std::expected<std::vector<std::int16_t>, DecompressionError> decode(std::span<const std::uint8_t> bytes,
                                                                    std::uint64_t n);

// How whole groups of 8 values are unpacked: with SSSE3 where the processor has it, else
// portably; or portably in any case (to test one path against the other).
enum class UnpackKernel { Fastest, Portable };

// Decodes already decompressed packed bytes (key section then data section) into the
// out.size() samples of `out`, storage that need not be initialised; on failure its contents
// are unspecified.
std::expected<void, DecompressionError> unpack_into(std::span<const std::uint8_t> packed, std::span<std::int16_t> out,
                                                    UnpackKernel kernel = UnpackKernel::Fastest);

// The same, appending n samples to `out`; on failure `out` keeps its old length.
std::expected<void, DecompressionError> unpack_append(std::span<const std::uint8_t> packed, std::uint64_t n,
                                                      std::vector<std::int16_t>& out,
                                                      UnpackKernel kernel = UnpackKernel::Fastest);

}  // namespace pod5::core::decompression
