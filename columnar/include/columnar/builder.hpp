#pragma once

#include <cstdint>
#include <expected>
#include <iterator>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "columnar/array.hpp"
#include "columnar/buffer.hpp"
#include "columnar/error.hpp"
#include "columnar/types.hpp"

namespace columnar {

// Growable builders. Appending does no allocation beyond amortised growth of the builder's own
// buffers; finish() hands the memory to the array without copying and leaves the builder empty
// and reusable. A validity bitmap is only created when the first null is appended.
// truncate(n) drops the entries after the first n, so a caller can undo a partly appended row.
// reserve() makes room for that many more entries (and values) beyond what is already held.

// Validity bits shared by all builders.
class ValidityBuilder {
 public:
  void reserve(std::int64_t n);
  void append_valid() {
    if (has_bitmap_) append_bit(true);
    ++length_;
  }
  void append_null();
  void append_valid(std::int64_t n);
  void append_nulls(std::int64_t n);
  [[nodiscard]] std::int64_t length() const noexcept { return length_; }
  [[nodiscard]] std::int64_t null_count() const noexcept { return null_count_; }
  void truncate(std::int64_t n);
  // The bitmap (a null Buffer when there is no null); leaves the builder empty.
  Buffer finish();
  void reset();

 private:
  void append_bit(bool valid);
  void materialize();

  BufferBuilder bits_;
  std::int64_t length_ = 0;
  std::int64_t null_count_ = 0;
  bool has_bitmap_ = false;
};

// Integers, floats and timestamps (int64 with a timestamp type).
template <class T>
class PrimitiveBuilder {
 public:
  using value_type = T;
  // Throws std::invalid_argument when `type` does not store values as T.
  explicit PrimitiveBuilder(TypePtr type = TypeOf<T>::get());

  void reserve(std::int64_t n);
  void append(T v) {
    values_.append_value(v);
    validity_.append_valid();
  }
  void append_null();
  void append_optional(const std::optional<T>& v) {
    if (v) append(*v);
    else append_null();
  }
  void append_values(std::span<const T> values);

  [[nodiscard]] std::int64_t length() const noexcept { return validity_.length(); }
  [[nodiscard]] std::int64_t null_count() const noexcept { return validity_.null_count(); }
  [[nodiscard]] const TypePtr& type() const noexcept { return type_; }
  void truncate(std::int64_t n);
  ArrayDataPtr finish();
  void reset();

 private:
  TypePtr type_;
  BufferBuilder values_;
  ValidityBuilder validity_;
};

using Int8Builder = PrimitiveBuilder<std::int8_t>;
using Int16Builder = PrimitiveBuilder<std::int16_t>;
using Int32Builder = PrimitiveBuilder<std::int32_t>;
using Int64Builder = PrimitiveBuilder<std::int64_t>;
using UInt8Builder = PrimitiveBuilder<std::uint8_t>;
using UInt16Builder = PrimitiveBuilder<std::uint16_t>;
using UInt32Builder = PrimitiveBuilder<std::uint32_t>;
using UInt64Builder = PrimitiveBuilder<std::uint64_t>;
using Float32Builder = PrimitiveBuilder<float>;
using Float64Builder = PrimitiveBuilder<double>;

class BooleanBuilder {
 public:
  BooleanBuilder() = default;
  void reserve(std::int64_t n);
  void append(bool v);
  void append_null();
  void append_optional(const std::optional<bool>& v) {
    if (v) append(*v);
    else append_null();
  }
  [[nodiscard]] std::int64_t length() const noexcept { return validity_.length(); }
  [[nodiscard]] std::int64_t null_count() const noexcept { return validity_.null_count(); }
  void truncate(std::int64_t n);
  ArrayDataPtr finish();
  void reset();

 private:
  BufferBuilder bits_;
  ValidityBuilder validity_;
};

// Variable-size values: utf8 / binary with int32 offsets, large_utf8 / large_binary with int64
// offsets. The total size of the values may not pass the largest offset (2^31 - 1 bytes for
// int32 offsets): an append that would is refused with a Capacity error and appends nothing.
template <class Offset>
class BaseBinaryBuilder {
 public:
  // Throws std::invalid_argument when `type` does not match the offset width.
  explicit BaseBinaryBuilder(TypePtr type);

  void reserve(std::int64_t n, std::int64_t value_bytes = 0);
  std::expected<void, ColumnarError> append(std::string_view v) { return append_bytes(v.data(), v.size()); }
  std::expected<void, ColumnarError> append(std::span<const std::byte> v) {
    return append_bytes(v.data(), v.size());
  }
  std::expected<void, ColumnarError> append_optional(const std::optional<std::string_view>& v) {
    if (v) return append(*v);
    append_null();
    return {};
  }
  void append_null();

  // True when `bytes` more bytes of values still fit.
  [[nodiscard]] bool has_room_for(std::size_t bytes) const noexcept;
  [[nodiscard]] std::int64_t length() const noexcept { return validity_.length(); }
  [[nodiscard]] std::int64_t null_count() const noexcept { return validity_.null_count(); }
  [[nodiscard]] std::int64_t value_data_length() const noexcept { return static_cast<std::int64_t>(data_.size()); }
  [[nodiscard]] const TypePtr& type() const noexcept { return type_; }
  void truncate(std::int64_t n);
  ArrayDataPtr finish();
  void reset();

 private:
  std::expected<void, ColumnarError> append_bytes(const void* p, std::size_t n);

  TypePtr type_;
  BufferBuilder offsets_;  // length + 1 offsets once anything was appended
  BufferBuilder data_;
  ValidityBuilder validity_;
};

class StringBuilder : public BaseBinaryBuilder<std::int32_t> {
 public:
  StringBuilder() : BaseBinaryBuilder(utf8()) {}
};
class BinaryBuilder : public BaseBinaryBuilder<std::int32_t> {
 public:
  BinaryBuilder() : BaseBinaryBuilder(binary()) {}
};
class LargeStringBuilder : public BaseBinaryBuilder<std::int64_t> {
 public:
  LargeStringBuilder() : BaseBinaryBuilder(large_utf8()) {}
};
class LargeBinaryBuilder : public BaseBinaryBuilder<std::int64_t> {
 public:
  LargeBinaryBuilder() : BaseBinaryBuilder(large_binary()) {}
};

class FixedSizeBinaryBuilder {
 public:
  // Throws std::invalid_argument for a width below 0.
  explicit FixedSizeBinaryBuilder(std::int32_t byte_width);
  void reserve(std::int64_t n);
  // The value must be exactly byte_width bytes long (Invalid error otherwise, nothing appended).
  std::expected<void, ColumnarError> append(std::span<const std::byte> v);
  void append_null();
  [[nodiscard]] std::int32_t byte_width() const noexcept { return width_; }
  [[nodiscard]] std::int64_t length() const noexcept { return validity_.length(); }
  [[nodiscard]] std::int64_t null_count() const noexcept { return validity_.null_count(); }
  void truncate(std::int64_t n);
  ArrayDataPtr finish();
  void reset();

 private:
  std::int32_t width_;
  TypePtr type_;
  BufferBuilder data_;
  ValidityBuilder validity_;
};

// List (int32 offsets) or large list (int64 offsets) of a primitive type; each entry is
// appended whole. An entry that would take the total element count past the largest offset is
// refused with a Capacity error and appends nothing. Appended elements are all valid.
template <class T, class Offset = std::int32_t>
class ListBuilder {
 public:
  // The item field defaults to "item", nullable, of T's type. Throws std::invalid_argument when
  // the item type does not store values as T.
  explicit ListBuilder(FieldPtr item = nullptr);

  void reserve(std::int64_t entries, std::int64_t elements = 0);
  std::expected<void, ColumnarError> append(std::span<const T> values);
  std::expected<void, ColumnarError> append_optional(const std::optional<std::span<const T>>& values) {
    if (values) return append(*values);
    append_null();
    return {};
  }
  void append_null();

  [[nodiscard]] bool has_room_for(std::size_t elements) const noexcept;
  [[nodiscard]] std::int64_t length() const noexcept { return validity_.length(); }
  [[nodiscard]] std::int64_t null_count() const noexcept { return validity_.null_count(); }
  [[nodiscard]] std::int64_t value_count() const noexcept { return values_.length(); }
  [[nodiscard]] const TypePtr& type() const noexcept { return type_; }
  void truncate(std::int64_t n);
  ArrayDataPtr finish();
  void reset();

 private:
  TypePtr type_;
  BufferBuilder offsets_;
  PrimitiveBuilder<T> values_;
  ValidityBuilder validity_;
};

template <class T>
using LargeListBuilder = ListBuilder<T, std::int64_t>;

// List of lists of a primitive type (int32 offsets at both levels), one outer entry per
// append. Both levels are capacity-checked before anything is appended.
template <class T>
class ListOfListBuilder {
 public:
  // The outer item field defaults to "item", nullable, of list<item: T> (nullable). A given
  // field must be a list of a type storing T; throws std::invalid_argument otherwise.
  explicit ListOfListBuilder(FieldPtr outer_item = nullptr);

  void reserve(std::int64_t entries, std::int64_t inner_lists = 0, std::int64_t elements = 0);
  // One outer entry holding the given inner lists (each a contiguous range of T).
  template <class Lists>
  std::expected<void, ColumnarError> append(const Lists& lists) {
    std::size_t total = 0;
    for (const auto& inner : lists) total += std::size(inner);
    if (auto ok = check_room(std::size(lists), total); !ok) return ok;
    for (const auto& inner : lists) {
      (void)inner_.append(std::span<const T>(std::data(inner), std::size(inner)));
    }
    close_entry();
    return {};
  }
  void append_null();

  [[nodiscard]] std::int64_t length() const noexcept { return validity_.length(); }
  [[nodiscard]] std::int64_t null_count() const noexcept { return validity_.null_count(); }
  [[nodiscard]] const TypePtr& type() const noexcept { return type_; }
  void truncate(std::int64_t n);
  ArrayDataPtr finish();
  void reset();

 private:
  std::expected<void, ColumnarError> check_room(std::size_t lists, std::size_t elements) const;
  void close_entry();

  TypePtr type_;
  BufferBuilder offsets_;
  ListBuilder<T> inner_;
  ValidityBuilder validity_;
};

}  // namespace columnar
