// Value decoding and the decoding of single pages of the Parquet reader. Every length, count
// and size read from a page is checked against the bytes that remain before it is used.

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

// Marks malformed input as "invalid". Features the reader lacks are reported as unsupported
// instead, and a dictionary index that is too large as out of range, so the three stay
// distinguishable.
ColumnarError bad(const std::string& what) { return ColumnarError::invalid("Parquet data: " + what); }

// Assembles the number byte by byte, so `p` needs no alignment and the host's byte order does not
// matter. The caller must have checked that four bytes remain.
std::uint32_t load_le32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[3]} << 24);
}

}  // namespace

// Bytes per value once decoded. A Boolean counts as 1 because decoding expands its bit to a byte;
// 0 marks variable-length values. The schema's `type_length` is passed through as it is, so
// callers test for 0 before dividing by the result.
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

// Appends `count` values to `out` and ignores bytes after the last one. Byte arrays are checked
// one by one, so on an error `out` may already hold the values before the bad one.
std::expected<void, ColumnarError> decode_plain(std::span<const std::uint8_t> in, std::size_t count,
                                                PhysicalType type, std::int32_t type_length, Values& out) {
  if (type == PhysicalType::Boolean) {
    // Ten booleans need two bytes: with one byte the limit is 8 and the page is refused.
    if (count > in.size() * 8) return std::unexpected(bad("PLAIN booleans past the end of the page"));
    const std::size_t base = out.fixed.size();
    out.fixed.resize(base + count);
    // Bits are numbered from the lowest of each byte, so value 10 is bit 2 of byte 1.
    for (std::size_t i = 0; i < count; ++i) out.fixed[base + i] = (in[i >> 3] >> (i & 7)) & 1u;
    return {};
  }
  if (type == PhysicalType::ByteArray) {
    std::size_t pos = 0;
    for (std::size_t i = 0; i < count; ++i) {
      // `pos` never passes `in.size()`, so the subtraction cannot wrap. Comparing lengths with
      // what remains, rather than adding them to `pos`, keeps a huge length from overflowing the
      // check.
      if (in.size() - pos < 4) return std::unexpected(bad("PLAIN byte array length past the end of the page"));
      const std::uint32_t n = load_le32(in.data() + pos);
      pos += 4;
      if (n > in.size() - pos) return std::unexpected(bad("PLAIN byte array past the end of the page"));
      out.data.insert(out.data.end(), in.begin() + static_cast<std::ptrdiff_t>(pos),
                      in.begin() + static_cast<std::ptrdiff_t>(pos + n));
      // Stores the end of the value. Value i is later read from offsets[i] to offsets[i + 1], so
      // `offsets` has to hold one entry more than there are values.
      out.offsets.push_back(out.data.size());
      pos += n;
    }
    return {};
  }
  const auto width = static_cast<std::size_t>(physical_width(type, type_length));
  if (width == 0) return std::unexpected(bad("fixed-length values of width 0"));
  // Dividing the size instead of multiplying the count keeps a huge `count` from overflowing. Once
  // this holds, `count * width` below fits within the input.
  if (count > in.size() / width) return std::unexpected(bad("PLAIN values past the end of the page"));
  out.fixed.insert(out.fixed.end(), in.begin(), in.begin() + static_cast<std::ptrdiff_t>(count * width));
  return {};
}

namespace {

// Reads seven bits per byte, lowest group first, until a byte without its high bit: 0x80 0x01
// gives 0 + (1 << 7) = 128. `pos` moves past the bytes read. The shift stops at 63, so ten bytes
// are the longest form accepted.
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

// Maps 0, 1, 2, 3 to 0, -1, 1, -2 in two's complement, kept unsigned so that later sums wrap
// without undefined behaviour. For 3, the half is 1 and the low bit yields all ones; their XOR is
// -2.
std::uint64_t unzigzag(std::uint64_t v) { return (v >> 1) ^ (~(v & 1) + 1); }

// Bit `bit` onwards, `width` bits (up to 64), LSB first; the caller has checked the bounds.
std::uint64_t read_bits(const std::uint8_t* p, std::uint64_t bit, int width) {
  // Each turn takes what is left of one byte. For `bit` 5 and `width` 6, the first turn takes 3
  // bits from the top of byte 0 and the second takes 3 bits from the bottom of byte 1, placed at
  // bit 3 of the result. With width 0 the loop does not run and `p` is not read.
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

// Appends the values of an RLE/bit-packed hybrid stream to `out`, which is not cleared here;
// callers that reuse a scratch vector clear it first.
std::expected<void, ColumnarError> decode_hybrid(std::span<const std::uint8_t> in, int bit_width,
                                                 std::size_t count, std::vector<std::uint32_t>& out) {
  if (bit_width < 0 || bit_width > 32) return std::unexpected(bad("RLE bit width " + std::to_string(bit_width)));
  // Shifting a 32-bit number by 32 is undefined, so the full width is handled apart. Width 3 gives
  // a largest value of 7.
  const std::uint32_t max = bit_width == 32 ? ~std::uint32_t{0} : (std::uint32_t{1} << bit_width) - 1;
  HybridDecoder decoder(in, bit_width, count, max, false);
  // `peek` shows the current run without consuming it and `skip` moves past it, so leaving out the
  // `skip` would loop forever on the same run. A run of length 0 means that the stream is
  // finished.
  while (true) {
    auto run = decoder.peek();
    if (!run) return std::unexpected(bad(run.error()));
    if (run->length == 0) return {};
    // A null `values` means one value repeated `length` times; otherwise `values` points to that
    // many separate ones.
    if (run->values == nullptr) {
      out.insert(out.end(), run->length, run->value);
    } else {
      out.insert(out.end(), run->values, run->values + run->length);
    }
    decoder.skip(run->length);
  }
}

// Appends `count` integers, each widened to 64 bits, and returns the number of bytes used, which
// the byte array encodings need to find the data that follows. The header gives the block size,
// miniblocks per block, total count and first value; each later value is the one before it plus
// the block's minimum delta plus a bit-packed remainder.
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
  // The zero test on `miniblocks` must come before the divisions by it. Since a miniblock holds a
  // multiple of 32 values, its packed size is a whole number of bytes at any width. The cap on the
  // block size keeps the size computations far from overflow.
  if (*block_size == 0 || *block_size % 128 != 0 || *block_size > (1u << 20) || *miniblocks == 0 ||
      *block_size % *miniblocks != 0 || (*block_size / *miniblocks) % 32 != 0) {
    return std::unexpected(bad("DELTA_BINARY_PACKED block of " + std::to_string(*block_size) + " values in " +
                               std::to_string(*miniblocks) + " miniblocks"));
  }
  // `count` comes from the page's non-null entries or, for lengths and prefixes, from the number
  // of values wanted, so a disagreement means the page contradicts itself.
  if (*total != count) {
    return std::unexpected(bad("DELTA_BINARY_PACKED holds " + std::to_string(*total) + " values, expected " +
                               std::to_string(count)));
  }
  const std::uint64_t per_mini = *block_size / *miniblocks;
  const int max_width = is_64 ? 64 : 32;
  // INT32 sums wrap at 32 bits: 0x7FFFFFFF plus a delta of 1 becomes 0x80000000, the smallest
  // INT32, as it would in 32-bit arithmetic.
  const std::uint64_t mask = is_64 ? ~std::uint64_t{0} : 0xFFFFFFFFu;
  std::uint64_t value = unzigzag(*first) & mask;
  const std::size_t target = out.size() + count;
  // The header has been read in full even when there are no values, so the position returned is
  // where the next section starts.
  if (count == 0) return pos;
  out.push_back(value);
  // Each turn reads one block. The first value came from the header, so a stream of a single value
  // has no block and the loop does not run.
  while (out.size() < target) {
    auto min_delta = uleb(in, pos);
    if (!min_delta) return std::unexpected(min_delta.error());
    const std::uint64_t delta_min = unzigzag(*min_delta);
    // A block stores one width byte for every miniblock, used or not, so they are all skipped
    // together before the packed data.
    if (in.size() - pos < *miniblocks) return std::unexpected(bad("DELTA_BINARY_PACKED bit widths past the end"));
    const std::size_t widths_at = pos;
    pos += static_cast<std::size_t>(*miniblocks);
    // Stops at the last value wanted. Width bytes of miniblocks after it are not checked, and no
    // data is expected for them.
    for (std::uint64_t m = 0; m < *miniblocks && out.size() < target; ++m) {
      const int width = in[widths_at + m];
      if (width > max_width) return std::unexpected(bad("DELTA_BINARY_PACKED bit width " + std::to_string(width)));
      // A miniblock of 32 values at width 5 takes 32 * 5 / 8 = 20 bytes.
      const std::uint64_t bytes = per_mini * static_cast<std::uint64_t>(width) / 8;
      if (bytes > in.size() - pos) return std::unexpected(bad("DELTA_BINARY_PACKED miniblock past the end"));
      // The last miniblock may be partly padding. For a stream of 5 values it supplies 4 deltas,
      // yet `pos` still advances by the miniblock's full size, so that the returned position is
      // right.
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

// Copies the first `width` bytes of each 64-bit number, which are its low bytes on a little-endian
// host. For INT32 the upper half is dropped; the masking in decode_delta_binary has left it zero.
void append_fixed_from_u64(const std::vector<std::uint64_t>& v, int width, Values& out) {
  const std::size_t base = out.fixed.size();
  out.fixed.resize(base + v.size() * static_cast<std::size_t>(width));
  for (std::size_t i = 0; i < v.size(); ++i) {
    std::memcpy(out.fixed.data() + base + i * static_cast<std::size_t>(width), &v[i], static_cast<std::size_t>(width));
  }
}

// All the lengths come first, delta-packed, and the bytes of the values follow back to back.
// Appends the values to `out` and returns the position after the last one.
std::expected<std::size_t, ColumnarError> decode_delta_length(std::span<const std::uint8_t> in, std::size_t count,
                                                              Values& out) {
  std::vector<std::uint64_t> lengths;
  auto used = decode_delta_binary(in, count, false, lengths);
  if (!used) return std::unexpected(used.error());
  std::size_t pos = *used;
  for (const std::uint64_t n64 : lengths) {
    const auto n = static_cast<std::uint32_t>(n64);
    // The lengths were masked to 32 bits, so a negative one arrives as a large unsigned number: -1
    // is 0xFFFFFFFF. The signed cast recognises it.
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

// Each value shares a prefix with the one before it: "axis", "axle" is stored as prefix lengths 0,
// 2 and suffixes "axis", "le". A `fixed_width` above 0 sends the values to `out.fixed`; 0 sends
// them to `out.data` with offsets.
std::expected<void, ColumnarError> decode_delta_byte_array(std::span<const std::uint8_t> in, std::size_t count,
                                                           int fixed_width, Values& out) {
  std::vector<std::uint64_t> prefixes;
  auto used = decode_delta_binary(in, count, false, prefixes);
  if (!used) return std::unexpected(used.error());
  Values suffixes;
  // The suffixes start right after the prefix lengths, which is why the byte count returned for
  // the prefixes is needed.
  auto done = decode_delta_length(in.subspan(*used), count, suffixes);
  if (!done) return std::unexpected(done.error());
  std::vector<std::uint8_t> previous;
  std::vector<std::uint8_t> current;
  for (std::size_t i = 0; i < count; ++i) {
    const auto prefix = static_cast<std::uint32_t>(prefixes[i]);
    // `previous` starts empty, so the first value's prefix must be 0.
    if (static_cast<std::int32_t>(prefix) < 0 || prefix > previous.size()) {
      return std::unexpected(bad("DELTA_BYTE_ARRAY prefix longer than the previous value"));
    }
    current.assign(previous.begin(), previous.begin() + prefix);
    current.insert(current.end(), suffixes.data.begin() + static_cast<std::ptrdiff_t>(suffixes.offsets[i]),
                   suffixes.data.begin() + static_cast<std::ptrdiff_t>(suffixes.offsets[i + 1]));
    if (fixed_width > 0) {
      // A single value of another length would shift the position of all those after it in
      // `out.fixed`.
      if (current.size() != static_cast<std::size_t>(fixed_width)) {
        return std::unexpected(bad("DELTA_BYTE_ARRAY value of the wrong fixed length"));
      }
      out.fixed.insert(out.fixed.end(), current.begin(), current.end());
    } else {
      out.data.insert(out.data.end(), current.begin(), current.end());
      out.offsets.push_back(out.data.size());
    }
    // The finished value becomes the base of the next one. Swapping keeps both buffers' capacity
    // for reuse.
    previous.swap(current);
  }
  return {};
}

// Byte k of every value is stored together in stream k, and the loops put the bytes back side by
// side. With 2 values of width 4, stored byte 5 is entry 1 of stream 2 and goes to output byte 1 *
// 4 + 2 = 6.
std::expected<void, ColumnarError> decode_byte_stream_split(std::span<const std::uint8_t> in, std::size_t count,
                                                            int width, Values& out) {
  // Tested while `width` is still signed, before it is converted and used as a divisor.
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

// Checks all indices before copying, so a bad index leaves `out` untouched and the copy loops need
// no test of their own. `dict.width` decides whether values are copied as fixed-size blocks or
// through offsets.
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
  // The number in a file need not be one of the enumerators; the message then shows the number
  // itself.
  return std::to_string(static_cast<int>(e));
}

// The value section of a page with the levels already taken off. `bytes` is a view into the page's
// buffers, which must stay unchanged while it is used.
struct PageValues {
  Encoding encoding;
  std::span<const std::uint8_t> bytes;
  std::size_t count;  // non-null values
};

// Picks the decoder for the page's encoding and appends to `out`. Pairs of encoding and type that
// do not go together leave the switch by `break` and end in the unsupported error. `indices` is
// scratch space whose capacity is reused between pages.
std::expected<void, ColumnarError> decode_values(const PageValues& page, const PageContext& context,
                                                 const Values* dict, std::vector<std::uint32_t>& indices,
                                                 Values& out) {
  const PhysicalType type = context.physical;
  const int width = physical_width(type, context.type_length);
  // Has to come before the switch: such a page may lack a dictionary or even the bit width byte,
  // and would be refused there.
  if (page.count == 0) return {};  // a page of nulls and empty lists needs no values
  switch (page.encoding) {
    case Encoding::Plain: return decode_plain(page.bytes, page.count, type, context.type_length, out);
    // Both names have the same layout in a data page: one byte with the bit width of the indices,
    // then the hybrid runs up to the end of the page, without a length in front.
    case Encoding::PlainDictionary:
    case Encoding::RleDictionary: {
      if (dict == nullptr) return std::unexpected(bad("dictionary-encoded page without a dictionary page"));
      if (page.bytes.empty()) return std::unexpected(bad("dictionary indices missing"));
      indices.clear();
      if (auto ok = decode_hybrid(page.bytes.subspan(1), page.bytes[0], page.count, indices); !ok) return ok;
      return gather(*dict, indices, out);
    }
    // Unlike dictionary indices, these runs are preceded by a four-byte length, and the bit width
    // is fixed at 1 rather than stored.
    case Encoding::Rle: {
      if (type != PhysicalType::Boolean) return std::unexpected(ColumnarError::unsupported("encoding RLE for non-boolean values"));
      if (page.bytes.size() < 4) return std::unexpected(bad("RLE booleans without their length"));
      const std::uint32_t n = load_le32(page.bytes.data());
      if (n > page.bytes.size() - 4) return std::unexpected(bad("RLE booleans past the end of the page"));
      indices.clear();
      if (auto ok = decode_hybrid(page.bytes.subspan(4, n), 1, page.count, indices); !ok) return ok;
      for (const std::uint32_t b : indices) out.fixed.push_back(static_cast<std::uint8_t>(b));
      return {};
    }
    case Encoding::DeltaBinaryPacked: {
      if (type != PhysicalType::Int32 && type != PhysicalType::Int64) break;
      std::vector<std::uint64_t> v;
      // The count is not yet confirmed by the encoded data, so the reservation is capped at 2^20
      // entries (8 MiB); beyond that the vector grows as values are really decoded.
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
                                                    context.column + "'"));
}

// Counts the definition levels at the maximum (the page's non-null values), checking every
// level on the way; an RLE run counts in one step.
std::expected<std::size_t, ColumnarError> count_present(std::span<const std::uint8_t> def, std::int16_t max_def,
                                                        std::size_t count) {
  // A level below the maximum means a null or an empty list somewhere on the path, which has no
  // stored value. With a maximum of 2, a run of 100 levels at 2 adds 100 and a run at 1 adds
  // nothing.
  const auto max = static_cast<std::uint32_t>(max_def);
  HybridDecoder decoder(def, level_bit_width(max), count, max);
  std::size_t present = 0;
  while (true) {
    auto run = decoder.peek();
    if (!run) return std::unexpected(bad("definition levels: " + run.error()));
    if (run->length == 0) return present;
    if (run->values == nullptr) {
      present += run->value == max ? run->length : 0;
    } else {
      for (std::size_t i = 0; i < run->length; ++i) present += run->values[i] == max ? 1 : 0;
    }
    decoder.skip(run->length);
  }
}

// INT32 values narrowed to Out, each checked against Out's range.
template <class Out>
std::expected<void, ColumnarError> narrow_int32(std::span<const std::uint8_t> in, std::size_t count,
                                                std::vector<std::uint8_t>& out) {
  // Replaces the contents of `out` instead of appending. The caller must have made sure that `in`
  // holds `count` values of four bytes.
  out.resize(count * sizeof(Out));
  auto* dst = reinterpret_cast<Out*>(out.data());
  const std::uint8_t* src = in.data();
  constexpr std::int32_t lo = std::numeric_limits<Out>::min();
  constexpr std::int32_t hi = std::numeric_limits<Out>::max();
  // Range failures are gathered in a flag so that the conversion loop has no early exit; values
  // cut short by the cast do not matter, because an error is returned for the page.
  bool in_range = true;
  for (std::size_t i = 0; i < count; ++i) {
    std::int32_t v = 0;
    // Copied through memcpy because the values may lie at any alignment within the page.
    std::memcpy(&v, src + 4 * i, 4);
    in_range &= v >= lo && v <= hi;
    dst[i] = static_cast<Out>(v);
  }
  if (in_range) return {};
  // Reached only after a failure, to find the first offending value for the message.
  for (std::size_t i = 0; i < count; ++i) {
    std::int32_t v = 0;
    std::memcpy(&v, src + 4 * i, 4);
    if (v < lo || v > hi) return std::unexpected(bad("value " + std::to_string(v) + " outside the range of its type"));
  }
  return {};
}

// leaf_layout gives narrowed columns a width of 1 or 2, so whatever is not 1 is taken as 2.
// Signedness selects the range: 200 passes as unsigned 8-bit but not as signed.
std::expected<void, ColumnarError> narrow(const LeafLayout& layout, std::span<const std::uint8_t> in,
                                          std::size_t count, std::vector<std::uint8_t>& out) {
  if (layout.width == 1) {
    return layout.is_signed ? narrow_int32<std::int8_t>(in, count, out) : narrow_int32<std::uint8_t>(in, count, out);
  }
  return layout.is_signed ? narrow_int32<std::int16_t>(in, count, out) : narrow_int32<std::uint16_t>(in, count, out);
}

// The page's non-null values into the leaf's Arrow layout; PLAIN fixed-width values that need
// no conversion stay where they are.
std::expected<void, ColumnarError> decode_page_values(const PageValues& values, const PageContext& context,
                                                      const Values* dictionary, DecodedPage& page) {
  // A DecodedPage can be reused, so the results of the page before are dropped first. Otherwise
  // the decoders would append to old values and `fixed` could still point at them.
  page.decoded.width = physical_width(context.physical, context.type_length);
  page.decoded.clear();
  page.fixed = {};
  const LeafLayout& layout = context.layout;
  // Booleans are left out because their bits must be expanded, and byte arrays because their
  // lengths are mixed in with the data; both go through decode_values.
  const bool fixed_layout = layout.kind == LeafLayout::Kind::Fixed || layout.kind == LeafLayout::Kind::Narrow;
  if (values.encoding == Encoding::Plain && fixed_layout && values.count > 0) {
    const auto width = static_cast<std::size_t>(page.decoded.width);
    if (width == 0) return std::unexpected(bad("fixed-length values of width 0"));
    if (values.count > values.bytes.size() / width) return std::unexpected(bad("PLAIN values past the end of the page"));
    const auto stored = values.bytes.first(values.count * width);
    // `fixed` becomes a view into the page's body or decompressed buffer, so it is valid only
    // while that buffer is neither changed nor freed.
    if (layout.kind == LeafLayout::Kind::Fixed) {
      page.fixed = stored;
      return {};
    }
    if (auto ok = narrow(layout, stored, values.count, page.converted); !ok) return ok;
    page.fixed = page.converted;
    return {};
  }
  if (auto ok = decode_values(values, context, dictionary, page.indices, page.decoded); !ok) return ok;
  // Holds the result to the number of non-null entries whichever encoding was used, so that levels
  // and values cannot drift apart.
  if (page.decoded.size() != values.count) {
    return std::unexpected(bad(std::to_string(page.decoded.size()) + " values for " + std::to_string(values.count) +
                               " non-null entries"));
  }
  // Variable-length values are left in `decoded.data` and `decoded.offsets`, and `fixed` stays
  // empty for them.
  if (layout.kind == LeafLayout::Kind::Binary || layout.kind == LeafLayout::Kind::LargeBinary) return {};
  if (layout.kind == LeafLayout::Kind::Narrow) {
    if (auto ok = narrow(layout, page.decoded.fixed, values.count, page.converted); !ok) return ok;
    page.fixed = page.converted;
  } else {
    page.fixed = page.decoded.fixed;
  }
  return {};
}

}  // namespace

// Decides how a leaf's stored values become Arrow values: Fixed when the bytes are the same in
// both, Narrow when INT32 must shrink, Boolean for expanded bits, and the binary kinds for offsets
// and data. Pairs of types not listed are refused.
std::expected<LeafLayout, ColumnarError> leaf_layout(const ColumnPlan& plan, const DataType& type) {
  const TypeId id = type.id();
  auto mismatch = [&] {
    return std::unexpected(ColumnarError::invalid("Parquet column '" + (plan.path.empty() ? std::string() : plan.path.front()) +
                                                  "': cannot be read as " + type.to_string()));
  };
  using Kind = LeafLayout::Kind;
  switch (plan.physical) {
    case PhysicalType::Boolean:
      if (id != TypeId::Bool) return mismatch();
      return LeafLayout{Kind::Boolean, 1, false};
    case PhysicalType::Int32:
      // Parquet has no physical type below 32 bits, so 8-bit and 16-bit integers are stored as
      // INT32 and need the range check in narrow.
      switch (id) {
        case TypeId::Int8: return LeafLayout{Kind::Narrow, 1, true};
        case TypeId::Int16: return LeafLayout{Kind::Narrow, 2, true};
        case TypeId::UInt8: return LeafLayout{Kind::Narrow, 1, false};
        case TypeId::UInt16: return LeafLayout{Kind::Narrow, 2, false};
        // Signed and unsigned 32-bit values have the same bytes, so both are taken unchanged; the
        // signedness given here has no effect on that.
        case TypeId::Int32:
        case TypeId::UInt32: return LeafLayout{Kind::Fixed, 4, true};
        default: return mismatch();
      }
    case PhysicalType::Int64:
      if (id != TypeId::Int64 && id != TypeId::UInt64 && id != TypeId::Timestamp) return mismatch();
      return LeafLayout{Kind::Fixed, 8, true};
    case PhysicalType::Float:
      if (id != TypeId::Float32) return mismatch();
      return LeafLayout{Kind::Fixed, 4, true};
    case PhysicalType::Double:
      if (id != TypeId::Float64) return mismatch();
      return LeafLayout{Kind::Fixed, 8, true};
    case PhysicalType::FixedLenByteArray:
      // The lengths must agree, since values are copied as blocks of this width, and a width of 0
      // could not be divided by.
      if (id != TypeId::FixedSizeBinary || type.byte_width() != plan.type_length || plan.type_length <= 0) {
        return mismatch();
      }
      return LeafLayout{Kind::Fixed, static_cast<std::size_t>(plan.type_length), true};
    case PhysicalType::ByteArray:
      if (id == TypeId::Utf8 || id == TypeId::Binary) return LeafLayout{Kind::Binary, 0, true};
      if (id == TypeId::LargeUtf8 || id == TypeId::LargeBinary) return LeafLayout{Kind::LargeBinary, 0, true};
      return mismatch();
    case PhysicalType::Int96: return mismatch();
  }
  return mismatch();
}

// Decompresses the dictionary and decodes it into `out`, replacing what was there. This must
// happen before data pages that refer to it are decoded.
std::expected<void, ColumnarError> load_dictionary_page(std::span<const std::uint8_t> body, const PageHeader& header,
                                                        const PageContext& context, Values& out) {
  if (!header.dictionary_page_header) return std::unexpected(bad("dictionary page without its header"));
  const auto& dh = *header.dictionary_page_header;
  if (dh.num_values < 0) return std::unexpected(bad("negative dictionary size"));
  // In a dictionary page PLAIN_DICTIONARY is the older label for plain values, so both are decoded
  // by decode_plain.
  if (dh.encoding != Encoding::Plain && dh.encoding != Encoding::PlainDictionary) {
    return std::unexpected(ColumnarError::unsupported("dictionary encoding " + encoding_name(dh.encoding)));
  }
  // Checked before the cast, which would turn -1 into an enormous size.
  if (header.uncompressed_page_size < 0) return std::unexpected(bad("negative page size"));
  std::vector<std::uint8_t> bytes;
  if (auto ok = decompress(context.codec, body, static_cast<std::size_t>(header.uncompressed_page_size), bytes); !ok) {
    return std::unexpected(ok.error());
  }
  // gather later reads this width to tell fixed-size entries from variable-length ones.
  out.width = physical_width(context.physical, context.type_length);
  out.clear();
  return decode_plain(bytes, static_cast<std::size_t>(dh.num_values), context.physical, context.type_length, out);
}

// Reads a page's body, splits it into repetition levels, definition levels and values, counts the
// non-null entries and decodes that many. `page` owns the buffers that its spans point into, so it
// must outlive their use. The sizes in the job's header must not be negative.
std::expected<void, ColumnarError> load_data_page(const ByteSource& source, const PageJob& job,
                                                  const PageContext& context, const Values* dictionary,
                                                  DecodedPage& page) {
  const PageHeader& header = job.header;
  const auto csize = static_cast<std::size_t>(header.compressed_page_size);
  const auto usize = static_cast<std::size_t>(header.uncompressed_page_size);
  page.body.resize(csize);
  if (auto ok = source.read_at(job.offset, page.body); !ok) return std::unexpected(ok.error());
  const std::span<const std::uint8_t> body(page.body);
  // Columns without levels do not set these below, so views left from an earlier page must be
  // cleared.
  page.rep = {};
  page.def = {};
  std::span<const std::uint8_t> value_bytes;
  Encoding encoding = Encoding::Plain;
  if (header.type == PageType::DataPage) {
    if (!header.data_page_header) return std::unexpected(bad("data page without its header"));
    const auto& h = *header.data_page_header;
    if (h.num_values < 0) return std::unexpected(bad("negative page value count"));
    page.num_levels = static_cast<std::size_t>(h.num_values);
    encoding = h.encoding;
    std::span<const std::uint8_t> rest = body;
    // In this page version levels and values are compressed together, so everything is
    // decompressed before the levels can be found. Without a codec, `rest` keeps pointing at the
    // body and nothing is copied.
    if (context.codec != CompressionCodec::Uncompressed) {
      if (auto ok = decompress(context.codec, body, usize, page.decompressed); !ok) return ok;
      rest = page.decompressed;
    } else if (body.size() != usize) {
      return std::unexpected(bad("uncompressed page of the wrong size"));
    }
    // Cuts one level section off the front of `rest`. With a stored length of 6, the levels are
    // bytes 4 to 9 and `rest` continues at byte 10.
    auto take_levels = [&](Encoding e, std::int16_t max, std::span<const std::uint8_t>& slot) -> std::expected<void, ColumnarError> {
      // A maximum level of 0 means the page has no such section at all, not even a length, so
      // nothing may be consumed.
      if (max == 0) return {};
      if (e != Encoding::Rle) return std::unexpected(ColumnarError::unsupported("level encoding " + encoding_name(e)));
      if (rest.size() < 4) return std::unexpected(bad("levels without their length"));
      const std::uint32_t n = load_le32(rest.data());
      if (n > rest.size() - 4) return std::unexpected(bad("levels past the end of the page"));
      slot = rest.subspan(4, n);
      rest = rest.subspan(4 + n);
      return {};
    };
    // Repetition levels are stored before definition levels; taking them in the other order would
    // swap the two.
    if (auto ok = take_levels(h.repetition_level_encoding, context.max_rep, page.rep); !ok) return ok;
    if (auto ok = take_levels(h.definition_level_encoding, context.max_def, page.def); !ok) return ok;
    value_bytes = rest;
  } else {
    if (!header.data_page_header_v2) return std::unexpected(bad("data page without its header"));
    const auto& h = *header.data_page_header_v2;
    if (h.num_values < 0) return std::unexpected(bad("negative page value count"));
    page.num_levels = static_cast<std::size_t>(h.num_values);
    encoding = h.encoding;
    // Widened to 64 bits so that the sum of two large lengths cannot overflow. The sum is compared
    // with both page sizes because it is subtracted from each of them below.
    const std::int64_t rl = h.repetition_levels_byte_length;
    const std::int64_t dl = h.definition_levels_byte_length;
    if (rl < 0 || dl < 0 || rl + dl > static_cast<std::int64_t>(csize) || rl + dl > static_cast<std::int64_t>(usize)) {
      return std::unexpected(bad("level lengths past the page"));
    }
    // In this version the levels are never compressed and have no length in front, as the header
    // gives their sizes.
    page.rep = body.subspan(0, static_cast<std::size_t>(rl));
    page.def = body.subspan(static_cast<std::size_t>(rl), static_cast<std::size_t>(dl));
    const auto compressed = body.subspan(static_cast<std::size_t>(rl + dl));
    // The uncompressed size includes the levels: with 1000 bytes in all and levels of 20 and 30,
    // the values must decompress to 950.
    const auto raw_size = usize - static_cast<std::size_t>(rl + dl);
    // A page can be stored uncompressed even if its column has a codec, so the page's own flag is
    // consulted too.
    if (h.is_compressed && context.codec != CompressionCodec::Uncompressed) {
      if (auto ok = decompress(context.codec, compressed, raw_size, page.decompressed); !ok) return ok;
      value_bytes = page.decompressed;
    } else {
      if (compressed.size() != raw_size) return std::unexpected(bad("uncompressed page of the wrong size"));
      value_bytes = compressed;
    }
  }
  // Without definition levels nothing can be null, so each level entry has a value.
  page.num_present = page.num_levels;
  if (context.max_def > 0) {
    // Must come before the values are decoded, since the decoders need the number of stored values
    // and the page header gives only the number of entries, nulls included.
    auto present = count_present(page.def, context.max_def, page.num_levels);
    if (!present) return std::unexpected(present.error());
    page.num_present = *present;
  }
  return decode_page_values({encoding, value_bytes, page.num_present}, context, dictionary, page);
}

}  // namespace columnar::parquet::reader
