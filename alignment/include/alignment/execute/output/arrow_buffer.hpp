#pragma once
// The column buffer of the align Parquet writer: one builder per output column of the
// record shape that the run's configuration calls for.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "alignment/errors/output_errors.hpp"
#include "alignment/execute/config.hpp"
#include "alignment/execute/output/output_data.hpp"
#include "columnar/builder.hpp"
#include "columnar/record_batch.hpp"
#include "columnar/schema.hpp"

namespace alignment {

// The output columns for a configuration, in file order.
columnar::SchemaPtr output_schema(const execute::OutputConfig& config);

class ArrowBuffer {
 public:
  // An empty buffer for the configuration's record shape.
  static ArrowBuffer create(const execute::OutputConfig& config);

  OutputVariant variant() const { return variant_; }
  // Number of buffered rows.
  std::int64_t length() const { return read_id_.length(); }

  // Whether the record's values still fit the current batch (32-bit offsets of the text
  // and list columns).
  bool has_room_for(const OutputData& record) const;

  // Appends the record as one row. On any error nothing is appended: MismatchedVariants for
  // a record of another shape, ArrowError for values that do not fit the batch or a null in
  // a non-nullable column.
  std::expected<void, OutputError> push_data(const OutputData& record);

  // The buffered rows as one record batch of `schema` (one row group); leaves every builder
  // empty. `encodings_count` must equal the schema's field count.
  std::expected<columnar::RecordBatch, OutputError> buffer_to_rowgroupiter(const columnar::SchemaPtr& schema,
                                                                    std::size_t encodings_count);

  static void append_optional_usize(columnar::UInt64Builder& builder, std::optional<std::uint64_t> value);
  static std::expected<void, columnar::ColumnarError> append_optional_string(
      columnar::StringBuilder& builder, const std::optional<std::string>& value);
  static std::expected<void, columnar::ColumnarError> append_optional_i16_list(
      columnar::ListBuilder<std::int16_t>& builder, const std::optional<std::vector<std::int16_t>>& value);

 private:
  explicit ArrowBuffer(OutputVariant variant) : variant_(variant) {}
  void truncate_all(std::int64_t rows);

  OutputVariant variant_;
  columnar::StringBuilder read_id_;
  columnar::ListBuilder<std::uint64_t> query_to_signal_;
  columnar::ListBuilder<std::uint64_t> ref_to_signal_;
  columnar::StringBuilder ref_name_;
  columnar::UInt64Builder ref_start_;
  columnar::StringBuilder query_sequence_;
  columnar::StringBuilder ref_sequence_;
  columnar::ListBuilder<std::int16_t> signal_;
  columnar::BooleanBuilder is_reverse_;
};

}  // namespace alignment
