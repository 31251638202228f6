#pragma once
// The reference-to-signal map from the CIGAR operations and the query-to-signal map.

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "alignment/core/loader/cigar.hpp"
#include "alignment/errors/alignment_errors.hpp"

namespace alignment::core::alignment {

namespace helpers {

struct Knots {
  std::vector<std::uint64_t> query;
  std::vector<std::uint64_t> reference;
};

// Pairs of corresponding query and reference coordinates: (0, 0), the first and last base
// of every match block, and the ends. Zero-length operations are skipped.
Knots calculate_knots(std::span<const loader::CigarOp> cigar);

}  // namespace helpers

namespace reference_to_signal {

using ::alignment::error::alignment_errors::RefToSignalError;

// `cigar` in sequencing direction; `reference_len` the length of the rebuilt reference.
std::expected<std::vector<std::uint64_t>, RefToSignalError> align_reference_to_signal(
    std::span<const loader::CigarOp> cigar, std::span<const std::uint64_t> query_to_signal,
    std::uint64_t reference_len);

}  // namespace reference_to_signal

}  // namespace alignment::core::alignment
