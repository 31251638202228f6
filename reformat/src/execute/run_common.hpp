#pragma once
// Pieces shared by both reformat runs.
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "helper/spinner.hpp"
#include "reformat/core/filter.hpp"
#include "reformat/execute/config.hpp"
#include "reformat/execute/execute.hpp"
#include "reformat/execute/output/writer.hpp"

namespace reformat::execute::run_common {

inline constexpr const char* kInitTemplate = "{spinner} [{elapsed_precise}] {msg}";
inline constexpr const char* kProgressTemplate = "{spinner} [{elapsed_precise}] Processed {pos} reads | {msg}";

// "[\"a.pod5\", \"b.pod5\"]".
std::string debug_paths(const std::vector<std::filesystem::path>& paths);

// Yellow text where colours are enabled for standard output.
std::string yellow(std::string_view text);

// "{} Success | {} Filtered | {} Fail" with the counts.
std::string counts_message(std::uint64_t success, std::uint64_t filtered, std::uint64_t fail);
// The same, each part coloured (green, yellow, red).
std::string final_counts_message(std::uint64_t success, std::uint64_t filtered, std::uint64_t fail);

// Logging when asked for (message "Initializing logging...").
std::expected<void, error::ReformatError> setup_logging(const config::ConfigReformat& config,
                                                        helper::spinner::Spinner& spinner);

// The filter and its (all equal, length) pair; fails for the exploded shape with elements of
// different lengths.
struct FilterSetup {
  std::shared_ptr<const core::filter::Filter> filter;
  bool all_equal = false;
  std::uint64_t length = 0;
};
std::expected<FilterSetup, error::ReformatError> setup_filter(const config::ConfigReformat& config,
                                                              helper::spinner::Spinner& spinner);

// The output writer of the configured format, with its log line on failure.
std::expected<std::unique_ptr<ReformatWriter>, error::ReformatError> setup_writer(
    const config::ConfigReformat& config, const FilterSetup& filter);

}  // namespace reformat::execute::run_common
