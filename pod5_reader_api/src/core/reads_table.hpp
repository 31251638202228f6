#pragma once
// One record batch of the reads table turned into read records, column by position.

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "columnar/array.hpp"
#include "columnar/record_batch.hpp"
#include "pod5_reader_api/read.hpp"

namespace pod5::core::reads_table {

inline constexpr std::size_t kReadsTableColumns = 21;

class ReadsTableError {
 public:
  enum class Kind { UuidParsing, InvalidUuidBytes, SignalIndexOutOfBounds, InvalidChunkStructure, Cast, SignalIndicesType };
  static ReadsTableError invalid_uuid_bytes(std::int64_t width) {
    return {Kind::InvalidUuidBytes, "Invalid UUID bytes: expected 16 bytes, got " + std::to_string(width)};
  }
  static ReadsTableError invalid_chunk_structure(std::size_t expected, std::size_t got) {
    return {Kind::InvalidChunkStructure, "Invalid chunk structure: expected " + std::to_string(expected) +
                                             " arrays, got " + std::to_string(got)};
  }
  static ReadsTableError cast(std::size_t index, const std::string& kind) {
    return {Kind::Cast, "Failed to cast array at index " + std::to_string(index) + ": " + kind};
  }
  static ReadsTableError signal_indices_type() {
    return {Kind::SignalIndicesType, "Could not downcast the signal indices array"};
  }

  Kind kind() const { return kind_; }
  const std::string& message() const { return text_; }

 private:
  ReadsTableError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
};

// Row iterator over one batch; the typed columns share the batch's buffers.
class ReadsTable {
 public:
  static std::expected<ReadsTable, ReadsTableError> from_chunk(std::shared_ptr<const columnar::RecordBatch> batch);

  // Nothing when all rows are done; a failed row is consumed too.
  std::optional<std::expected<Pod5Read, ReadsTableError>> next();
  std::int64_t row_count() const { return row_count_; }

  // Text of a dictionary column's row; nothing for a null slot or non-UTF-8 dictionary values.
  static std::optional<std::string> get_dict_value(const columnar::DictionaryArray& column, std::int64_t row);

 private:
  ReadsTable() = default;

  columnar::FixedSizeBinaryArray read_id_;
  columnar::ListArray signal_rows_;
  std::optional<columnar::UInt64Array> signal_row_values_;  // absent when the list values are not uint64
  columnar::UInt32Array c2_, c10_;
  columnar::UInt64Array c3_, c5_, c12_;
  columnar::Float32Array c4_, c6_, c7_, c8_, c9_, c11_, c16_, c17_;
  columnar::UInt16Array c13_;
  columnar::UInt8Array c14_;
  columnar::DictionaryArray c15_, c18_, c20_;
  columnar::BooleanArray c19_;
  std::int64_t row_ = 0;
  std::int64_t row_count_ = 0;
};

}  // namespace pod5::core::reads_table
