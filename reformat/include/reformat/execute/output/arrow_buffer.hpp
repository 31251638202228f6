#pragma once
// The column buffer of the reformat Parquet writer: one builder per output column of the
// strategy (statistics or interpolation) and shape (melted, exploded, nested).
#include <cstdint>
#include <optional>
#include <expected>
#include <map>
#include <string>
#include <variant>
#include <vector>

#include "columnar/builder.hpp"
#include "columnar/record_batch.hpp"
#include "columnar/schema.hpp"
#include "reformat/core/reformater.hpp"
#include "reformat/error/execute/output_error.hpp"
#include "reformat/execute/settings.hpp"

namespace reformat {

// "mean", "median", "std", "dwell", "signal_to_noise".
std::string_view stat_column_name(execute::config::Stats stat);

// The output column names in file order. `length` is L (exploded shapes); the exploded shape
// with `all_equal` false is a fatal internal error.
std::vector<std::string> output_column_names(const execute::config::ReformatStrategy& strategy,
                                             execute::config::OutputShape shape, bool all_equal,
                                             std::uint64_t length);

// The number of output columns; nothing when it exceeds what 64 bits can count (a target size
// or a region length far too large). The exploded shape with `all_equal` false is a fatal
// internal error.
std::optional<std::uint64_t> output_column_count(const execute::config::ReformatStrategy& strategy,
                                                 execute::config::OutputShape shape, bool all_equal,
                                                 std::uint64_t length);

// The output schema in file order: every field and list item non-nullable.
columnar::SchemaPtr output_schema(const execute::config::ReformatStrategy& strategy,
                                  execute::config::OutputShape shape, bool all_equal, std::uint64_t length);

class ArrowBuffer {
 public:
  enum class Variant : std::uint8_t {
    StatsMelted,
    StatsExploded,
    StatsNested,
    InterpMelted,
    InterpExploded,
    InterpNested,
  };

  // An empty buffer with room reserved for `capacity` records. The exploded shape with
  // `all_equal` false is a fatal internal error.
  static ArrowBuffer create(const execute::config::ReformatStrategy& strategy, execute::config::OutputShape shape,
                            std::uint64_t capacity, bool all_equal, std::uint64_t length);

  Variant variant() const { return variant_; }
  // Rows buffered (in the melted shapes one per base).
  std::int64_t rows() const { return read_id_.length(); }

  // Whether the record's text and list values still fit the current batch (32-bit offsets).
  bool has_room_for(const OutputData& record) const;

  // Appends one record. A record refused by a check (lengths, kind, statistics) leaves the
  // buffer unchanged; so does a record whose values do not fit the batch's 32-bit offsets.
  std::expected<void, ArrowBufferError> push_data(OutputData record);

  // The buffered rows as one record batch of `schema` (one row group). The builders are left
  // empty whether or not the batch could be made.
  std::expected<columnar::RecordBatch, ArrowBufferError> buffer_to_rowgroupiter(const columnar::SchemaPtr& schema,
                                                                                std::size_t encodings_count);

 private:
  ArrowBuffer() = default;
  void truncate_all(std::int64_t rows);

  Variant variant_ = Variant::StatsNested;
  std::vector<execute::config::Stats> stats_;  // the requested statistics, in column order
  std::uint64_t target_size_ = 0;              // T
  std::uint64_t length_ = 0;                   // L

  columnar::StringBuilder read_id_;
  columnar::UInt64Builder start_index_;
  columnar::StringBuilder region_;
  // Melted.
  columnar::UInt64Builder base_index_;
  columnar::StringBuilder base_;
  // Exploded: one builder per position (bases), per position and point (signals), per
  // position (dwells); statistics: per statistic, one per position.
  std::vector<columnar::StringBuilder> base_columns_;
  // Melted/nested statistics: one builder per statistic (melted: plain, nested: list).
  std::map<execute::config::Stats, columnar::Float64Builder> stat_values_;
  std::map<execute::config::Stats, columnar::ListBuilder<double>> stat_lists_;
  std::map<execute::config::Stats, std::vector<columnar::Float64Builder>> stat_positions_;
  // Interpolation melted: T signal columns; exploded: L*T columns, position-major.
  std::vector<columnar::Float64Builder> signal_columns_;
  std::vector<columnar::Float64Builder> dwell_columns_;  // exploded
  columnar::Float64Builder dwell_;                       // melted
  // Nested.
  columnar::StringBuilder bases_;
  columnar::ListOfListBuilder<double> signals_;
  columnar::ListBuilder<double> dwells_;
};

}  // namespace reformat
