#include "alignment/core/alignment/query_to_signal.hpp"

#include <algorithm>

namespace alignment::core::alignment::query_to_signal {

std::expected<std::vector<std::uint64_t>, QueryToSignalError> align_query_to_signal(
    const std::vector<bool>& moves, std::int64_t stride, std::uint64_t signal_len, bool rna,
    std::uint64_t query_len) {
  const auto set_moves = static_cast<std::uint64_t>(std::count(moves.begin(), moves.end(), true));
  const std::uint64_t map_len = set_moves + 1;
  if (set_moves != query_len) return std::unexpected(QueryToSignalError::query_length(map_len, query_len));
  // A stride of 0 leaves the quotient below undefined. A negative stride is taken in unsigned
  // 64-bit arithmetic, like the sample positions: the quotient is then 0 and any move table
  // with entries fails the signal-length check.
  if (stride == 0) return std::unexpected(QueryToSignalError::invalid_stride(stride));
  const auto step = static_cast<std::uint64_t>(stride);
  const std::uint64_t steps = signal_len / step;
  if (moves.size() != steps) {
    return std::unexpected(QueryToSignalError::signal_length(map_len, signal_len, stride, steps));
  }

  // Every position j * step is below steps * step <= signal_len: no overflow.
  std::vector<std::uint64_t> map;
  map.reserve(static_cast<std::size_t>(map_len));
  for (std::size_t j = 0; j < moves.size(); ++j) {
    if (moves[j]) map.push_back(static_cast<std::uint64_t>(j) * step);
  }
  map.push_back(signal_len);
  if (rna) {
    std::reverse(map.begin(), map.end());
    for (auto& v : map) v = signal_len - v;
  }
  return map;
}

}  // namespace alignment::core::alignment::query_to_signal
