#pragma once
// Errors of the per-region reformatting: statistics, the shape of a statistics record,
// interpolation, and the reformatting of one hit. message() is the text shown to the user; a
// wrapping error prints its fixed prefix followed by the inner message.

#include <cstdint>
#include <string>
#include <vector>

#include "helper/interpolation.hpp"
#include "reformat/execute/settings.hpp"

namespace reformat::error::core {

struct StatsError {
  enum class Kind : std::uint8_t {
    EmptyVector,   // "Empty vector"
    ZeroDivision,  // "Zero division encountered"
  };
  Kind kind = Kind::EmptyVector;
  static StatsError empty_vector() { return StatsError{Kind::EmptyVector}; }
  static StatsError zero_division() { return StatsError{Kind::ZeroDivision}; }
  std::string message() const;
  bool operator==(const StatsError&) const = default;
};

struct StatOutputRowError {
  enum class Kind : std::uint8_t {
    UnexpectedStat,  // "Unexpected stat {:?}"
    InvalidLength,   // "Invalid length for stat {:?}: Expected {} values, found {}"
  };
  Kind kind = Kind::UnexpectedStat;
  execute::config::Stats stat = execute::config::Stats::Mean;
  std::uint64_t expected = 0;
  std::uint64_t found = 0;

  static StatOutputRowError unexpected_stat(execute::config::Stats stat) {
    return StatOutputRowError{Kind::UnexpectedStat, stat, 0, 0};
  }
  static StatOutputRowError invalid_length(execute::config::Stats stat, std::uint64_t expected, std::uint64_t found) {
    return StatOutputRowError{Kind::InvalidLength, stat, expected, found};
  }
  std::string message() const;
  bool operator==(const StatOutputRowError&) const = default;
};

class ReadWiseStatsError {
 public:
  enum class Kind : std::uint8_t {
    StatOutputRow,  // "Stat output row error: {}"
    Stat,           // "Stat error: {}"
  };
  static ReadWiseStatsError stat_output_row(StatOutputRowError inner) {
    return ReadWiseStatsError{Kind::StatOutputRow, inner, {}};
  }
  static ReadWiseStatsError stat(StatsError inner) { return ReadWiseStatsError{Kind::Stat, {}, inner}; }
  Kind kind() const { return kind_; }
  const StatOutputRowError& stat_output_row_error() const { return row_; }
  const StatsError& stats_error() const { return stats_; }
  std::string message() const;
  bool operator==(const ReadWiseStatsError&) const = default;

 private:
  ReadWiseStatsError(Kind kind, StatOutputRowError row, StatsError stats) : kind_(kind), row_(row), stats_(stats) {}
  Kind kind_;
  StatOutputRowError row_;
  StatsError stats_;
};

class ReformatInterpolationError {
 public:
  enum class Kind : std::uint8_t {
    Interpolation,  // "Interpolation error: {}"
    Linspace,       // "Linspace error: {}"
  };
  static ReformatInterpolationError interpolation(const helper::interpolation::InterpolationError& inner) {
    return ReformatInterpolationError{Kind::Interpolation, inner.message()};
  }
  static ReformatInterpolationError linspace(const helper::interpolation::LinspaceError& inner) {
    return ReformatInterpolationError{Kind::Linspace, inner.message()};
  }
  Kind kind() const { return kind_; }
  // The inner error's text.
  const std::string& inner_message() const { return inner_; }
  std::string message() const;
  bool operator==(const ReformatInterpolationError&) const = default;

 private:
  ReformatInterpolationError(Kind kind, std::string inner) : kind_(kind), inner_(std::move(inner)) {}
  Kind kind_;
  std::string inner_;
};

// The failure of reformatting one hit.
class ReformatError {
 public:
  enum class Kind : std::uint8_t {
    Stat,           // "Stat error: {}"
    ReadWiseStats,  // "Read wise stats error: {}"
    Interpolation,  // "Interpolation error: {}"
    DwellStdZero,   // "Dwell STD is 0. Can not z-standardize the dwells"
    // The hit's range or the read's map does not fit the read (a damaged row):
    // "Region [{}, {}) does not fit the read: {}"
    InvalidRegion,
  };
  static ReformatError stat(StatsError inner) {
    ReformatError e{Kind::Stat};
    e.stats_ = inner;
    return e;
  }
  static ReformatError read_wise_stats(ReadWiseStatsError inner) {
    ReformatError e{Kind::ReadWiseStats};
    e.read_wise_.push_back(std::move(inner));
    return e;
  }
  static ReformatError interpolation(ReformatInterpolationError inner) {
    ReformatError e{Kind::Interpolation};
    e.interpolation_.push_back(std::move(inner));
    return e;
  }
  static ReformatError dwell_std_zero() { return ReformatError{Kind::DwellStdZero}; }
  static ReformatError invalid_region(std::uint64_t start, std::uint64_t end, std::string reason) {
    ReformatError e{Kind::InvalidRegion};
    e.start_ = start;
    e.end_ = end;
    e.reason_ = std::move(reason);
    return e;
  }

  Kind kind() const { return kind_; }
  const StatsError& stats_error() const { return stats_; }
  const ReadWiseStatsError* read_wise_stats_error() const { return read_wise_.empty() ? nullptr : &read_wise_.front(); }
  const ReformatInterpolationError* interpolation_error() const {
    return interpolation_.empty() ? nullptr : &interpolation_.front();
  }
  std::string message() const;
  bool operator==(const ReformatError&) const = default;

 private:
  explicit ReformatError(Kind kind) : kind_(kind) {}
  Kind kind_;
  StatsError stats_{};
  std::vector<ReadWiseStatsError> read_wise_;              // zero or one
  std::vector<ReformatInterpolationError> interpolation_;  // zero or one
  std::uint64_t start_ = 0;                                 // InvalidRegion
  std::uint64_t end_ = 0;                                   // InvalidRegion
  std::string reason_;                                      // InvalidRegion
};

}  // namespace reformat::error::core
