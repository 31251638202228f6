/*
 * Collects alignment records column by column and turns them into one record batch. The variant
 * derived from the output configuration decides which columns are in use, and the schema, the room
 * check, the append and the final collection all branch on it with the same predicates. Columns
 * meet their schema fields by position alone, so the order in output_schema and in
 * buffer_to_rowgroupiter has to change together. A record goes in whole or not at all: it is
 * checked before the first append, and the builders are cut back if an append still fails.
 */
#include "alignment/execute/output/arrow_buffer.hpp"

#include "helper/errors.hpp"

namespace alignment {

namespace {

using columnar::ColumnarError;

// The span borrows the map's storage, so it is valid only while the record that owns the map is
// alive. An absent map stays absent and does not become an empty list.
std::optional<std::span<const std::uint64_t>> map_view(const std::optional<OutputData::Map>& map) {
  if (!map) return std::nullopt;
  return std::span<const std::uint64_t>(*map);
}

// An absent text asks for zero bytes of room, the same as an empty one.
std::size_t text_size(const std::optional<std::string>& text) { return text ? text->size() : 0; }

template <class V>
std::size_t list_size(const std::optional<V>& values) {
  return values ? values->size() : 0;
}

}  // namespace

// For BothWithSeq the fields are read_id, query_to_signal, ref_to_signal, ref_name, ref_start,
// query_sequence, ref_sequence and is_reverse, so the encodings count must be 8 for that variant.
// The fields declared non-nullable rely on push_data refusing records that lack those values.
columnar::SchemaPtr output_schema(const execute::OutputConfig& config) {
  using namespace columnar;
  const OutputVariant variant = variant_for(config);
  std::vector<FieldPtr> fields;
  fields.push_back(field("read_id", utf8(), false));
  if (holds_query(variant)) fields.push_back(field("query_to_signal", list(field("item", uint64(), true)), true));
  if (holds_reference(variant)) {
    fields.push_back(field("ref_to_signal", list(field("item", uint64(), true)), true));
    fields.push_back(field("ref_name", utf8(), false));
    fields.push_back(field("ref_start", uint64(), false));
  }
  if (holds_sequences(variant)) {
    if (holds_query(variant)) fields.push_back(field("query_sequence", utf8(), true));
    if (holds_reference(variant)) fields.push_back(field("ref_sequence", utf8(), true));
  }
  if (holds_signal(variant)) fields.push_back(field("signal", list(field("item", int16(), true)), true));
  // Last, so that files written before the strand was stored keep every column's position.
  if (holds_reference(variant)) fields.push_back(field("is_reverse", boolean(), false));
  return schema(std::move(fields));
}

ArrowBuffer ArrowBuffer::create(const execute::OutputConfig& config) { return ArrowBuffer(variant_for(config)); }

// Returns no error, unlike the string and list helpers: a fixed-width column has no 32-bit offsets
// to outgrow.
void ArrowBuffer::append_optional_usize(columnar::UInt64Builder& builder, std::optional<std::uint64_t> value) {
  builder.append_optional(value);
}

// An absent value becomes a null row, while an empty string becomes a valid row of length zero.
// Either way the column grows by one row, which keeps it level with the others.
std::expected<void, ColumnarError> ArrowBuffer::append_optional_string(columnar::StringBuilder& builder,
                                                                       const std::optional<std::string>& value) {
  if (!value) {
    builder.append_null();
    return {};
  }
  return builder.append(std::string_view(*value));
}

std::expected<void, ColumnarError> ArrowBuffer::append_optional_i16_list(
    columnar::ListBuilder<std::int16_t>& builder, const std::optional<std::vector<std::int16_t>>& value) {
  if (!value) {
    builder.append_null();
    return {};
  }
  return builder.append(std::span<const std::int16_t>(*value));
}

// Asks only the columns that the variant fills. ref_start and is_reverse are left out because
// their values have a fixed width. OutputWriterArrow also calls this before push_data, so that a
// full buffer is flushed and the record starts the next batch.
bool ArrowBuffer::has_room_for(const OutputData& record) const {
  bool room = read_id_.has_room_for(record.read_id.size());
  if (holds_query(variant_)) room = room && query_to_signal_.has_room_for(list_size(record.query_to_signal));
  if (holds_reference(variant_)) {
    room = room && ref_to_signal_.has_room_for(list_size(record.ref_to_signal)) &&
           ref_name_.has_room_for(text_size(record.ref_name));
  }
  if (holds_sequences(variant_)) {
    if (holds_query(variant_)) room = room && query_sequence_.has_room_for(text_size(record.query_sequence));
    if (holds_reference(variant_)) room = room && ref_sequence_.has_room_for(text_size(record.ref_sequence));
  }
  if (holds_signal(variant_)) room = room && signal_.has_room_for(list_size(record.signal));
  return room;
}

// Undoes a partly appended row. If the append to ref_name fails at 5 rows, the columns before it
// hold 6 and go back to 5, while those after it still hold 5 and are left alone. Columns outside
// the variant are empty, so the length test skips them too.
void ArrowBuffer::truncate_all(std::int64_t rows) {
  if (read_id_.length() > rows) read_id_.truncate(rows);
  if (query_to_signal_.length() > rows) query_to_signal_.truncate(rows);
  if (ref_to_signal_.length() > rows) ref_to_signal_.truncate(rows);
  if (ref_name_.length() > rows) ref_name_.truncate(rows);
  if (ref_start_.length() > rows) ref_start_.truncate(rows);
  if (query_sequence_.length() > rows) query_sequence_.truncate(rows);
  if (ref_sequence_.length() > rows) ref_sequence_.truncate(rows);
  if (signal_.length() > rows) signal_.truncate(rows);
  if (is_reverse_.length() > rows) is_reverse_.truncate(rows);
}

// All refusals that can be foreseen come before the first append, so they leave the buffer as it
// was. A later failure goes through fail, which restores the old row count, and the caller may go
// on with the next record.
std::expected<void, OutputError> ArrowBuffer::push_data(const OutputData& record) {
  // A record of another variant would fill a different set of columns and leave them with unequal
  // lengths.
  if (record.variant != variant_) {
    return std::unexpected(
        OutputError::mismatched_variants(std::string(variant_name(variant_)), std::string(variant_name(record.variant))));
  }
  // The reference name, start and strand columns are not nullable: such a record is refused
  // rather than written into a file that would break its own schema.
  if (holds_reference(variant_) && (!record.ref_name || !record.ref_start || !record.is_reverse)) {
    return std::unexpected(OutputError::arrow_error(ColumnarError::invalid(
        "a record without a reference name, start or strand cannot be written to the non-nullable "
        "columns ref_name, ref_start and is_reverse").message()));
  }
  // Check every column first, so that a record that does not fit leaves no partial row.
  if (!has_room_for(record)) {
    return std::unexpected(OutputError::arrow_error(
        ColumnarError::capacity("the record's values pass the 2^31 - 1 limit of a column's 32-bit offsets")
            .message()));
  }
  // Taken before the first append, since this is the row count that fail cuts back to.
  const std::int64_t rows = length();
  auto fail = [&](const ColumnarError& e) {
    truncate_all(rows);
    return std::unexpected(OutputError::arrow_error(e.message()));
  };
  if (auto r = read_id_.append(std::string_view(record.read_id)); !r) return fail(r.error());
  if (holds_query(variant_)) {
    if (auto r = query_to_signal_.append_optional(map_view(record.query_to_signal)); !r) return fail(r.error());
  }
  if (holds_reference(variant_)) {
    if (auto r = ref_to_signal_.append_optional(map_view(record.ref_to_signal)); !r) return fail(r.error());
    if (auto r = append_optional_string(ref_name_, record.ref_name); !r) return fail(r.error());
    append_optional_usize(ref_start_, record.ref_start);
  }
  if (holds_sequences(variant_)) {
    if (holds_query(variant_)) {
      if (auto r = append_optional_string(query_sequence_, record.query_sequence); !r) return fail(r.error());
    }
    if (holds_reference(variant_)) {
      if (auto r = append_optional_string(ref_sequence_, record.ref_sequence); !r) return fail(r.error());
    }
  }
  if (holds_signal(variant_)) {
    if (auto r = append_optional_i16_list(signal_, record.signal); !r) return fail(r.error());
  }
  // The check at the top has already refused a record without a strand, so no null reaches this
  // column.
  if (holds_reference(variant_)) is_reverse_.append_optional(record.is_reverse);
  return {};
}

// Empties the builders into a batch whose schema must come from the same configuration as this
// buffer. If the batch itself cannot be made, the rows are already gone; the caller tells the two
// failures apart by whether length() is zero.
std::expected<columnar::RecordBatch, OutputError> ArrowBuffer::buffer_to_rowgroupiter(const columnar::SchemaPtr& schema,
                                                                               std::size_t encodings_count) {
  // Checked before the builders are emptied, so that a refused batch keeps its rows.
  if (encodings_count != schema->num_fields()) {
    return std::unexpected(OutputError::arrow_error("The number of encodings must equal the number of fields"));
  }
  std::vector<columnar::ArrayDataPtr> columns;
  // From here the order must mirror output_schema field by field, with is_reverse at the end.
  columns.push_back(read_id_.finish());
  if (holds_query(variant_)) columns.push_back(query_to_signal_.finish());
  if (holds_reference(variant_)) {
    columns.push_back(ref_to_signal_.finish());
    columns.push_back(ref_name_.finish());
    columns.push_back(ref_start_.finish());
  }
  if (holds_sequences(variant_)) {
    if (holds_query(variant_)) columns.push_back(query_sequence_.finish());
    if (holds_reference(variant_)) columns.push_back(ref_sequence_.finish());
  }
  if (holds_signal(variant_)) columns.push_back(signal_.finish());
  if (holds_reference(variant_)) columns.push_back(is_reverse_.finish());

  // read_id belongs to every variant, so there is always a first column to compare with.
  const auto rows = columns.front()->length;
  for (const auto& column : columns) {
    // push_data adds one row to each column in use or none at all, so unequal lengths mean a
    // broken invariant, not bad input.
    if (column->length != rows) helper::errors::unreachable("columns of one batch differ in length");
  }
  auto batch = columnar::RecordBatch::make(schema, std::move(columns));
  if (!batch) return std::unexpected(OutputError::arrow_error(batch.error().message()));
  return std::move(*batch);
}

}  // namespace alignment
