/*
 * Parses textual regions and builds rows, turning a 1-based reference start and the sequence
 * length into a 0-based half-open span.
 */
#include "reformat/core/records.hpp"

#include <limits>

#include "helper/parse.hpp"

namespace reformat::core {

using error::core::ReferenceRegionError;
using error::core::RowError;

// Splits at the first ':' and then at the first '-' after it, so the name may hold a '-' but no
// ':'. Zero and reversed numbers are not rejected here: callers give the second number different
// meanings, an end or a half width, and check it themselves.
std::expected<std::tuple<std::string, std::uint64_t, std::uint64_t>, ReferenceRegionError>
ReferenceRegion::parse_string(std::string text) {
  const auto colon = text.find(':');
  if (colon == std::string::npos) return std::unexpected(ReferenceRegionError::parse(std::move(text), "':' not found"));
  const std::string_view rest = std::string_view(text).substr(colon + 1);
  const auto dash = rest.find('-');
  if (dash == std::string_view::npos) {
    return std::unexpected(ReferenceRegionError::parse(std::move(text), "'-' not found"));
  }
  const auto start = helper::parse::parse_u64(rest.substr(0, dash));
  if (!start) return std::unexpected(ReferenceRegionError::parse(std::move(text), "Failed to parse start coordinate"));
  const auto end = helper::parse::parse_u64(rest.substr(dash + 1));
  if (!end) return std::unexpected(ReferenceRegionError::parse(std::move(text), "Failed to parse end coordinate"));
  return std::tuple<std::string, std::uint64_t, std::uint64_t>{text.substr(0, colon), *start, *end};
}

std::expected<Row, RowError> Row::create(pod5::Uuid read_id, std::vector<std::uint64_t> alignment,
                                         std::string sequence, std::vector<double> signal,
                                         std::optional<std::string> ref_name,
                                         std::optional<std::uint64_t> ref_start, bool is_reverse) {
  std::optional<ReferenceRegion> span;
  // With only one of the two present the row simply has no region. Otherwise start 101 with 50
  // bases gives [100, 150); the zero and overflow checks keep both ends from wrapping.
  if (ref_name && ref_start) {
    if (*ref_start == 0) return std::unexpected(RowError(ReferenceRegionError::sam_style_zero()));
    if (sequence.empty()) return std::unexpected(RowError(ReferenceRegionError::empty_length()));
    const std::uint64_t start = *ref_start - 1;
    if (sequence.size() > std::numeric_limits<std::uint64_t>::max() - start) {
      return std::unexpected(RowError(ReferenceRegionError::coordinate_overflow(start, sequence.size())));
    }
    span = ReferenceRegion{std::move(*ref_name), start, start + sequence.size()};
  }
  return Row{read_id, std::move(alignment), std::move(sequence), std::move(signal), std::move(span), is_reverse};
}

}  // namespace reformat::core
