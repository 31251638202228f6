/*
 * Gives row-by-row access to one record batch whose typed columns hold a read id, a compressed
 * chunk and a sample count. A table is made by from_chunk, and rows are then fetched by their
 * position inside that batch, not by a table-wide number, so callers must first split a table-wide
 * row number into batch and position. Failures come back as a SignalTableError inside
 * std::expected.
 */
#pragma once
// One record batch of the signal table: compressed chunks, one per row.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "columnar/array.hpp"
#include "columnar/record_batch.hpp"
#include "pod5_reader_api/core/decompression.hpp"
#include "pod5_reader_api/uuid.hpp"

namespace pod5::core::signal_table {

// The private constructor leaves the static factories as the way to build one, so a kind comes
// with its matching text. Branch on kind(); message() is for people.
class SignalTableError {
 public:
  enum class Kind { Cast, InvalidUuidBytes, IndexOutOfBounds, Decompress };
  static SignalTableError cast(const std::string& column, const std::string& kind) {
    return {Kind::Cast, "Failed to cast column " + column + " to type " + kind};
  }
  static SignalTableError invalid_uuid_bytes(std::int64_t width) {
    return {Kind::InvalidUuidBytes, "Invalid UUID bytes: expected 16 bytes, got " + std::to_string(width)};
  }
  static SignalTableError index_out_of_bounds(std::uint64_t row, std::uint64_t length) {
    return {Kind::IndexOutOfBounds,
            "Signal index out of bounds (" + std::to_string(row) + " with length " + std::to_string(length)};
  }
  static SignalTableError decompress(const std::string& text) { return {Kind::Decompress, "Decompress error: " + text}; }

  Kind kind() const { return kind_; }
  const std::string& message() const { return text_; }

 private:
  SignalTableError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
};

// What one row holds besides its samples.
struct RowInfo {
  Uuid read_id{};
  std::uint64_t compressed_bytes = 0;
  std::uint64_t num_samples = 0;
};

// Owns its samples, unlike get_append, which extends a buffer the caller may share between rows.
struct Row {
  std::vector<std::int16_t> samples;
  Uuid read_id{};
  std::uint64_t compressed_bytes = 0;
  std::uint64_t num_samples = 0;
};

class SignalTable {
 public:
  // The default constructor is private, so outside code starts here and must handle a failed
  // conversion before it can ask for a row.
  static std::expected<SignalTable, SignalTableError> from_chunk(std::shared_ptr<const columnar::RecordBatch> batch);

  std::uint64_t row_count() const { return row_count_; }

  // Decodes `row` and appends its samples to `out` (unchanged on failure).
  std::expected<RowInfo, SignalTableError> get_append(std::uint64_t row, decompression::Decoder& decoder,
                                                      std::vector<std::int16_t>& out) const;
  // Decodes `row` into a row result of its own.
  std::expected<Row, SignalTableError> get(std::uint64_t row) const;

 private:
  SignalTable() = default;
  columnar::FixedSizeBinaryArray read_id_;
  columnar::LargeBinaryArray signal_;
  columnar::UInt32Array num_samples_;
  std::uint64_t row_count_ = 0;
};

}  // namespace pod5::core::signal_table
