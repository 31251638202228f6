/*
 * Turns filter setup errors into text for the user. A FilterError puts its own prefix before the
 * message of the nested motif or region error it holds, so the final line reads from the outer
 * cause to the inner one.
 */
#include "reformat/error/core/filter_error.hpp"

namespace reformat::error::core {

std::string ReferenceRegionsError::message() const {
  switch (kind_) {
    case Kind::MotifSource: return "Invalid filter source. Can not parse reference regions from motifs";
    case Kind::Io: return "IO error: " + text_;
    case Kind::InvalidBedLine: return "Invalid bed line: " + text_;
    case Kind::BedParse: return "Failed to parse bed entry to usize";
    // The nested error sits in a container that may be empty; then the prefix stands alone, since
    // front() on an empty container is undefined.
    case Kind::Region: return "Reference region error: " + (region_.empty() ? std::string() : region_.front().message());
  }
  return {};
}

std::string MotifsError::message() const {
  switch (kind_) {
    case Kind::RegionSource: return "Invalid filter source. Can not parse motifs from reference regions";
    case Kind::Io: return "IO error: " + text_;
    // No detail is stored for this kind, so a default-built MotifError supplies the text.
    case Kind::Motif: return "Motif error: " + MotifError{}.message();
  }
  return {};
}

std::string FilterError::message() const {
  switch (kind_) {
    case Kind::Motifs: return "Motifs error: " + (motifs_.empty() ? std::string() : motifs_.front().message());
    case Kind::ReferenceRegions:
      return "Reference regions error: " + (regions_.empty() ? std::string() : regions_.front().message());
    case Kind::NoRegionInRow: return "Filtering for reference regions, but no region was found in the current row";
  }
  return {};
}

}  // namespace reformat::error::core
