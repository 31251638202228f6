/*
 * Converts Parquet file footers, page headers and statistics between C++ structs and Thrift
 * compact bytes. Encoders walk a struct and write its fields by id through a CompactWriter,
 * leaving out optional members that are not set. Decoders pass a lambda to read_struct, which
 * calls it for each field and skips what it declines, so unknown fields do no harm. Required
 * fields are tracked with flags or a bit mask and tested after the struct ends, and the first
 * error travels up through all nested decoders. Field ids and wire types must agree between the
 * two halves, since nothing else links them.
 */
#include "columnar/parquet_metadata.hpp"

#include <utility>

namespace columnar::parquet {

using thrift::CompactReader;
using thrift::CompactWriter;
using thrift::CType;
using thrift::FieldHeader;
using thrift::Result;

namespace {

// ---------------------------------------------------------------------------------------------
// Encoding

void put_enum(CompactWriter& w, std::int16_t id, auto value) {
  // Enums travel as plain 32-bit integers; read_enum is the counterpart.
  w.field_i32(id, static_cast<std::int32_t>(value));
}

void put_bytes(CompactWriter& w, std::int16_t id, const std::vector<std::uint8_t>& v) {
  w.field_binary(id, std::span<const std::uint8_t>(v));
}

// Writes a struct field with no content, for members whose presence alone carries the meaning.
void encode_empty_struct_field(CompactWriter& w, std::int16_t id) {
  w.field_begin(CType::Struct, id);
  w.struct_begin();
  w.struct_end();
}

// Writes the type as a struct holding at most one field, whose id names the kind. The ids must
// match the switch in decode_logical.
void encode_logical(CompactWriter& w, const LogicalType& t) {
  w.struct_begin();
  switch (t.kind) {
    case LogicalType::Kind::String: encode_empty_struct_field(w, 1); break;
    case LogicalType::Kind::Map: encode_empty_struct_field(w, 2); break;
    case LogicalType::Kind::List: encode_empty_struct_field(w, 3); break;
    case LogicalType::Kind::Enum: encode_empty_struct_field(w, 4); break;
    case LogicalType::Kind::Integer:
      // Integer is the one kind here with contents. Both fields are written every time because
      // decode_logical rejects the member when either is absent.
      w.field_begin(CType::Struct, 10);
      w.struct_begin();
      w.field_byte(1, t.bit_width);
      w.field_bool(2, t.is_signed);
      w.struct_end();
      break;
    case LogicalType::Kind::Other:
      // A member this codec does not know goes back under its own id (any id but 0, which
      // stands for no member), so that decoding the bytes again gives the same type.
      if (t.other_id != 0) encode_empty_struct_field(w, t.other_id);
      break;
  }
  w.struct_end();
}

// Writes the name even when it is empty, since decode_schema_element requires the field. The other
// members are optional and are left out when unset, so that unset and zero stay distinct after
// decoding.
void encode_schema_element(CompactWriter& w, const SchemaElement& e) {
  w.struct_begin();
  if (e.type) put_enum(w, 1, *e.type);
  if (e.type_length) w.field_i32(2, *e.type_length);
  if (e.repetition_type) put_enum(w, 3, *e.repetition_type);
  w.field_binary(4, e.name);
  if (e.num_children) w.field_i32(5, *e.num_children);
  if (e.converted_type) put_enum(w, 6, *e.converted_type);
  if (e.scale) w.field_i32(7, *e.scale);
  if (e.precision) w.field_i32(8, *e.precision);
  if (e.field_id) w.field_i32(9, *e.field_id);
  if (e.logical_type) {
    w.field_begin(CType::Struct, 10);
    encode_logical(w, *e.logical_type);
  }
  w.struct_end();
}

// Each member is independent: max and min under ids 1 and 2 are not derived from max_value and
// min_value under 5 and 6, or the other way round. With nothing set the result is an empty struct,
// which decodes again without error.
void encode_statistics(CompactWriter& w, const Statistics& s) {
  w.struct_begin();
  if (s.max) put_bytes(w, 1, *s.max);
  if (s.min) put_bytes(w, 2, *s.min);
  if (s.null_count) w.field_i64(3, *s.null_count);
  if (s.distinct_count) w.field_i64(4, *s.distinct_count);
  if (s.max_value) put_bytes(w, 5, *s.max_value);
  if (s.min_value) put_bytes(w, 6, *s.min_value);
  if (s.is_max_value_exact) w.field_bool(7, *s.is_max_value_exact);
  if (s.is_min_value_exact) w.field_bool(8, *s.is_min_value_exact);
  w.struct_end();
}

// Writes the list even when it is empty. The callers test for that first and omit the field, which
// decodes to the same empty vector.
void encode_key_values(CompactWriter& w, std::int16_t id, const std::vector<KeyValue>& kvs) {
  w.field_begin(CType::List, id);
  w.list_begin(CType::Struct, static_cast<std::uint32_t>(kvs.size()));
  for (const auto& kv : kvs) {
    w.struct_begin();
    w.field_binary(1, kv.key);
    // A key without a value is kept apart from a key with an empty value by leaving field 2 out.
    if (kv.value) w.field_binary(2, *kv.value);
    w.struct_end();
  }
}

// Ids 1 to 7 and 9 are written unconditionally and are the same eight that decode_column_metadata
// requires. A new required field has to be added on both sides.
void encode_column_metadata(CompactWriter& w, const ColumnMetaData& m) {
  w.struct_begin();
  put_enum(w, 1, m.type);
  w.field_begin(CType::List, 2);
  w.list_begin(CType::I32, static_cast<std::uint32_t>(m.encodings.size()));
  // List elements carry no field header of their own; the element type and the count given to
  // list_begin cover them all, so exactly that many values must follow.
  for (auto e : m.encodings) w.write_i32(static_cast<std::int32_t>(e));
  w.field_begin(CType::List, 3);
  w.list_begin(CType::Binary, static_cast<std::uint32_t>(m.path_in_schema.size()));
  for (const auto& p : m.path_in_schema) w.write_binary(p);
  put_enum(w, 4, m.codec);
  w.field_i64(5, m.num_values);
  w.field_i64(6, m.total_uncompressed_size);
  w.field_i64(7, m.total_compressed_size);
  if (!m.key_value_metadata.empty()) encode_key_values(w, 8, m.key_value_metadata);
  w.field_i64(9, m.data_page_offset);
  if (m.index_page_offset) w.field_i64(10, *m.index_page_offset);
  if (m.dictionary_page_offset) w.field_i64(11, *m.dictionary_page_offset);
  if (m.statistics) {
    w.field_begin(CType::Struct, 12);
    encode_statistics(w, *m.statistics);
  }
  // An empty vector is omitted, so decoding does not tell an absent list from an empty one.
  if (!m.encoding_stats.empty()) {
    w.field_begin(CType::List, 13);
    w.list_begin(CType::Struct, static_cast<std::uint32_t>(m.encoding_stats.size()));
    for (const auto& s : m.encoding_stats) {
      w.struct_begin();
      put_enum(w, 1, s.page_type);
      put_enum(w, 2, s.encoding);
      w.field_i32(3, s.count);
      w.struct_end();
    }
  }
  w.struct_end();
}

// Writes the column chunks inline, then the totals. Id 4 is neither written here nor handled by
// decode_row_group, so such a field is lost when a footer is decoded and encoded again.
void encode_row_group(CompactWriter& w, const RowGroup& g) {
  w.struct_begin();
  w.field_begin(CType::List, 1);
  w.list_begin(CType::Struct, static_cast<std::uint32_t>(g.columns.size()));
  for (const auto& c : g.columns) {
    w.struct_begin();
    if (c.file_path) w.field_binary(1, *c.file_path);
    w.field_i64(2, c.file_offset);
    // A chunk may lack its metadata, in which case only the offset and perhaps a path are written.
    if (c.meta_data) {
      w.field_begin(CType::Struct, 3);
      encode_column_metadata(w, *c.meta_data);
    }
    w.struct_end();
  }
  w.field_i64(2, g.total_byte_size);
  w.field_i64(3, g.num_rows);
  if (g.file_offset) w.field_i64(5, *g.file_offset);
  if (g.total_compressed_size) w.field_i64(6, *g.total_compressed_size);
  if (g.ordinal) {
    // The ordinal is the one 16-bit field here, written as a header followed by a bare value; the
    // decoder accepts only that wire type for id 7.
    w.field_begin(CType::I16, 7);
    w.write_i16(*g.ordinal);
  }
  w.struct_end();
}

// ---------------------------------------------------------------------------------------------
// Decoding

#define QV_TRY(expr)                                        \
  do {                                                      \
    if (auto _r = (expr); !_r) return std::unexpected(_r.error()); \
  } while (0)

// Evaluates expr once and either moves its value into target or returns its error from the
// enclosing function. Inside a lambda that means leaving the lambda only; read_struct or read_list
// then passes the error on. When target is an optional, the assignment also marks it as set.
#define QV_ASSIGN(target, expr)                             \
  do {                                                      \
    auto _r = (expr);                                       \
    if (!_r) return std::unexpected(_r.error());            \
    target = std::move(*_r);                                \
  } while (0)

// Builds the error for an absent required field. Decoders that use a bit mask name all their
// required fields together, since one test covers them.
ColumnarError missing(const char* structure, const char* field) {
  return ColumnarError::invalid(std::string("Thrift compact data: required field ") + field +
                                " missing in " + structure);
}

// Reads the fields of one struct; `on_field` returns true when it consumed the value, false
// to have it skipped (unknown id or unexpected wire type).
template <typename F>
Result<void> read_struct(CompactReader& r, F&& on_field) {
  // The begin and end calls must enclose the fields, because structs nest and the reader is shared
  // by all levels. A field that occurs twice reaches on_field twice: a plain member keeps the last
  // value, while a list filled by push_back gets the elements of both.
  QV_TRY(r.struct_begin());
  while (true) {
    auto f = r.field_begin();
    if (!f) return std::unexpected(f.error());
    // Stop marks the end of the struct and has no value to read or skip.
    if (f->type == CType::Stop) break;
    Result<bool> handled = on_field(*f);
    if (!handled) return std::unexpected(handled.error());
    // A callback that returns false must not have read any of the value, or the skip would start
    // in the wrong place and misread everything after it.
    if (!*handled) QV_TRY(r.skip_field(*f));
  }
  return r.struct_end();
}

// Casts the stored integer without comparing it with the known enumerators, so code that switches
// on the result needs a path for other values.
template <typename E>
Result<E> read_enum(CompactReader& r) {
  auto v = r.read_i32();
  if (!v) return std::unexpected(v.error());
  return static_cast<E>(*v);
}

// Reads a list whose elements must have the wire type `element`; `read_one` reads one element.
template <typename F>
Result<bool> read_list(CompactReader& r, CType element, F&& read_one) {
  auto h = r.list_begin();
  if (!h) return std::unexpected(h.error());
  // A list of another element type is read past completely, so the reader ends up at the next
  // field. The caller's vector gains nothing, yet the field counts as consumed.
  if (h->element != element) {
    for (std::uint32_t i = 0; i < h->size; ++i) {
      // Skip elements of an unexpected type one by one.
      QV_TRY(r.skip(h->element == CType::BoolTrue || h->element == CType::BoolFalse
                        ? CType::Byte
                        : h->element));
    }
    return true;
  }
  // No memory is reserved from the claimed size. The vectors grow only as elements are really
  // decoded, so a false count costs nothing by itself.
  for (std::uint32_t i = 0; i < h->size; ++i) QV_TRY(read_one());
  // The list has been consumed on both paths, so callers can return this result directly as the
  // answer of their on_field callback.
  return true;
}

bool is(const FieldHeader& f, CType t) { return f.type == t; }
// In the compact format a boolean field's value is part of its type code. Callers take it from
// bool_value and must not read anything further.
bool is_bool(const FieldHeader& f) { return f.type == CType::BoolTrue || f.type == CType::BoolFalse; }

// Declines every field, so read_struct skips them all. It accepts a struct that does have contents
// and merely ignores them.
Result<void> decode_empty(CompactReader& r) {
  return read_struct(r, [](const FieldHeader&) -> Result<bool> { return false; });
}

// Reads the struct that encode_logical writes and maps its single member's id to a kind. If no
// struct member is present, t stays as it was constructed.
Result<LogicalType> decode_logical(CompactReader& r) {
  LogicalType t;
  bool seen = false;
  auto res = read_struct(r, [&](const FieldHeader& f) -> Result<bool> {
    // Only the first struct member decides the type; later ones, and fields of any other wire
    // type, are skipped.
    if (!is(f, CType::Struct) || seen) return false;
    seen = true;
    switch (f.id) {
      case 1: t.kind = LogicalType::Kind::String; break;
      case 2: t.kind = LogicalType::Kind::Map; break;
      case 3: t.kind = LogicalType::Kind::List; break;
      case 4: t.kind = LogicalType::Kind::Enum; break;
      case 10: {
        t.kind = LogicalType::Kind::Integer;
        bool has_width = false;
        bool has_sign = false;
        // The nested callback reads from the same reader, one struct deeper. The commas inside the
        // lambda do not split the macro argument because the parentheses of the read_struct call
        // enclose them.
        QV_TRY(read_struct(r, [&](const FieldHeader& g) -> Result<bool> {
          if (g.id == 1 && is(g, CType::Byte)) {
            QV_ASSIGN(t.bit_width, r.read_byte());
            has_width = true;
            return true;
          }
          if (g.id == 2 && is_bool(g)) {
            t.is_signed = g.bool_value;
            has_sign = true;
            return true;
          }
          return false;
        }));
        // Both parts are required: a width without a sign flag would leave the integer type
        // ambiguous.
        if (!has_width) return std::unexpected(missing("IntType", "bitWidth"));
        if (!has_sign) return std::unexpected(missing("IntType", "isSigned"));
        // The nested read_struct has already consumed this member, so the code must not go on to
        // decode_empty, which would try to read another struct.
        return true;
      }
      default:
        t.kind = LogicalType::Kind::Other;
        // Keeping the id lets encode_logical write the member back under the same number, though
        // its contents are dropped.
        t.other_id = f.id;
        break;
    }
    QV_TRY(decode_empty(r));  // other members' contents are not needed here
    return true;
  });
  if (!res) return std::unexpected(res.error());
  return t;
}

// Fills one node of the schema. The name is the only required field and has its own flag, because
// an empty string could not show whether the field was there.
Result<SchemaElement> decode_schema_element(CompactReader& r) {
  SchemaElement e;
  bool has_name = false;
  auto res = read_struct(r, [&](const FieldHeader& f) -> Result<bool> {
    switch (f.id) {
      // The pattern of all these cases: the wire type is tested before reading, and a mismatch
      // returns false. The field is then skipped as if it were unknown, so an optional member
      // stays unset and a required one is reported missing.
      case 1: if (!is(f, CType::I32)) return false; QV_ASSIGN(e.type, read_enum<PhysicalType>(r)); return true;
      case 2: if (!is(f, CType::I32)) return false; QV_ASSIGN(e.type_length, r.read_i32()); return true;
      case 3: if (!is(f, CType::I32)) return false; QV_ASSIGN(e.repetition_type, read_enum<Repetition>(r)); return true;
      case 4: if (!is(f, CType::Binary)) return false; QV_ASSIGN(e.name, r.read_string()); has_name = true; return true;
      case 5: if (!is(f, CType::I32)) return false; QV_ASSIGN(e.num_children, r.read_i32()); return true;
      case 6: if (!is(f, CType::I32)) return false; QV_ASSIGN(e.converted_type, read_enum<ConvertedType>(r)); return true;
      case 7: if (!is(f, CType::I32)) return false; QV_ASSIGN(e.scale, r.read_i32()); return true;
      case 8: if (!is(f, CType::I32)) return false; QV_ASSIGN(e.precision, r.read_i32()); return true;
      case 9: if (!is(f, CType::I32)) return false; QV_ASSIGN(e.field_id, r.read_i32()); return true;
      case 10: if (!is(f, CType::Struct)) return false; QV_ASSIGN(e.logical_type, decode_logical(r)); return true;
      default: return false;
    }
  });
  if (!res) return std::unexpected(res.error());
  if (!has_name) return std::unexpected(missing("SchemaElement", "name"));
  return e;
}

// Has no required fields, so an empty struct is valid and leaves every member unset. The bounds
// are kept as raw bytes, because their meaning depends on the column type, which is not known
// here.
Result<Statistics> decode_statistics_struct(CompactReader& r) {
  Statistics s;
  auto res = read_struct(r, [&](const FieldHeader& f) -> Result<bool> {
    switch (f.id) {
      case 1: if (!is(f, CType::Binary)) return false; QV_ASSIGN(s.max, r.read_bytes()); return true;
      case 2: if (!is(f, CType::Binary)) return false; QV_ASSIGN(s.min, r.read_bytes()); return true;
      case 3: if (!is(f, CType::I64)) return false; QV_ASSIGN(s.null_count, r.read_i64()); return true;
      case 4: if (!is(f, CType::I64)) return false; QV_ASSIGN(s.distinct_count, r.read_i64()); return true;
      case 5: if (!is(f, CType::Binary)) return false; QV_ASSIGN(s.max_value, r.read_bytes()); return true;
      case 6: if (!is(f, CType::Binary)) return false; QV_ASSIGN(s.min_value, r.read_bytes()); return true;
      // Nothing is read for a boolean, since the field header already held its value.
      case 7: if (!is_bool(f)) return false; s.is_max_value_exact = f.bool_value; return true;
      case 8: if (!is_bool(f)) return false; s.is_min_value_exact = f.bool_value; return true;
      default: return false;
    }
  });
  if (!res) return std::unexpected(res.error());
  return s;
}

// The key must be present, though it may be empty. A missing value leaves kv.value unset, which
// matches how encode_key_values omits it.
Result<KeyValue> decode_key_value(CompactReader& r) {
  KeyValue kv;
  bool has_key = false;
  auto res = read_struct(r, [&](const FieldHeader& f) -> Result<bool> {
    if (f.id == 1 && is(f, CType::Binary)) {
      QV_ASSIGN(kv.key, r.read_string());
      has_key = true;
      return true;
    }
    if (f.id == 2 && is(f, CType::Binary)) {
      QV_ASSIGN(kv.value, r.read_string());
      return true;
    }
    return false;
  });
  if (!res) return std::unexpected(res.error());
  if (!has_key) return std::unexpected(missing("KeyValue", "key"));
  return kv;
}

// Collects into a local vector and returns it whole, so when the field occurs again the caller's
// assignment replaces the earlier list instead of adding to it.
Result<std::vector<KeyValue>> decode_key_values(CompactReader& r) {
  std::vector<KeyValue> out;
  auto res = read_list(r, CType::Struct, [&]() -> Result<void> {
    auto kv = decode_key_value(r);
    if (!kv) return std::unexpected(kv.error());
    out.push_back(std::move(*kv));
    return {};
  });
  if (!res) return std::unexpected(res.error());
  return out;
}

// All three fields are required 32-bit integers, so one wire type test covers them before the
// switch. Each sets its own bit, and 1 + 2 + 4 = 7 means all were seen.
Result<PageEncodingStats> decode_page_encoding_stats(CompactReader& r) {
  PageEncodingStats s;
  unsigned seen = 0;
  auto res = read_struct(r, [&](const FieldHeader& f) -> Result<bool> {
    if (!is(f, CType::I32)) return false;
    switch (f.id) {
      case 1: QV_ASSIGN(s.page_type, read_enum<PageType>(r)); seen |= 1; return true;
      case 2: QV_ASSIGN(s.encoding, read_enum<Encoding>(r)); seen |= 2; return true;
      case 3: QV_ASSIGN(s.count, r.read_i32()); seen |= 4; return true;
      default: return false;
    }
  });
  if (!res) return std::unexpected(res.error());
  if (seen != 7) return std::unexpected(missing("PageEncodingStats", "page_type/encoding/count"));
  return s;
}

// Collects the eight required fields in an 8-bit mask. If only the codec were missing, seen would
// be 255 - 8 = 247 and the whole struct would be rejected. The optional fields set no bit.
Result<ColumnMetaData> decode_column_metadata(CompactReader& r) {
  ColumnMetaData m;
  unsigned seen = 0;
  auto res = read_struct(r, [&](const FieldHeader& f) -> Result<bool> {
    switch (f.id) {
      case 1: if (!is(f, CType::I32)) return false; QV_ASSIGN(m.type, read_enum<PhysicalType>(r)); seen |= 1; return true;
      case 2:
        if (!is(f, CType::List)) return false;
        seen |= 2;
        // The elements go straight into m, and the list's result serves as the callback's own, so
        // an error in one element ends the whole decode.
        return read_list(r, CType::I32, [&]() -> Result<void> {
          auto e = read_enum<Encoding>(r);
          if (!e) return std::unexpected(e.error());
          m.encodings.push_back(*e);
          return {};
        });
      // Field 3 sets the value 4 and field 9 sets 128: the mask counts required fields in order
      // and does not follow the ids.
      case 3:
        if (!is(f, CType::List)) return false;
        seen |= 4;
        return read_list(r, CType::Binary, [&]() -> Result<void> {
          auto s = r.read_string();
          if (!s) return std::unexpected(s.error());
          m.path_in_schema.push_back(std::move(*s));
          return {};
        });
      case 4: if (!is(f, CType::I32)) return false; QV_ASSIGN(m.codec, read_enum<CompressionCodec>(r)); seen |= 8; return true;
      case 5: if (!is(f, CType::I64)) return false; QV_ASSIGN(m.num_values, r.read_i64()); seen |= 16; return true;
      case 6: if (!is(f, CType::I64)) return false; QV_ASSIGN(m.total_uncompressed_size, r.read_i64()); seen |= 32; return true;
      case 7: if (!is(f, CType::I64)) return false; QV_ASSIGN(m.total_compressed_size, r.read_i64()); seen |= 64; return true;
      case 8: if (!is(f, CType::List)) return false; QV_ASSIGN(m.key_value_metadata, decode_key_values(r)); return true;
      case 9: if (!is(f, CType::I64)) return false; QV_ASSIGN(m.data_page_offset, r.read_i64()); seen |= 128; return true;
      case 10: if (!is(f, CType::I64)) return false; QV_ASSIGN(m.index_page_offset, r.read_i64()); return true;
      case 11: if (!is(f, CType::I64)) return false; QV_ASSIGN(m.dictionary_page_offset, r.read_i64()); return true;
      case 12: if (!is(f, CType::Struct)) return false; QV_ASSIGN(m.statistics, decode_statistics_struct(r)); return true;
      case 13:
        if (!is(f, CType::List)) return false;
        return read_list(r, CType::Struct, [&]() -> Result<void> {
          auto s = decode_page_encoding_stats(r);
          if (!s) return std::unexpected(s.error());
          m.encoding_stats.push_back(*s);
          return {};
        });
      default: return false;
    }
  });
  if (!res) return std::unexpected(res.error());
  if (seen != 255) return std::unexpected(missing("ColumnMetaData", "type/encodings/path/codec/sizes/offset"));
  return m;
}

// Only the offset is required. A chunk without metadata decodes successfully with meta_data unset,
// so users must test it before dereferencing.
Result<ColumnChunk> decode_column_chunk(CompactReader& r) {
  ColumnChunk c;
  bool has_offset = false;
  auto res = read_struct(r, [&](const FieldHeader& f) -> Result<bool> {
    switch (f.id) {
      case 1: if (!is(f, CType::Binary)) return false; QV_ASSIGN(c.file_path, r.read_string()); return true;
      case 2: if (!is(f, CType::I64)) return false; QV_ASSIGN(c.file_offset, r.read_i64()); has_offset = true; return true;
      case 3: if (!is(f, CType::Struct)) return false; QV_ASSIGN(c.meta_data, decode_column_metadata(r)); return true;
      default: return false;
    }
  });
  if (!res) return std::unexpected(res.error());
  if (!has_offset) return std::unexpected(missing("ColumnChunk", "file_offset"));
  return c;
}

// Needs the column list and both totals; 1, 2 and 4 add up to 7. The offset, compressed size and
// ordinal stay unset when absent. An empty column list still sets its bit.
Result<RowGroup> decode_row_group(CompactReader& r) {
  RowGroup g;
  unsigned seen = 0;
  auto res = read_struct(r, [&](const FieldHeader& f) -> Result<bool> {
    switch (f.id) {
      case 1:
        if (!is(f, CType::List)) return false;
        seen |= 1;
        return read_list(r, CType::Struct, [&]() -> Result<void> {
          auto c = decode_column_chunk(r);
          if (!c) return std::unexpected(c.error());
          g.columns.push_back(std::move(*c));
          return {};
        });
      case 2: if (!is(f, CType::I64)) return false; QV_ASSIGN(g.total_byte_size, r.read_i64()); seen |= 2; return true;
      case 3: if (!is(f, CType::I64)) return false; QV_ASSIGN(g.num_rows, r.read_i64()); seen |= 4; return true;
      case 5: if (!is(f, CType::I64)) return false; QV_ASSIGN(g.file_offset, r.read_i64()); return true;
      case 6: if (!is(f, CType::I64)) return false; QV_ASSIGN(g.total_compressed_size, r.read_i64()); return true;
      case 7: if (!is(f, CType::I16)) return false; QV_ASSIGN(g.ordinal, r.read_i16()); return true;
      default: return false;
    }
  });
  if (!res) return std::unexpected(res.error());
  if (seen != 7) return std::unexpected(missing("RowGroup", "columns/total_byte_size/num_rows"));
  return g;
}

// Reports whether member 1 is present. Any other member is skipped and leaves the flag false, so
// an unknown order does not fail the footer.
Result<ColumnOrder> decode_column_order(CompactReader& r) {
  ColumnOrder o{false};
  auto res = read_struct(r, [&](const FieldHeader& f) -> Result<bool> {
    if (f.id == 1 && is(f, CType::Struct)) {
      QV_TRY(decode_empty(r));
      o.type_defined_order = true;
      return true;
    }
    return false;
  });
  if (!res) return std::unexpected(res.error());
  return o;
}

// Decodes the whole footer in one pass; the schema, row groups and column chunks are nested calls
// on the same reader. Version, schema, row count and row groups are required and make up the mask
// 15. An error at any depth discards the partly filled result.
Result<FileMetaData> decode_file_metadata_struct(CompactReader& r) {
  FileMetaData m;
  unsigned seen = 0;
  auto res = read_struct(r, [&](const FieldHeader& f) -> Result<bool> {
    switch (f.id) {
      case 1: if (!is(f, CType::I32)) return false; QV_ASSIGN(m.version, r.read_i32()); seen |= 1; return true;
      case 2:
        if (!is(f, CType::List)) return false;
        seen |= 2;
        return read_list(r, CType::Struct, [&]() -> Result<void> {
          auto e = decode_schema_element(r);
          if (!e) return std::unexpected(e.error());
          // Elements are stored in the order read. The schema tree is a flat list in which
          // num_children tells how many children follow a node, so reordering would change the
          // tree.
          m.schema.push_back(std::move(*e));
          return {};
        });
      case 3: if (!is(f, CType::I64)) return false; QV_ASSIGN(m.num_rows, r.read_i64()); seen |= 4; return true;
      case 4:
        if (!is(f, CType::List)) return false;
        seen |= 8;
        return read_list(r, CType::Struct, [&]() -> Result<void> {
          auto g = decode_row_group(r);
          if (!g) return std::unexpected(g.error());
          m.row_groups.push_back(std::move(*g));
          return {};
        });
      case 5: if (!is(f, CType::List)) return false; QV_ASSIGN(m.key_value_metadata, decode_key_values(r)); return true;
      case 6: if (!is(f, CType::Binary)) return false; QV_ASSIGN(m.created_by, r.read_string()); return true;
      case 7:
        if (!is(f, CType::List)) return false;
        return read_list(r, CType::Struct, [&]() -> Result<void> {
          auto o = decode_column_order(r);
          if (!o) return std::unexpected(o.error());
          // An entry is added even when its order is unknown, which keeps the later entries at
          // their positions in the list.
          m.column_orders.push_back(*o);
          return {};
        });
      default: return false;
    }
  });
  if (!res) return std::unexpected(res.error());
  if (seen != 15) return std::unexpected(missing("FileMetaData", "version/schema/num_rows/row_groups"));
  return m;
}

// The value count and the three encodings are required, giving the mask 15; the statistics are
// optional.
Result<DataPageHeader> decode_data_page_header(CompactReader& r) {
  DataPageHeader h;
  unsigned seen = 0;
  auto res = read_struct(r, [&](const FieldHeader& f) -> Result<bool> {
    switch (f.id) {
      case 1: if (!is(f, CType::I32)) return false; QV_ASSIGN(h.num_values, r.read_i32()); seen |= 1; return true;
      case 2: if (!is(f, CType::I32)) return false; QV_ASSIGN(h.encoding, read_enum<Encoding>(r)); seen |= 2; return true;
      case 3: if (!is(f, CType::I32)) return false; QV_ASSIGN(h.definition_level_encoding, read_enum<Encoding>(r)); seen |= 4; return true;
      case 4: if (!is(f, CType::I32)) return false; QV_ASSIGN(h.repetition_level_encoding, read_enum<Encoding>(r)); seen |= 8; return true;
      case 5: if (!is(f, CType::Struct)) return false; QV_ASSIGN(h.statistics, decode_statistics_struct(r)); return true;
      default: return false;
    }
  });
  if (!res) return std::unexpected(res.error());
  if (seen != 15) return std::unexpected(missing("DataPageHeader", "num_values/encodings"));
  return h;
}

// Requires the count and the encoding, mask 3. is_sorted is optional and stays unset when absent,
// so users can tell unknown from false.
Result<DictionaryPageHeader> decode_dictionary_page_header(CompactReader& r) {
  DictionaryPageHeader h;
  unsigned seen = 0;
  auto res = read_struct(r, [&](const FieldHeader& f) -> Result<bool> {
    switch (f.id) {
      case 1: if (!is(f, CType::I32)) return false; QV_ASSIGN(h.num_values, r.read_i32()); seen |= 1; return true;
      case 2: if (!is(f, CType::I32)) return false; QV_ASSIGN(h.encoding, read_enum<Encoding>(r)); seen |= 2; return true;
      case 3: if (!is_bool(f)) return false; h.is_sorted = f.bool_value; return true;
      default: return false;
    }
  });
  if (!res) return std::unexpected(res.error());
  if (seen != 3) return std::unexpected(missing("DictionaryPageHeader", "num_values/encoding"));
  return h;
}

// Six required fields give the mask 63. is_compressed has no bit: when it is absent, the member
// keeps the initial value DataPageHeaderV2 gives it.
Result<DataPageHeaderV2> decode_data_page_header_v2(CompactReader& r) {
  DataPageHeaderV2 h;
  unsigned seen = 0;
  auto res = read_struct(r, [&](const FieldHeader& f) -> Result<bool> {
    switch (f.id) {
      case 1: if (!is(f, CType::I32)) return false; QV_ASSIGN(h.num_values, r.read_i32()); seen |= 1; return true;
      case 2: if (!is(f, CType::I32)) return false; QV_ASSIGN(h.num_nulls, r.read_i32()); seen |= 2; return true;
      case 3: if (!is(f, CType::I32)) return false; QV_ASSIGN(h.num_rows, r.read_i32()); seen |= 4; return true;
      case 4: if (!is(f, CType::I32)) return false; QV_ASSIGN(h.encoding, read_enum<Encoding>(r)); seen |= 8; return true;
      case 5: if (!is(f, CType::I32)) return false; QV_ASSIGN(h.definition_levels_byte_length, r.read_i32()); seen |= 16; return true;
      case 6: if (!is(f, CType::I32)) return false; QV_ASSIGN(h.repetition_levels_byte_length, r.read_i32()); seen |= 32; return true;
      case 7: if (!is_bool(f)) return false; h.is_compressed = f.bool_value; return true;
      case 8: if (!is(f, CType::Struct)) return false; QV_ASSIGN(h.statistics, decode_statistics_struct(r)); return true;
      default: return false;
    }
  });
  if (!res) return std::unexpected(res.error());
  if (seen != 63) return std::unexpected(missing("DataPageHeaderV2", "counts/encoding/level lengths"));
  return h;
}

// Requires the type and both sizes. The type is not compared with the sub-headers found, so a
// caller must test that the one it needs is set. Sizes are returned as stored, and a negative
// number passes through unchanged.
Result<PageHeader> decode_page_header_struct(CompactReader& r) {
  PageHeader h;
  unsigned seen = 0;
  auto res = read_struct(r, [&](const FieldHeader& f) -> Result<bool> {
    switch (f.id) {
      case 1: if (!is(f, CType::I32)) return false; QV_ASSIGN(h.type, read_enum<PageType>(r)); seen |= 1; return true;
      case 2: if (!is(f, CType::I32)) return false; QV_ASSIGN(h.uncompressed_page_size, r.read_i32()); seen |= 2; return true;
      case 3: if (!is(f, CType::I32)) return false; QV_ASSIGN(h.compressed_page_size, r.read_i32()); seen |= 4; return true;
      case 4: if (!is(f, CType::I32)) return false; QV_ASSIGN(h.crc, r.read_i32()); return true;
      case 5: if (!is(f, CType::Struct)) return false; QV_ASSIGN(h.data_page_header, decode_data_page_header(r)); return true;
      case 7: if (!is(f, CType::Struct)) return false; QV_ASSIGN(h.dictionary_page_header, decode_dictionary_page_header(r)); return true;
      case 8: if (!is(f, CType::Struct)) return false; QV_ASSIGN(h.data_page_header_v2, decode_data_page_header_v2(r)); return true;
      default: return false;
    }
  });
  if (!res) return std::unexpected(res.error());
  if (seen != 7) return std::unexpected(missing("PageHeader", "type/page sizes"));
  return h;
}

}  // namespace

// ---------------------------------------------------------------------------------------------

void encode(const FileMetaData& m, std::vector<std::uint8_t>& out) {
  // Writes the footer with fields in ascending id order, which the compact format can store as
  // small differences from the previous id. The four fields that decode_file_metadata_struct
  // requires are written even when empty or zero.
  CompactWriter w(out);
  w.struct_begin();
  w.field_i32(1, m.version);
  w.field_begin(CType::List, 2);
  w.list_begin(CType::Struct, static_cast<std::uint32_t>(m.schema.size()));
  // The elements must already be in tree order, each parent ahead of its children, because only
  // num_children records the nesting.
  for (const auto& e : m.schema) encode_schema_element(w, e);
  w.field_i64(3, m.num_rows);
  w.field_begin(CType::List, 4);
  w.list_begin(CType::Struct, static_cast<std::uint32_t>(m.row_groups.size()));
  for (const auto& g : m.row_groups) encode_row_group(w, g);
  if (!m.key_value_metadata.empty()) encode_key_values(w, 5, m.key_value_metadata);
  if (m.created_by) w.field_binary(6, *m.created_by);
  if (!m.column_orders.empty()) {
    w.field_begin(CType::List, 7);
    w.list_begin(CType::Struct, static_cast<std::uint32_t>(m.column_orders.size()));
    for (const auto& o : m.column_orders) {
      w.struct_begin();
      // An entry without a type-defined order becomes an empty struct, which decode_column_order
      // reads back as false, so the list keeps its length.
      if (o.type_defined_order) encode_empty_struct_field(w, 1);
      w.struct_end();
    }
  }
  w.struct_end();
}

// Writes the common fields, then every sub-header that is set. Nothing ties the sub-headers to
// h.type, so the caller must fill in the one that fits the type.
void encode(const PageHeader& h, std::vector<std::uint8_t>& out) {
  CompactWriter w(out);
  w.struct_begin();
  put_enum(w, 1, h.type);
  w.field_i32(2, h.uncompressed_page_size);
  w.field_i32(3, h.compressed_page_size);
  // The checksum is written as given; it has to be computed by the caller.
  if (h.crc) w.field_i32(4, *h.crc);
  if (h.data_page_header) {
    const auto& d = *h.data_page_header;
    w.field_begin(CType::Struct, 5);
    w.struct_begin();
    w.field_i32(1, d.num_values);
    put_enum(w, 2, d.encoding);
    put_enum(w, 3, d.definition_level_encoding);
    put_enum(w, 4, d.repetition_level_encoding);
    if (d.statistics) {
      w.field_begin(CType::Struct, 5);
      encode_statistics(w, *d.statistics);
    }
    w.struct_end();
  }
  if (h.dictionary_page_header) {
    const auto& d = *h.dictionary_page_header;
    w.field_begin(CType::Struct, 7);
    w.struct_begin();
    w.field_i32(1, d.num_values);
    put_enum(w, 2, d.encoding);
    // Left out when unset, unlike the type-2 header's is_compressed below, which is written in all
    // cases.
    if (d.is_sorted) w.field_bool(3, *d.is_sorted);
    w.struct_end();
  }
  if (h.data_page_header_v2) {
    const auto& d = *h.data_page_header_v2;
    w.field_begin(CType::Struct, 8);
    w.struct_begin();
    w.field_i32(1, d.num_values);
    w.field_i32(2, d.num_nulls);
    w.field_i32(3, d.num_rows);
    put_enum(w, 4, d.encoding);
    // The definition length comes before the repetition length, as ids 5 and 6. Both are plain
    // integers, so swapping them would still decode without an error.
    w.field_i32(5, d.definition_levels_byte_length);
    w.field_i32(6, d.repetition_levels_byte_length);
    w.field_bool(7, d.is_compressed);
    if (d.statistics) {
      w.field_begin(CType::Struct, 8);
      encode_statistics(w, *d.statistics);
    }
    w.struct_end();
  }
  w.struct_end();
}

// Writes a bare statistics struct with no field header around it; decode_statistics reads that
// form.
void encode(const Statistics& s, std::vector<std::uint8_t>& out) {
  CompactWriter w(out);
  encode_statistics(w, s);
}

// Decodes one struct from the start of input. Bytes after its end are not looked at, and no error
// is raised for them.
Result<FileMetaData> decode_file_metadata(std::span<const std::uint8_t> input) {
  CompactReader r(input);
  return decode_file_metadata_struct(r);
}

Result<PageHeader> decode_page_header(std::span<const std::uint8_t> input, std::size_t* consumed) {
  CompactReader r(input);
  auto h = decode_page_header_struct(r);
  // A page header does not state its own length, so the reader's position is the only way to find
  // where the page body starts. consumed may be null, and it is left untouched when decoding
  // fails.
  if (h && consumed != nullptr) *consumed = r.position();
  return h;
}

// Reads a statistics struct that stands alone, using the same decoder as for those nested in
// column metadata and page headers.
Result<Statistics> decode_statistics(std::span<const std::uint8_t> input) {
  CompactReader r(input);
  return decode_statistics_struct(r);
}

}  // namespace columnar::parquet
