#pragma once
// Per-region reformatting: for one hit on a read, each base's dwell (optionally z-scored
// against all bases of the read) and either the requested per-base statistics of the signal or
// each base's signal chunk resampled to a fixed number of points. All arithmetic in f64.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "pod5_reader_api/uuid.hpp"
#include "reformat/core/filter.hpp"
#include "reformat/error/core/reformat_error.hpp"
#include "reformat/execute/settings.hpp"

namespace reformat::core::reformater {

// Result of the interpolation strategy.
struct ReformatedInterp {
  std::string bases;                       // one byte per base
  std::vector<std::vector<double>> signals;  // one vector of T points per base
  std::vector<double> dwells;              // one per base

  // A record with no signal vector yet.
  static ReformatedInterp create(std::string bases, std::vector<double> dwells);
  void push_signal(std::vector<double> signal) { signals.push_back(std::move(signal)); }
  bool operator==(const ReformatedInterp&) const = default;
};

// Result of the statistics strategy: a vector is present exactly when its statistic was
// requested, then with one value per base.
struct ReformatedBaseStat {
  std::string bases;
  std::optional<std::vector<double>> mean;
  std::optional<std::vector<double>> median;
  std::optional<std::vector<double>> std;
  std::optional<std::vector<double>> dwell;
  std::optional<std::vector<double>> signal_to_noise;

  // The bases and an empty vector (room for one value per base) for each requested statistic.
  static ReformatedBaseStat from_stats_empty(std::span<const execute::config::Stats> stats, std::string bases);

  // The vector of a statistic (nullptr when absent).
  std::optional<std::vector<double>>* vector_of(execute::config::Stats stat);
  const std::optional<std::vector<double>>* vector_of(execute::config::Stats stat) const;

  // The bases and each present statistic's values; fails for the first present vector (in the
  // order mean, median, std, dwell, signal_to_noise) whose length is not the number of bases.
  std::expected<std::pair<std::string, std::map<execute::config::Stats, std::vector<double>>>,
                error::core::StatOutputRowError>
  into_inner() &&;

  bool operator==(const ReformatedBaseStat&) const = default;
};

using ReformatedData = std::variant<ReformatedInterp, ReformatedBaseStat>;

// One output record: the reformatted region of one hit.
struct OutputData {
  pod5::Uuid read_id{};
  std::uint64_t start_index_on_read = 0;
  std::string region_of_interest;
  ReformatedData data;
  bool operator==(const OutputData&) const = default;
};

// Reformats the bases [hit.start_index, hit.end_index) of a read. A hit or map that does not
// fit the read (range past the sequence or map, decreasing map entries, entries past the
// signal) fails with the InvalidRegion case instead of reading outside the vectors.
std::expected<OutputData, error::core::ReformatError> reformat(const pod5::Uuid& read_id, std::string_view sequence,
                                                               std::span<const std::uint64_t> alignment,
                                                               std::span<const double> signal,
                                                               const filter::MatchedFilterInfo& hit,
                                                               const execute::config::ReformatStrategy& strategy,
                                                               bool normalize_dwell);

namespace stats {
// Median of the values (mean of the two middle values for an even count).
std::expected<double, error::core::StatsError> median(std::span<const double> values);
}  // namespace stats

namespace interpolation {
// Each base's chunk resampled to `target_size` points. `region_map` holds n + 1 entries for
// the n bases, each a valid index range of `signal`.
std::expected<ReformatedInterp, error::core::ReformatInterpolationError> reformat_interpolate(
    std::string_view bases, std::span<const std::uint64_t> region_map, std::span<const double> dwells,
    std::span<const double> signal, std::uint64_t target_size);
}  // namespace interpolation

namespace read_wise_stats {
// The requested statistics of each base's chunk. Each statistic is computed once per base
// even when the list names it more than once.
std::expected<ReformatedBaseStat, error::core::ReadWiseStatsError> reformat_read_wise_stats(
    std::string_view bases, std::span<const std::uint64_t> region_map, std::span<const double> dwells,
    std::span<const double> signal, std::span<const execute::config::Stats> stats);
}  // namespace read_wise_stats

}  // namespace reformat::core::reformater

namespace reformat {
using core::reformater::OutputData;
using core::reformater::ReformatedData;
}  // namespace reformat
