#include "alignment/execute/config.hpp"

#include <cmath>

#include "helper/cli_help.hpp"
#include "helper/display.hpp"
#include "helper/file_handling.hpp"

namespace alignment::execute {

std::string debug_string(WhichToAlign value) {
  switch (value) {
    case WhichToAlign::Both:
      return "Both";
    case WhichToAlign::Query:
      return "Query";
    case WhichToAlign::Reference:
      return "Reference";
  }
  return "Unknown";
}

std::string OutputConfig::debug() const {
  return "OutputConfig { alignment_type: " + debug_string(alignment_type) +
         ", include_sequences: " + (include_sequences ? "true" : "false") +
         ", include_signal: " + (include_signal ? "true" : "false") + " }";
}

std::vector<float> calc_quantiles(std::uint64_t steps, float min, float max) {
  if (steps <= 1) return {min};
  const float step = (max - min) / static_cast<float>(steps - 1);
  std::vector<float> out(steps);
  for (std::uint64_t i = 0; i < steps; ++i) {
    const float product = static_cast<float>(i) * step;
    out[i] = product + min;
  }
  return out;
}

std::expected<ConfigAlign, helper::errors::CliError> ConfigAlign::from_argmatches(const CLI::App&) {
  return std::unexpected(helper::errors::CliError::invalid_argument("bam"));
}

}  // namespace alignment::execute
