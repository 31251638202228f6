/*
 * Turns a record batch with a single row into a RunInfo, stopping at the first column that does
 * not fit. RunInfo::from_arrow_chunk checks the shape first, because the helpers it then calls
 * read row 0 without testing that it exists. Each helper handles one kind of value and has three
 * outcomes: an error for a wrong type, an empty optional for a null cell, or the value. Every
 * failure prints its warning before the error is returned, so a caller that prints the error too
 * will report it twice.
 */
#include "core/run_info.hpp"

#include <cstdio>
#include <string_view>

namespace pod5::core::run_info {

namespace {

using columnar::ArrayDataPtr;
using columnar::TypeId;

// The text is written by length because a string_view need not end in a zero byte; 9 is the length
// of the prefix. The flush makes the line appear at once even when standard output is buffered.
void warn(std::string_view text) {
  std::fwrite("Warning: ", 1, 9, stdout);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// The outer expected tells whether the column has the right type, the inner optional whether the
// cell is null. name goes only into messages; the caller picks the column by index.
std::expected<std::optional<std::string>, RunInfoError> text_field(const ArrayDataPtr& column, const char* name) {
  auto a = column->type->id() == TypeId::Utf8 ? columnar::StringArray::make(column)
                                              : std::unexpected(columnar::ColumnarError::invalid(""));
  if (!a) {
    warn(std::string("Field '") + name + "' is not a UTF8 array");
    return std::unexpected(RunInfoError::invalid_type(name));
  }
  if (a->is_null(0)) return std::nullopt;
  return std::string(a->value(0));
}

// Plain int64 columns are accepted beside timestamps because both store 64-bit integers. A stored
// 1500 becomes 1.5 seconds after the epoch, even if the column declares microseconds.
std::expected<std::optional<DateTime>, RunInfoError> timestamp_field(const ArrayDataPtr& column, const char* name) {
  const auto id = column->type->id();
  auto a = (id == TypeId::Int64 || id == TypeId::Timestamp) ? columnar::Int64Array::make(column)
                                                            : std::unexpected(columnar::ColumnarError::invalid(""));
  if (!a) {
    warn(std::string("Field '") + name + "' is not a timestamp array");
    return std::unexpected(RunInfoError::invalid_type(name));
  }
  if (a->is_null(0)) return std::nullopt;
  // Milliseconds since the epoch, whatever unit the type declares; every such value fits.
  return DateTime(std::chrono::milliseconds(a->value(0)));
}

// The type must match exactly, with no widening or narrowing: an int32 column is refused where
// int16 is wanted. want has to be the type id that belongs to T.
template <class T>
std::expected<std::optional<T>, RunInfoError> primitive_field(const ArrayDataPtr& column, TypeId want,
                                                              const char* name) {
  auto a = column->type->id() == want ? columnar::PrimitiveArray<T>::make(column)
                                      : std::unexpected(columnar::ColumnarError::invalid(""));
  if (!a) {
    warn(std::string("Field '") + name + "' is not a primitive array of expected type");
    return std::unexpected(RunInfoError::invalid_type(name));
  }
  if (a->is_null(0)) return std::nullopt;
  return a->value(0);
}

// Tests only the column type; null cells and the inner layout are left to extract_string_map.
std::expected<std::optional<StringMap>, RunInfoError> map_field(const ArrayDataPtr& column, const char* name) {
  if (column->type->id() != TypeId::Map) {
    warn(std::string("Field '") + name + "' is not a map array");
    return std::unexpected(RunInfoError::invalid_type(name));
  }
  return RunInfo::extract_string_map(column);
}

// Uses one text for both the warning and the error. Callers take .error() from the result because
// their own expected type carries a map instead of void.
std::expected<void, RunInfoError> fail_map(const char* text) {
  warn(text);
  return std::unexpected(RunInfoError::invalid_map_structure(text));
}

}  // namespace

// A map column keeps its entries in one struct child, with keys in field 0 and values in field 1.
// The offsets in buffer 1 say which run of entries belongs to a row. The checks go from the
// outside in, so each step relies on what the previous one established.
std::expected<std::optional<StringMap>, RunInfoError> RunInfo::extract_string_map(const ArrayDataPtr& column) {
  const columnar::Array view(column);
  // Comes before the layout checks so that a null map returns nothing even if its offsets or
  // children are unusable. Without a validity buffer the row counts as present.
  if (column->buffers.size() > 0 && !column->buffers[0].is_null() && view.is_null(0)) return std::nullopt;
  // Row 0 needs the offsets at positions offset and offset + 1, so the buffer must hold offset + 2
  // values. A column offset of 3 needs 20 bytes.
  if (column->buffers.size() < 2 || column->buffers[1].size() < sizeof(std::int32_t) * static_cast<std::size_t>(column->offset + 2)) {
    return std::unexpected(fail_map("Invalid map offsets").error());
  }
  if (column->children.empty() || column->children[0]->type->id() != TypeId::Struct) {
    return std::unexpected(fail_map("Map field is not a struct array").error());
  }
  const ArrayDataPtr& entries = column->children[0];
  if (entries->children.size() < 2) return std::unexpected(fail_map("Map struct array has insufficient fields").error());
  auto entries_view = columnar::StructArray::make(entries);
  if (!entries_view) return std::unexpected(fail_map("Map field is not a struct array").error());
  const ArrayDataPtr key_data = entries_view->field(0);
  const ArrayDataPtr value_data = entries_view->field(1);
  auto keys = key_data->type->id() == TypeId::Utf8 ? columnar::StringArray::make(key_data)
                                                   : std::unexpected(columnar::ColumnarError::invalid(""));
  if (!keys) return std::unexpected(fail_map("Map key array is not UTF8").error());
  auto values = value_data->type->id() == TypeId::Utf8 ? columnar::StringArray::make(value_data)
                                                       : std::unexpected(columnar::ColumnarError::invalid(""));
  if (!values) return std::unexpected(fail_map("Map value array is not UTF8").error());

  // The column may be a slice, so its own offset is added first. With stored offsets 0, 2, 5 and a
  // column offset of 1, row 0 covers entries 2, 3 and 4.
  const auto* offsets = column->buffers[1].as_span<std::int32_t>().data() + column->offset;
  const std::int64_t begin = offsets[0];
  const std::int64_t end = offsets[1];
  StringMap map;
  // An end offset beyond the key or value array cuts the map short instead of failing. Equal
  // offsets give an empty map, which differs from the empty optional of a null one.
  for (std::int64_t i = begin; i < end && i < keys->length() && i < values->length(); ++i) {
    std::optional<std::string> value;
    if (!values->is_null(i)) value = std::string(values->value(i));
    // A repeated key keeps the last value. A null value still leaves its key in the map, with an
    // empty optional.
    map[std::string(keys->value(i))] = std::move(value);
  }
  return map;
}

// The row count comes from column 0, and a batch without columns counts as 0 rows. It is therefore
// reported as a row count error, not a column count error.
std::expected<RunInfo, RunInfoError> RunInfo::from_arrow_chunk(std::shared_ptr<const columnar::RecordBatch> batch) {
  const auto& cols = batch->columns();
  const std::int64_t rows = cols.empty() ? 0 : cols[0]->length;
  if (rows != 1) {
    warn("Expected 1 row in RunInfo chunk, found " + std::to_string(rows));
    return std::unexpected(RunInfoError::row_count(rows));
  }
  // Extra columns are allowed and their contents ignored, though the loop below still demands a
  // row in each.
  if (cols.size() < 20) {
    warn("Expected at least 20 arrays in RunInfo chunk, found " + std::to_string(cols.size()));
    return std::unexpected(RunInfoError::column_count(20, cols.size()));
  }
  for (const auto& c : cols) {
    // Only row 0 is read; every column must have it.
    if (c->length < 1) {
      warn("Expected 1 row in RunInfo chunk, found " + std::to_string(c->length));
      return std::unexpected(RunInfoError::row_count(c->length));
    }
  }
  RunInfo info;
  {
    auto a = cols[0]->type->id() == TypeId::Utf8 ? columnar::StringArray::make(cols[0])
                                                 : std::unexpected(columnar::ColumnarError::invalid(""));
    if (!a) {
      warn("Field 'acquisition_id' is not a UTF8 array");
      return std::unexpected(RunInfoError::invalid_acquisition_id("Field 'acquisition_id' is not a UTF8 array"));
    }
    // This is the one field where a null cell is an error; the others accept it as an empty
    // optional.
    if (a->is_null(0)) {
      warn("Invalid value for 'acquisition_id'");
      return std::unexpected(RunInfoError::invalid_acquisition_id("Invalid value for 'acquisition_id'"));
    }
    info.acquisition_id = std::string(a->value(0));
  }
// The return inside the macro leaves from_arrow_chunk with the helper's error, so later columns
// are not looked at and at most one warning is printed.
#define QV_FIELD(call, member)               \
  {                                          \
    auto r = call;                           \
    if (!r) return std::unexpected(r.error()); \
    info.member = std::move(*r);             \
  }
  // The index alone ties a column to its member. Swapping two columns of the same type, such as 17
  // and 18, would go unnoticed, so these numbers must follow the table's column order.
  QV_FIELD(timestamp_field(cols[1], "acquisition_start_time"), acquisition_start_time)
  QV_FIELD(primitive_field<std::int16_t>(cols[2], TypeId::Int16, "adc_max"), adc_max)
  QV_FIELD(primitive_field<std::int16_t>(cols[3], TypeId::Int16, "adc_min"), adc_min)
  QV_FIELD(map_field(cols[4], "context_tags"), context_tags)
  QV_FIELD(text_field(cols[5], "experiment_name"), experiment_name)
  QV_FIELD(text_field(cols[6], "flow_cell_id"), flow_cell_id)
  QV_FIELD(text_field(cols[7], "flow_cell_product_code"), flow_cell_product_code)
  QV_FIELD(text_field(cols[8], "protocol_name"), protocol_name)
  QV_FIELD(text_field(cols[9], "protocol_run_id"), protocol_run_id)
  QV_FIELD(timestamp_field(cols[10], "protocol_start_time"), protocol_start_time)
  QV_FIELD(text_field(cols[11], "sample_id"), sample_id)
  QV_FIELD(primitive_field<std::uint16_t>(cols[12], TypeId::UInt16, "sample_rate"), sample_rate)
  QV_FIELD(text_field(cols[13], "sequencing_kit"), sequencing_kit)
  QV_FIELD(text_field(cols[14], "sequencer_position"), sequencer_position)
  QV_FIELD(text_field(cols[15], "sequencer_position_type"), sequencer_position_type)
  QV_FIELD(text_field(cols[16], "software"), software)
  QV_FIELD(text_field(cols[17], "system_name"), system_name)
  QV_FIELD(text_field(cols[18], "system_type"), system_type)
  QV_FIELD(map_field(cols[19], "tracking_id"), tracking_id)
#undef QV_FIELD
  return info;
}

}  // namespace pod5::core::run_info
