#pragma once
// The query-to-signal map from a move table.

#include <cstdint>
#include <expected>
#include <vector>

#include "alignment/errors/alignment_errors.hpp"

namespace alignment::core::alignment::query_to_signal {

using ::alignment::error::alignment_errors::QueryToSignalError;

// Base i starts where the i-th set move occurs (each move covers `stride` samples) and the
// last base ends at the end of the trimmed signal; for RNA the map is mirrored so that it
// runs from the other end. Fails when the set moves differ from the query length, when the
// stride is 0, or when the table does not cover signal_len / stride steps (the stride taken
// as unsigned, so a negative stride leaves room for no move).
std::expected<std::vector<std::uint64_t>, QueryToSignalError> align_query_to_signal(
    const std::vector<bool>& moves, std::int64_t stride, std::uint64_t signal_len, bool rna,
    std::uint64_t query_len);

}  // namespace alignment::core::alignment::query_to_signal
