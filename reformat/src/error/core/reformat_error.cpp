/*
 * Renders the errors of the reformatting step, from a single statistic up to a whole read. The
 * messages nest: a statistics error can be wrapped by a read-wise error, which ReformatError wraps
 * again with its own prefix.
 */
#include "reformat/error/core/reformat_error.hpp"

#include <fmt/format.h>

namespace reformat::error::core {

std::string StatsError::message() const {
  switch (kind) {
    case Kind::EmptyVector: return "Empty vector";
    case Kind::ZeroDivision: return "Zero division encountered";
  }
  return {};
}

// stat is printed in both kinds, while expected and found matter only for a wrong length, for
// example 9 values expected and 8 found.
std::string StatOutputRowError::message() const {
  switch (kind) {
    case Kind::UnexpectedStat: return fmt::format("Unexpected stat {}", execute::config::debug_name(stat));
    case Kind::InvalidLength:
      return fmt::format("Invalid length for stat {}: Expected {} values, found {}", execute::config::debug_name(stat),
                         expected, found);
  }
  return {};
}

std::string ReadWiseStatsError::message() const {
  switch (kind_) {
    // row_ and stats_ are held directly, so unlike the containers in ReformatError they need no
    // check for emptiness.
    case Kind::StatOutputRow: return "Stat output row error: " + row_.message();
    case Kind::Stat: return "Stat error: " + stats_.message();
  }
  return {};
}

std::string ReformatInterpolationError::message() const {
  switch (kind_) {
    case Kind::Interpolation: return "Interpolation error: " + inner_;
    case Kind::Linspace: return "Linspace error: " + inner_;
  }
  return {};
}

std::string ReformatError::message() const {
  switch (kind_) {
    case Kind::Stat: return "Stat error: " + stats_.message();
    case Kind::ReadWiseStats:
      return "Read wise stats error: " + (read_wise_.empty() ? std::string() : read_wise_.front().message());
    case Kind::Interpolation:
      return "Interpolation error: " + (interpolation_.empty() ? std::string() : interpolation_.front().message());
    case Kind::DwellStdZero: return "Dwell STD is 0. Can not z-standardize the dwells";
    // The bracket pair marks a half-open range: start_ belongs to the region and end_ is the first
    // position after it.
    case Kind::InvalidRegion: return fmt::format("Region [{}, {}) does not fit the read: {}", start_, end_, reason_);
  }
  return {};
}

}  // namespace reformat::error::core
