/*
 * Cuts one matched stretch out of a read and reshapes its signal, either resampled to a fixed
 * number of points per base or summarised as statistics per base. reformat validates the map and
 * the hit, computes the dwells, slices bases and map, and hands them to one of the two strategies
 * with the whole signal. The map holds one more entry than the bases it covers, and base k owns
 * samples map[k] up to, but not including, map[k + 1]. The strategies index by that rule without
 * checking it again.
 */
#include "reformat/core/reformater.hpp"

#include <cmath>

#include "core/reformater/stats.hpp"
#include "helper/interpolation.hpp"

namespace reformat::core::reformater {

using error::core::ReadWiseStatsError;
using error::core::ReformatError;
using error::core::ReformatInterpolationError;
using error::core::StatOutputRowError;
using error::core::StatsError;
using execute::config::ReformatStrategy;
using execute::config::Stats;

namespace interpolation {

// Needs region_map to hold bases.size() + 1 ascending offsets within signal, because subspan does
// no range check. Each base's samples are spread over 0 to 1, whatever their number, which lets
// one set of output positions serve every base.
std::expected<ReformatedInterp, ReformatInterpolationError> reformat_interpolate(
    std::string_view bases, std::span<const std::uint64_t> region_map, std::span<const double> dwells,
    std::span<const double> signal, std::uint64_t target_size) {
  auto record = ReformatedInterp::create(std::string(bases), std::vector<double>(dwells.begin(), dwells.end()));
  std::vector<double> positions;  // the T output positions, the same for every base
  for (std::size_t k = 0; k < bases.size(); ++k) {
    const std::span<const double> chunk = signal.subspan(region_map[k], region_map[k + 1] - region_map[k]);
    auto x = helper::interpolation::linspace(0.0, 1.0, chunk.size());
    if (!x) return std::unexpected(ReformatInterpolationError::linspace(x.error()));
    if (positions.empty()) {
      auto q = helper::interpolation::linspace(0.0, 1.0, target_size);
      if (!q) return std::unexpected(ReformatInterpolationError::linspace(q.error()));
      positions = std::move(*q);
    }
    auto resampled = helper::interpolation::interpolate(*x, chunk, positions);
    if (!resampled) return std::unexpected(ReformatInterpolationError::interpolation(resampled.error()));
    record.push_signal(std::move(*resampled));
  }
  return record;
}

}  // namespace interpolation

namespace read_wise_stats {

// Takes the same kind of map as reformat_interpolate, with one dwell per base. The values are
// pushed in base order, so index k in each requested vector belongs to bases[k].
std::expected<ReformatedBaseStat, ReadWiseStatsError> reformat_read_wise_stats(
    std::string_view bases, std::span<const std::uint64_t> region_map, std::span<const double> dwells,
    std::span<const double> signal, std::span<const Stats> stats_list) {
  auto record = ReformatedBaseStat::from_stats_empty(stats_list, std::string(bases));
  if (bases.empty()) return record;

  bool wanted[5] = {false, false, false, false, false};
  // The enum value is used as an index here and in done, so the enumerators must stay within 0 to
  // 4.
  for (const Stats stat : stats_list) wanted[static_cast<std::size_t>(stat)] = true;
  const bool mean_and_std = wanted[static_cast<std::size_t>(Stats::Mean)] && wanted[static_cast<std::size_t>(Stats::StDev)];
  // The mean and squared deviations come from one pass when a spread is needed. The mean reuses
  // that pass only if the standard deviation is also requested; otherwise it is computed by
  // plain_mean.
  const bool need_welford = mean_and_std || wanted[static_cast<std::size_t>(Stats::StDev)] ||
                            wanted[static_cast<std::size_t>(Stats::SignalToNoise)];

  std::vector<double> scratch;
  for (std::size_t k = 0; k < bases.size(); ++k) {
    const std::span<const double> chunk = signal.subspan(region_map[k], region_map[k + 1] - region_map[k]);
    stats::Welford w;
    if (need_welford) w = stats::welford(chunk);
    bool done[5] = {false, false, false, false, false};
    for (const Stats stat : stats_list) {
      // A statistic named twice is computed once per base, so each vector keeps one value per base.
      if (done[static_cast<std::size_t>(stat)]) continue;
      done[static_cast<std::size_t>(stat)] = true;
      auto* slot = record.vector_of(stat);
      if (slot == nullptr || !slot->has_value()) {
        return std::unexpected(ReadWiseStatsError::stat_output_row(StatOutputRowError::unexpected_stat(stat)));
      }
      // Handled before the empty check, because a base with no samples still has a dwell while the
      // other statistics are undefined for it.
      if (stat == Stats::Dwell) {
        (*slot)->push_back(dwells[k]);
        continue;
      }
      if (chunk.empty()) return std::unexpected(ReadWiseStatsError::stat(StatsError::empty_vector()));
      const double length = static_cast<double>(chunk.size());
      double value = 0.0;
      switch (stat) {
        case Stats::Mean: value = mean_and_std ? w.mean : stats::plain_mean(chunk); break;
        case Stats::Median: value = stats::median_with(chunk, scratch); break;
        // Divides by n, not n - 1: the samples 1 and 3 have squared deviations summing to 2, so
        // the variance and the standard deviation are both 1.
        case Stats::StDev: value = std::sqrt(w.m2 / length); break;
        case Stats::SignalToNoise: {
          const double variance = w.m2 / length;
          // Reached by a flat chunk, including one with a single sample.
          if (variance == 0.0) return std::unexpected(ReadWiseStatsError::stat(StatsError::zero_division()));
          value = w.mean / std::sqrt(variance);
          break;
        }
        case Stats::Dwell: break;
      }
      (*slot)->push_back(value);
    }
  }
  return record;
}

}  // namespace read_wise_stats

namespace {

// Why the map does not fit the read's signal, or an empty text when it does.
std::string check_map(std::span<const std::uint64_t> alignment, std::size_t samples) {
  for (std::size_t i = 0; i + 1 < alignment.size(); ++i) {
    if (alignment[i + 1] < alignment[i]) {
      return "map entry " + std::to_string(i + 1) + " (" + std::to_string(alignment[i + 1]) +
             ") is below the entry before it (" + std::to_string(alignment[i]) + ")";
    }
  }
  // The loop has shown that the entries never decrease, so the last is the largest and checking it
  // covers them all. Equal neighbours are allowed and mean a base without samples.
  if (!alignment.empty() && alignment.back() > samples) {
    return "map entry " + std::to_string(alignment.back()) + " is past the signal of " + std::to_string(samples) +
           " samples";
  }
  return {};
}

// Why the base range does not fit the sequence and the map, or an empty text when it does.
std::string check_range(std::size_t bases, std::size_t map_entries, std::uint64_t start, std::uint64_t end) {
  if (start > end) return "start is past end";
  if (end > bases) return "the read has " + std::to_string(bases) + " bases";
  // The end is exclusive for bases, but its map entry is still read as the last base's boundary: 4
  // bases up to end 4 need 5 entries.
  if (end >= map_entries) return "the map has " + std::to_string(map_entries) + " entries";
  return {};
}

// Requires k + 1 to be a valid index and the map to be ascending; otherwise the unsigned
// difference would wrap.
double dwell_at(std::span<const std::uint64_t> alignment, std::size_t k) {
  return static_cast<double>(alignment[k + 1] - alignment[k]);
}

}  // namespace

std::expected<OutputData, ReformatError> reformat(const pod5::Uuid& read_id, std::string_view sequence,
                                                  std::span<const std::uint64_t> alignment,
                                                  std::span<const double> signal,
                                                  const filter::MatchedFilterInfo& hit,
                                                  const ReformatStrategy& strategy, bool normalize_dwell) {
  const std::uint64_t s = hit.start_index;
  const std::uint64_t e = hit.end_index;

  // The map first: the dwells of the whole read depend on every entry.
  if (auto reason = check_map(alignment, signal.size()); !reason.empty()) {
    return std::unexpected(ReformatError::invalid_region(s, e, std::move(reason)));
  }

  double mean = 0.0;
  double sd = 1.0;
  // Scales by the mean and standard deviation of the whole read, not of the hit. The map {0, 2, 6}
  // has dwells 2 and 4, so mean 3 and deviation 1, and they become -1 and 1.
  if (normalize_dwell) {
    const std::size_t m = alignment.size() > 0 ? alignment.size() - 1 : 0;
    if (m == 0) return std::unexpected(ReformatError::stat(StatsError::empty_vector()));
    double sum = 0.0;
    for (std::size_t k = 0; k < m; ++k) sum += dwell_at(alignment, k);
    mean = sum / static_cast<double>(m);
    double running_mean = 0.0;
    double m2 = 0.0;
    for (std::size_t k = 0; k < m; ++k) {
      const double x = dwell_at(alignment, k);
      const double new_mean = running_mean + (x - running_mean) / static_cast<double>(k + 1);
      // Uses the mean from before and after this value, which adds up squared deviations without
      // subtracting large totals. For dwells 2 and 4 the second step adds (4 - 3) * (4 - 2) = 2.
      m2 = m2 + (x - new_mean) * (x - running_mean);
      running_mean = new_mean;
    }
    const double variance = m2 / static_cast<double>(m);
    // Equal dwells throughout, or a read of one base, leave nothing to divide by.
    if (variance == 0.0) return std::unexpected(ReformatError::dwell_std_zero());
    sd = std::sqrt(variance);
  }

  // Has to pass before the e - s and the slices below, which rely on start not exceeding end and
  // on both lying within the read. An empty range passes.
  if (auto reason = check_range(sequence.size(), alignment.size(), s, e); !reason.empty()) {
    return std::unexpected(ReformatError::invalid_region(s, e, std::move(reason)));
  }
  std::vector<double> region_dwells;
  region_dwells.reserve(e - s);
  for (std::uint64_t k = s; k < e; ++k) {
    region_dwells.push_back(normalize_dwell ? (dwell_at(alignment, k) - mean) / sd : dwell_at(alignment, k));
  }

  const std::string_view bases = sequence.substr(s, e - s);
  // One entry more than the bases, to close the last one. The values remain offsets into the full
  // signal, which is why signal is passed on uncut.
  const std::span<const std::uint64_t> region_map = alignment.subspan(s, e - s + 1);

  ReformatedData data;
  if (const auto* interp = std::get_if<ReformatStrategy::Interpolate>(&strategy.value)) {
    auto result = interpolation::reformat_interpolate(bases, region_map, region_dwells, signal, interp->target_size);
    if (!result) return std::unexpected(ReformatError::interpolation(std::move(result.error())));
    data = std::move(*result);
  } else {
    const auto& stats_list = std::get<ReformatStrategy::Stats>(strategy.value).stats;
    auto result = read_wise_stats::reformat_read_wise_stats(bases, region_map, region_dwells, signal, stats_list);
    if (!result) return std::unexpected(ReformatError::read_wise_stats(std::move(result.error())));
    data = std::move(*result);
  }
  return OutputData{read_id, s, hit.matched_element_name, std::move(data)};
}

}  // namespace reformat::core::reformater
