#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace columnar {

enum class TypeId : std::uint8_t {
  Null,
  Bool,
  Int8,
  Int16,
  Int32,
  Int64,
  UInt8,
  UInt16,
  UInt32,
  UInt64,
  Float32,
  Float64,
  Utf8,
  LargeUtf8,
  Binary,
  LargeBinary,
  FixedSizeBinary,
  List,
  LargeList,
  Struct,
  Map,
  Timestamp,
  Dictionary,
};

enum class TimeUnit : std::uint8_t { Second, Millisecond, Microsecond, Nanosecond };

class DataType;
struct Field;
using TypePtr = std::shared_ptr<const DataType>;
using FieldPtr = std::shared_ptr<const Field>;

// Ordered key-value pairs attached to a field or a schema (keys may repeat, order is kept).
struct KeyValueMetadata {
  std::vector<std::pair<std::string, std::string>> entries;

  [[nodiscard]] bool empty() const noexcept { return entries.empty(); }
  [[nodiscard]] std::size_t size() const noexcept { return entries.size(); }
  // The value of the first entry with this key.
  [[nodiscard]] std::optional<std::string_view> get(std::string_view key) const;
  bool operator==(const KeyValueMetadata&) const = default;
};

// One named column (or child) with its type, nullability and metadata.
struct Field {
  std::string name;
  TypePtr type;
  bool nullable = true;
  KeyValueMetadata metadata;

  [[nodiscard]] std::string to_string() const;  // "name: type" (plus " not null")
  [[nodiscard]] bool equals(const Field& other, bool check_metadata = true) const;
};

FieldPtr field(std::string name, TypePtr type, bool nullable = true, KeyValueMetadata metadata = {});

// A logical type. Immutable, shared by pointer; build one with the factory functions below.
class DataType {
 public:
  [[nodiscard]] TypeId id() const noexcept { return id_; }

  // Fixed-size binary: bytes per value (0 for other types).
  [[nodiscard]] std::int32_t byte_width() const noexcept { return byte_width_; }
  // Children: list/large list -> [item], map -> [entries struct<key, value>], struct -> fields.
  [[nodiscard]] const std::vector<FieldPtr>& fields() const noexcept { return fields_; }
  [[nodiscard]] std::size_t num_fields() const noexcept { return fields_.size(); }
  // List, large list: the item field; map: the entries field (nullptr for other types).
  [[nodiscard]] const FieldPtr& value_field() const;
  // Map: the key and item types (nullptr for other types).
  [[nodiscard]] TypePtr map_key_type() const;
  [[nodiscard]] TypePtr map_item_type() const;
  [[nodiscard]] bool keys_sorted() const noexcept { return flag_; }
  // Timestamp.
  [[nodiscard]] TimeUnit unit() const noexcept { return unit_; }
  [[nodiscard]] const std::string& timezone() const noexcept { return timezone_; }
  // Dictionary: the index (integer) type, the value type, and whether the order is meaningful.
  [[nodiscard]] const TypePtr& index_type() const noexcept { return index_type_; }
  [[nodiscard]] const TypePtr& value_type() const noexcept { return value_type_; }
  [[nodiscard]] bool ordered() const noexcept { return flag_; }

  // Bits per value for fixed-width types (bool 1, int32 32, fixed_size_binary(n) 8n,
  // timestamp 64, dictionary: its index width), 0 for variable-size or nested types.
  [[nodiscard]] int bit_width() const noexcept;
  [[nodiscard]] bool is_integer() const noexcept;
  [[nodiscard]] bool is_signed_integer() const noexcept;

  // A readable name, e.g. "uint64", "list<item: int16>", "timestamp[ms, tz=UTC]".
  [[nodiscard]] std::string to_string() const;
  // Structural equality; child field names count, field metadata only when asked.
  [[nodiscard]] bool equals(const DataType& other, bool check_metadata = false) const;

  // Use the factory functions below; `Private` is only defined where they are.
  struct Private;
  DataType(const Private&, TypeId id, std::int32_t byte_width, std::vector<FieldPtr> fields, TimeUnit unit,
           std::string timezone, TypePtr index_type, TypePtr value_type, bool flag);

 private:
  TypeId id_;
  std::int32_t byte_width_ = 0;
  std::vector<FieldPtr> fields_;
  TimeUnit unit_ = TimeUnit::Second;
  std::string timezone_;
  TypePtr index_type_;
  TypePtr value_type_;
  bool flag_ = false;  // keys_sorted (map) or ordered (dictionary)
};

std::string_view type_id_name(TypeId id) noexcept;
std::string_view time_unit_name(TimeUnit unit) noexcept;  // "s", "ms", "us", "ns"

TypePtr null();
TypePtr boolean();
TypePtr int8();
TypePtr int16();
TypePtr int32();
TypePtr int64();
TypePtr uint8();
TypePtr uint16();
TypePtr uint32();
TypePtr uint64();
TypePtr float32();
TypePtr float64();
TypePtr utf8();
TypePtr large_utf8();
TypePtr binary();
TypePtr large_binary();
// Throws std::invalid_argument for a width below 0.
TypePtr fixed_size_binary(std::int32_t byte_width);
// List of a field; list(type) uses the conventional item field "item", nullable.
TypePtr list(FieldPtr item);
TypePtr list(TypePtr item_type);
TypePtr large_list(FieldPtr item);
TypePtr large_list(TypePtr item_type);
TypePtr struct_(std::vector<FieldPtr> fields);
// Map with entries struct "entries" (not nullable) holding "key" (not nullable) and "value".
TypePtr map(TypePtr key_type, TypePtr item_type, bool keys_sorted = false);
// Map with explicit key/item fields and entries name (the key field is made non-nullable).
TypePtr map(FieldPtr key, FieldPtr item, bool keys_sorted, std::string entries_name);
TypePtr timestamp(TimeUnit unit, std::string timezone = {});
// Throws std::invalid_argument when the index type is not an integer type.
TypePtr dictionary(TypePtr index_type, TypePtr value_type, bool ordered = false);

// The C++ value type of each fixed-width numeric type.
template <class T>
struct TypeOf;
template <> struct TypeOf<std::int8_t> { static TypePtr get() { return int8(); } };
template <> struct TypeOf<std::int16_t> { static TypePtr get() { return int16(); } };
template <> struct TypeOf<std::int32_t> { static TypePtr get() { return int32(); } };
template <> struct TypeOf<std::int64_t> { static TypePtr get() { return int64(); } };
template <> struct TypeOf<std::uint8_t> { static TypePtr get() { return uint8(); } };
template <> struct TypeOf<std::uint16_t> { static TypePtr get() { return uint16(); } };
template <> struct TypeOf<std::uint32_t> { static TypePtr get() { return uint32(); } };
template <> struct TypeOf<std::uint64_t> { static TypePtr get() { return uint64(); } };
template <> struct TypeOf<float> { static TypePtr get() { return float32(); } };
template <> struct TypeOf<double> { static TypePtr get() { return float64(); } };

// True when values of type `id` are stored as C++ T (timestamps as int64).
template <class T>
[[nodiscard]] constexpr bool stores_as(TypeId id) noexcept {
  if constexpr (std::is_same_v<T, std::int8_t>) return id == TypeId::Int8;
  else if constexpr (std::is_same_v<T, std::int16_t>) return id == TypeId::Int16;
  else if constexpr (std::is_same_v<T, std::int32_t>) return id == TypeId::Int32;
  else if constexpr (std::is_same_v<T, std::int64_t>) return id == TypeId::Int64 || id == TypeId::Timestamp;
  else if constexpr (std::is_same_v<T, std::uint8_t>) return id == TypeId::UInt8;
  else if constexpr (std::is_same_v<T, std::uint16_t>) return id == TypeId::UInt16;
  else if constexpr (std::is_same_v<T, std::uint32_t>) return id == TypeId::UInt32;
  else if constexpr (std::is_same_v<T, std::uint64_t>) return id == TypeId::UInt64;
  else if constexpr (std::is_same_v<T, float>) return id == TypeId::Float32;
  else if constexpr (std::is_same_v<T, double>) return id == TypeId::Float64;
  else return false;
}

}  // namespace columnar
