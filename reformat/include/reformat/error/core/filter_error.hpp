#pragma once
// Errors of the region and motif filters. message() is the text shown to the user; a wrapping
// error prints its fixed prefix followed by the inner message.

#include <cstdint>
#include <string>
#include <vector>

#include "reformat/error/core/region_error.hpp"

namespace reformat::error::core {

// Building the region set.
class ReferenceRegionsError {
 public:
  enum class Kind : std::uint8_t {
    MotifSource,     // "Invalid filter source. Can not parse reference regions from motifs"
    Io,              // "IO error: {}"
    InvalidBedLine,  // "Invalid bed line: {}"
    BedParse,        // "Failed to parse bed entry to usize"
    Region,          // "Reference region error: {}"
  };

  static ReferenceRegionsError motif_source() { return ReferenceRegionsError{Kind::MotifSource, {}}; }
  static ReferenceRegionsError io(std::string what) { return ReferenceRegionsError{Kind::Io, std::move(what)}; }
  static ReferenceRegionsError invalid_bed_line(std::string line) {
    return ReferenceRegionsError{Kind::InvalidBedLine, std::move(line)};
  }
  static ReferenceRegionsError bed_parse() { return ReferenceRegionsError{Kind::BedParse, {}}; }
  static ReferenceRegionsError region(ReferenceRegionError inner) {
    ReferenceRegionsError e{Kind::Region, {}};
    e.region_.push_back(std::move(inner));
    return e;
  }

  Kind kind() const { return kind_; }
  // Io: the operating-system error text; InvalidBedLine: the line.
  const std::string& text() const { return text_; }
  const ReferenceRegionError* region_error() const { return region_.empty() ? nullptr : &region_.front(); }
  std::string message() const;
  bool operator==(const ReferenceRegionsError&) const = default;

 private:
  ReferenceRegionsError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
  std::vector<ReferenceRegionError> region_;  // zero or one
};

// The error of building one motif.
struct MotifError {
  std::string message() const {
    return "Motif contains invalid characters. Only 'A', 'C', 'G' and 'U'/'T' is allowed.";
  }
  bool operator==(const MotifError&) const = default;
};

// Building the motif set.
class MotifsError {
 public:
  enum class Kind : std::uint8_t {
    RegionSource,  // "Invalid filter source. Can not parse motifs from reference regions"
    Io,            // "IO error: {}"
    Motif,         // "Motif error: {}"
  };

  static MotifsError region_source() { return MotifsError{Kind::RegionSource, {}}; }
  static MotifsError io(std::string what) { return MotifsError{Kind::Io, std::move(what)}; }
  static MotifsError motif(MotifError) { return MotifsError{Kind::Motif, {}}; }

  Kind kind() const { return kind_; }
  const std::string& text() const { return text_; }
  std::string message() const;
  bool operator==(const MotifsError&) const = default;

 private:
  MotifsError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
};

// The error of the filter.
class FilterError {
 public:
  enum class Kind : std::uint8_t {
    Motifs,            // "Motifs error: {}"
    ReferenceRegions,  // "Reference regions error: {}"
    NoRegionInRow,     // "Filtering for reference regions, but no region was found in the current row"
  };

  static FilterError motifs(MotifsError inner) {
    FilterError e{Kind::Motifs};
    e.motifs_.push_back(std::move(inner));
    return e;
  }
  static FilterError reference_regions(ReferenceRegionsError inner) {
    FilterError e{Kind::ReferenceRegions};
    e.regions_.push_back(std::move(inner));
    return e;
  }
  static FilterError no_region_in_row() { return FilterError{Kind::NoRegionInRow}; }

  Kind kind() const { return kind_; }
  const MotifsError* motifs_error() const { return motifs_.empty() ? nullptr : &motifs_.front(); }
  const ReferenceRegionsError* regions_error() const { return regions_.empty() ? nullptr : &regions_.front(); }
  std::string message() const;
  bool operator==(const FilterError&) const = default;

 private:
  explicit FilterError(Kind kind) : kind_(kind) {}
  Kind kind_;
  std::vector<MotifsError> motifs_;             // zero or one
  std::vector<ReferenceRegionsError> regions_;  // zero or one
};

}  // namespace reformat::error::core
