#pragma once
// Errors of reading the align output back: the schema check, the conversion of a chunk of
// rows, the opening and reading of the file, and the building of a row on a worker.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace reformat::error::core::loader {

// The schema check of an alignment file.
class ColumnIndexError {
 public:
  enum class Kind : std::uint8_t {
    UnexpectedField,  // "Unexpected field in schema: {}"
    MissingColumn,    // "Need column '{}' for {} data, but column was not found"
  };

  static ColumnIndexError unexpected_field(std::string name) {
    return ColumnIndexError(Kind::UnexpectedField, std::move(name), {});
  }
  // `kind_name`: the column kind's variant name (e.g. "ReadId"); `role`: "read_id",
  // "alignment", "sequence", "ref_name", "ref_start" or "signal".
  static ColumnIndexError missing_column(std::string kind_name, std::string role) {
    return ColumnIndexError(Kind::MissingColumn, std::move(kind_name), std::move(role));
  }

  Kind kind() const { return kind_; }
  std::string message() const;

 private:
  ColumnIndexError(Kind kind, std::string first, std::string second)
      : kind_(kind), first_(std::move(first)), second_(std::move(second)) {}
  Kind kind_;
  std::string first_;
  std::string second_;
};

// Converting one chunk of rows, and building one row out of it.
class AlignmentChunkError {
 public:
  enum class Kind : std::uint8_t {
    MissingColumnData,  // "No data found for column {} at index {}"
    Downcast,           // "Failed to downcast to {}"
    ValueIsNone,        // "Value is None"
    Uuid,               // "Uuid error: {}"
    Pod5DatasetNeeded,  // "Pod5Dataset is needed, but is None"
    InvalidIndex,       // "Invalid index {} with length {}"
    Pod5Dataset,        // "Pod5Dataset error: {}"
    Pod5Read,           // "Pod5Read error: {}"
    Row,                // "Row error: {}"
    Statistics,         // "Error calculating statistics: {}"
    ZeroStandardDeviation,  // "Standard deviation is 0"
  };

  static AlignmentChunkError missing_column_data(std::string role, std::uint64_t index) {
    return AlignmentChunkError(Kind::MissingColumnData, std::move(role), index, 0);
  }
  // `type_name`: the name of the array type that was expected.
  static AlignmentChunkError downcast(std::string type_name) {
    return AlignmentChunkError(Kind::Downcast, std::move(type_name), 0, 0);
  }
  static AlignmentChunkError value_is_none() { return AlignmentChunkError(Kind::ValueIsNone, {}, 0, 0); }
  static AlignmentChunkError pod5_dataset_needed() { return AlignmentChunkError(Kind::Pod5DatasetNeeded, {}, 0, 0); }
  static AlignmentChunkError invalid_index(std::uint64_t index, std::uint64_t length) {
    return AlignmentChunkError(Kind::InvalidIndex, {}, index, length);
  }
  static AlignmentChunkError zero_standard_deviation() {
    return AlignmentChunkError(Kind::ZeroStandardDeviation, {}, 0, 0);
  }
  // Uuid, Pod5Dataset, Pod5Read, Row, Statistics: the inner error's text.
  static AlignmentChunkError wrap(Kind kind, std::string inner) {
    return AlignmentChunkError(kind, std::move(inner), 0, 0);
  }

  Kind kind() const { return kind_; }
  std::string message() const;

 private:
  AlignmentChunkError(Kind kind, std::string text, std::uint64_t a, std::uint64_t b)
      : kind_(kind), text_(std::move(text)), a_(a), b_(b) {}
  Kind kind_;
  std::string text_;
  std::uint64_t a_;
  std::uint64_t b_;
};

// Opening and reading an alignment file.
class RowIteratorError {
 public:
  enum class Kind : std::uint8_t {
    Io,              // "IO error: {}"
    Arrow,           // "Arrow error: {}" (metadata, schema inference or a chunk read)
    NoChunk,         // "Not a single chunk found"
    ColumnIndex,     // "Column index error: {}"
    AlignmentChunk,  // "Alignment chunk error: {}"
  };

  static RowIteratorError io(std::string text) { return RowIteratorError(Kind::Io, std::move(text)); }
  static RowIteratorError arrow(std::string text) { return RowIteratorError(Kind::Arrow, std::move(text)); }
  static RowIteratorError no_chunk() { return RowIteratorError(Kind::NoChunk, {}); }
  static RowIteratorError column_index(const ColumnIndexError& inner) {
    return RowIteratorError(Kind::ColumnIndex, inner.message());
  }
  static RowIteratorError alignment_chunk(const AlignmentChunkError& inner) {
    return RowIteratorError(Kind::AlignmentChunk, inner.message());
  }

  // The rows of the alignment file that an error of reading or converting a chunk leaves
  // unread: those of the chunk, or of the rest of its row group when the file is damaged there.
  struct LostRows {
    std::uint64_t row_group = 0;
    std::uint64_t count = 0;
  };
  RowIteratorError with_lost_rows(LostRows lost) && {
    lost_rows_ = lost;
    return std::move(*this);
  }

  Kind kind() const { return kind_; }
  // The inner text (empty for NoChunk).
  const std::string& inner() const { return inner_; }
  // Set for a chunk that could not be read or converted, not for a single row.
  const std::optional<LostRows>& lost_rows() const { return lost_rows_; }
  std::string message() const;

 private:
  RowIteratorError(Kind kind, std::string inner) : kind_(kind), inner_(std::move(inner)) {}
  Kind kind_;
  std::string inner_;
  std::optional<LostRows> lost_rows_;
};

// The reader of the multi-threaded run has the same cases and texts.
using RawRowIteratorError = RowIteratorError;

// Turning a stored row into a row ready for filtering (worker threads).
class RawRowDataError {
 public:
  enum class Kind : std::uint8_t {
    Pod5Dataset,            // "Pod5Dataset error: {}"
    Pod5Read,               // "Pod5Read error: {}"
    Pod5DatasetNeeded,      // "Pod5Dataset is needed, but is None"
    Statistics,             // "Error calculating statistics: {}"
    ZeroStandardDeviation,  // "Standard deviation is 0"
    Row,                    // "Row error: {}"
  };

  static RawRowDataError pod5_dataset_needed() { return RawRowDataError(Kind::Pod5DatasetNeeded, {}); }
  static RawRowDataError zero_standard_deviation() { return RawRowDataError(Kind::ZeroStandardDeviation, {}); }
  // Pod5Dataset, Pod5Read, Row, Statistics: the inner error's text.
  static RawRowDataError wrap(Kind kind, std::string inner) { return RawRowDataError(kind, std::move(inner)); }

  Kind kind() const { return kind_; }
  // The inner text (empty for the cases without one).
  const std::string& inner() const { return inner_; }
  std::string message() const;

 private:
  RawRowDataError(Kind kind, std::string inner) : kind_(kind), inner_(std::move(inner)) {}
  Kind kind_;
  std::string inner_;
};

// The text of the empty-signal case of both row builders.
inline constexpr const char* kZeroDivisionText = "0-division occured during normalization";

}  // namespace reformat::error::core::loader

namespace reformat::error {
using core::loader::AlignmentChunkError;
using core::loader::ColumnIndexError;
using core::loader::RawRowDataError;
using core::loader::RawRowIteratorError;
using core::loader::RowIteratorError;
}  // namespace reformat::error
