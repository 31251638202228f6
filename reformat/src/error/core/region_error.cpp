/*
 * Describes why a reference region was refused, with the offending coordinates or text in the
 * message.
 */
#include "reformat/error/core/region_error.hpp"

#include <fmt/format.h>

namespace reformat::error::core {

std::string ReferenceRegionError::message() const {
  switch (kind_) {
    case Kind::InvalidBedCoordinates:
      // Equal coordinates are ruled out by this text but allowed by the next one: 5 and 5 breaks
      // "smaller than", yet meets "smaller than or equal to".
      return fmt::format("Invalid coordinates. Start ({}) must be smaller than end ({})", start_, end_);
    case Kind::InvalidStringCoordinates:
      return fmt::format("Invalid coordinates. Start ({}) must be smaller than or equal to end ({})", start_, end_);
    case Kind::Parse:
      return fmt::format("Failed to parse reference region from string '{}': {}", text_, reason_);
    case Kind::SamStyleZero:
      return "Sam-style coordinates can not start with 0, since they are 1-based";
    case Kind::EmptyLength:
      return "Length must be larger than 0";
    case Kind::CoordinateOverflow:
      // Here start_ and end_ are the two addends of the sum that went out of range, not the bounds
      // of a region.
      return fmt::format("Coordinates out of range: {} + {} exceeds the largest coordinate", start_, end_);
  }
  return {};
}

}  // namespace reformat::error::core
