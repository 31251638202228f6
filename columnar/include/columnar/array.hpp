#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "columnar/buffer.hpp"
#include "columnar/error.hpp"
#include "columnar/types.hpp"

namespace columnar {

struct ArrayData;
using ArrayDataPtr = std::shared_ptr<const ArrayData>;

// The physical form of one array, laid out as the Arrow columnar format lays it out.
// Buffers per type (slot 0 is always the validity bitmap; a null Buffer there means "no nulls"):
//   null:                       (none)
//   bool:                       validity, value bits
//   integers, floats, timestamp validity, values
//   utf8, binary:               validity, int32 offsets (length + 1), data
//   large_utf8, large_binary:   validity, int64 offsets (length + 1), data
//   fixed_size_binary(n):       validity, data (n bytes per value)
//   list / map:                 validity, int32 offsets; children[0] = values / entries struct
//   large_list:                 validity, int64 offsets; children[0] = values
//   struct:                     validity; one child per field
//   dictionary:                 validity, indices (of the index type); `dictionary` = values
// `offset` counts elements (bits for bitmaps) from the start of every buffer; children of a
// struct are addressed with the parent's offset added.
struct ArrayData {
  TypePtr type;
  std::int64_t length = 0;
  std::int64_t offset = 0;
  std::int64_t null_count = 0;
  std::vector<Buffer> buffers;
  std::vector<ArrayDataPtr> children;
  ArrayDataPtr dictionary;
};

// Checks an array completely: buffer counts and sizes against length and offset, alignment,
// null count against the bitmap, offsets non-decreasing and inside their data, child lengths,
// dictionary indices inside the dictionary, recursively. All arithmetic is overflow-checked.
// Data that comes from a file must pass this before any typed view reads it.
std::expected<void, ColumnarError> validate(const ArrayData& data);

// Logical equality: same type, length, nulls and values (offsets and padding ignored).
bool array_equals(const ArrayData& a, const ArrayData& b);

// Builds an array from its parts, computes its null count from the bitmap and validates it.
std::expected<ArrayDataPtr, ColumnarError> make_array(TypePtr type, std::int64_t length, std::vector<Buffer> buffers,
                                                      std::vector<ArrayDataPtr> children = {},
                                                      ArrayDataPtr dictionary = nullptr, std::int64_t offset = 0);
// A struct array over existing children (each of `length` elements); `validity` may be null.
std::expected<ArrayDataPtr, ColumnarError> make_struct_array(std::vector<FieldPtr> fields,
                                                             std::vector<ArrayDataPtr> children, std::int64_t length,
                                                             Buffer validity = {});
// A dictionary array: integer indices (their nulls are the array's nulls) over a dictionary.
std::expected<ArrayDataPtr, ColumnarError> make_dictionary_array(TypePtr dictionary_type, const ArrayDataPtr& indices,
                                                                 ArrayDataPtr dictionary);
// A map array from int32 offsets (length + 1 values) and equally long key and item arrays.
std::expected<ArrayDataPtr, ColumnarError> make_map_array(TypePtr map_type, std::span<const std::int32_t> offsets,
                                                          ArrayDataPtr keys, ArrayDataPtr items,
                                                          Buffer validity = {});
// An array of `length` nulls of the null type.
ArrayDataPtr make_null_array(std::int64_t length);

// A zero-copy slice of any array (fails when the range is outside the array).
std::expected<ArrayDataPtr, ColumnarError> slice(const ArrayDataPtr& data, std::int64_t offset, std::int64_t length);

// Untyped view over ArrayData. Typed views derive from it; make them with their `make()`,
// which checks the type and the buffer sizes (not the contents: see validate()).
class Array {
 public:
  Array() = default;
  explicit Array(ArrayDataPtr data);

  [[nodiscard]] const ArrayDataPtr& data() const noexcept { return data_; }
  [[nodiscard]] const TypePtr& type() const noexcept { return data_->type; }
  [[nodiscard]] std::int64_t length() const noexcept { return data_ ? data_->length : 0; }
  [[nodiscard]] std::int64_t offset() const noexcept { return data_->offset; }
  [[nodiscard]] std::int64_t null_count() const noexcept { return data_->null_count; }

  [[nodiscard]] bool is_null(std::int64_t i) const noexcept {
    if (validity_ != nullptr) return !bits::get(validity_, data_->offset + i);
    return all_null_;
  }
  [[nodiscard]] bool is_valid(std::int64_t i) const noexcept { return !is_null(i); }

  [[nodiscard]] std::expected<void, ColumnarError> validate() const { return columnar::validate(*data_); }
  [[nodiscard]] bool equals(const Array& other) const { return array_equals(*data_, *other.data_); }

 protected:
  ArrayDataPtr data_;
  const std::uint8_t* validity_ = nullptr;
  bool all_null_ = false;  // the null type
};

template <class T>
class PrimitiveArray : public Array {
 public:
  using value_type = T;
  PrimitiveArray() = default;
  // Accepts the numeric type storing T (int64 also accepts timestamps).
  static std::expected<PrimitiveArray, ColumnarError> make(ArrayDataPtr data);

  [[nodiscard]] T value(std::int64_t i) const noexcept { return values_[i]; }
  // The `length()` values of this array (slots of nulls hold unspecified values).
  [[nodiscard]] std::span<const T> values() const noexcept { return values_; }

 private:
  std::span<const T> values_;
};

using Int8Array = PrimitiveArray<std::int8_t>;
using Int16Array = PrimitiveArray<std::int16_t>;
using Int32Array = PrimitiveArray<std::int32_t>;
using Int64Array = PrimitiveArray<std::int64_t>;
using UInt8Array = PrimitiveArray<std::uint8_t>;
using UInt16Array = PrimitiveArray<std::uint16_t>;
using UInt32Array = PrimitiveArray<std::uint32_t>;
using UInt64Array = PrimitiveArray<std::uint64_t>;
using Float32Array = PrimitiveArray<float>;
using Float64Array = PrimitiveArray<double>;
using TimestampArray = PrimitiveArray<std::int64_t>;

class BooleanArray : public Array {
 public:
  BooleanArray() = default;
  static std::expected<BooleanArray, ColumnarError> make(ArrayDataPtr data);
  [[nodiscard]] bool value(std::int64_t i) const noexcept { return bits::get(bits_, data_->offset + i); }

 private:
  const std::uint8_t* bits_ = nullptr;
};

// utf8 / binary (int32 offsets) and large_utf8 / large_binary (int64 offsets).
template <class Offset>
class BaseBinaryArray : public Array {
 public:
  BaseBinaryArray() = default;
  // Accepts utf8 and binary (Offset int32) or large_utf8 and large_binary (Offset int64).
  static std::expected<BaseBinaryArray, ColumnarError> make(ArrayDataPtr data);

  [[nodiscard]] std::int64_t value_offset(std::int64_t i) const noexcept { return offsets_[i]; }
  [[nodiscard]] std::int64_t value_length(std::int64_t i) const noexcept { return offsets_[i + 1] - offsets_[i]; }
  [[nodiscard]] std::string_view value(std::int64_t i) const noexcept {
    return {reinterpret_cast<const char*>(data_bytes_) + offsets_[i], static_cast<std::size_t>(value_length(i))};
  }
  [[nodiscard]] std::span<const std::byte> value_bytes(std::int64_t i) const noexcept {
    return {reinterpret_cast<const std::byte*>(data_bytes_) + offsets_[i], static_cast<std::size_t>(value_length(i))};
  }

 private:
  const Offset* offsets_ = nullptr;  // already moved by the array offset
  const std::uint8_t* data_bytes_ = nullptr;
};

using StringArray = BaseBinaryArray<std::int32_t>;
using LargeStringArray = BaseBinaryArray<std::int64_t>;
using BinaryArray = BaseBinaryArray<std::int32_t>;
using LargeBinaryArray = BaseBinaryArray<std::int64_t>;

class FixedSizeBinaryArray : public Array {
 public:
  FixedSizeBinaryArray() = default;
  static std::expected<FixedSizeBinaryArray, ColumnarError> make(ArrayDataPtr data);
  [[nodiscard]] std::int32_t byte_width() const noexcept { return width_; }
  [[nodiscard]] std::span<const std::byte> value(std::int64_t i) const noexcept {
    return {reinterpret_cast<const std::byte*>(bytes_) + (data_->offset + i) * width_, static_cast<std::size_t>(width_)};
  }

 private:
  const std::uint8_t* bytes_ = nullptr;
  std::int32_t width_ = 0;
};

// list (int32 offsets) and large_list (int64 offsets).
template <class Offset>
class BaseListArray : public Array {
 public:
  BaseListArray() = default;
  static std::expected<BaseListArray, ColumnarError> make(ArrayDataPtr data);

  [[nodiscard]] std::int64_t value_offset(std::int64_t i) const noexcept { return offsets_[i]; }
  [[nodiscard]] std::int64_t value_length(std::int64_t i) const noexcept { return offsets_[i + 1] - offsets_[i]; }
  // The whole child array (entry i covers [value_offset(i), value_offset(i) + value_length(i))).
  [[nodiscard]] const ArrayDataPtr& values() const noexcept { return data_->children[0]; }
  // Entry i as its own array (a zero-copy slice of the child).
  [[nodiscard]] ArrayDataPtr value_slice(std::int64_t i) const;
  // Entry i of a list of a primitive type as a span of the child's values, given the child
  // view (make it once from values(); cheap enough for hot loops).
  template <class T>
  [[nodiscard]] std::span<const T> value_span(const PrimitiveArray<T>& child, std::int64_t i) const noexcept {
    return child.values().subspan(static_cast<std::size_t>(value_offset(i)),
                                  static_cast<std::size_t>(value_length(i)));
  }

 private:
  const Offset* offsets_ = nullptr;  // already moved by the array offset
};

using ListArray = BaseListArray<std::int32_t>;
using LargeListArray = BaseListArray<std::int64_t>;

class StructArray : public Array {
 public:
  StructArray() = default;
  static std::expected<StructArray, ColumnarError> make(ArrayDataPtr data);
  [[nodiscard]] std::size_t num_fields() const noexcept { return data_->children.size(); }
  // Child i restricted to this array's range (a zero-copy slice when this array is sliced).
  [[nodiscard]] ArrayDataPtr field(std::size_t i) const;
  [[nodiscard]] ArrayDataPtr field_by_name(std::string_view name) const;
};

class MapArray : public Array {
 public:
  MapArray() = default;
  static std::expected<MapArray, ColumnarError> make(ArrayDataPtr data);
  [[nodiscard]] std::int64_t value_offset(std::int64_t i) const noexcept { return offsets_[i]; }
  [[nodiscard]] std::int64_t value_length(std::int64_t i) const noexcept { return offsets_[i + 1] - offsets_[i]; }
  // Keys and items of all entries (entry i covers [value_offset(i), value_offset(i) + value_length(i))).
  [[nodiscard]] const ArrayDataPtr& keys() const noexcept { return keys_; }
  [[nodiscard]] const ArrayDataPtr& items() const noexcept { return items_; }

 private:
  const std::int32_t* offsets_ = nullptr;
  ArrayDataPtr keys_;
  ArrayDataPtr items_;
};

class DictionaryArray : public Array {
 public:
  DictionaryArray() = default;
  static std::expected<DictionaryArray, ColumnarError> make(ArrayDataPtr data);
  // The key of slot i, widened to int64 (meaningful for valid slots).
  [[nodiscard]] std::int64_t index(std::int64_t i) const noexcept;
  // The indices as an array of the index type, sharing the buffers.
  [[nodiscard]] const ArrayDataPtr& indices() const noexcept { return indices_; }
  [[nodiscard]] const ArrayDataPtr& dictionary() const noexcept { return data_->dictionary; }

 private:
  ArrayDataPtr indices_;
  const std::byte* index_bytes_ = nullptr;
  int index_width_ = 0;  // bytes
  bool index_signed_ = true;
};

}  // namespace columnar
