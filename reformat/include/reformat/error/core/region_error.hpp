#pragma once
// Errors of one reference region (region strings, BED lines, positions of interest, the read
// span of a row) and of building a row.

#include <cstdint>
#include <string>

namespace reformat::error::core {

class ReferenceRegionError {
 public:
  enum class Kind : std::uint8_t {
    InvalidBedCoordinates,     // "Invalid coordinates. Start ({}) must be smaller than end ({})"
    InvalidStringCoordinates,  // "... must be smaller than or equal to end ({})"
    Parse,                     // "Failed to parse reference region from string '{}': {}"
    SamStyleZero,              // "Sam-style coordinates can not start with 0, since they are 1-based"
    EmptyLength,               // "Length must be larger than 0"
    // A region whose end would pass the largest coordinate (start + length wraps):
    // "Coordinates out of range: {} + {} exceeds the largest coordinate"
    CoordinateOverflow,
  };

  static ReferenceRegionError invalid_bed_coordinates(std::uint64_t start, std::uint64_t end) {
    return ReferenceRegionError{Kind::InvalidBedCoordinates, start, end, {}, {}};
  }
  static ReferenceRegionError invalid_string_coordinates(std::uint64_t start, std::uint64_t end) {
    return ReferenceRegionError{Kind::InvalidStringCoordinates, start, end, {}, {}};
  }
  static ReferenceRegionError parse(std::string text, std::string reason) {
    return ReferenceRegionError{Kind::Parse, 0, 0, std::move(text), std::move(reason)};
  }
  static ReferenceRegionError sam_style_zero() { return ReferenceRegionError{Kind::SamStyleZero, 0, 0, {}, {}}; }
  static ReferenceRegionError empty_length() { return ReferenceRegionError{Kind::EmptyLength, 0, 0, {}, {}}; }
  static ReferenceRegionError coordinate_overflow(std::uint64_t start, std::uint64_t length) {
    return ReferenceRegionError{Kind::CoordinateOverflow, start, length, {}, {}};
  }

  Kind kind() const { return kind_; }
  std::uint64_t start() const { return start_; }
  // The end; CoordinateOverflow: the length added to the start.
  std::uint64_t end() const { return end_; }
  // Parse: the whole string and the reason.
  const std::string& text() const { return text_; }
  const std::string& reason() const { return reason_; }
  std::string message() const;
  bool operator==(const ReferenceRegionError&) const = default;

 private:
  ReferenceRegionError(Kind kind, std::uint64_t start, std::uint64_t end, std::string text, std::string reason)
      : kind_(kind), start_(start), end_(end), text_(std::move(text)), reason_(std::move(reason)) {}
  Kind kind_;
  std::uint64_t start_;
  std::uint64_t end_;
  std::string text_;
  std::string reason_;
};

// The error of building a Row: an invalid read span. "Reference region error: {}".
class RowError {
 public:
  explicit RowError(ReferenceRegionError inner) : inner_(std::move(inner)) {}
  const ReferenceRegionError& inner() const { return inner_; }
  std::string message() const { return "Reference region error: " + inner_.message(); }
  bool operator==(const RowError&) const = default;

 private:
  ReferenceRegionError inner_;
};

}  // namespace reformat::error::core
