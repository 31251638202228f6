/*
 * Defines the type descriptions that columns and schemas refer to: how they are created, compared
 * and printed. The factory functions check their arguments and go through make_type(), which
 * returns a shared pointer to a const DataType, so types can be shared freely between fields.
 * Nested types hold Field objects, which hold types again, so equals() and to_string() recurse
 * between DataType and Field. Schema applies the same comparison and printing to an ordered list
 * of fields.
 */
#include "columnar/types.hpp"

#include <stdexcept>
#include <string>

#include "columnar/schema.hpp"

namespace columnar {

// A key for the constructor. The struct is completed just here, so other sources can't create one
// and must use the factories, while std::make_shared can still reach the constructor.
struct DataType::Private {};

namespace {

const DataType::Private kPrivate{};

// One entry point for the different kinds, each using a few of the parameters: width for
// fixed_size_binary, fields for nested types, unit and tz for timestamp, index and value for
// dictionary. flag means sorted keys for a map and ordered values for a dictionary.
TypePtr make_type(TypeId id, std::int32_t width = 0, std::vector<FieldPtr> fields = {}, TimeUnit unit = TimeUnit::Second,
                  std::string tz = {}, TypePtr index = nullptr, TypePtr value = nullptr, bool flag = false) {
  return std::make_shared<const DataType>(kPrivate, id, width, std::move(fields), unit, std::move(tz), std::move(index),
                                          std::move(value), flag);
}

TypePtr simple(TypeId id) { return make_type(id); }

bool metadata_equal(const Field& a, const Field& b, bool check_metadata) {
  return !check_metadata || a.metadata == b.metadata;
}

}  // namespace

DataType::DataType(const Private&, TypeId id, std::int32_t byte_width, std::vector<FieldPtr> fields, TimeUnit unit,
                   std::string timezone, TypePtr index_type, TypePtr value_type, bool flag)
    : id_(id),
      byte_width_(byte_width),
      fields_(std::move(fields)),
      unit_(unit),
      timezone_(std::move(timezone)),
      index_type_(std::move(index_type)),
      value_type_(std::move(value_type)),
      flag_(flag) {}

// Linear search in which the first of several equal keys wins. The view points into entries, so it
// is valid just as long as that entry is left unchanged.
std::optional<std::string_view> KeyValueMetadata::get(std::string_view key) const {
  for (const auto& [k, v] : entries) {
    if (k == key) return std::string_view(v);
  }
  return std::nullopt;
}

// Throwing on a null type here is what lets the code for nested types use fields_[i]->type without
// a test.
FieldPtr field(std::string name, TypePtr type, bool nullable, KeyValueMetadata metadata) {
  if (!type) throw std::invalid_argument("field '" + name + "' has no type");
  return std::make_shared<const Field>(Field{std::move(name), std::move(type), nullable, std::move(metadata)});
}

std::string Field::to_string() const {
  std::string s = name + ": " + (type ? type->to_string() : std::string("<no type>"));
  if (!nullable) s += " not null";
  return s;
}

bool Field::equals(const Field& other, bool check_metadata) const {
  if (name != other.name || nullable != other.nullable) return false;
  if (!metadata_equal(*this, other, check_metadata)) return false;
  // If either type is missing, the fields match just when both are, as comparing the pointers then
  // shows.
  if (!type || !other.type) return type == other.type;
  return type->equals(*other.type, check_metadata);
}

// Returns a reference, so the empty answer has to be a static object that outlives the call. For a
// map this is the entries struct, not the item; map_item_type() gives that.
const FieldPtr& DataType::value_field() const {
  static const FieldPtr kNone;
  if ((id_ == TypeId::List || id_ == TypeId::LargeList || id_ == TypeId::Map) && !fields_.empty()) return fields_[0];
  return kNone;
}

// A map stores one entries field, a struct with the key at index 0 and the item at index 1.
// Another shape gives a null pointer.
TypePtr DataType::map_key_type() const {
  if (id_ != TypeId::Map || fields_.empty() || fields_[0]->type->num_fields() != 2) return nullptr;
  return fields_[0]->type->fields()[0]->type;
}

TypePtr DataType::map_item_type() const {
  if (id_ != TypeId::Map || fields_.empty() || fields_[0]->type->num_fields() != 2) return nullptr;
  return fields_[0]->type->fields()[1]->type;
}

// Width of one row's slot in the values buffer. 0 means that there is no single fixed width, as
// for strings, lists and structs.
int DataType::bit_width() const noexcept {
  switch (id_) {
    case TypeId::Bool: return 1;
    case TypeId::Int8:
    case TypeId::UInt8: return 8;
    case TypeId::Int16:
    case TypeId::UInt16: return 16;
    case TypeId::Int32:
    case TypeId::UInt32:
    case TypeId::Float32: return 32;
    case TypeId::Int64:
    case TypeId::UInt64:
    case TypeId::Float64:
    case TypeId::Timestamp: return 64;
    case TypeId::FixedSizeBinary: return byte_width_ * 8;
    // Rows of a dictionary column store indices, so the width of the value type plays no part.
    case TypeId::Dictionary: return index_type_ ? index_type_->bit_width() : 0;
    default: return 0;
  }
}

bool DataType::is_integer() const noexcept {
  switch (id_) {
    case TypeId::Int8:
    case TypeId::Int16:
    case TypeId::Int32:
    case TypeId::Int64:
    case TypeId::UInt8:
    case TypeId::UInt16:
    case TypeId::UInt32:
    case TypeId::UInt64: return true;
    default: return false;
  }
}

bool DataType::is_signed_integer() const noexcept {
  switch (id_) {
    case TypeId::Int8:
    case TypeId::Int16:
    case TypeId::Int32:
    case TypeId::Int64: return true;
    default: return false;
  }
}

std::string_view type_id_name(TypeId id) noexcept {
  // There is no default label, so compilers that warn about unhandled enumerators can point out a
  // new TypeId. A value outside the enum falls through to "unknown".
  switch (id) {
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
    case TypeId::FixedSizeBinary: return "fixed_size_binary";
    case TypeId::List: return "list";
    case TypeId::LargeList: return "large_list";
    case TypeId::Struct: return "struct";
    case TypeId::Map: return "map";
    case TypeId::Timestamp: return "timestamp";
    case TypeId::Dictionary: return "dictionary";
  }
  return "unknown";
}

std::string_view time_unit_name(TimeUnit unit) noexcept {
  switch (unit) {
    case TimeUnit::Second: return "s";
    case TimeUnit::Millisecond: return "ms";
    case TimeUnit::Microsecond: return "us";
    case TimeUnit::Nanosecond: return "ns";
  }
  return "?";
}

// Gives forms such as fixed_size_binary[16], list<item: int32>, timestamp[us, tz=UTC] and
// dictionary<values=utf8, indices=int32, ordered>.
std::string DataType::to_string() const {
  std::string s(type_id_name(id_));
  switch (id_) {
    case TypeId::FixedSizeBinary: return s + "[" + std::to_string(byte_width_) + "]";
    case TypeId::List:
    case TypeId::LargeList: return s + "<" + (fields_.empty() ? std::string() : fields_[0]->to_string()) + ">";
    case TypeId::Struct: {
      s += "<";
      for (std::size_t i = 0; i < fields_.size(); ++i) {
        if (i != 0) s += ", ";
        s += fields_[i]->to_string();
      }
      return s + ">";
    }
    // Prints the key and item types but not the field names or nullability, so two maps that print
    // alike may still be unequal in equals().
    case TypeId::Map: {
      const auto k = map_key_type();
      const auto v = map_item_type();
      s += '<';
      s += k ? k->to_string() : std::string("?");
      s += ", ";
      s += v ? v->to_string() : std::string("?");
      if (flag_) s += ", keys_sorted";
      return s + ">";
    }
    case TypeId::Timestamp: {
      s += '[';
      s += time_unit_name(unit_);
      if (!timezone_.empty()) {
        s += ", tz=";
        s += timezone_;
      }
      return s + "]";
    }
    case TypeId::Dictionary:
      return s + "<values=" + (value_type_ ? value_type_->to_string() : std::string("?")) +
             ", indices=" + (index_type_ ? index_type_->to_string() : std::string("?")) +
             (flag_ ? ", ordered" : "") + ">";
    default: return s;
  }
}

bool DataType::equals(const DataType& other, bool check_metadata) const {
  // A quick exit that often applies, as the factories for simple types return one shared object.
  if (this == &other) return true;
  if (id_ != other.id_ || byte_width_ != other.byte_width_ || flag_ != other.flag_) return false;
  if (id_ == TypeId::Timestamp && (unit_ != other.unit_ || timezone_ != other.timezone_)) return false;
  if (fields_.size() != other.fields_.size()) return false;
  for (std::size_t i = 0; i < fields_.size(); ++i) {
    // Field names and nullability count too: a list whose item field is called "item" differs from
    // one that calls it "element".
    if (!fields_[i]->equals(*other.fields_[i], check_metadata)) return false;
  }
  if (id_ == TypeId::Dictionary) {
    // Neither pointer can be null here, since dictionary() refuses to build a type without them.
    if (!index_type_->equals(*other.index_type_, check_metadata)) return false;
    if (!value_type_->equals(*other.value_type_, check_metadata)) return false;
  }
  return true;
}

// The static is created once, on the first call, and C++ makes that thread-safe. Later calls
// return the same object, and the factories below follow the same pattern.
TypePtr null() { static const TypePtr t = simple(TypeId::Null); return t; }
TypePtr boolean() { static const TypePtr t = simple(TypeId::Bool); return t; }
TypePtr int8() { static const TypePtr t = simple(TypeId::Int8); return t; }
TypePtr int16() { static const TypePtr t = simple(TypeId::Int16); return t; }
TypePtr int32() { static const TypePtr t = simple(TypeId::Int32); return t; }
TypePtr int64() { static const TypePtr t = simple(TypeId::Int64); return t; }
TypePtr uint8() { static const TypePtr t = simple(TypeId::UInt8); return t; }
TypePtr uint16() { static const TypePtr t = simple(TypeId::UInt16); return t; }
TypePtr uint32() { static const TypePtr t = simple(TypeId::UInt32); return t; }
TypePtr uint64() { static const TypePtr t = simple(TypeId::UInt64); return t; }
TypePtr float32() { static const TypePtr t = simple(TypeId::Float32); return t; }
TypePtr float64() { static const TypePtr t = simple(TypeId::Float64); return t; }
TypePtr utf8() { static const TypePtr t = simple(TypeId::Utf8); return t; }
TypePtr large_utf8() { static const TypePtr t = simple(TypeId::LargeUtf8); return t; }
TypePtr binary() { static const TypePtr t = simple(TypeId::Binary); return t; }
TypePtr large_binary() { static const TypePtr t = simple(TypeId::LargeBinary); return t; }

TypePtr fixed_size_binary(std::int32_t byte_width) {
  // A width of 0 is accepted; its rows are empty values that take no space.
  if (byte_width < 0) throw std::invalid_argument("fixed_size_binary width must not be negative");
  return make_type(TypeId::FixedSizeBinary, byte_width);
}

TypePtr list(FieldPtr item) {
  if (!item) throw std::invalid_argument("list needs an item field");
  return make_type(TypeId::List, 0, {std::move(item)});
}
TypePtr list(TypePtr item_type) { return list(field("item", std::move(item_type), true)); }

TypePtr large_list(FieldPtr item) {
  if (!item) throw std::invalid_argument("large_list needs an item field");
  return make_type(TypeId::LargeList, 0, {std::move(item)});
}
TypePtr large_list(TypePtr item_type) { return large_list(field("item", std::move(item_type), true)); }

// An empty vector is allowed and gives a struct with no fields, printed as struct<>.
TypePtr struct_(std::vector<FieldPtr> fields) {
  for (const auto& f : fields) {
    if (!f) throw std::invalid_argument("struct field missing");
  }
  return make_type(TypeId::Struct, 0, std::move(fields));
}

TypePtr map(FieldPtr key, FieldPtr item, bool keys_sorted, std::string entries_name) {
  if (!key || !item) throw std::invalid_argument("map needs key and item fields");
  // Map keys can't be null. The Field is const and may be shared, so a nullable key is replaced by
  // a non-nullable copy with the same name, type and metadata.
  if (key->nullable) key = field(key->name, key->type, false, key->metadata);
  // The key must go first, because map_key_type() and map_item_type() pick by position. The
  // entries themselves are not nullable.
  auto entries = field(std::move(entries_name), struct_({std::move(key), std::move(item)}), false);
  return make_type(TypeId::Map, 0, {std::move(entries)}, TimeUnit::Second, {}, nullptr, nullptr, keys_sorted);
}

// Null types are caught by field(), which throws before the other overload runs.
TypePtr map(TypePtr key_type, TypePtr item_type, bool keys_sorted) {
  return map(field("key", std::move(key_type), false), field("value", std::move(item_type), true), keys_sorted,
             "entries");
}

// An empty timezone means that none is set; equals() treats it as different from a named one.
TypePtr timestamp(TimeUnit unit, std::string timezone) {
  return make_type(TypeId::Timestamp, 0, {}, unit, std::move(timezone));
}

TypePtr dictionary(TypePtr index_type, TypePtr value_type, bool ordered) {
  // Signed and unsigned indices both pass. bit_width() later reports the width of this type.
  if (!index_type || !index_type->is_integer()) {
    throw std::invalid_argument("dictionary index type must be an integer type");
  }
  if (!value_type) throw std::invalid_argument("dictionary needs a value type");
  return make_type(TypeId::Dictionary, 0, {}, TimeUnit::Second, {}, std::move(index_type), std::move(value_type),
                   ordered);
}

// Returns the first match if names repeat, so a later field of the same name can be reached by
// index alone.
std::optional<std::size_t> Schema::field_index(std::string_view name) const {
  for (std::size_t i = 0; i < fields_.size(); ++i) {
    if (fields_[i]->name == name) return i;
  }
  return std::nullopt;
}

FieldPtr Schema::field_by_name(std::string_view name) const {
  const auto i = field_index(name);
  return i ? fields_[*i] : nullptr;
}

// One field per line, with a newline after the last one as well.
std::string Schema::to_string() const {
  std::string s;
  for (const auto& f : fields_) s += f->to_string() + "\n";
  return s;
}

// Order matters: the same fields in another sequence are not equal. Schema metadata and field
// metadata are compared just when check_metadata is set.
bool Schema::equals(const Schema& other, bool check_metadata) const {
  if (fields_.size() != other.fields_.size()) return false;
  if (check_metadata && metadata_ != other.metadata_) return false;
  for (std::size_t i = 0; i < fields_.size(); ++i) {
    if (!fields_[i]->equals(*other.fields_[i], check_metadata)) return false;
  }
  return true;
}

}  // namespace columnar
