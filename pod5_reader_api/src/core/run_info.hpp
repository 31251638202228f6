/*
 * Declares the record for one run, the error type for a batch that cannot be read as one, and the
 * functions that convert between columnar data and the record. A caller passes a batch to
 * RunInfo::from_arrow_chunk and gets either a complete RunInfo or a RunInfoError with a kind to
 * branch on and text to show. The record holds its own strings, maps and numbers, so it stays
 * usable after the batch is gone.
 */
#pragma once
// The run-information table: one row describing the acquisition run. Strict: a table of the
// wrong shape or a field of the wrong type prints one "Warning: " line on standard output and
// fails.

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "columnar/array.hpp"
#include "columnar/record_batch.hpp"

namespace pod5::core::run_info {

using DateTime = std::chrono::sys_time<std::chrono::milliseconds>;
using StringMap = std::map<std::string, std::optional<std::string>>;

// The constructor is private, so errors are built through the named functions, which keep kind and
// text in step.
class RunInfoError {
 public:
  enum class Kind { RowCount, ColumnCount, InvalidAcquisitionId, MissingField, InvalidType, InvalidMapArray, InvalidMapStructure };
  // Also used when a later column is empty; rows is then that column's length.
  static RunInfoError row_count(std::int64_t rows) {
    return {Kind::RowCount, "Expected 1 row in chunk, found " + std::to_string(rows)};
  }
  static RunInfoError column_count(std::size_t expected, std::size_t got) {
    return {Kind::ColumnCount,
            "Expected at least " + std::to_string(expected) + " arrays in chunk, found " + std::to_string(got)};
  }
  static RunInfoError invalid_acquisition_id(const std::string& inner) {
    return {Kind::InvalidAcquisitionId, "Invalid acquisition id: " + inner};
  }
  static RunInfoError invalid_type(const std::string& field) {
    return {Kind::InvalidType, "Invalid type for field '" + field + "'"};
  }
  static RunInfoError invalid_map_structure(const std::string& inner) {
    return {Kind::InvalidMapStructure, "Invalid map structure: " + inner};
  }

  Kind kind() const { return kind_; }
  const std::string& message() const { return text_; }

 private:
  RunInfoError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
};

// Members stand in column order, from 0 for acquisition_id to 19 for tracking_id. Only
// acquisition_id is a plain string, because a null there is refused.
struct RunInfo {
  std::string acquisition_id;
  std::optional<DateTime> acquisition_start_time;
  std::optional<std::int16_t> adc_max;
  std::optional<std::int16_t> adc_min;
  // An empty optional means a null cell, while an empty map means a present cell without entries.
  std::optional<StringMap> context_tags;
  std::optional<std::string> experiment_name;
  std::optional<std::string> flow_cell_id;
  std::optional<std::string> flow_cell_product_code;
  std::optional<std::string> protocol_name;
  std::optional<std::string> protocol_run_id;
  std::optional<DateTime> protocol_start_time;
  std::optional<std::string> sample_id;
  std::optional<std::uint16_t> sample_rate;
  std::optional<std::string> sequencing_kit;
  std::optional<std::string> sequencer_position;
  std::optional<std::string> sequencer_position_type;
  std::optional<std::string> software;
  std::optional<std::string> system_name;
  std::optional<std::string> system_type;
  std::optional<StringMap> tracking_id;

  static std::expected<RunInfo, RunInfoError> from_arrow_chunk(std::shared_ptr<const columnar::RecordBatch> batch);
  // Row 0 of a map column (already known to be a map array).
  static std::expected<std::optional<StringMap>, RunInfoError> extract_string_map(const columnar::ArrayDataPtr& column);
};

}  // namespace pod5::core::run_info
