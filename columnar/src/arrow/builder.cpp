/*
 * Builds columns in memory row by row and hands them over as ArrayData. The builders share one
 * pattern: an append writes the value or offset bytes, then advances a ValidityBuilder, which
 * counts rows and nulls, so the buffers stay in step. Variable-size rows add an offsets buffer,
 * and the list builders wrap another builder as their child, so truncate and finish cascade
 * inwards. Offset and width limits are tested before a buffer is touched, so a refused append
 * leaves the column as it was.
 */
#include "columnar/builder.hpp"

#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>

namespace columnar {

namespace {

// Reads entry i out of raw bytes. memcpy avoids alignment and aliasing trouble, as the storage is
// not an array of Offset. i is not checked, so the caller must know that at least i + 1 entries
// exist.
template <class Offset>
Offset offset_at(const BufferBuilder& offsets, std::int64_t i) {
  Offset v;
  std::memcpy(&v, offsets.data() + static_cast<std::size_t>(i) * sizeof(Offset), sizeof(Offset));
  return v;
}

// A column of n rows needs n + 1 offsets, with row i spanning offsets[i] to offsets[i + 1]. The
// leading 0 is written on first use, so appends and finish() call this before they rely on the
// buffer.
template <class Offset>
void ensure_first_offset(BufferBuilder& offsets) {
  if (offsets.size() == 0) offsets.append_value(Offset{0});
}

// The order of the buffers is up to the caller: validity first, then offsets if the type has them,
// then values.
ArrayDataPtr make_data(TypePtr type, std::int64_t length, std::int64_t null_count, std::vector<Buffer> buffers,
                       std::vector<ArrayDataPtr> children = {}) {
  auto d = std::make_shared<ArrayData>();
  d->type = std::move(type);
  d->length = length;
  d->null_count = null_count;
  d->buffers = std::move(buffers);
  d->children = std::move(children);
  return d;
}

// The two amounts are printed unsummed, so an oversized request can't overflow while its own error
// is being built.
ColumnarError too_large(const TypePtr& type, const char* what, std::int64_t have, std::size_t adding,
                        std::int64_t limit) {
  return ColumnarError::capacity("the " + type->to_string() + " column would hold " + std::to_string(have) + " + " +
                                 std::to_string(adding) + " " + what + ", more than " + std::to_string(limit));
}

}  // namespace

// ---- validity ----

void ValidityBuilder::reserve(std::int64_t n) {
  // Without a bitmap there is nothing to grow: a column with no nulls so far just counts its rows.
  if (has_bitmap_ && n > 0) bits_.reserve(static_cast<std::size_t>(bits::bytes_for(length_ + n)));
}

// Writes the bit for row length_ but leaves the counters to the caller. A null clears its bit
// explicitly and doesn't count on it being zero.
void ValidityBuilder::append_bit(bool valid) {
  const auto need = static_cast<std::size_t>(bits::bytes_for(length_ + 1));
  if (bits_.size() < need) bits_.resize(need);
  auto* p = reinterpret_cast<std::uint8_t*>(bits_.data());
  if (valid) bits::set(p, length_);
  else bits::clear(p, length_);
}

// Creates the bitmap late, when the first null arrives, and marks the length_ rows before it as
// valid. With length_ = 11, one byte is filled with 0xFF and the loop sets bits 8 to 10.
void ValidityBuilder::materialize() {
  bits_.clear();
  bits_.resize(static_cast<std::size_t>(bits::bytes_for(length_)));
  auto* p = reinterpret_cast<std::uint8_t*>(bits_.data());
  if (length_ >= 8) std::memset(p, 0xFF, static_cast<std::size_t>(length_ / 8));
  for (std::int64_t i = length_ / 8 * 8; i < length_; ++i) bits::set(p, i);
  has_bitmap_ = true;
}

// materialize() has to run before length_ grows, as it backfills exactly the rows counted so far.
void ValidityBuilder::append_null() {
  if (!has_bitmap_) materialize();
  append_bit(false);
  ++length_;
  ++null_count_;
}

// With no bitmap, a valid run costs just a counter update. Otherwise bits are set singly up to a
// byte boundary, whole bytes are filled, and the tail is set singly again: length_ = 5 and n = 14
// gives bits 5 to 7, one full byte for 8 to 15, then bits 16 to 18.
void ValidityBuilder::append_valid(std::int64_t n) {
  if (n <= 0) return;
  if (has_bitmap_) {
    const std::int64_t end = length_ + n;
    bits_.resize(static_cast<std::size_t>(bits::bytes_for(end)));
    auto* p = reinterpret_cast<std::uint8_t*>(bits_.data());
    std::int64_t i = length_;
    while (i < end && (i & 7) != 0) bits::set(p, i++);
    const std::int64_t whole = (end - i) / 8;
    if (whole > 0) {
      std::memset(p + i / 8, 0xFF, static_cast<std::size_t>(whole));
      i += whole * 8;
    }
    while (i < end) bits::set(p, i++);
  }
  length_ += n;
}

void ValidityBuilder::append_nulls(std::int64_t n) {
  if (n <= 0) return;
  if (!has_bitmap_) materialize();
  // New bytes are zero: only the bits of the partly used last byte need clearing.
  const std::int64_t end = length_ + n;
  bits_.resize(static_cast<std::size_t>(bits::bytes_for(end)));
  auto* p = reinterpret_cast<std::uint8_t*>(bits_.data());
  // With length_ = 10 and n = 10 this clears bits 10 to 15; rows 16 to 19 lie in the byte that
  // resize just added.
  for (std::int64_t i = length_; i < end && (i & 7) != 0; ++i) bits::clear(p, i);
  length_ = end;
  null_count_ += n;
}

// Shortens to n rows. The bitmap is kept even if the last null goes, so finish() may then return
// one alongside a null count of 0.
void ValidityBuilder::truncate(std::int64_t n) {
  if (n < 0) n = 0;
  if (n >= length_) return;
  if (has_bitmap_) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(bits_.data());
    // Nulls dropped are the rows dropped minus their set bits: going from 10 rows to 6, with 3
    // valid ones among the last 4, takes 1 off. This must be counted before the loop below clears
    // those bits.
    null_count_ -= (length_ - n) - bits::count_set(p, n, length_ - n);
    auto* q = reinterpret_cast<std::uint8_t*>(bits_.data());
    // Zeroes what is left past the new end in the last kept byte. For n = 10 and length_ = 20
    // these are bits 10 to 15; the byte holding 16 to 19 goes with the resize.
    for (std::int64_t i = n; i < length_ && i < bits::bytes_for(n) * 8; ++i) bits::clear(q, i);
    bits_.resize(static_cast<std::size_t>(bits::bytes_for(n)));
  }
  length_ = n;
}

// An empty Buffer stands for a column without nulls. The reset also zeroes the counts, so callers
// must read them beforehand.
Buffer ValidityBuilder::finish() {
  Buffer out;
  if (has_bitmap_) out = bits_.finish();
  reset();
  return out;
}

void ValidityBuilder::reset() {
  bits_.clear();
  length_ = 0;
  null_count_ = 0;
  has_bitmap_ = false;
}

// ---- primitive ----

template <class T>
PrimitiveBuilder<T>::PrimitiveBuilder(TypePtr type) : type_(std::move(type)) {
  // Refuses a null type or one whose values are not stored as T, since the rest of the class sizes
  // its buffer by sizeof(T) alone. ListBuilder relies on this check for its item type.
  if (!type_ || !stores_as<T>(type_->id())) {
    throw std::invalid_argument("primitive builder type " + (type_ ? type_->to_string() : std::string("null")) +
                                " does not match its value type");
  }
}

template <class T>
void PrimitiveBuilder<T>::reserve(std::int64_t n) {
  if (n <= 0) return;
  values_.reserve(values_.size() + static_cast<std::size_t>(n) * sizeof(T));
  validity_.reserve(n);
}

// A null still takes a slot, filled with T{}, so that value i stays at byte i * sizeof(T).
template <class T>
void PrimitiveBuilder<T>::append_null() {
  values_.append_value(T{});
  validity_.append_null();
}

template <class T>
void PrimitiveBuilder<T>::append_values(std::span<const T> values) {
  values_.append(values.data(), values.size_bytes());
  validity_.append_valid(static_cast<std::int64_t>(values.size()));
}

// A negative n empties the column, and an n at or past the end changes nothing, so this can
// shorten but not lengthen.
template <class T>
void PrimitiveBuilder<T>::truncate(std::int64_t n) {
  if (n < 0) n = 0;
  if (n >= length()) return;
  values_.resize(static_cast<std::size_t>(n) * sizeof(T));
  validity_.truncate(n);
}

template <class T>
ArrayDataPtr PrimitiveBuilder<T>::finish() {
  // Both counts are read first because validity_.finish() resets them.
  const std::int64_t len = length();
  const std::int64_t nulls = null_count();
  Buffer validity = validity_.finish();
  Buffer values = values_.finish();
  return make_data(type_, len, nulls, {std::move(validity), std::move(values)});
}

template <class T>
void PrimitiveBuilder<T>::reset() {
  values_.clear();
  validity_.reset();
}

// The member bodies are defined in this source and not in a header, so a value type needs an entry
// in this list before other sources can link against them.
template class PrimitiveBuilder<std::int8_t>;
template class PrimitiveBuilder<std::int16_t>;
template class PrimitiveBuilder<std::int32_t>;
template class PrimitiveBuilder<std::int64_t>;
template class PrimitiveBuilder<std::uint8_t>;
template class PrimitiveBuilder<std::uint16_t>;
template class PrimitiveBuilder<std::uint32_t>;
template class PrimitiveBuilder<std::uint64_t>;
template class PrimitiveBuilder<float>;
template class PrimitiveBuilder<double>;

// ---- boolean ----

void BooleanBuilder::reserve(std::int64_t n) {
  if (n <= 0) return;
  bits_.reserve(static_cast<std::size_t>(bits::bytes_for(length() + n)));
  validity_.reserve(n);
}

// A false writes no bit: it relies on resize adding zero bytes and on truncate clearing what it
// leaves behind. The bit is written before append_valid(), which moves the row count on.
void BooleanBuilder::append(bool v) {
  const auto need = static_cast<std::size_t>(bits::bytes_for(length() + 1));
  if (bits_.size() < need) bits_.resize(need);
  if (v) bits::set(reinterpret_cast<std::uint8_t*>(bits_.data()), length());
  validity_.append_valid();
}

// The value bit under a null stays 0, but its byte must exist so that values and validity cover
// the same rows.
void BooleanBuilder::append_null() {
  const auto need = static_cast<std::size_t>(bits::bytes_for(length() + 1));
  if (bits_.size() < need) bits_.resize(need);
  validity_.append_null();
}

void BooleanBuilder::truncate(std::int64_t n) {
  if (n < 0) n = 0;
  if (n >= length()) return;
  auto* p = reinterpret_cast<std::uint8_t*>(bits_.data());
  // A stale 1 left here would turn a later append(false) into true. With n = 3 and 12 rows, bits 3
  // to 7 are cleared and the second byte is cut off.
  for (std::int64_t i = n; i < length() && i < bits::bytes_for(n) * 8; ++i) bits::clear(p, i);
  bits_.resize(static_cast<std::size_t>(bits::bytes_for(n)));
  validity_.truncate(n);
}

ArrayDataPtr BooleanBuilder::finish() {
  const std::int64_t len = length();
  const std::int64_t nulls = null_count();
  Buffer validity = validity_.finish();
  Buffer values = bits_.finish();
  return make_data(boolean(), len, nulls, {std::move(validity), std::move(values)});
}

void BooleanBuilder::reset() {
  bits_.clear();
  validity_.reset();
}

// ---- variable-size binary ----

template <class Offset>
BaseBinaryBuilder<Offset>::BaseBinaryBuilder(TypePtr type) : type_(std::move(type)) {
  // 4-byte offsets go with Utf8 and Binary, wider ones with their Large forms. A mismatch would
  // make readers step through the offsets at the wrong width.
  const bool ok = type_ && (sizeof(Offset) == 4
                                ? (type_->id() == TypeId::Utf8 || type_->id() == TypeId::Binary)
                                : (type_->id() == TypeId::LargeUtf8 || type_->id() == TypeId::LargeBinary));
  if (!ok) throw std::invalid_argument("binary builder type does not match its offset width");
}

template <class Offset>
void BaseBinaryBuilder<Offset>::reserve(std::int64_t n, std::int64_t value_bytes) {
  if (n > 0) {
    // The extra entry is for the leading 0, which may not be written yet.
    offsets_.reserve(offsets_.size() + static_cast<std::size_t>(n + 1) * sizeof(Offset));
    validity_.reserve(n);
  }
  if (value_bytes > 0) data_.reserve(data_.size() + static_cast<std::size_t>(value_bytes));
}

// Tests by subtraction, as data_.size() + bytes could wrap around; the first condition keeps that
// subtraction from going below zero. With 32-bit offsets and 2147483640 bytes held, 7 more fit and
// 8 don't.
template <class Offset>
bool BaseBinaryBuilder<Offset>::has_room_for(std::size_t bytes) const noexcept {
  constexpr auto kMax = static_cast<std::size_t>(std::numeric_limits<Offset>::max());
  return data_.size() <= kMax && bytes <= kMax - data_.size();
}

// The stored offset is the end of the new value, so it is taken after data_ has grown: values of 2
// and 3 bytes give offsets 0, 2, 5.
template <class Offset>
std::expected<void, ColumnarError> BaseBinaryBuilder<Offset>::append_bytes(const void* p, std::size_t n) {
  if (!has_room_for(n)) {
    return std::unexpected(too_large(type_, "bytes of values", value_data_length(), n,
                                     static_cast<std::int64_t>(std::numeric_limits<Offset>::max())));
  }
  ensure_first_offset<Offset>(offsets_);
  data_.append(p, n);
  offsets_.append_value(static_cast<Offset>(data_.size()));
  validity_.append_valid();
  return {};
}

// Repeats the current end, which gives the row zero length. No room check is needed, since data_
// doesn't grow.
template <class Offset>
void BaseBinaryBuilder<Offset>::append_null() {
  ensure_first_offset<Offset>(offsets_);
  offsets_.append_value(static_cast<Offset>(data_.size()));
  validity_.append_null();
}

template <class Offset>
void BaseBinaryBuilder<Offset>::truncate(std::int64_t n) {
  if (n < 0) n = 0;
  if (n >= length()) return;
  // Entry n is where row n starts, and so where the kept bytes end. It exists because n <
  // length(). Offsets 0, 2, 5 cut to n = 1 leave 2 bytes and the entries 0, 2.
  const Offset end = offset_at<Offset>(offsets_, n);
  data_.resize(static_cast<std::size_t>(end));
  offsets_.resize(static_cast<std::size_t>(n + 1) * sizeof(Offset));
  validity_.truncate(n);
}

template <class Offset>
ArrayDataPtr BaseBinaryBuilder<Offset>::finish() {
  // A column with no rows still has to carry its single offset 0.
  ensure_first_offset<Offset>(offsets_);
  const std::int64_t len = length();
  const std::int64_t nulls = null_count();
  Buffer validity = validity_.finish();
  Buffer offsets = offsets_.finish();
  Buffer data = data_.finish();
  return make_data(type_, len, nulls, {std::move(validity), std::move(offsets), std::move(data)});
}

template <class Offset>
void BaseBinaryBuilder<Offset>::reset() {
  offsets_.clear();
  data_.clear();
  validity_.reset();
}

template class BaseBinaryBuilder<std::int32_t>;
template class BaseBinaryBuilder<std::int64_t>;

// ---- fixed-size binary ----

FixedSizeBinaryBuilder::FixedSizeBinaryBuilder(std::int32_t byte_width)
    : width_(byte_width), type_(fixed_size_binary(byte_width)) {}

void FixedSizeBinaryBuilder::reserve(std::int64_t n) {
  if (n <= 0) return;
  data_.reserve(data_.size() + static_cast<std::size_t>(n) * static_cast<std::size_t>(width_));
  validity_.reserve(n);
}

std::expected<void, ColumnarError> FixedSizeBinaryBuilder::append(std::span<const std::byte> v) {
  // Row i is found at i * width_ with no offsets to correct it, so one value of another width
  // would shift the rows after it.
  if (v.size() != static_cast<std::size_t>(width_)) {
    return std::unexpected(ColumnarError::invalid("a value of " + std::to_string(v.size()) + " bytes for a " +
                                                  type_->to_string() + " column"));
  }
  data_.append(v.data(), v.size());
  validity_.append_valid();
  return {};
}

// The zeros hold the null's place, so that later rows keep their position.
void FixedSizeBinaryBuilder::append_null() {
  data_.append_zeros(static_cast<std::size_t>(width_));
  validity_.append_null();
}

void FixedSizeBinaryBuilder::truncate(std::int64_t n) {
  if (n < 0) n = 0;
  if (n >= length()) return;
  data_.resize(static_cast<std::size_t>(n) * static_cast<std::size_t>(width_));
  validity_.truncate(n);
}

ArrayDataPtr FixedSizeBinaryBuilder::finish() {
  const std::int64_t len = length();
  const std::int64_t nulls = null_count();
  Buffer validity = validity_.finish();
  Buffer data = data_.finish();
  return make_data(type_, len, nulls, {std::move(validity), std::move(data)});
}

void FixedSizeBinaryBuilder::reset() {
  data_.clear();
  validity_.reset();
}

// ---- list of primitive ----

namespace {
// A null item becomes a nullable field named "item" of T's own type. A given field is used as it
// is; whether it fits T is checked later, when values_ is built.
template <class T>
FieldPtr default_item(FieldPtr item) {
  return item ? std::move(item) : field("item", TypeOf<T>::get(), true);
}
}  // namespace

// The width of Offset picks list or large_list. values_ takes its type from type_, so type_ must
// be initialised first; a type that doesn't fit T makes the PrimitiveBuilder constructor throw.
template <class T, class Offset>
ListBuilder<T, Offset>::ListBuilder(FieldPtr item)
    : type_(sizeof(Offset) == 4 ? list(default_item<T>(item)) : large_list(default_item<T>(item))),
      values_(type_->value_field()->type) {}

template <class T, class Offset>
void ListBuilder<T, Offset>::reserve(std::int64_t entries, std::int64_t elements) {
  if (entries > 0) {
    offsets_.reserve(offsets_.size() + static_cast<std::size_t>(entries + 1) * sizeof(Offset));
    validity_.reserve(entries);
  }
  values_.reserve(elements);
}

// The limit is on the elements of the whole column, not of one list, because offsets count from
// the column's start.
template <class T, class Offset>
bool ListBuilder<T, Offset>::has_room_for(std::size_t elements) const noexcept {
  constexpr auto kMax = static_cast<std::size_t>(std::numeric_limits<Offset>::max());
  const auto have = static_cast<std::size_t>(values_.length());
  return have <= kMax && elements <= kMax - have;
}

// An empty span gives a valid empty list. Its offsets look like those of a null, and the validity
// bit alone tells them apart.
template <class T, class Offset>
std::expected<void, ColumnarError> ListBuilder<T, Offset>::append(std::span<const T> values) {
  if (!has_room_for(values.size())) {
    return std::unexpected(too_large(type_, "list elements", values_.length(), values.size(),
                                     static_cast<std::int64_t>(std::numeric_limits<Offset>::max())));
  }
  ensure_first_offset<Offset>(offsets_);
  values_.append_values(values);
  offsets_.append_value(static_cast<Offset>(values_.length()));
  validity_.append_valid();
  return {};
}

template <class T, class Offset>
void ListBuilder<T, Offset>::append_null() {
  ensure_first_offset<Offset>(offsets_);
  offsets_.append_value(static_cast<Offset>(values_.length()));
  validity_.append_null();
}

template <class T, class Offset>
void ListBuilder<T, Offset>::truncate(std::int64_t n) {
  if (n < 0) n = 0;
  if (n >= length()) return;
  // The start of row n is the number of elements to keep, so the child is cut by elements, not by
  // this column's rows.
  values_.truncate(static_cast<std::int64_t>(offset_at<Offset>(offsets_, n)));
  offsets_.resize(static_cast<std::size_t>(n + 1) * sizeof(Offset));
  validity_.truncate(n);
}

template <class T, class Offset>
ArrayDataPtr ListBuilder<T, Offset>::finish() {
  ensure_first_offset<Offset>(offsets_);
  const std::int64_t len = length();
  const std::int64_t nulls = null_count();
  Buffer validity = validity_.finish();
  Buffer offsets = offsets_.finish();
  // The child has its own length: lists of 3 and 4 elements give a parent of length 2 and a child
  // of length 7.
  ArrayDataPtr child = values_.finish();
  return make_data(type_, len, nulls, {std::move(validity), std::move(offsets)}, {std::move(child)});
}

template <class T, class Offset>
void ListBuilder<T, Offset>::reset() {
  offsets_.clear();
  values_.reset();
  validity_.reset();
}

// Expanded further down, after the ListOfListBuilder members, because an explicit instantiation
// covers just the members defined before it.
#define QUORVEL_LIST_BUILDERS(T)               \
  template class ListBuilder<T, std::int32_t>; \
  template class ListBuilder<T, std::int64_t>; \
  template class ListOfListBuilder<T>;

// ---- list of list ----

namespace {
// A given field must hold a List, not a LargeList, whose elements are stored as T. Checking here
// lets the constructor follow value_field() twice without meeting a null.
template <class T>
FieldPtr default_outer_item(FieldPtr item) {
  if (!item) return field("item", list(field("item", TypeOf<T>::get(), true)), true);
  if (!item->type || item->type->id() != TypeId::List || !stores_as<T>(item->type->value_field()->type->id())) {
    throw std::invalid_argument("list-of-list builder needs a list item field of a matching type");
  }
  return item;
}
}  // namespace

// The first value_field() is the outer item, its type is the inner list, and that list's
// value_field() is the element field that inner_ is built from.
template <class T>
ListOfListBuilder<T>::ListOfListBuilder(FieldPtr outer_item)
    : type_(list(default_outer_item<T>(std::move(outer_item)))),
      inner_(type_->value_field()->type->value_field()) {}

template <class T>
void ListOfListBuilder<T>::reserve(std::int64_t entries, std::int64_t inner_lists, std::int64_t elements) {
  if (entries > 0) {
    offsets_.reserve(offsets_.size() + static_cast<std::size_t>(entries + 1) * sizeof(std::int32_t));
    validity_.reserve(entries);
  }
  inner_.reserve(inner_lists, elements);
}

// Tests both levels, inner lists and elements, and writes nothing, so a whole entry can be refused
// before its first inner list goes in.
template <class T>
std::expected<void, ColumnarError> ListOfListBuilder<T>::check_room(std::size_t lists, std::size_t elements) const {
  constexpr auto kMax = static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max());
  const auto have = static_cast<std::size_t>(inner_.length());
  if (have > kMax || lists > kMax - have) {
    return std::unexpected(too_large(type_, "inner lists", inner_.length(), lists, static_cast<std::int64_t>(kMax)));
  }
  if (!inner_.has_room_for(elements)) {
    return std::unexpected(
        too_large(type_, "list elements", inner_.value_count(), elements, static_cast<std::int64_t>(kMax)));
  }
  return {};
}

// Ends an outer row: the inner lists added since the previous offset become its content, and none
// means an empty row. The narrowing cast needs the inner count to be within the limit of
// check_room().
template <class T>
void ListOfListBuilder<T>::close_entry() {
  ensure_first_offset<std::int32_t>(offsets_);
  offsets_.append_value(static_cast<std::int32_t>(inner_.length()));
  validity_.append_valid();
}

template <class T>
void ListOfListBuilder<T>::append_null() {
  ensure_first_offset<std::int32_t>(offsets_);
  offsets_.append_value(static_cast<std::int32_t>(inner_.length()));
  validity_.append_null();
}

template <class T>
void ListOfListBuilder<T>::truncate(std::int64_t n) {
  if (n < 0) n = 0;
  if (n >= length()) return;
  // The cut runs through both levels. With outer offsets 0, 2, 3 and inner offsets 0, 3, 4, 9, n =
  // 1 keeps 2 inner lists, which in turn keep 4 elements.
  inner_.truncate(offset_at<std::int32_t>(offsets_, n));
  offsets_.resize(static_cast<std::size_t>(n + 1) * sizeof(std::int32_t));
  validity_.truncate(n);
}

template <class T>
ArrayDataPtr ListOfListBuilder<T>::finish() {
  ensure_first_offset<std::int32_t>(offsets_);
  const std::int64_t len = length();
  const std::int64_t nulls = null_count();
  Buffer validity = validity_.finish();
  Buffer offsets = offsets_.finish();
  ArrayDataPtr child = inner_.finish();
  return make_data(type_, len, nulls, {std::move(validity), std::move(offsets)}, {std::move(child)});
}

template <class T>
void ListOfListBuilder<T>::reset() {
  offsets_.clear();
  inner_.reset();
  validity_.reset();
}

QUORVEL_LIST_BUILDERS(std::int8_t)
QUORVEL_LIST_BUILDERS(std::int16_t)
QUORVEL_LIST_BUILDERS(std::int32_t)
QUORVEL_LIST_BUILDERS(std::int64_t)
QUORVEL_LIST_BUILDERS(std::uint8_t)
QUORVEL_LIST_BUILDERS(std::uint16_t)
QUORVEL_LIST_BUILDERS(std::uint32_t)
QUORVEL_LIST_BUILDERS(std::uint64_t)
QUORVEL_LIST_BUILDERS(float)
QUORVEL_LIST_BUILDERS(double)

}  // namespace columnar
