/*
 * Checks a record batch against a fixed layout of 21 columns, then hands out its rows one at a
 * time as Pod5Read values. ReadsTable::from_chunk tests types and lengths up front and keeps typed
 * arrays, so next() can read cells by row number alone. Columns are matched by position and their
 * names are never consulted. The row cursor lives in the object and only moves forward, so one
 * instance walks its batch once. Null cells come out as empty optionals instead of errors.
 */
#include "core/reads_table.hpp"

#include <cstring>

namespace pod5::core::reads_table {

namespace {

using columnar::ArrayDataPtr;
using columnar::TypeId;

// T and id are passed separately and must describe the same type, such as float with Float32. The
// declared type is tested before make() runs, and a null column, a wrong type and a failed make()
// all end in the same cast error. index and kind serve only its message.
template <class T>
std::expected<columnar::PrimitiveArray<T>, ReadsTableError> cast_primitive(const ArrayDataPtr& data, TypeId id,
                                                                          std::size_t index, const char* kind) {
  if (data == nullptr || data->type->id() != id) return std::unexpected(ReadsTableError::cast(index, kind));
  auto typed = columnar::PrimitiveArray<T>::make(data);
  if (!typed) return std::unexpected(ReadsTableError::cast(index, kind));
  return *typed;
}

// Only int16 keys are accepted. The type of the dictionary's values is not tested here;
// get_dict_value deals with that row by row.
std::expected<columnar::DictionaryArray, ReadsTableError> cast_dictionary(const ArrayDataPtr& data, std::size_t index) {
  static constexpr const char* kKind = "expected a dictionary array with int16 keys";
  if (data == nullptr || data->type->id() != TypeId::Dictionary || data->type->index_type() == nullptr ||
      data->type->index_type()->id() != TypeId::Int16) {
    return std::unexpected(ReadsTableError::cast(index, kKind));
  }
  auto typed = columnar::DictionaryArray::make(data);
  if (!typed) return std::unexpected(ReadsTableError::cast(index, kKind));
  return *typed;
}

// The null test comes first because the value slot of a null cell holds no meaningful data.
template <class A>
std::optional<typename A::value_type> optional_value(const A& column, std::int64_t row) {
  if (column.is_null(row)) return std::nullopt;
  return column.value(row);
}

}  // namespace

// All or nothing: the first column that does not fit decides the error and no partial table is
// returned. The count must match exactly, so a batch with 22 columns is refused just like one with
// 20.
std::expected<ReadsTable, ReadsTableError> ReadsTable::from_chunk(std::shared_ptr<const columnar::RecordBatch> batch) {
  const auto& cols = batch->columns();
  if (cols.size() != kReadsTableColumns) {
    return std::unexpected(ReadsTableError::invalid_chunk_structure(kReadsTableColumns, cols.size()));
  }
  ReadsTable t;
  {
    // A wrong type is turned into an error with empty text, so it shares the branch below with a
    // failed make(). That inner error is dropped and the caller sees only the cast error.
    const auto& d = cols[0];
    auto a = d->type->id() == TypeId::FixedSizeBinary ? columnar::FixedSizeBinaryArray::make(d)
                                                      : std::unexpected(columnar::ColumnarError::invalid(""));
    if (!a) return std::unexpected(ReadsTableError::cast(0, "expected a fixed-size binary array"));
    t.read_id_ = *a;
  }
  {
    const auto& d = cols[1];
    auto a = d->type->id() == TypeId::List ? columnar::ListArray::make(d)
                                           : std::unexpected(columnar::ColumnarError::invalid(""));
    if (!a) return std::unexpected(ReadsTableError::cast(1, "expected a list array with 32-bit offsets"));
    t.signal_rows_ = *a;
    // List values of another type do not fail the batch. signal_row_values_ just stays empty,
    // row_count() still works, and next() reports the problem for each row.
    const auto& values = t.signal_rows_.values();
    if (values != nullptr && values->type->id() == TypeId::UInt64) {
      if (auto v = columnar::UInt64Array::make(values)) t.signal_row_values_ = *v;
    }
  }
// The return inside the macro leaves from_chunk itself, and the braces let every use declare its
// own a. ID is the bare enumerator name: the first use below checks cols[2] against TypeId::UInt32
// and stores the result in t.c2_.
#define QV_CAST(field, T, ID, index, kind)                                    \
  {                                                                            \
    auto a = cast_primitive<T>(cols[index], TypeId::ID, index, kind);          \
    if (!a) return std::unexpected(a.error());                                 \
    t.field = *a;                                                              \
  }
  QV_CAST(c2_, std::uint32_t, UInt32, 2, "expected a uint32 array")
  QV_CAST(c3_, std::uint64_t, UInt64, 3, "expected a uint64 array")
  QV_CAST(c4_, float, Float32, 4, "expected a float32 array")
  QV_CAST(c5_, std::uint64_t, UInt64, 5, "expected a uint64 array")
  QV_CAST(c6_, float, Float32, 6, "expected a float32 array")
  QV_CAST(c7_, float, Float32, 7, "expected a float32 array")
  QV_CAST(c8_, float, Float32, 8, "expected a float32 array")
  QV_CAST(c9_, float, Float32, 9, "expected a float32 array")
  QV_CAST(c10_, std::uint32_t, UInt32, 10, "expected a uint32 array")
  QV_CAST(c11_, float, Float32, 11, "expected a float32 array")
  QV_CAST(c12_, std::uint64_t, UInt64, 12, "expected a uint64 array")
  QV_CAST(c13_, std::uint16_t, UInt16, 13, "expected a uint16 array")
  QV_CAST(c14_, std::uint8_t, UInt8, 14, "expected a uint8 array")
#undef QV_CAST
  {
    auto a = cast_dictionary(cols[15], 15);
    if (!a) return std::unexpected(a.error());
    t.c15_ = *a;
  }
  {
    auto a = cast_primitive<float>(cols[16], TypeId::Float32, 16, "expected a float32 array");
    if (!a) return std::unexpected(a.error());
    t.c16_ = *a;
    auto b = cast_primitive<float>(cols[17], TypeId::Float32, 17, "expected a float32 array");
    if (!b) return std::unexpected(b.error());
    t.c17_ = *b;
  }
  {
    auto a = cast_dictionary(cols[18], 18);
    if (!a) return std::unexpected(a.error());
    t.c18_ = *a;
  }
  {
    const auto& d = cols[19];
    auto a = d->type->id() == TypeId::Bool ? columnar::BooleanArray::make(d)
                                           : std::unexpected(columnar::ColumnarError::invalid(""));
    if (!a) return std::unexpected(ReadsTableError::cast(19, "expected a boolean array"));
    t.c19_ = *a;
  }
  {
    auto a = cast_dictionary(cols[20], 20);
    if (!a) return std::unexpected(a.error());
    t.c20_ = *a;
  }
  t.row_count_ = t.read_id_.length();
  // Every column must cover the rows taken from column 0.
  for (const auto& c : cols) {
    // Longer columns pass and their extra rows are never read. With 100 rows in column 0, a column
    // of 120 is accepted and one of 99 fails the batch. next() relies on this, since it reads
    // cells without checking the row against each column.
    if (c->length < t.row_count_) return std::unexpected(ReadsTableError::invalid_chunk_structure(kReadsTableColumns, cols.size()));
  }
  return t;
}

// Resolves the row's key to text through the dictionary and returns a copy. The string view of the
// dictionary is rebuilt on each call, so the cost is paid per cell.
std::optional<std::string> ReadsTable::get_dict_value(const columnar::DictionaryArray& column, std::int64_t row) {
  if (column.is_null(row)) return std::nullopt;
  const std::int64_t key = column.index(row);
  const auto& dict = column.dictionary();
  // Unsuitable dictionary values make the cell look like a null one; the caller cannot tell the
  // two apart. The same holds for a key outside the dictionary, such as key 3 with three values.
  if (dict == nullptr || dict->type->id() != TypeId::Utf8) return std::nullopt;
  auto values = columnar::StringArray::make(dict);
  // Keys were checked against the dictionary when the batch was read; stay inside it anyway.
  if (!values || key < 0 || key >= values->length()) return std::nullopt;
  return std::string(values->value(key));
}

std::optional<std::expected<Pod5Read, ReadsTableError>> ReadsTable::next() {
  if (row_ >= row_count_) return std::nullopt;
  // The cursor moves before anything can fail, so a caller that carries on after errors still
  // reaches the end: three rows with a bad id width give three errors and then nothing.
  const std::int64_t row = row_++;
  // Must precede the memcpy, which always copies 16 bytes. from_chunk accepts any width, so this
  // is where a wrong one is noticed.
  if (read_id_.byte_width() != 16) return std::unexpected(ReadsTableError::invalid_uuid_bytes(read_id_.byte_width()));
  Pod5Read read;
  std::memcpy(read.read_id.data(), read_id_.value(row).data(), 16);
  if (!signal_row_values_) return std::unexpected(ReadsTableError::signal_indices_type());
  // The list's offsets for this row select a slice of the flat value array. The slice is copied
  // into the read, which then owns its signal row numbers.
  const auto rows = signal_rows_.value_span(*signal_row_values_, row);
  read.signal_rows.assign(rows.begin(), rows.end());
  read.column_2 = optional_value(c2_, row);
  read.column_3 = optional_value(c3_, row);
  read.column_4 = optional_value(c4_, row);
  read.column_5 = optional_value(c5_, row);
  read.column_6 = optional_value(c6_, row);
  read.column_7 = optional_value(c7_, row);
  read.column_8 = optional_value(c8_, row);
  read.column_9 = optional_value(c9_, row);
  read.column_10 = optional_value(c10_, row);
  read.column_11 = optional_value(c11_, row);
  read.num_samples = optional_value(c12_, row);
  read.column_13 = optional_value(c13_, row);
  read.column_14 = optional_value(c14_, row);
  read.column_15 = get_dict_value(c15_, row);
  read.calibration_offset = optional_value(c16_, row);
  read.calibration_scale = optional_value(c17_, row);
  read.column_18 = get_dict_value(c18_, row);
  // Follows the null rule of optional_value, keeping a null cell distinct from false.
  read.column_19 = c19_.is_null(row) ? std::nullopt : std::optional<bool>(c19_.value(row));
  read.column_20 = get_dict_value(c20_, row);
  return read;
}

}  // namespace pod5::core::reads_table
