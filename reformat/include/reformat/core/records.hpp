#pragma once
// The records every stage of the reformat engine reads: a region of a reference sequence and
// one read of the align output ready for filtering and reformatting.
//
// Coordinates are 0-based with an exclusive end ([start, end)).

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "pod5_reader_api/uuid.hpp"
#include "reformat/error/core/region_error.hpp"

namespace reformat::core {

struct ReferenceRegion {
  std::string name;
  std::uint64_t start = 0;
  std::uint64_t end = 0;

  // Splits "<name>:<a>-<b>" into the name and the two numbers as written (no coordinate
  // conversion, no check of their order). The name is everything before the first ':'.
  static std::expected<std::tuple<std::string, std::uint64_t, std::uint64_t>, error::core::ReferenceRegionError>
  parse_string(std::string text);

  bool operator==(const ReferenceRegion&) const = default;
};

struct Row {
  pod5::Uuid read_id{};
  // Sequence-to-signal map: base i covers signal samples [alignment[i], alignment[i+1]).
  std::vector<std::uint64_t> alignment;
  // Upper-case letters, one byte per base.
  std::string sequence;
  // z-normalised or raw samples, in the orientation of the map.
  std::vector<double> signal;
  // The read's reference span, present exactly when the row carried a reference name and start.
  std::optional<ReferenceRegion> reference_region;
  // Whether the read is mapped to the reverse strand: its sequence and map then run from the
  // end of the span to its start (base i lies on reference position span.end - 1 - i).
  bool is_reverse = false;

  // Builds a row. `ref_start` is 1-based as stored in the align output. With both reference
  // values present: a start of 0 or an empty sequence fails; the span is
  // (name, start - 1, start - 1 + sequence length). A lone name or start gives no span.
  // The map is taken as given.
  static std::expected<Row, error::core::RowError> create(pod5::Uuid read_id, std::vector<std::uint64_t> alignment,
                                                          std::string sequence, std::vector<double> signal,
                                                          std::optional<std::string> ref_name,
                                                          std::optional<std::uint64_t> ref_start,
                                                          bool is_reverse = false);
};

}  // namespace reformat::core
