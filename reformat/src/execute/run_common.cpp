// Prepares the parts of a reformat run and builds its message texts. Logging, filter and writer
// each have a setup function that returns a failure wrapped as a ReformatError of the matching
// kind. setup_filter has to run before setup_writer, because the writer's columns are sized from
// the equal-length pair found in the filter. The text functions format input paths and outcome
// counts, plain for updates during the run and coloured for the end.
#define QLOG_MODULE "reformat::execute::execute"

#include "execute/run_common.hpp"

#include <fmt/format.h>

#include "helper/display.hpp"
#include "helper/interrupt.hpp"
#include "helper/logger.hpp"
#include "helper/style.hpp"

namespace reformat::execute::run_common {

// An empty list gives "[]"; the separator goes before each path but the first, so none trails.
std::string debug_paths(const std::vector<std::filesystem::path>& paths) {
  std::string out = "[";
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (i > 0) out += ", ";
    out += helper::display::debug_str(paths[i].string());
  }
  return out + "]";
}

std::string yellow(std::string_view text) {
  if (!helper::style::colors_enabled_stdout()) return std::string(text);
  // Code 33 selects yellow and code 0 resets the attributes, so text that follows is not coloured.
  return "\x1b[33m" + std::string(text) + "\x1b[0m";
}

std::string counts_message(std::uint64_t success, std::uint64_t filtered, std::uint64_t fail) {
  return fmt::format("{} Success | {} Filtered | {} Fail", success, filtered, fail);
}

std::string final_counts_message(std::uint64_t success, std::uint64_t filtered, std::uint64_t fail) {
  return fmt::format("{} | {} | {}", helper::style::green(fmt::format("{} Success", success)),
                     yellow(fmt::format("{} Filtered", filtered)), helper::style::red(fmt::format("{} Fail", fail)));
}

std::expected<void, error::ReformatError> setup_logging(const config::ConfigReformat& config,
                                                        helper::spinner::Spinner& spinner) {
  // Returns before the spinner message changes, so a run without logging does not announce it.
  if (config.log_level == helper::logger::LevelFilter::Off) return {};
  spinner.set_message("Initializing logging...");
  if (auto logged = helper::logger::setup_logger(config.log_path, config.log_level, {}, false); !logged) {
    return std::unexpected(error::ReformatError::wrap(error::ReformatError::Kind::Logger, logged.error()));
  }
  return {};
}

std::expected<FilterSetup, error::ReformatError> setup_filter(const config::ConfigReformat& config,
                                                              helper::spinner::Spinner& spinner) {
  spinner.set_message("Initializing the read filtering...");
  QLOG_INFO("Initializing the region of interest filtering");
  auto filter = core::filter::Filter::from_filter_source(config.filter_source);
  if (!filter) return std::unexpected(error::ReformatError::wrap(error::ReformatError::Kind::Filter, filter.error()));
  // The lengths are read while the filter is still held here; further down it is moved into the
  // shared pointer.
  const auto [all_equal, length] = filter->equal_lengths();
  // Only the exploded shape puts a whole region on one line under numbered columns, so only it
  // needs equal lengths.
  if (config.output_shape == config::OutputShape::Exploded && !all_equal) {
    QLOG_ERROR("Failed to initialize region of interest filtering");
    return std::unexpected(error::ReformatError::unequal_filter_lengths());
  }
  // The filter is const behind the shared pointer, so its holders can share one copy without
  // changing it under each other.
  return FilterSetup{std::make_shared<const core::filter::Filter>(std::move(*filter)), all_equal, length};
}

std::expected<std::unique_ptr<ReformatWriter>, error::ReformatError> setup_writer(
    const config::ConfigReformat& config, const FilterSetup& filter) {
  WriterSettings settings;
  settings.output_path = config.output_path;
  settings.force_overwrite = config.force_overwrite;
  settings.output_batch_size = config.output_batch_size;
  settings.strategy = config.strategy;
  settings.output_shape = config.output_shape;
  // Both values come from the same filter result; the exploded header and the length check on each
  // record rest on them.
  settings.all_equal_lengths = filter.all_equal;
  settings.equal_length = filter.length;
  // create_writer raises the fatal internal error for a format other than these two.
  auto writer = create_writer(config.output_format, settings);
  if (!writer) {
    // A signal that ends the run keeps the output from being created: no error of the run.
    if (helper::interrupt::interrupted()) {
      // The error is still returned to the caller; only the log entry is left out.
      return std::unexpected(error::ReformatError::wrap(error::ReformatError::Kind::Output, writer.error()));
    }
    if (config.output_format == helper::io::OutputFormat::Tsv) {
      QLOG_ERROR("Failed to initialize the TSV output writer: {}", writer.error().message());
    } else {
      QLOG_ERROR("Failed to initialize the arrow output writer: {}", writer.error().message());
    }
    return std::unexpected(error::ReformatError::wrap(error::ReformatError::Kind::Output, writer.error()));
  }
  return std::move(*writer);
}

}  // namespace reformat::execute::run_common
