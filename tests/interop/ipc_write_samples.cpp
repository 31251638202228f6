// Writes Arrow IPC data with the columnar layer's writer for the interop check
// (check_ipc_samples.mjs reads it back with apache-arrow):
//   schema.bin    the framed Schema message of a schema using every supported type
//   batches.arrow an IPC file of two record batches
//   expected.json the type descriptions and values apache-arrow must find
// Usage: quorvel_ipc_write_samples <output folder>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "columnar/array.hpp"
#include "columnar/ipc_writer.hpp"
#include "columnar/record_batch.hpp"
#include "columnar/schema.hpp"

namespace {

using columnar::ArrayDataPtr;
using columnar::Buffer;
using columnar::TypeId;
using columnar::TypePtr;
using nlohmann::json;

// std::exit ends the process without unwinding, so locals of the callers are not destroyed.
// [[noreturn]] is what lets must() go on to use its value after the error branch.
[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "ipc_write_samples: %s\n", what.c_str());
  std::exit(1);
}

// Unwraps a result or ends the process with the label in what and the error's own message. r is
// taken by value, so the value can be moved out of it.
template <class T>
T must(std::expected<T, columnar::ColumnarError> r, const char* what) {
  if (!r) die(std::string(what) + ": " + r.error().message());
  return std::move(*r);
}

// The size passed on is in bytes: three uint32 values give 12. Callers hand in local vectors that
// end when they return, so the buffer must not point into v. T cannot be bool, because
// std::vector<bool> has no data(); booleans() packs its bits itself.
template <class T>
Buffer bytes_of(const std::vector<T>& v) {
  return Buffer::copy_of(v.data(), v.size() * sizeof(T));
}

// Validity bitmap for optional slots, or a null buffer when every slot is set.
template <class T>
Buffer validity_of(const std::vector<std::optional<T>>& v) {
  bool any_null = false;
  // Rounds up to whole bytes: 3 slots take 1 byte, 9 take 2.
  std::vector<std::uint8_t> bits((v.size() + 7) / 8, 0);
  for (std::size_t i = 0; i < v.size(); ++i) {
    // Lowest bit first: slot 9 is bit 1 of byte 1. For {1, null, 4000000000} bits 0 and 2 are set,
    // so the byte is 5.
    if (v[i]) bits[i / 8] = static_cast<std::uint8_t>(bits[i / 8] | (1u << (i % 8)));
    else any_null = true;
  }
  return any_null ? bytes_of(bits) : Buffer{};
}

// T must have the width of the Arrow type passed beside it, since the values go in as raw bytes; a
// timestamp therefore uses int64.
template <class T>
ArrayDataPtr primitive(TypePtr type, const std::vector<std::optional<T>>& v) {
  std::vector<T> values;
  // A null still takes a slot, filled with T{}, so that value i stays at position i: {7, null, 9}
  // is stored as 7, 0, 9 and only the bitmap marks the null.
  for (const auto& x : v) values.push_back(x.value_or(T{}));
  return must(columnar::make_array(type, static_cast<std::int64_t>(v.size()), {validity_of(v), bytes_of(values)}),
              "primitive");
}

// Builds two bitmaps of the same length, one for values and one for validity. {true, false, null}
// gives value bits 1 and validity bits 3: false and null both leave the value bit clear, and only
// validity tells them apart.
ArrayDataPtr booleans(const std::vector<std::optional<bool>>& v) {
  std::vector<std::uint8_t> bits((v.size() + 7) / 8, 0);
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (v[i].value_or(false)) bits[i / 8] = static_cast<std::uint8_t>(bits[i / 8] | (1u << (i % 8)));
  }
  return must(columnar::make_array(columnar::boolean(), static_cast<std::int64_t>(v.size()),
                                   {validity_of(v), bytes_of(bits)}),
              "bool");
}

// Serves both text and binary types. Offset must match the type: int32 for utf8, int64 for the
// large variants.
template <class Offset>
ArrayDataPtr strings(TypePtr type, const std::vector<std::optional<std::string>>& v) {
  // There is one more offset than slots, and slot i spans offsets[i] to offsets[i + 1]. {"read_a",
  // null, ""} gives 0, 6, 6, 6.
  std::vector<Offset> offsets{0};
  std::string data;
  for (const auto& x : v) {
    if (x) data += *x;
    // Pushed for nulls too, repeating the last offset, so a null and an empty string differ only
    // in the validity bitmap. Offsets count bytes, not characters.
    offsets.push_back(static_cast<Offset>(data.size()));
  }
  return must(columnar::make_array(type, static_cast<std::int64_t>(v.size()),
                                   {validity_of(v), bytes_of(offsets), Buffer::copy_of(data.data(), data.size())}),
              "strings");
}

// There are no offsets here: slot i starts at i * width. A null is therefore padded with width
// zero bytes, and each value must be exactly width bytes long, or the slots after it shift.
// Nothing in this function checks that length.
ArrayDataPtr fixed_binary(std::int32_t width, const std::vector<std::optional<std::string>>& v) {
  std::string data;
  for (const auto& x : v) data += x.value_or(std::string(static_cast<std::size_t>(width), '\0'));
  return must(columnar::make_array(columnar::fixed_size_binary(width), static_cast<std::int64_t>(v.size()),
                                   {validity_of(v), Buffer::copy_of(data.data(), data.size())}),
              "fixed binary");
}

std::string hex(std::string_view bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  // Reading through unsigned char keeps c >> 4 within 0 to 15; a negative char would index before
  // the digits. Byte 0xff becomes "ff".
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// Turns a column into the JSON values the reader must find, with null slots as JSON null. Narrower
// integers and bools fall to the last branch and keep their JSON type.
template <class T>
json values_json(const std::vector<std::optional<T>>& v) {
  json out = json::array();
  for (const auto& x : v) {
    if (!x) {
      out.push_back(nullptr);
    } else if constexpr (std::is_same_v<T, std::string>) {
      out.push_back(*x);
    } else if constexpr (std::is_integral_v<T> && sizeof(T) == 8) {
      // 64-bit integers are written as decimal strings, because a JavaScript number is exact only
      // up to 2^53 and INT64_MAX would be rounded.
      out.push_back(std::to_string(*x));
    } else if constexpr (std::is_floating_point_v<T>) {
      out.push_back(static_cast<double>(*x));
    } else {
      out.push_back(*x);
    }
  }
  return out;
}

// Used for the binary columns: their bytes need not be UTF-8, and nlohmann's dump throws on a
// string that is not, such as sixteen 0xff bytes.
json hex_json(const std::vector<std::optional<std::string>>& v) {
  json out = json::array();
  for (const auto& x : v) out.push_back(x ? json(hex(*x)) : json(nullptr));
  return out;
}

// The description check_ipc_samples.mjs computes from apache-arrow's types (see ipc_json.mjs).
std::string describe(const columnar::DataType& t) {
  // Nested types recurse, so a list of uint64 gives "list(uint64)". Nullability is not part of the
  // text; main records it separately for each field.
  switch (t.id()) {
    case TypeId::Null: return "null";
    case TypeId::Bool: return "bool";
    case TypeId::Int8: return "int8";
    case TypeId::Int16: return "int16";
    case TypeId::Int32: return "int32";
    case TypeId::Int64: return "int64";
    case TypeId::UInt8: return "uint8";
    case TypeId::UInt16: return "uint16";
    case TypeId::UInt32: return "uint32";
    case TypeId::UInt64: return "uint64";
    case TypeId::Float32: return "float32";
    case TypeId::Float64: return "float64";
    case TypeId::Utf8: return "utf8";
    case TypeId::LargeUtf8: return "large_utf8";
    case TypeId::Binary: return "binary";
    case TypeId::LargeBinary: return "large_binary";
    case TypeId::FixedSizeBinary: return "fixed_size_binary(" + std::to_string(t.byte_width()) + ")";
    case TypeId::List: return "list(" + describe(*t.value_field()->type) + ")";
    case TypeId::LargeList: return "large_list(" + describe(*t.value_field()->type) + ")";
    case TypeId::Struct: {
      std::string out = "struct(";
      for (std::size_t i = 0; i < t.num_fields(); ++i) {
        // Struct members carry their names, with a comma before all but the first:
        // "struct(a:int32,b:utf8)".
        out += (i ? "," : "") + t.fields()[i]->name + ":" + describe(*t.fields()[i]->type);
      }
      return out + ")";
    }
    case TypeId::Map: return "map(" + describe(*t.map_key_type()) + "," + describe(*t.map_item_type()) + ")";
    case TypeId::Timestamp:
      // The comma is written even when the timezone is empty.
      return "timestamp(" + std::string(columnar::time_unit_name(t.unit())) + "," + t.timezone() + ")";
    case TypeId::Dictionary: return "dictionary(" + describe(*t.index_type()) + "," + describe(*t.value_type()) + ")";
  }
  // Reached only for an id that none of the cases handles.
  return "?";
}

void write_bytes(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  // A failed open also leaves the stream in a failed state, so this one check covers both opening
  // and writing.
  if (!out) die("cannot write " + path.string());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) die("usage: quorvel_ipc_write_samples <output folder>");
  const std::filesystem::path out_dir = argv[1];
  // An existing folder is no error; a folder that cannot be created throws.
  std::filesystem::create_directories(out_dir);
  json expected;

  // --- a schema of every supported type, with field and schema metadata
  {
    using namespace columnar;
    auto entries_key = field("key", utf8(), false);
    // Between them these fields reach each case of describe(). The expected JSON is built from the
    // same objects, in the same order.
    std::vector<FieldPtr> fields = {
        field("i8", int8()), field("i16", int16(), false), field("i32", int32()), field("i64", int64()),
        field("u8", uint8()), field("u16", uint16()), field("u32", uint32()), field("u64", uint64()),
        field("f32", float32()), field("f64", float64()), field("flag", boolean()), field("name", utf8()),
        field("big_name", large_utf8()), field("blob", binary()), field("big_blob", large_binary()),
        field("read_id", fixed_size_binary(16), false, KeyValueMetadata{{{"role", "uuid"}}}),
        field("samples", list(int16())), field("rows", large_list(uint64())),
        field("pair", struct_({field("a", int32()), field("b", utf8())})), field("context", map(utf8(), utf8())),
        field("started", timestamp(TimeUnit::Millisecond, "UTC")), field("raw_ns", timestamp(TimeUnit::Nanosecond)),
        field("pore", dictionary(int16(), utf8())), field("end_reason", dictionary(uint8(), large_utf8())),
        field("nothing", null()),
    };
    // The same two metadata pairs are written out again in expected["schema"] below, so change
    // both together.
    Schema schema(fields, KeyValueMetadata{{{"MINKNOW:file_version", "4.0.0"}, {"note", "interop"}}});
    write_bytes(out_dir / "schema.bin", must(ipc::serialize_schema_framed(schema), "serialise schema"));
    json described = json::array();
    for (const auto& f : fields) {
      json entry = {{"name", f->name}, {"type", describe(*f->type)}, {"nullable", f->nullable}};
      // The key is left out when a field has no metadata; here only read_id has some.
      if (!f->metadata.empty()) {
        json md = json::object();
        for (const auto& [k, v] : f->metadata.entries) md[k] = v;
        entry["metadata"] = md;
      }
      described.push_back(entry);
    }
    expected["schema"] = {{"fields", described},
                          {"metadata", {{"MINKNOW:file_version", "4.0.0"}, {"note", "interop"}}}};
  }

  // --- an IPC file of two batches, shaped like the tables the POD5 reader sees
  {
    using namespace columnar;
    using OptS = std::optional<std::string>;
    // The outer index is the batch, the inner one the row: 3 rows, then 2. Every column below must
    // keep these lengths, because the row count is taken from this one. 4000000000 does not fit a
    // signed 32-bit integer, and the second batch has no null, so its validity buffer is left
    // empty.
    const std::vector<std::vector<std::optional<std::uint32_t>>> numbers = {{1, std::nullopt, 4000000000u}, {7, 8}};
    const std::vector<std::vector<std::optional<std::int64_t>>> big = {{-5, INT64_MIN, std::nullopt}, {INT64_MAX, 0}};
    const std::vector<std::vector<std::optional<double>>> doubles = {{0.5, std::nullopt, -1e300}, {2.25, 3}};
    const std::vector<std::vector<std::optional<bool>>> flags = {{true, false, std::nullopt}, {std::nullopt, true}};
    const std::vector<std::vector<OptS>> names = {{"read_a", std::nullopt, ""}, {"read_ü", "x"}};
    const std::vector<std::vector<OptS>> ids = {
        {std::string(16, '\x01'), std::string("0123456789abcdef"), std::nullopt},
        {std::string(16, '\xff'), std::string(16, '\0')}};
    // The explicit length 2 is needed: without it the string would end at the leading zero byte
    // and be empty.
    const std::vector<std::vector<OptS>> blobs = {{std::string("\x00\x01", 2), std::nullopt, ""}, {"zz", "q"}};
    const std::vector<std::vector<std::optional<std::int64_t>>> stamps = {{1700000000123, std::nullopt, 0},
                                                                          {-1, 42}};
    // Dictionary keys (one dictionary for both batches) and a list of uint64 per row.
    const std::vector<std::string> pores = {"pore_a", "pore_b", "pore_c"};
    // Each key indexes pores, so the first batch reads pore_c, pore_a, null.
    const std::vector<std::vector<std::optional<std::int16_t>>> pore_keys = {{2, 0, std::nullopt}, {1, 2}};
    const std::vector<std::vector<std::vector<std::uint64_t>>> rows = {{{1, 2}, {}, {3}}, {{4, 5, 6}, {7}}};

    // Built once and shared by both batches; the Arrow file format does not let a later batch
    // replace a dictionary.
    auto pore_dictionary = strings<std::int32_t>(utf8(), {pores[0], pores[1], pores[2]});
    std::vector<FieldPtr> fields = {
        field("count", uint32()), field("offset", int64()), field("level", float64()), field("ok", boolean()),
        field("name", utf8()), field("read_id", fixed_size_binary(16)), field("payload", large_binary()),
        field("started", timestamp(TimeUnit::Millisecond, "UTC")), field("pore", dictionary(int16(), utf8())),
        field("rows", list(uint64())),
    };
    auto schema = columnar::schema(fields);
    std::vector<RecordBatch> batches;
    json columns = json::object();
    for (const auto& f : fields) columns[f->name] = {{"type", describe(*f->type)}, {"values", json::array()}};
    // The name must match a field's name exactly: operator[] would quietly create another column
    // for a misspelt one.
    const auto extend = [&](const std::string& name, const json& values) {
      for (const auto& v : values) columns[name]["values"].push_back(v);
    };
    for (std::size_t b = 0; b < 2; ++b) {
      const auto n = static_cast<std::int64_t>(numbers[b].size());
      std::vector<std::int32_t> list_offsets{0};
      std::vector<std::uint64_t> list_values;
      json list_json = json::array();
      for (const auto& r : rows[b]) {
        json one = json::array();
        for (auto x : r) list_values.push_back(x), one.push_back(std::to_string(x));
        // List offsets count elements, not bytes. The rows {1, 2}, {}, {3} give 0, 2, 2, 3 over
        // the flat values 1, 2, 3.
        list_offsets.push_back(static_cast<std::int32_t>(list_values.size()));
        list_json.push_back(one);
      }
      auto list_child = must(make_array(uint64(), static_cast<std::int64_t>(list_values.size()),
                                        {Buffer{}, bytes_of(list_values)}),
                             "list values");
      auto keys = primitive<std::int16_t>(int16(), pore_keys[b]);
      // The order must follow fields above. The dictionary column also takes its type by position,
      // fields[8] being "pore", so inserting a field before it means changing that index.
      std::vector<ArrayDataPtr> cols = {
          primitive<std::uint32_t>(uint32(), numbers[b]),
          primitive<std::int64_t>(int64(), big[b]),
          primitive<double>(float64(), doubles[b]),
          booleans(flags[b]),
          strings<std::int32_t>(utf8(), names[b]),
          fixed_binary(16, ids[b]),
          strings<std::int64_t>(large_binary(), blobs[b]),
          primitive<std::int64_t>(timestamp(TimeUnit::Millisecond, "UTC"), stamps[b]),
          must(make_dictionary_array(fields[8]->type, keys, pore_dictionary), "dictionary"),
          must(make_array(list(uint64()), n, {Buffer{}, bytes_of(list_offsets)}, {list_child}), "list"),
      };
      batches.push_back(must(RecordBatch::make(schema, cols, n), "batch"));
      extend("count", values_json(numbers[b]));
      extend("offset", values_json(big[b]));
      extend("level", values_json(doubles[b]));
      extend("ok", values_json(flags[b]));
      extend("name", values_json(names[b]));
      extend("read_id", hex_json(ids[b]));
      extend("payload", hex_json(blobs[b]));
      extend("started", values_json(stamps[b]));
      json pore_values = json::array();
      // The expected values are the strings the keys stand for, not the keys. The null test comes
      // first because an empty key has nothing to look up.
      for (const auto& k : pore_keys[b]) pore_values.push_back(k ? json(pores[static_cast<std::size_t>(*k)]) : json(nullptr));
      extend("pore", pore_values);
      extend("rows", list_json);
    }
    write_bytes(out_dir / "batches.arrow", must(ipc::write_ipc_file(schema, batches), "write IPC file"));
    // The counts are written by hand: 2 batches of 3 and 2 rows make 5. Adding data above means
    // changing them.
    expected["batches"] = {{"num_batches", 2}, {"num_rows", 5}, {"columns", columns}};
  }

  // Written last, so a run that stops in die() does not get as far as this file. The temporary
  // stream is flushed and closed at the end of the statement.
  std::ofstream(out_dir / "expected.json") << expected.dump(1) << "\n";
  return 0;
}
