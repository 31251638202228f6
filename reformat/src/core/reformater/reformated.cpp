/*
 * Holds the per-read result records: one is filled with resampled signals, the other with one
 * vector per requested statistic. An engaged optional marks a statistic as requested, from
 * from_stats_empty through vector_of to into_inner.
 */
#include "reformat/core/reformater.hpp"

namespace reformat::core::reformater {

using error::core::StatOutputRowError;
using execute::config::Stats;

ReformatedInterp ReformatedInterp::create(std::string bases, std::vector<double> dwells) {
  ReformatedInterp record;
  // Reads the size before bases is moved from on the next line.
  record.signals.reserve(bases.size());
  record.bases = std::move(bases);
  record.dwells = std::move(dwells);
  return record;
}

ReformatedBaseStat ReformatedBaseStat::from_stats_empty(std::span<const Stats> stats, std::string bases) {
  ReformatedBaseStat record;
  for (const Stats stat : stats) {
    auto* slot = record.vector_of(stat);
    // A statistic listed twice finds its slot already engaged and leaves it alone.
    if (slot != nullptr && !slot->has_value()) {
      slot->emplace();
      (*slot)->reserve(bases.size());
    }
  }
  record.bases = std::move(bases);
  return record;
}

std::optional<std::vector<double>>* ReformatedBaseStat::vector_of(Stats stat) {
  switch (stat) {
    case Stats::Mean: return &mean;
    case Stats::Median: return &median;
    case Stats::StDev: return &std;
    case Stats::Dwell: return &dwell;
    case Stats::SignalToNoise: return &signal_to_noise;
  }
  return nullptr;
}

const std::optional<std::vector<double>>* ReformatedBaseStat::vector_of(Stats stat) const {
  // The cast is sound because the other overload only takes a member's address and writes nothing.
  return const_cast<ReformatedBaseStat*>(this)->vector_of(stat);
}

// Consumes the record. Each requested vector must hold one value per base; on a mismatch the
// vectors moved earlier are already gone from it.
std::expected<std::pair<std::string, std::map<Stats, std::vector<double>>>, StatOutputRowError>
ReformatedBaseStat::into_inner() && {
  const std::uint64_t n = bases.size();
  std::map<Stats, std::vector<double>> values;
  for (const Stats stat : execute::config::kAllStats) {
    auto* slot = vector_of(stat);
    if (!slot->has_value()) continue;
    if ((*slot)->size() != n) return std::unexpected(StatOutputRowError::invalid_length(stat, n, (*slot)->size()));
    values.emplace(stat, std::move(**slot));
  }
  return std::pair{std::move(bases), std::move(values)};
}

}  // namespace reformat::core::reformater
