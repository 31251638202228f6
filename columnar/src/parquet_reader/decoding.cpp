// Page decompression and value decoding of the Parquet reader. Every length, count and size
// read from a page is checked against the bytes that remain before it is used.

#include <lz4.h>
#include <lz4frame.h>
#include <snappy-c.h>
#include <zstd.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <string>

#include "parquet/codec.hpp"
#include "parquet/levels.hpp"
#include "parquet_reader/internal.hpp"

namespace columnar::parquet::reader {

namespace {

ColumnarError bad(const std::string& what) { return ColumnarError::invalid("Parquet data: " + what); }

std::uint32_t load_le32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[3]} << 24);
}
std::uint32_t load_be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | std::uint32_t{p[3]};
}

// Largest ratio of decompressed to compressed bytes an LZ4 block can reach (with slack).
constexpr std::uint64_t kLz4MaxRatio = 256;

std::expected<std::vector<std::uint8_t>, ColumnarError> lz4_block(std::span<const std::uint8_t> in,
                                                                  std::size_t size) {
  if (size > in.size() * kLz4MaxRatio + 64) return std::unexpected(bad("LZ4 block claims too many bytes"));
  if (in.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()) ||
      size > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    return std::unexpected(ColumnarError::capacity("LZ4 block above 2 GiB"));
  }
  std::vector<std::uint8_t> out(size);
  const int got = LZ4_decompress_safe(reinterpret_cast<const char*>(in.data()), reinterpret_cast<char*>(out.data()),
                                      static_cast<int>(in.size()), static_cast<int>(size));
  if (got < 0 || static_cast<std::size_t>(got) != size) return std::unexpected(bad("invalid LZ4 data"));
  return out;
}

// Hadoop framing: blocks of [uncompressed length BE32][compressed length BE32][LZ4 block].
std::expected<std::vector<std::uint8_t>, ColumnarError> lz4_hadoop(std::span<const std::uint8_t> in,
                                                                   std::size_t size) {
  std::vector<std::uint8_t> out;
  std::size_t pos = 0;
  while (pos < in.size()) {
    if (in.size() - pos < 8) return std::unexpected(bad("truncated LZ4 frame header"));
    const std::uint32_t raw = load_be32(in.data() + pos);
    const std::uint32_t packed = load_be32(in.data() + pos + 4);
    pos += 8;
    if (packed > in.size() - pos || raw > size - out.size()) return std::unexpected(bad("LZ4 frame sizes"));
    auto block = lz4_block(in.subspan(pos, packed), raw);
    if (!block) return std::unexpected(block.error());
    out.insert(out.end(), block->begin(), block->end());
    pos += packed;
  }
  if (out.size() != size) return std::unexpected(bad("LZ4 frames hold the wrong size"));
  return out;
}

std::expected<std::vector<std::uint8_t>, ColumnarError> lz4_frame(std::span<const std::uint8_t> in,
                                                                  std::size_t size) {
  LZ4F_dctx* raw_ctx = nullptr;
  if (LZ4F_isError(LZ4F_createDecompressionContext(&raw_ctx, LZ4F_VERSION))) {
    return std::unexpected(ColumnarError::io("cannot create an LZ4 context"));
  }
  const std::unique_ptr<LZ4F_dctx, decltype(&LZ4F_freeDecompressionContext)> owner(raw_ctx, &LZ4F_freeDecompressionContext);
  LZ4F_dctx* ctx = owner.get();
  std::vector<std::uint8_t> out(std::min<std::size_t>(size, in.size() * kLz4MaxRatio + 64));
  std::size_t in_pos = 0;
  std::size_t out_pos = 0;
  bool ok = true;
  while (in_pos < in.size()) {
    std::size_t src = in.size() - in_pos;
    std::size_t dst = out.size() - out_pos;
    const std::size_t r = LZ4F_decompress(ctx, out.data() + out_pos, &dst, in.data() + in_pos, &src, nullptr);
    if (LZ4F_isError(r) || (src == 0 && dst == 0)) {
      ok = false;
      break;
    }
    in_pos += src;
    out_pos += dst;
    if (r == 0 && in_pos < in.size()) continue;  // another frame follows
  }
  if (!ok || out_pos != size) return std::unexpected(bad("invalid LZ4 data"));
  return out;
}

std::expected<std::vector<std::uint8_t>, ColumnarError> zstd(std::span<const std::uint8_t> in, std::size_t size) {
  if (in.empty()) return std::unexpected(bad("empty ZSTD data"));
  const std::unique_ptr<ZSTD_DStream, decltype(&ZSTD_freeDStream)> owner(ZSTD_createDStream(), &ZSTD_freeDStream);
  if (!owner) return std::unexpected(ColumnarError::io("cannot create a ZSTD context"));
  ZSTD_DStream* stream = owner.get();
  // The output grows with what the data produces, never past the size the page claims.
  std::vector<std::uint8_t> out(std::min<std::size_t>(size, std::max<std::size_t>(in.size() * 4, 1 << 16)));
  ZSTD_inBuffer input{in.data(), in.size(), 0};
  std::size_t produced = 0;
  bool ok = true;
  while (true) {
    if (produced == out.size() && out.size() < size) out.resize(std::min(size, std::max<std::size_t>(out.size() * 2, 1)));
    ZSTD_outBuffer output{out.data(), out.size(), produced};
    const std::size_t before = input.pos;
    const std::size_t r = ZSTD_decompressStream(stream, &output, &input);
    if (ZSTD_isError(r)) {
      ok = false;
      break;
    }
    const bool progressed = output.pos != produced || input.pos != before;
    produced = output.pos;
    if (r == 0 && input.pos == input.size) break;  // every frame complete, all input used
    if (!progressed) {  // truncated input, or more output than the page claims
      ok = false;
      break;
    }
  }
  if (!ok || produced != size) return std::unexpected(bad("invalid ZSTD data or wrong decompressed size"));
  return out;
}

}  // namespace

std::expected<std::vector<std::uint8_t>, ColumnarError> decompress(CompressionCodec codec,
                                                                   std::span<const std::uint8_t> in,
                                                                   std::size_t size) {
  switch (codec) {
    case CompressionCodec::Uncompressed:
      if (in.size() != size) return std::unexpected(bad("uncompressed page of the wrong size"));
      return std::vector<std::uint8_t>(in.begin(), in.end());
    case CompressionCodec::Snappy: {
      std::size_t claimed = 0;
      if (snappy_uncompressed_length(reinterpret_cast<const char*>(in.data()), in.size(), &claimed) != SNAPPY_OK ||
          claimed != size) {
        return std::unexpected(bad("invalid Snappy data or wrong decompressed size"));
      }
      auto out = snappy_uncompress(in);
      if (!out || out->size() != size) return std::unexpected(bad("invalid Snappy data"));
      return std::move(*out);
    }
    case CompressionCodec::Zstd: return zstd(in, size);
    case CompressionCodec::Lz4Raw: return lz4_block(in, size);
    case CompressionCodec::Lz4: {
      if (in.size() >= 4 && load_le32(in.data()) == 0x184D2204u) return lz4_frame(in, size);
      auto hadoop = lz4_hadoop(in, size);
      if (hadoop) return hadoop;
      return lz4_block(in, size);
    }
    case CompressionCodec::Gzip: return std::unexpected(ColumnarError::unsupported("compression codec GZIP"));
    case CompressionCodec::Lzo: return std::unexpected(ColumnarError::unsupported("compression codec LZO"));
    case CompressionCodec::Brotli: return std::unexpected(ColumnarError::unsupported("compression codec BROTLI"));
  }
  return std::unexpected(ColumnarError::unsupported("compression codec " + std::to_string(static_cast<int>(codec))));
}

int physical_width(PhysicalType type, std::int32_t type_length) {
  switch (type) {
    case PhysicalType::Boolean: return 1;
    case PhysicalType::Int32:
    case PhysicalType::Float: return 4;
    case PhysicalType::Int64:
    case PhysicalType::Double: return 8;
    case PhysicalType::Int96: return 12;
    case PhysicalType::FixedLenByteArray: return type_length;
    case PhysicalType::ByteArray: return 0;
  }
  return 0;
}

std::expected<void, ColumnarError> decode_plain(std::span<const std::uint8_t> in, std::size_t count,
                                                PhysicalType type, std::int32_t type_length, Values& out) {
  if (type == PhysicalType::Boolean) {
    if (count > in.size() * 8) return std::unexpected(bad("PLAIN booleans past the end of the page"));
    const std::size_t base = out.fixed.size();
    out.fixed.resize(base + count);
    for (std::size_t i = 0; i < count; ++i) out.fixed[base + i] = (in[i >> 3] >> (i & 7)) & 1u;
    return {};
  }
  if (type == PhysicalType::ByteArray) {
    std::size_t pos = 0;
    for (std::size_t i = 0; i < count; ++i) {
      if (in.size() - pos < 4) return std::unexpected(bad("PLAIN byte array length past the end of the page"));
      const std::uint32_t n = load_le32(in.data() + pos);
      pos += 4;
      if (n > in.size() - pos) return std::unexpected(bad("PLAIN byte array past the end of the page"));
      out.data.insert(out.data.end(), in.begin() + static_cast<std::ptrdiff_t>(pos),
                      in.begin() + static_cast<std::ptrdiff_t>(pos + n));
      out.offsets.push_back(out.data.size());
      pos += n;
    }
    return {};
  }
  const auto width = static_cast<std::size_t>(physical_width(type, type_length));
  if (width == 0) return std::unexpected(bad("fixed-length values of width 0"));
  if (count > in.size() / width) return std::unexpected(bad("PLAIN values past the end of the page"));
  out.fixed.insert(out.fixed.end(), in.begin(), in.begin() + static_cast<std::ptrdiff_t>(count * width));
  return {};
}

namespace {

std::expected<std::uint64_t, ColumnarError> uleb(std::span<const std::uint8_t> in, std::size_t& pos) {
  std::uint64_t v = 0;
  for (int shift = 0; shift < 64; shift += 7) {
    if (pos >= in.size()) return std::unexpected(bad("truncated varint"));
    const std::uint8_t b = in[pos++];
    v |= static_cast<std::uint64_t>(b & 0x7F) << shift;
    if ((b & 0x80) == 0) return v;
  }
  return std::unexpected(bad("varint too long"));
}

std::uint64_t unzigzag(std::uint64_t v) { return (v >> 1) ^ (~(v & 1) + 1); }

// Bit `bit` onwards, `width` bits (up to 64), LSB first; the caller has checked the bounds.
std::uint64_t read_bits(const std::uint8_t* p, std::uint64_t bit, int width) {
  std::uint64_t v = 0;
  for (int got = 0; got < width;) {
    const std::uint64_t byte = (bit + static_cast<std::uint64_t>(got)) >> 3;
    const int shift = static_cast<int>((bit + static_cast<std::uint64_t>(got)) & 7);
    const int take = std::min(8 - shift, width - got);
    const std::uint64_t part = (static_cast<std::uint64_t>(p[byte]) >> shift) & ((1u << take) - 1u);
    v |= part << got;
    got += take;
  }
  return v;
}

}  // namespace

std::expected<void, ColumnarError> decode_hybrid(std::span<const std::uint8_t> in, int bit_width,
                                                 std::size_t count, std::vector<std::uint32_t>& out) {
  if (bit_width < 0 || bit_width > 32) return std::unexpected(bad("RLE bit width " + std::to_string(bit_width)));
  const std::uint32_t max = bit_width == 32 ? ~std::uint32_t{0} : (std::uint32_t{1} << bit_width) - 1;
  HybridDecoder decoder(in, bit_width, count, max, false);
  while (true) {
    auto run = decoder.peek();
    if (!run) return std::unexpected(bad(run.error()));
    if (run->length == 0) return {};
    if (run->values == nullptr) {
      out.insert(out.end(), run->length, run->value);
    } else {
      out.insert(out.end(), run->values, run->values + run->length);
    }
    decoder.skip(run->length);
  }
}

std::expected<std::size_t, ColumnarError> decode_delta_binary(std::span<const std::uint8_t> in, std::size_t count,
                                                              bool is_64, std::vector<std::uint64_t>& out) {
  std::size_t pos = 0;
  auto block_size = uleb(in, pos);
  if (!block_size) return std::unexpected(block_size.error());
  auto miniblocks = uleb(in, pos);
  if (!miniblocks) return std::unexpected(miniblocks.error());
  auto total = uleb(in, pos);
  if (!total) return std::unexpected(total.error());
  auto first = uleb(in, pos);
  if (!first) return std::unexpected(first.error());
  if (*block_size == 0 || *block_size % 128 != 0 || *block_size > (1u << 20) || *miniblocks == 0 ||
      *block_size % *miniblocks != 0 || (*block_size / *miniblocks) % 32 != 0) {
    return std::unexpected(bad("DELTA_BINARY_PACKED block of " + std::to_string(*block_size) + " values in " +
                               std::to_string(*miniblocks) + " miniblocks"));
  }
  if (*total != count) {
    return std::unexpected(bad("DELTA_BINARY_PACKED holds " + std::to_string(*total) + " values, expected " +
                               std::to_string(count)));
  }
  const std::uint64_t per_mini = *block_size / *miniblocks;
  const int max_width = is_64 ? 64 : 32;
  const std::uint64_t mask = is_64 ? ~std::uint64_t{0} : 0xFFFFFFFFu;
  std::uint64_t value = unzigzag(*first) & mask;
  const std::size_t target = out.size() + count;
  if (count == 0) return pos;
  out.push_back(value);
  while (out.size() < target) {
    auto min_delta = uleb(in, pos);
    if (!min_delta) return std::unexpected(min_delta.error());
    const std::uint64_t delta_min = unzigzag(*min_delta);
    if (in.size() - pos < *miniblocks) return std::unexpected(bad("DELTA_BINARY_PACKED bit widths past the end"));
    const std::size_t widths_at = pos;
    pos += static_cast<std::size_t>(*miniblocks);
    for (std::uint64_t m = 0; m < *miniblocks && out.size() < target; ++m) {
      const int width = in[widths_at + m];
      if (width > max_width) return std::unexpected(bad("DELTA_BINARY_PACKED bit width " + std::to_string(width)));
      const std::uint64_t bytes = per_mini * static_cast<std::uint64_t>(width) / 8;
      if (bytes > in.size() - pos) return std::unexpected(bad("DELTA_BINARY_PACKED miniblock past the end"));
      const std::uint64_t take = std::min<std::uint64_t>(per_mini, target - out.size());
      for (std::uint64_t k = 0; k < take; ++k) {
        const std::uint64_t delta = read_bits(in.data() + pos, k * static_cast<std::uint64_t>(width), width);
        value = (value + delta_min + delta) & mask;  // wraps as the format defines
        out.push_back(value);
      }
      pos += static_cast<std::size_t>(bytes);
    }
  }
  return pos;
}

namespace {

void append_fixed_from_u64(const std::vector<std::uint64_t>& v, int width, Values& out) {
  const std::size_t base = out.fixed.size();
  out.fixed.resize(base + v.size() * static_cast<std::size_t>(width));
  for (std::size_t i = 0; i < v.size(); ++i) {
    std::memcpy(out.fixed.data() + base + i * static_cast<std::size_t>(width), &v[i], static_cast<std::size_t>(width));
  }
}

std::expected<std::size_t, ColumnarError> decode_delta_length(std::span<const std::uint8_t> in, std::size_t count,
                                                              Values& out) {
  std::vector<std::uint64_t> lengths;
  auto used = decode_delta_binary(in, count, false, lengths);
  if (!used) return std::unexpected(used.error());
  std::size_t pos = *used;
  for (const std::uint64_t n64 : lengths) {
    const auto n = static_cast<std::uint32_t>(n64);
    if (static_cast<std::int32_t>(n) < 0 || n > in.size() - pos) {
      return std::unexpected(bad("DELTA_LENGTH_BYTE_ARRAY value past the end of the page"));
    }
    out.data.insert(out.data.end(), in.begin() + static_cast<std::ptrdiff_t>(pos),
                    in.begin() + static_cast<std::ptrdiff_t>(pos + n));
    out.offsets.push_back(out.data.size());
    pos += n;
  }
  return pos;
}

std::expected<void, ColumnarError> decode_delta_byte_array(std::span<const std::uint8_t> in, std::size_t count,
                                                           int fixed_width, Values& out) {
  std::vector<std::uint64_t> prefixes;
  auto used = decode_delta_binary(in, count, false, prefixes);
  if (!used) return std::unexpected(used.error());
  Values suffixes;
  auto done = decode_delta_length(in.subspan(*used), count, suffixes);
  if (!done) return std::unexpected(done.error());
  std::vector<std::uint8_t> previous;
  std::vector<std::uint8_t> current;
  for (std::size_t i = 0; i < count; ++i) {
    const auto prefix = static_cast<std::uint32_t>(prefixes[i]);
    if (static_cast<std::int32_t>(prefix) < 0 || prefix > previous.size()) {
      return std::unexpected(bad("DELTA_BYTE_ARRAY prefix longer than the previous value"));
    }
    current.assign(previous.begin(), previous.begin() + prefix);
    current.insert(current.end(), suffixes.data.begin() + static_cast<std::ptrdiff_t>(suffixes.offsets[i]),
                   suffixes.data.begin() + static_cast<std::ptrdiff_t>(suffixes.offsets[i + 1]));
    if (fixed_width > 0) {
      if (current.size() != static_cast<std::size_t>(fixed_width)) {
        return std::unexpected(bad("DELTA_BYTE_ARRAY value of the wrong fixed length"));
      }
      out.fixed.insert(out.fixed.end(), current.begin(), current.end());
    } else {
      out.data.insert(out.data.end(), current.begin(), current.end());
      out.offsets.push_back(out.data.size());
    }
    previous.swap(current);
  }
  return {};
}

std::expected<void, ColumnarError> decode_byte_stream_split(std::span<const std::uint8_t> in, std::size_t count,
                                                            int width, Values& out) {
  if (width <= 0) return std::unexpected(ColumnarError::unsupported("BYTE_STREAM_SPLIT of variable-length values"));
  const auto w = static_cast<std::size_t>(width);
  if (count > in.size() / w) return std::unexpected(bad("BYTE_STREAM_SPLIT values past the end of the page"));
  const std::size_t base = out.fixed.size();
  out.fixed.resize(base + count * w);
  for (std::size_t k = 0; k < w; ++k) {
    const std::uint8_t* stream = in.data() + k * count;
    for (std::size_t i = 0; i < count; ++i) out.fixed[base + i * w + k] = stream[i];
  }
  return {};
}

std::expected<void, ColumnarError> gather(const Values& dict, const std::vector<std::uint32_t>& indices, Values& out) {
  const std::size_t n = dict.size();
  for (const std::uint32_t i : indices) {
    if (i >= n) {
      return std::unexpected(ColumnarError::out_of_range("Parquet dictionary index " + std::to_string(i) +
                                                         " outside a dictionary of " + std::to_string(n) + " values"));
    }
  }
  if (dict.width > 0) {
    const auto w = static_cast<std::size_t>(dict.width);
    const std::size_t base = out.fixed.size();
    out.fixed.resize(base + indices.size() * w);
    for (std::size_t k = 0; k < indices.size(); ++k) {
      std::memcpy(out.fixed.data() + base + k * w, dict.fixed.data() + indices[k] * w, w);
    }
  } else {
    for (const std::uint32_t i : indices) {
      out.data.insert(out.data.end(), dict.data.begin() + static_cast<std::ptrdiff_t>(dict.offsets[i]),
                      dict.data.begin() + static_cast<std::ptrdiff_t>(dict.offsets[i + 1]));
      out.offsets.push_back(out.data.size());
    }
  }
  return {};
}

std::string encoding_name(Encoding e) {
  switch (e) {
    case Encoding::Plain: return "PLAIN";
    case Encoding::PlainDictionary: return "PLAIN_DICTIONARY";
    case Encoding::Rle: return "RLE";
    case Encoding::BitPacked: return "BIT_PACKED";
    case Encoding::DeltaBinaryPacked: return "DELTA_BINARY_PACKED";
    case Encoding::DeltaLengthByteArray: return "DELTA_LENGTH_BYTE_ARRAY";
    case Encoding::DeltaByteArray: return "DELTA_BYTE_ARRAY";
    case Encoding::RleDictionary: return "RLE_DICTIONARY";
    case Encoding::ByteStreamSplit: return "BYTE_STREAM_SPLIT";
  }
  return std::to_string(static_cast<int>(e));
}

struct PageValues {
  Encoding encoding;
  std::span<const std::uint8_t> bytes;
  std::size_t count;  // non-null values
};

std::expected<void, ColumnarError> decode_values(const PageValues& page, const ColumnPlan& plan,
                                                 const Values* dict, Values& out) {
  const PhysicalType type = plan.physical;
  const int width = physical_width(type, plan.type_length);
  if (page.count == 0) return {};  // a page of nulls and empty lists needs no values
  switch (page.encoding) {
    case Encoding::Plain: return decode_plain(page.bytes, page.count, type, plan.type_length, out);
    case Encoding::PlainDictionary:
    case Encoding::RleDictionary: {
      if (dict == nullptr) return std::unexpected(bad("dictionary-encoded page without a dictionary page"));
      if (page.count == 0) return {};
      if (page.bytes.empty()) return std::unexpected(bad("dictionary indices missing"));
      std::vector<std::uint32_t> indices;
      indices.reserve(std::min<std::size_t>(page.count, page.bytes.size() * 8 + 64));
      if (auto ok = decode_hybrid(page.bytes.subspan(1), page.bytes[0], page.count, indices); !ok) return ok;
      return gather(*dict, indices, out);
    }
    case Encoding::Rle: {
      if (type != PhysicalType::Boolean) return std::unexpected(ColumnarError::unsupported("encoding RLE for non-boolean values"));
      if (page.bytes.size() < 4) return std::unexpected(bad("RLE booleans without their length"));
      const std::uint32_t n = load_le32(page.bytes.data());
      if (n > page.bytes.size() - 4) return std::unexpected(bad("RLE booleans past the end of the page"));
      std::vector<std::uint32_t> bits;
      if (auto ok = decode_hybrid(page.bytes.subspan(4, n), 1, page.count, bits); !ok) return ok;
      for (const std::uint32_t b : bits) out.fixed.push_back(static_cast<std::uint8_t>(b));
      return {};
    }
    case Encoding::DeltaBinaryPacked: {
      if (type != PhysicalType::Int32 && type != PhysicalType::Int64) break;
      std::vector<std::uint64_t> v;
      v.reserve(std::min<std::size_t>(page.count, 1 << 20));
      auto used = decode_delta_binary(page.bytes, page.count, type == PhysicalType::Int64, v);
      if (!used) return std::unexpected(used.error());
      append_fixed_from_u64(v, width, out);
      return {};
    }
    case Encoding::DeltaLengthByteArray: {
      if (type != PhysicalType::ByteArray) break;
      auto used = decode_delta_length(page.bytes, page.count, out);
      if (!used) return std::unexpected(used.error());
      return {};
    }
    case Encoding::DeltaByteArray:
      if (type != PhysicalType::ByteArray && type != PhysicalType::FixedLenByteArray) break;
      return decode_delta_byte_array(page.bytes, page.count, width, out);
    case Encoding::ByteStreamSplit:
      if (type == PhysicalType::Boolean || type == PhysicalType::ByteArray) break;
      return decode_byte_stream_split(page.bytes, page.count, width, out);
    default: break;
  }
  return std::unexpected(ColumnarError::unsupported("encoding " + encoding_name(page.encoding) + " of column '" +
                                                    (plan.path.empty() ? std::string() : plan.path.front()) + "'"));
}

std::expected<std::vector<std::uint16_t>, ColumnarError> levels(std::span<const std::uint8_t> in, std::int16_t max,
                                                                std::size_t count, const char* what) {
  auto decoded = decode_levels(in, level_bit_width(static_cast<std::uint32_t>(max)), count, static_cast<std::uint32_t>(max));
  if (!decoded) return std::unexpected(bad(std::string(what) + " levels: " + decoded.error()));
  return std::move(*decoded);
}

}  // namespace

std::expected<ColumnData, ColumnarError> read_column_chunk(std::span<const std::uint8_t> chunk,
                                                           const ColumnMetaData& meta, const ColumnPlan& plan) {
  ColumnData out;
  out.values.width = physical_width(plan.physical, plan.type_length);
  if (meta.num_values < 0) return std::unexpected(bad("negative value count"));
  const auto total = static_cast<std::uint64_t>(meta.num_values);
  Values dict;
  bool have_dict = false;
  std::size_t pos = 0;
  std::uint64_t seen = 0;
  while (seen < total) {
    if (pos >= chunk.size()) {
      return std::unexpected(bad("column chunk ends after " + std::to_string(seen) + " of " +
                                 std::to_string(total) + " values"));
    }
    std::size_t consumed = 0;
    auto header = decode_page_header(chunk.subspan(pos), &consumed);
    if (!header) return std::unexpected(header.error());
    pos += consumed;
    const std::int32_t csize = header->compressed_page_size;
    const std::int32_t usize = header->uncompressed_page_size;
    if (csize < 0 || usize < 0 || static_cast<std::size_t>(csize) > chunk.size() - pos) {
      return std::unexpected(bad("page of " + std::to_string(csize) + " bytes past the end of its column chunk"));
    }
    const auto body = chunk.subspan(pos, static_cast<std::size_t>(csize));
    pos += static_cast<std::size_t>(csize);

    if (header->type == PageType::DictionaryPage) {
      if (!header->dictionary_page_header) return std::unexpected(bad("dictionary page without its header"));
      if (have_dict || seen != 0) return std::unexpected(bad("dictionary page after the first page"));
      const auto& dh = *header->dictionary_page_header;
      if (dh.num_values < 0) return std::unexpected(bad("negative dictionary size"));
      if (dh.encoding != Encoding::Plain && dh.encoding != Encoding::PlainDictionary) {
        return std::unexpected(ColumnarError::unsupported("dictionary encoding " + encoding_name(dh.encoding)));
      }
      auto bytes = decompress(meta.codec, body, static_cast<std::size_t>(usize));
      if (!bytes) return std::unexpected(bytes.error());
      dict.width = out.values.width;
      if (auto ok = decode_plain(*bytes, static_cast<std::size_t>(dh.num_values), plan.physical, plan.type_length, dict); !ok) {
        return std::unexpected(ok.error());
      }
      have_dict = true;
      continue;
    }
    if (header->type != PageType::DataPage && header->type != PageType::DataPageV2) continue;  // index pages

    std::vector<std::uint8_t> page_bytes;
    std::span<const std::uint8_t> rep_bytes;
    std::span<const std::uint8_t> def_bytes;
    std::span<const std::uint8_t> value_bytes;
    std::size_t count = 0;
    Encoding encoding = Encoding::Plain;
    if (header->type == PageType::DataPage) {
      if (!header->data_page_header) return std::unexpected(bad("data page without its header"));
      const auto& h = *header->data_page_header;
      if (h.num_values < 0) return std::unexpected(bad("negative page value count"));
      count = static_cast<std::size_t>(h.num_values);
      encoding = h.encoding;
      auto bytes = decompress(meta.codec, body, static_cast<std::size_t>(usize));
      if (!bytes) return std::unexpected(bytes.error());
      page_bytes = std::move(*bytes);
      std::span<const std::uint8_t> rest(page_bytes);
      auto take_levels = [&](Encoding e, std::int16_t max, std::span<const std::uint8_t>& slot) -> std::expected<void, ColumnarError> {
        if (max == 0) return {};
        if (e != Encoding::Rle) return std::unexpected(ColumnarError::unsupported("level encoding " + encoding_name(e)));
        if (rest.size() < 4) return std::unexpected(bad("levels without their length"));
        const std::uint32_t n = load_le32(rest.data());
        if (n > rest.size() - 4) return std::unexpected(bad("levels past the end of the page"));
        slot = rest.subspan(4, n);
        rest = rest.subspan(4 + n);
        return {};
      };
      if (auto ok = take_levels(h.repetition_level_encoding, plan.max_rep, rep_bytes); !ok) return std::unexpected(ok.error());
      if (auto ok = take_levels(h.definition_level_encoding, plan.max_def, def_bytes); !ok) return std::unexpected(ok.error());
      value_bytes = rest;
    } else {
      if (!header->data_page_header_v2) return std::unexpected(bad("data page without its header"));
      const auto& h = *header->data_page_header_v2;
      if (h.num_values < 0) return std::unexpected(bad("negative page value count"));
      count = static_cast<std::size_t>(h.num_values);
      encoding = h.encoding;
      const std::int64_t rl = h.repetition_levels_byte_length;
      const std::int64_t dl = h.definition_levels_byte_length;
      if (rl < 0 || dl < 0 || rl + dl > csize || rl + dl > usize) return std::unexpected(bad("level lengths past the page"));
      rep_bytes = body.subspan(0, static_cast<std::size_t>(rl));
      def_bytes = body.subspan(static_cast<std::size_t>(rl), static_cast<std::size_t>(dl));
      const auto compressed = body.subspan(static_cast<std::size_t>(rl + dl));
      const auto raw_size = static_cast<std::size_t>(usize - rl - dl);
      if (h.is_compressed && meta.codec != CompressionCodec::Uncompressed) {
        auto bytes = decompress(meta.codec, compressed, raw_size);
        if (!bytes) return std::unexpected(bytes.error());
        page_bytes = std::move(*bytes);
        value_bytes = page_bytes;
      } else {
        if (compressed.size() != raw_size) return std::unexpected(bad("uncompressed page of the wrong size"));
        value_bytes = compressed;
      }
    }
    if (count > total - seen) return std::unexpected(bad("pages hold more values than their column chunk"));
    std::size_t non_null = count;
    if (plan.max_rep > 0) {
      auto r = levels(rep_bytes, plan.max_rep, count, "repetition");
      if (!r) return std::unexpected(r.error());
      out.rep.insert(out.rep.end(), r->begin(), r->end());
    }
    if (plan.max_def > 0) {
      auto d = levels(def_bytes, plan.max_def, count, "definition");
      if (!d) return std::unexpected(d.error());
      non_null = static_cast<std::size_t>(std::count(d->begin(), d->end(), static_cast<std::uint16_t>(plan.max_def)));
      out.def.insert(out.def.end(), d->begin(), d->end());
    }
    if (auto ok = decode_values({encoding, value_bytes, non_null}, plan, have_dict ? &dict : nullptr, out.values); !ok) {
      return std::unexpected(ok.error());
    }
    seen += count;
  }
  out.num_levels = static_cast<std::size_t>(total);
  return out;
}

}  // namespace columnar::parquet::reader
