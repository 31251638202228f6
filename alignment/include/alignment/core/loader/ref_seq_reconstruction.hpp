#pragma once
// Rebuilds the reference bases covered by an alignment from the read's bases, its CIGAR
// operations and its MD tag (all in the record's stored direction).

#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "alignment/core/loader/cigar.hpp"
#include "alignment/errors/loader_errors.hpp"

namespace alignment::core::loader::ref_seq_reconstruction {

using error::loader_errors::bam_errors::RefSeqReconstructError;

// Longest reference this rebuilds (2^31 - 1 bases); a longer one is TooLong.
inline constexpr std::uint64_t kMaxReferenceLength = 2147483647ULL;

std::expected<std::string, RefSeqReconstructError> build_reference_sequence(
    std::string_view query_sequence, std::span<const CigarOp> cigar, std::string_view md_tag);

}  // namespace alignment::core::loader::ref_seq_reconstruction
