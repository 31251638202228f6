/*
 * Builds the messages for errors met while alignment rows and raw signal are loaded. Nested errors
 * arrive here already turned into strings, so these types only add a prefix naming the source.
 */
#include "reformat/error/core/loader_error.hpp"

#include <fmt/format.h>

namespace reformat::error::core::loader {

// first_ is the field or column name in both kinds; second_ is read only for a missing column,
// where it names the kind of data that needs it.
std::string ColumnIndexError::message() const {
  switch (kind_) {
    case Kind::UnexpectedField:
      return fmt::format("Unexpected field in schema: {}", first_);
    case Kind::MissingColumn:
      return fmt::format("Need column '{}' for {} data, but column was not found", first_, second_);
  }
  return {};
}

// The meaning of text_, a_ and b_ depends on kind_: a_ is an index in both kinds that print it,
// and b_ is a length used by InvalidIndex alone. With a_ = 5 and b_ = 3 the text is "Invalid index
// 5 with length 3".
std::string AlignmentChunkError::message() const {
  switch (kind_) {
    case Kind::MissingColumnData:
      return fmt::format("No data found for column {} at index {}", text_, a_);
    case Kind::Downcast:
      return "Failed to downcast to " + text_;
    case Kind::ValueIsNone:
      return "Value is None";
    case Kind::Uuid:
      return "Uuid error: " + text_;
    case Kind::Pod5DatasetNeeded:
      return "Pod5Dataset is needed, but is None";
    case Kind::InvalidIndex:
      return fmt::format("Invalid index {} with length {}", a_, b_);
    case Kind::Pod5Dataset:
      return "Pod5Dataset error: " + text_;
    case Kind::Pod5Read:
      return "Pod5Read error: " + text_;
    case Kind::Row:
      return "Row error: " + text_;
    case Kind::Statistics:
      return "Error calculating statistics: " + text_;
    case Kind::ZeroStandardDeviation:
      return "Standard deviation is 0";
  }
  // Reached only when kind_ holds none of the enumerators above; the caller then gets an empty
  // string.
  return {};
}

std::string RowIteratorError::message() const {
  switch (kind_) {
    case Kind::Io:
      return "IO error: " + inner_;
    case Kind::Arrow:
      return "Arrow error: " + inner_;
    case Kind::NoChunk:
      return "Not a single chunk found";
    case Kind::ColumnIndex:
      return "Column index error: " + inner_;
    case Kind::AlignmentChunk:
      return "Alignment chunk error: " + inner_;
  }
  return {};
}

std::string RawRowDataError::message() const {
  switch (kind_) {
    case Kind::Pod5Dataset:
      return "Pod5Dataset error: " + inner_;
    case Kind::Pod5Read:
      return "Pod5Read error: " + inner_;
    case Kind::Pod5DatasetNeeded:
      return "Pod5Dataset is needed, but is None";
    case Kind::Statistics:
      return "Error calculating statistics: " + inner_;
    case Kind::ZeroStandardDeviation:
      return "Standard deviation is 0";
    case Kind::Row:
      return "Row error: " + inner_;
  }
  return {};
}

}  // namespace reformat::error::core::loader
