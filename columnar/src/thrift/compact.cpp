/*
 * Writes and reads values in the Thrift compact protocol, where integers are variable-length and
 * field ids are stored as differences from the previous field. Writer and reader each keep the
 * last field id and a stack of the enclosing structs' ids, so struct_begin and struct_end must be
 * paired around the fields of every struct. The writer appends to a byte buffer; the reader moves
 * a position through its input and reports truncated or malformed data as an error result. Unknown
 * fields can be passed over with skip, which walks nested values recursively.
 */
#include "columnar/thrift_compact.hpp"

#include <bit>
#include <cstring>
#include <limits>

namespace columnar::thrift {

namespace {

// Folds the sign into the lowest bit so that small negative numbers stay short as varints: 0, -1,
// 1, -2 become 0, 1, 2, 3.
std::uint64_t zigzag(std::int64_t v) {
  return (static_cast<std::uint64_t>(v) << 1) ^ static_cast<std::uint64_t>(v >> 63);
}

std::int64_t unzigzag(std::uint64_t v) {
  // The low bit selects a mask of all zeros or all ones: 3 gives 1 ^ -1 = -2.
  return static_cast<std::int64_t>(v >> 1) ^ -static_cast<std::int64_t>(v & 1);
}

ColumnarError fail(const std::string& text) {
  return ColumnarError::invalid("Thrift compact data: " + text);
}

// Stop passes this test, as a field header may hold it; element_type rejects it for containers.
bool is_valid_type(std::uint8_t t) { return t <= static_cast<std::uint8_t>(CType::Struct); }

}  // namespace

// ---------------------------------------------------------------------------------------------
// Encoder

void CompactWriter::varint(std::uint64_t value) {
  // Emits seven bits at a time, lowest first, with the top bit set while more follow. 300 becomes
  // 0xAC 0x02, and zero still takes one byte.
  while (value >= 0x80) {
    out_.push_back(static_cast<std::uint8_t>(value | 0x80));
    value >>= 7;
  }
  out_.push_back(static_cast<std::uint8_t>(value));
}

void CompactWriter::struct_begin() {
  // Ids in the nested struct count from 0 again; the outer id is saved so that the next outer
  // field's difference comes out right.
  last_ids_.push_back(last_id_);
  last_id_ = 0;
}

void CompactWriter::struct_end() {
  out_.push_back(static_cast<std::uint8_t>(CType::Stop));
  if (!last_ids_.empty()) {
    last_id_ = last_ids_.back();
    last_ids_.pop_back();
  } else {
    last_id_ = 0;
  }
}

void CompactWriter::field_begin(CType type, std::int16_t id) {
  // Computed as int because the difference of two 16-bit ids may not fit in 16 bits.
  const int delta = static_cast<int>(id) - static_cast<int>(last_id_);
  const auto t = static_cast<std::uint8_t>(type);
  if (delta > 0 && delta <= 15) {
    // Short form: going from id 1 to id 4 stores 3 in the high nibble, with the type in the low
    // one.
    out_.push_back(static_cast<std::uint8_t>((delta << 4) | t));
  } else {
    // A repeated, lower or more than 15 higher id takes the long form. Its zero high nibble tells
    // the reader that the full id follows.
    out_.push_back(t);
    varint(zigzag(id));
  }
  last_id_ = id;
}

void CompactWriter::field_bool(std::int16_t id, bool value) {
  // The header's type carries the value, so no value byte follows. Bools inside containers go
  // through write_bool instead.
  field_begin(value ? CType::BoolTrue : CType::BoolFalse, id);
}

void CompactWriter::field_i32(std::int16_t id, std::int32_t value) {
  field_begin(CType::I32, id);
  write_i32(value);
}

void CompactWriter::field_i64(std::int16_t id, std::int64_t value) {
  field_begin(CType::I64, id);
  write_i64(value);
}

void CompactWriter::field_byte(std::int16_t id, std::int8_t value) {
  field_begin(CType::Byte, id);
  write_byte(value);
}

void CompactWriter::field_binary(std::int16_t id, std::string_view value) {
  field_begin(CType::Binary, id);
  write_binary(value);
}

void CompactWriter::field_binary(std::int16_t id, std::span<const std::uint8_t> value) {
  field_begin(CType::Binary, id);
  write_binary(value);
}

void CompactWriter::field_double(std::int16_t id, double value) {
  field_begin(CType::Double, id);
  write_double(value);
}

void CompactWriter::list_begin(CType element, std::uint32_t size) {
  const auto t = static_cast<std::uint8_t>(element);
  // Sizes up to 14 fit in the high nibble, and 15 there announces a varint: 3 elements give 0x30
  // plus the type, 20 give 0xF0 plus the type and then 0x14.
  if (size < 15) {
    out_.push_back(static_cast<std::uint8_t>((size << 4) | t));
  } else {
    out_.push_back(static_cast<std::uint8_t>(0xF0 | t));
    varint(size);
  }
}

void CompactWriter::map_begin(CType key, CType value, std::uint32_t size) {
  if (size == 0) {
    // An empty map is this single byte, without key and value types; map_begin in the reader
    // relies on that.
    out_.push_back(0);
    return;
  }
  varint(size);
  out_.push_back(static_cast<std::uint8_t>((static_cast<std::uint8_t>(key) << 4) |
                                           static_cast<std::uint8_t>(value)));
}

void CompactWriter::write_bool(bool value) { out_.push_back(value ? 1 : 2); }
void CompactWriter::write_byte(std::int8_t value) { out_.push_back(static_cast<std::uint8_t>(value)); }
void CompactWriter::write_i16(std::int16_t value) { varint(zigzag(value)); }
void CompactWriter::write_i32(std::int32_t value) { varint(zigzag(value)); }
void CompactWriter::write_i64(std::int64_t value) { varint(zigzag(value)); }

void CompactWriter::write_double(double value) {
  const auto bits = std::bit_cast<std::uint64_t>(value);
  // Shifting puts the lowest byte first whatever the byte order of the host.
  for (int i = 0; i < 8; ++i) out_.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
}

void CompactWriter::write_binary(std::string_view value) {
  varint(value.size());
  out_.insert(out_.end(), value.begin(), value.end());
}

void CompactWriter::write_binary(std::span<const std::uint8_t> value) {
  varint(value.size());
  out_.insert(out_.end(), value.begin(), value.end());
}

// ---------------------------------------------------------------------------------------------
// Decoder

Result<std::uint64_t> CompactReader::varint(unsigned max_bytes) {
  // `max_bytes` bounds how far a run of continuation bits is followed. Callers pass at most 10, so
  // the largest shift is 63 and stays defined. Values wider than the target are still possible,
  // five bytes holding 35 bits, so the narrower integer readers check the range afterwards.
  std::uint64_t result = 0;
  for (unsigned i = 0; i < max_bytes; ++i) {
    if (pos_ >= input_.size()) return std::unexpected(fail("unexpected end of input in varint"));
    const std::uint8_t byte = input_[pos_++];
    result |= static_cast<std::uint64_t>(byte & 0x7F) << (7 * i);
    if ((byte & 0x80) == 0) return result;
  }
  return std::unexpected(fail("varint too long"));
}

Result<void> CompactReader::struct_begin() {
  // The stack's size is the current nesting depth, so this test also limits the recursion of
  // skip_value.
  if (last_ids_.size() >= max_depth_) {
    return std::unexpected(fail("nesting deeper than " + std::to_string(max_depth_) + " levels"));
  }
  last_ids_.push_back(last_id_);
  last_id_ = 0;
  return {};
}

Result<void> CompactReader::struct_end() {
  if (last_ids_.empty()) return std::unexpected(fail("struct end without a struct"));
  last_id_ = last_ids_.back();
  last_ids_.pop_back();
  return {};
}

Result<FieldHeader> CompactReader::field_begin() {
  if (pos_ >= input_.size()) return std::unexpected(fail("unexpected end of input in field header"));
  const std::uint8_t byte = input_[pos_++];
  const std::uint8_t t = byte & 0x0F;
  if (!is_valid_type(t)) {
    return std::unexpected(fail("invalid field type " + std::to_string(t)));
  }
  FieldHeader h;
  h.type = static_cast<CType>(t);
  if (h.type == CType::Stop) {
    // A stop byte has no id, so its high nibble must be zero. `last_id_` is left alone because
    // struct_end restores the outer one.
    if ((byte & 0xF0) != 0) return std::unexpected(fail("malformed stop byte"));
    return h;
  }
  const std::uint8_t delta = byte >> 4;
  if (delta != 0) {
    // Added as int so that an overflow is seen rather than wrapped: last id 32760 with a
    // difference of 10 gives 32770, above the limit of 32767.
    const int id = static_cast<int>(last_id_) + delta;
    if (id > std::numeric_limits<std::int16_t>::max()) {
      return std::unexpected(fail("field id out of range"));
    }
    h.id = static_cast<std::int16_t>(id);
  } else {
    // Three bytes hold 21 bits, enough for any zigzag-coded 16-bit id.
    auto raw = varint(3);
    if (!raw) return std::unexpected(raw.error());
    const std::int64_t id = unzigzag(*raw);
    if (id < std::numeric_limits<std::int16_t>::min() ||
        id > std::numeric_limits<std::int16_t>::max()) {
      return std::unexpected(fail("field id out of range"));
    }
    h.id = static_cast<std::int16_t>(id);
  }
  last_id_ = h.id;
  if (h.type == CType::BoolTrue || h.type == CType::BoolFalse) {
    // The value is complete with the header, so the caller must take it from here and not call
    // read_bool for this field.
    h.bool_value = h.type == CType::BoolTrue;
  }
  return h;
}

Result<CType> CompactReader::element_type(std::uint8_t nibble) {
  // Zero is the stop marker, which no element can have as its type.
  if (nibble == 0 || !is_valid_type(nibble)) {
    return std::unexpected(fail("invalid container element type " + std::to_string(nibble)));
  }
  return static_cast<CType>(nibble);
}

Result<ListHeader> CompactReader::list_begin() {
  if (pos_ >= input_.size()) return std::unexpected(fail("unexpected end of input in list header"));
  const std::uint8_t byte = input_[pos_++];
  auto element = element_type(byte & 0x0F);
  if (!element) return std::unexpected(element.error());
  std::uint64_t size = byte >> 4;
  // 15 is not a size but the sign that the real one follows as a varint.
  if (size == 15) {
    auto s = varint(5);
    if (!s) return std::unexpected(s.error());
    size = *s;
  }
  // Every element takes at least one byte, so a larger count cannot be genuine.
  if (size > remaining()) {
    return std::unexpected(fail("list of " + std::to_string(size) + " elements exceeds the " +
                                std::to_string(remaining()) + " bytes left"));
  }
  return ListHeader{*element, static_cast<std::uint32_t>(size)};
}

Result<MapHeader> CompactReader::map_begin() {
  auto s = varint(5);
  if (!s) return std::unexpected(s.error());
  // Has to return before the type byte is read, since an empty map has none.
  if (*s == 0) return MapHeader{};
  if (pos_ >= input_.size()) return std::unexpected(fail("unexpected end of input in map header"));
  const std::uint8_t types = input_[pos_++];
  auto key = element_type(types >> 4);
  if (!key) return std::unexpected(key.error());
  auto value = element_type(types & 0x0F);
  if (!value) return std::unexpected(value.error());
  // An entry takes at least one byte for the key and one for the value, so 9 bytes left allow at
  // most 4 entries. Dividing avoids the overflow that doubling the count could bring.
  if (*s > remaining() / 2) {
    return std::unexpected(fail("map of " + std::to_string(*s) + " entries exceeds the " +
                                std::to_string(remaining()) + " bytes left"));
  }
  return MapHeader{*key, *value, static_cast<std::uint32_t>(*s)};
}

Result<bool> CompactReader::read_bool() {
  if (pos_ >= input_.size()) return std::unexpected(fail("unexpected end of input in bool"));
  const std::uint8_t byte = input_[pos_++];
  if (byte == 1) return true;
  // Zero is accepted as false besides the 2 that write_bool emits.
  if (byte == 0 || byte == 2) return false;
  return std::unexpected(fail("invalid bool value " + std::to_string(byte)));
}

Result<std::int8_t> CompactReader::read_byte() {
  if (pos_ >= input_.size()) return std::unexpected(fail("unexpected end of input in byte"));
  return static_cast<std::int8_t>(input_[pos_++]);
}

Result<std::int16_t> CompactReader::read_i16() {
  auto raw = varint(3);
  if (!raw) return std::unexpected(raw.error());
  const std::int64_t v = unzigzag(*raw);
  if (v < std::numeric_limits<std::int16_t>::min() || v > std::numeric_limits<std::int16_t>::max()) {
    return std::unexpected(fail("i16 value out of range"));
  }
  return static_cast<std::int16_t>(v);
}

Result<std::int32_t> CompactReader::read_i32() {
  auto raw = varint(5);
  if (!raw) return std::unexpected(raw.error());
  const std::int64_t v = unzigzag(*raw);
  if (v < std::numeric_limits<std::int32_t>::min() || v > std::numeric_limits<std::int32_t>::max()) {
    return std::unexpected(fail("i32 value out of range"));
  }
  return static_cast<std::int32_t>(v);
}

Result<std::int64_t> CompactReader::read_i64() {
  auto raw = varint(10);
  if (!raw) return std::unexpected(raw.error());
  return unzigzag(*raw);
}

Result<double> CompactReader::read_double() {
  // The loop below indexes the input directly, so all eight bytes must be known to exist first.
  if (remaining() < 8) return std::unexpected(fail("unexpected end of input in double"));
  std::uint64_t bits = 0;
  for (int i = 0; i < 8; ++i) bits |= static_cast<std::uint64_t>(input_[pos_ + i]) << (8 * i);
  pos_ += 8;
  return std::bit_cast<double>(bits);
}

// Returns a window into the input without copying, valid only as long as the input buffer.
// read_string and read_bytes build on it and return copies.
Result<std::span<const std::uint8_t>> CompactReader::binary_view() {
  auto len = varint(5);
  if (!len) return std::unexpected(len.error());
  if (*len > remaining()) {
    return std::unexpected(fail("binary of " + std::to_string(*len) + " bytes exceeds the " +
                                std::to_string(remaining()) + " bytes left"));
  }
  auto view = input_.subspan(pos_, static_cast<std::size_t>(*len));
  pos_ += static_cast<std::size_t>(*len);
  return view;
}

Result<std::string> CompactReader::read_string() {
  auto view = binary_view();
  if (!view) return std::unexpected(view.error());
  return std::string(reinterpret_cast<const char*>(view->data()), view->size());
}

Result<std::vector<std::uint8_t>> CompactReader::read_bytes() {
  auto view = binary_view();
  if (!view) return std::unexpected(view.error());
  return std::vector<std::uint8_t>(view->begin(), view->end());
}

// Treats the value as a struct field, whose header has already been read.
Result<void> CompactReader::skip(CType type) { return skip_value(type, false); }

Result<void> CompactReader::skip_value(CType type, bool in_container) {
  switch (type) {
    case CType::Stop:
      return std::unexpected(fail("cannot skip a value of type stop"));
    case CType::BoolTrue:
    case CType::BoolFalse:
      // A bool takes a byte only as a container element; reading one for a field would swallow the
      // next field's header.
      if (in_container) {
        auto b = read_bool();
        if (!b) return std::unexpected(b.error());
      }
      return {};
    case CType::Byte: {
      auto v = read_byte();
      if (!v) return std::unexpected(v.error());
      return {};
    }
    case CType::I16:
    case CType::I32:
    case CType::I64: {
      // The three widths share one encoding, so the longest limit serves them all and the value's
      // range is not checked.
      auto v = varint(10);
      if (!v) return std::unexpected(v.error());
      return {};
    }
    case CType::Double: {
      auto v = read_double();
      if (!v) return std::unexpected(v.error());
      return {};
    }
    case CType::Binary: {
      auto v = binary_view();
      if (!v) return std::unexpected(v.error());
      return {};
    }
    case CType::List:
    case CType::Set: {
      // Containers count towards the nesting limit like structs do.
      if (auto r = struct_begin(); !r) return r;
      auto h = list_begin();
      // An early return leaves the level pushed and the position inside the value, so decoding
      // cannot resume after an error.
      if (!h) return std::unexpected(h.error());
      for (std::uint32_t i = 0; i < h->size; ++i) {
        if (auto r = skip_value(h->element, true); !r) return r;
      }
      return struct_end();
    }
    case CType::Map: {
      if (auto r = struct_begin(); !r) return r;
      auto h = map_begin();
      if (!h) return std::unexpected(h.error());
      // Keys and values alternate in the data and must be skipped in that order.
      for (std::uint32_t i = 0; i < h->size; ++i) {
        if (auto r = skip_value(h->key, true); !r) return r;
        if (auto r = skip_value(h->value, true); !r) return r;
      }
      return struct_end();
    }
    case CType::Struct: {
      if (auto r = struct_begin(); !r) return r;
      while (true) {
        auto f = field_begin();
        if (!f) return std::unexpected(f.error());
        if (f->type == CType::Stop) break;
        // Each nested value is a field again, hence false: its bools sit in their headers.
        if (auto r = skip_value(f->type, false); !r) return r;
      }
      return struct_end();
    }
  }
  // Reached only when `type` holds a number outside the enumerators handled above.
  return std::unexpected(fail("unknown type"));
}

}  // namespace columnar::thrift
