/*
 * Compresses and decompresses Parquet page bodies and converts bytes to and from Base64 text.
 * decompress passes its arguments to decompress_to_size, which picks a routine by codec; a routine
 * succeeds only when the data yields exactly the size the caller states. The LZ4 routines write
 * into a buffer that was resized for them, while the ZSTD routine grows the buffer as output
 * arrives, and decompress trims the result at the end. For Snappy and LZ4 the claimed size is
 * tested against the input length before the resize, so a tiny input with a huge claim fails
 * before memory is taken for it.
 */
#include "parquet/codec.hpp"

#include <lz4.h>
#include <lz4frame.h>
#include <snappy-c.h>
#include <zstd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <memory>

namespace columnar::parquet {

// Sizes the output for the worst case, compresses into it, then cuts it to the bytes written.
// Shrinking a vector keeps its capacity, so passing the same one again avoids a new allocation for
// inputs of similar size.
void snappy_compress(std::span<const std::uint8_t> input, std::vector<std::uint8_t>& out) {
  std::size_t length = snappy_max_compressed_length(input.size());
  out.resize(length);
  // length goes in as the capacity of out and comes back as the bytes written. The leading ::
  // selects the C function; without it the name would resolve to this namespace's own
  // snappy_compress.
  const auto status = ::snappy_compress(reinterpret_cast<const char*>(input.data()), input.size(),
                                        reinterpret_cast<char*>(out.data()), &length);
  // Compression into a buffer of the maximum compressed length cannot fail.
  if (status != SNAPPY_OK) length = 0;
  out.resize(length);
}

// Takes the result's length from the data itself, unlike decompress, where the caller states it.
std::expected<std::vector<std::uint8_t>, std::string> snappy_uncompress(
    std::span<const std::uint8_t> input) {
  const char* data = reinterpret_cast<const char*>(input.data());
  std::size_t length = 0;
  // Validation decodes the whole buffer without storing it, so a preamble that claims a length the
  // data does not produce fails here, before the vector of that length is allocated.
  if (snappy_uncompressed_length(data, input.size(), &length) != SNAPPY_OK ||
      snappy_validate_compressed_buffer(data, input.size()) != SNAPPY_OK) {
    return std::unexpected("invalid snappy data");
  }
  std::vector<std::uint8_t> out(length);
  if (::snappy_uncompress(data, input.size(), reinterpret_cast<char*>(out.data()), &length) !=
      SNAPPY_OK) {
    return std::unexpected("invalid snappy data");
  }
  out.resize(length);
  return out;
}

namespace {

ColumnarError bad(const std::string& what) { return ColumnarError::invalid("Parquet data: " + what); }

// Builds the value byte by byte, so neither alignment nor the host's byte order matters: 00 00 01
// 02 gives 258. The caller must have four readable bytes at p.
std::uint32_t load_be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | std::uint32_t{p[3]};
}

// Largest ratio of decompressed to compressed bytes an LZ4 block can reach (with slack).
constexpr std::uint64_t kLz4MaxRatio = 256;
// The same for Snappy: a 3-byte copy element yields at most 64 bytes.
constexpr std::uint64_t kSnappyMaxRatio = 22;

// One LZ4 block into out[0, size).
std::expected<void, ColumnarError> lz4_block(std::span<const std::uint8_t> in, std::size_t size, std::uint8_t* out) {
  // The 64 extra bytes leave room for very short blocks: 10 input bytes may claim at most 10 * 256
  // + 64 = 2624 output bytes.
  if (size > in.size() * kLz4MaxRatio + 64) return std::unexpected(bad("LZ4 block claims too many bytes"));
  // LZ4_decompress_safe takes both lengths as int, so larger sizes must be turned away before the
  // casts below.
  if (in.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()) ||
      size > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    return std::unexpected(ColumnarError::capacity("LZ4 block above 2 GiB"));
  }
  const int got = LZ4_decompress_safe(reinterpret_cast<const char*>(in.data()), reinterpret_cast<char*>(out),
                                      static_cast<int>(in.size()), static_cast<int>(size));
  // A negative result means malformed input. A shorter output is also an error, because the rest
  // of the buffer would hold bytes that did not come from this block.
  if (got < 0 || static_cast<std::size_t>(got) != size) return std::unexpected(bad("invalid LZ4 data"));
  return {};
}

// Hadoop framing: blocks of [uncompressed length BE32][compressed length BE32][LZ4 block].
std::expected<void, ColumnarError> lz4_hadoop(std::span<const std::uint8_t> in, std::size_t size,
                                              std::vector<std::uint8_t>& out) {
  // pos is the next unread input byte and done the output bytes filled so far. Both stay within
  // their totals, so the subtractions below cannot wrap around.
  std::size_t pos = 0;
  std::size_t done = 0;
  while (pos < in.size()) {
    if (in.size() - pos < 8) return std::unexpected(bad("truncated LZ4 frame header"));
    const std::uint32_t raw = load_be32(in.data() + pos);
    const std::uint32_t packed = load_be32(in.data() + pos + 4);
    pos += 8;
    // Both lengths come from the data and are tested against what is left on each side before the
    // block is touched, which keeps subspan and the write at out + done in bounds.
    if (packed > in.size() - pos || raw > size - done) return std::unexpected(bad("LZ4 frame sizes"));
    if (auto ok = lz4_block(in.subspan(pos, packed), raw, out.data() + done); !ok) return ok;
    done += raw;
    pos += packed;
  }
  if (done != size) return std::unexpected(bad("LZ4 frames hold the wrong size"));
  return {};
}

// Decodes the LZ4 frame format by feeding the streaming decoder the unread input and the unfilled
// part of out, which must already hold size bytes.
std::expected<void, ColumnarError> lz4_frame(std::span<const std::uint8_t> in, std::size_t size,
                                             std::vector<std::uint8_t>& out) {
  LZ4F_dctx* raw_ctx = nullptr;
  if (LZ4F_isError(LZ4F_createDecompressionContext(&raw_ctx, LZ4F_VERSION))) {
    return std::unexpected(ColumnarError::io("cannot create an LZ4 context"));
  }
  // From here the context is released on every return path.
  const std::unique_ptr<LZ4F_dctx, decltype(&LZ4F_freeDecompressionContext)> owner(raw_ctx, &LZ4F_freeDecompressionContext);
  LZ4F_dctx* ctx = owner.get();
  std::size_t in_pos = 0;
  std::size_t out_pos = 0;
  bool ok = true;
  while (in_pos < in.size()) {
    std::size_t src = in.size() - in_pos;
    std::size_t dst = size - out_pos;
    // src and dst go in as the bytes available and come back as the bytes consumed and written. A
    // call that moves neither can never finish, for example when the frame holds more than size
    // bytes and out is full, so it ends the loop as an error.
    const std::size_t r = LZ4F_decompress(ctx, out.data() + out_pos, &dst, in.data() + in_pos, &src, nullptr);
    if (LZ4F_isError(r) || (src == 0 && dst == 0)) {
      ok = false;
      break;
    }
    in_pos += src;
    out_pos += dst;
  }
  if (!ok || out_pos != size) return std::unexpected(bad("invalid LZ4 data"));
  return {};
}

// Stream-decodes one or more ZSTD frames into out. limit is the part of out open for writing; it
// starts small and doubles up to size, so memory follows what the data really produces.
std::expected<void, ColumnarError> zstd(std::span<const std::uint8_t> in, std::size_t size,
                                        std::vector<std::uint8_t>& out) {
  if (in.empty()) return std::unexpected(bad("empty ZSTD data"));
  const std::unique_ptr<ZSTD_DStream, decltype(&ZSTD_freeDStream)> owner(ZSTD_createDStream(), &ZSTD_freeDStream);
  if (!owner) return std::unexpected(ColumnarError::io("cannot create a ZSTD context"));
  ZSTD_DStream* stream = owner.get();
  // The output grows with what the data produces, never past the size the page claims.
  std::size_t limit = std::min<std::size_t>(size, std::max<std::size_t>(in.size() * 4, 1 << 16));
  // With 10000 input bytes and a claim of 1 MiB, limit starts at 65536 and doubles four times to
  // reach 1048576. A reused out that is already larger is left alone; decompress trims it later.
  if (out.size() < limit) out.resize(limit);
  ZSTD_inBuffer input{in.data(), in.size(), 0};
  std::size_t produced = 0;
  bool ok = true;
  while (true) {
    if (produced == limit && limit < size) {
      limit = std::min(size, std::max<std::size_t>(limit * 2, 1));
      if (out.size() < limit) out.resize(limit);
    }
    // The capacity is limit, not out.size(), since a reused vector may be longer than the page and
    // output past size must not be accepted.
    ZSTD_outBuffer output{out.data(), limit, produced};
    const std::size_t before = input.pos;
    const std::size_t r = ZSTD_decompressStream(stream, &output, &input);
    if (ZSTD_isError(r)) {
      ok = false;
      break;
    }
    const bool progressed = output.pos != produced || input.pos != before;
    produced = output.pos;
    // A result of 0 with input left means another frame follows, so the loop goes on. Once the
    // input is used up but r is not 0, further calls still flush output held inside the stream.
    if (r == 0 && input.pos == input.size) break;  // every frame complete, all input used
    if (!progressed) {  // truncated input, or more output than the page claims
      ok = false;
      break;
    }
  }
  if (!ok || produced != size) return std::unexpected(bad("invalid ZSTD data or wrong decompressed size"));
  return {};
}

// Leaves out at exactly size bytes on success, except for ZSTD, where a reused vector may stay
// longer. Since out is resized while in is still being read, in must not point into out.
std::expected<void, ColumnarError> decompress_to_size(CompressionCodec codec, std::span<const std::uint8_t> in,
                                                      std::size_t size, std::vector<std::uint8_t>& out) {
  switch (codec) {
    case CompressionCodec::Uncompressed:
      if (in.size() != size) return std::unexpected(bad("uncompressed page of the wrong size"));
      out.resize(size);
      // An empty vector may give a null pointer, which memcpy must not receive even for zero
      // bytes.
      if (size != 0) std::memcpy(out.data(), in.data(), size);
      return {};
    case CompressionCodec::Snappy: {
      // Snappy's decompressor checks every copy against its input and output: no separate
      // validation pass is needed.
      const char* data = reinterpret_cast<const char*>(in.data());
      std::size_t claimed = 0;
      // Reading the claimed length only parses the preamble, so a mismatch with size is found
      // before any decoding or resizing.
      if (snappy_uncompressed_length(data, in.size(), &claimed) != SNAPPY_OK || claimed != size ||
          size > in.size() * kSnappyMaxRatio) {
        return std::unexpected(bad("invalid Snappy data or wrong decompressed size"));
      }
      out.resize(size);
      std::size_t length = size;
      if (::snappy_uncompress(data, in.size(), reinterpret_cast<char*>(out.data()), &length) != SNAPPY_OK ||
          length != size) {
        return std::unexpected(bad("invalid Snappy data"));
      }
      return {};
    }
    case CompressionCodec::Zstd: return zstd(in, size, out);
    case CompressionCodec::Lz4Raw:
      // lz4_block repeats this test, but it has to come before the resize to prevent the
      // allocation.
      if (size > in.size() * kLz4MaxRatio + 64) return std::unexpected(bad("LZ4 block claims too many bytes"));
      out.resize(size);
      return lz4_block(in, size, out.data());
    case CompressionCodec::Lz4: {
      if (size > in.size() * kLz4MaxRatio + 64) return std::unexpected(bad("LZ4 data claims too many bytes"));
      out.resize(size);
      // These four bytes are the magic number that opens an LZ4 frame.
      if (in.size() >= 4 && in[0] == 0x04 && in[1] == 0x22 && in[2] == 0x4D && in[3] == 0x18) {
        return lz4_frame(in, size, out);
      }
      // The other two layouts have no marker, so the Hadoop framing is tried first and its length
      // checks decide. A failed try may have written part of out; the bare block decode starts
      // again at the first byte and must fill all of it.
      if (auto hadoop = lz4_hadoop(in, size, out); hadoop) return hadoop;
      return lz4_block(in, size, out.data());
    }
    case CompressionCodec::Gzip: return std::unexpected(ColumnarError::unsupported("compression codec GZIP"));
    case CompressionCodec::Lzo: return std::unexpected(ColumnarError::unsupported("compression codec LZO"));
    case CompressionCodec::Brotli: return std::unexpected(ColumnarError::unsupported("compression codec BROTLI"));
  }
  // Reached for codec numbers without a case above, which the metadata decoder can produce because
  // read_enum casts the stored integer without a range check.
  return std::unexpected(ColumnarError::unsupported("compression codec " + std::to_string(static_cast<int>(codec))));
}

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
}

std::expected<void, ColumnarError> decompress(CompressionCodec codec, std::span<const std::uint8_t> in,
                                              std::size_t size, std::vector<std::uint8_t>& out) {
  // On failure out keeps whatever size and partial contents the routine left, so callers must not
  // use it.
  auto ok = decompress_to_size(codec, in, size, out);
  if (ok) out.resize(size);
  return ok;
}

// Turns each three bytes into four characters of six bits. The reserve rounds up to whole groups:
// 4 bytes need (4 + 2) / 3 * 4 = 8 characters.
std::string base64_encode(std::span<const std::uint8_t> input) {
  std::string out;
  out.reserve((input.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= input.size(); i += 3) {
    // The bytes 4D 61 6E form 0x4D616E, which splits into 19, 22, 5 and 46 and gives TWFu.
    const std::uint32_t v = (std::uint32_t{input[i]} << 16) | (std::uint32_t{input[i + 1]} << 8) | input[i + 2];
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back(kAlphabet[v & 63]);
  }
  const std::size_t rest = input.size() - i;
  // One left-over byte fills two characters and two fill three, with the missing low bits as
  // zeros: 4D alone gives 19 and 16, so TQ==.
  if (rest == 1) {
    const std::uint32_t v = std::uint32_t{input[i]} << 16;
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out += "==";
  } else if (rest == 2) {
    const std::uint32_t v = (std::uint32_t{input[i]} << 16) | (std::uint32_t{input[i + 1]} << 8);
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back('=');
  }
  return out;
}

// Inverts the alphabet into a lookup table where -1 marks characters outside it, then turns each
// four characters into up to three bytes. Empty text gives an empty vector.
std::expected<std::vector<std::uint8_t>, std::string> base64_decode(std::string_view text) {
  std::array<int, 256> table{};
  table.fill(-1);
  for (int k = 0; k < 64; ++k) table[static_cast<unsigned char>(kAlphabet[k])] = k;
  if (text.size() % 4 != 0) return std::unexpected("base64 text length is not a multiple of 4");
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int pad = 0;
    std::uint32_t v = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      const char c = text[i + k];
      // Padding counts only as the third or fourth character of the last group. Anywhere else the
      // = sign falls through to the table, where it is -1 and fails.
      if (c == '=' && last && k >= 2) {
        ++pad;
        v <<= 6;
        continue;
      }
      const int d = table[static_cast<unsigned char>(c)];
      // The pad test rejects a character that follows padding, as in TQ=A.
      if (d < 0 || pad > 0) return std::unexpected("invalid base64 text");
      v = (v << 6) | static_cast<std::uint32_t>(d);
    }
    // Each pad character removes one byte: TQ== leaves v at 0x4D0000 with pad 2, so only 4D is
    // written.
    out.push_back(static_cast<std::uint8_t>(v >> 16));
    if (pad < 2) out.push_back(static_cast<std::uint8_t>(v >> 8));
    if (pad < 1) out.push_back(static_cast<std::uint8_t>(v));
  }
  return out;
}

}  // namespace columnar::parquet
