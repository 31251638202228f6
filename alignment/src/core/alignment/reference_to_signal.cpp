/*
 * Carries a query-to-signal map over to reference positions by interpolating twice: reference
 * position to query coordinate through knots taken from the CIGAR, then query coordinate to signal
 * sample through the given map. The result has one entry per reference base plus a closing one for
 * the end of the last base.
 */
#include "alignment/core/alignment/reference_to_signal.hpp"

#include <cmath>
#include <limits>

#include "helper/interpolation.hpp"

namespace alignment::core::alignment {

namespace helpers {

// Builds paired lists, where query[i] and reference[i] are the same point of the alignment. Each
// match run adds its first and last base, and the ends add one knot each. 5S10M2D5M gives query 0,
// 5, 14, 15, 19, 20 and reference 0, 0, 9, 12, 16, 17; reference values can repeat.
Knots calculate_knots(std::span<const loader::CigarOp> cigar) {
  Knots k;
  k.query.push_back(0);
  k.reference.push_back(0);
  std::uint64_t q = 0;
  std::uint64_t r = 0;
  for (const auto& op : cigar) {
    const std::uint64_t n = op.len;
    if (n == 0) continue;  // nothing to place; q - 1 and r + n - 1 would be wrong
    switch (op.kind) {
      case loader::CigarKind::M:
      case loader::CigarKind::Eq:
      case loader::CigarKind::X:
        q += n;
        k.query.push_back(q - n);
        k.query.push_back(q - 1);
        k.reference.push_back(r);
        k.reference.push_back(r + n - 1);
        r += n;
        break;
      case loader::CigarKind::I:
      case loader::CigarKind::S:
        // Only the query advances, so the next match knot lies further along the query.
        q += n;
        break;
      case loader::CigarKind::D:
      case loader::CigarKind::N:
        // Deleted bases get no knots: in the example above, reference 10 and 11 fall between the
        // knots (9, 14) and (12, 15).
        r += n;
        break;
      case loader::CigarKind::H:
      case loader::CigarKind::P:
        break;
    }
  }
  // The closing knot lies one past the last base consumed on both axes.
  k.query.push_back(q);
  k.reference.push_back(r);
  return k;
}

}  // namespace helpers

namespace reference_to_signal {

namespace {

// Truncation toward zero; NaN and negatives give 0, values beyond the range the largest value.
std::uint64_t to_u64_saturating(double v) {
  // Written as a negated comparison so that NaN, which compares false, is caught as well.
  if (!(v > 0.0)) return 0;
  // The literal is 2^64. The largest 64-bit integer has no exact double, and converting a value
  // outside the range is undefined.
  if (v >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(v);
}

}  // namespace

std::expected<std::vector<std::uint64_t>, RefToSignalError> align_reference_to_signal(
    std::span<const loader::CigarOp> cigar, std::span<const std::uint64_t> query_to_signal,
    std::uint64_t reference_len) {
  // cigar.size() doubles as "none found", which also covers an empty CIGAR.
  std::size_t last_match = cigar.size();
  for (std::size_t i = cigar.size(); i > 0; --i) {
    if (loader::is_match(cigar[i - 1].kind)) {
      last_match = i - 1;
      break;
    }
  }
  if (last_match == cigar.size()) return std::unexpected(RefToSignalError::no_match_ops());
  // Operations after the last match are dropped, since a trailing clip would pull the closing knot
  // away: 10M5S would end at query 15 instead of 10. Leading clips stay, because they shift where
  // the first match starts in the query.
  const auto knots = helpers::calculate_knots(cigar.first(last_match + 1));

  // The map has r_end + 1 entries; a length that cannot match the reference fails here,
  // before anything of that size is allocated.
  const std::uint64_t r_end = knots.reference.back();
  if (r_end != reference_len) {
    // Avoids wrapping to 0 in the error text.
    const std::uint64_t entries = r_end == std::numeric_limits<std::uint64_t>::max() ? r_end : r_end + 1;
    return std::unexpected(RefToSignalError::alignment_length(entries, reference_len));
  }

  std::vector<double> ref_x(knots.reference.begin(), knots.reference.end());
  std::vector<double> query_y(knots.query.begin(), knots.query.end());
  // Includes r_end itself, which yields the closing entry.
  std::vector<double> positions(static_cast<std::size_t>(r_end) + 1);
  for (std::size_t i = 0; i < positions.size(); ++i) positions[i] = static_cast<double>(i);
  auto query_coords = helper::interpolation::interpolate(ref_x, query_y, positions);
  if (!query_coords) return std::unexpected(RefToSignalError::from(query_coords.error()));

  std::vector<double> qx(query_to_signal.size());
  std::vector<double> qy(query_to_signal.size());
  for (std::size_t i = 0; i < query_to_signal.size(); ++i) {
    qx[i] = static_cast<double>(i);
    qy[i] = static_cast<double>(query_to_signal[i]);
  }
  auto signal_positions = helper::interpolation::interpolate(qx, qy, *query_coords);
  if (!signal_positions) return std::unexpected(RefToSignalError::from(signal_positions.error()));

  std::vector<std::uint64_t> map;
  map.reserve(signal_positions->size());
  for (double v : *signal_positions) map.push_back(to_u64_saturating(v));
  return map;
}

}  // namespace reference_to_signal

}  // namespace alignment::core::alignment
