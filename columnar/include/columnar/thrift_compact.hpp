#pragma once
// Thrift compact protocol: an encoder into a growing byte vector and a bounded decoder over a
// byte span. The decoder never trusts a length, a count or a nesting depth read from its input:
// every length is checked against the bytes that remain, containers are bounded by the
// remaining input, and nesting is limited, so hostile input yields an error, never a crash.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "columnar/error.hpp"

namespace columnar::thrift {

// Wire types of the compact protocol (the value stored in field and container headers).
enum class CType : std::uint8_t {
  Stop = 0,
  BoolTrue = 1,
  BoolFalse = 2,
  Byte = 3,
  I16 = 4,
  I32 = 5,
  I64 = 6,
  Double = 7,
  Binary = 8,
  List = 9,
  Set = 10,
  Map = 11,
  Struct = 12,
};

// Decoding failures are ColumnarError values of kind Invalid, their detail starting with
// "Thrift compact data: ".
template <typename T>
using Result = std::expected<T, ColumnarError>;

class CompactWriter {
 public:
  explicit CompactWriter(std::vector<std::uint8_t>& out) : out_(out) {}

  // Structs: begin/end bracket the fields of one struct (field ids are delta-coded per struct).
  void struct_begin();
  void struct_end();  // writes the stop byte

  // Field headers; the value follows with one of the value writers below.
  void field_begin(CType type, std::int16_t id);
  void field_bool(std::int16_t id, bool value);  // a bool field carries its value in the header
  void field_i32(std::int16_t id, std::int32_t value);
  void field_i64(std::int16_t id, std::int64_t value);
  void field_byte(std::int16_t id, std::int8_t value);
  void field_binary(std::int16_t id, std::string_view value);
  void field_binary(std::int16_t id, std::span<const std::uint8_t> value);
  void field_double(std::int16_t id, double value);

  // Container headers.
  void list_begin(CType element, std::uint32_t size);
  void map_begin(CType key, CType value, std::uint32_t size);

  // Bare values (list elements, map entries).
  void write_bool(bool value);
  void write_byte(std::int8_t value);
  void write_i16(std::int16_t value);
  void write_i32(std::int32_t value);
  void write_i64(std::int64_t value);
  void write_double(double value);
  void write_binary(std::string_view value);
  void write_binary(std::span<const std::uint8_t> value);

 private:
  void varint(std::uint64_t value);
  std::vector<std::uint8_t>& out_;
  std::vector<std::int16_t> last_ids_{};
  std::int16_t last_id_ = 0;
};

struct FieldHeader {
  CType type = CType::Stop;  // Stop ends the struct
  std::int16_t id = 0;
  bool bool_value = false;   // for BoolTrue/BoolFalse fields
};

struct ListHeader {
  CType element = CType::Stop;
  std::uint32_t size = 0;
};

struct MapHeader {
  CType key = CType::Stop;
  CType value = CType::Stop;
  std::uint32_t size = 0;
};

class CompactReader {
 public:
  static constexpr std::size_t kDefaultMaxDepth = 64;

  explicit CompactReader(std::span<const std::uint8_t> input,
                         std::size_t max_depth = kDefaultMaxDepth)
      : input_(input), max_depth_(max_depth) {}

  Result<void> struct_begin();
  Result<void> struct_end();
  Result<FieldHeader> field_begin();
  Result<ListHeader> list_begin();
  Result<MapHeader> map_begin();

  Result<bool> read_bool();  // a bare bool (list element)
  Result<std::int8_t> read_byte();
  Result<std::int16_t> read_i16();
  Result<std::int32_t> read_i32();
  Result<std::int64_t> read_i64();
  Result<double> read_double();
  Result<std::string> read_string();
  Result<std::vector<std::uint8_t>> read_bytes();

  // Skips one value of the given wire type (nested structs and containers included).
  // For a bool field, the value lives in the field header, so nothing is read.
  Result<void> skip(CType type);
  // Skips the value of a field whose header was just read.
  Result<void> skip_field(const FieldHeader& field) { return skip(field.type); }

  std::size_t position() const { return pos_; }
  std::size_t remaining() const { return input_.size() - pos_; }

 private:
  Result<std::uint64_t> varint(unsigned max_bytes);
  Result<std::span<const std::uint8_t>> binary_view();
  Result<void> skip_value(CType type, bool in_container);
  Result<CType> element_type(std::uint8_t nibble);

  std::span<const std::uint8_t> input_;
  std::size_t pos_ = 0;
  std::size_t max_depth_;
  std::vector<std::int16_t> last_ids_{};
  std::int16_t last_id_ = 0;
};

}  // namespace columnar::thrift
