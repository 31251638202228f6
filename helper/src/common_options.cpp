/*
 * Builds the descriptions of three shared command line options: thread count, log level and log
 * file path. Each function fills a fresh OptionSpec and returns it by value, so a caller may
 * change its copy without affecting another. The functions share only the heading constants.
 */
#include "helper/common_options.hpp"

namespace helper::common_options {
namespace {

// Both logging options use the same heading constant, so their heading text cannot drift apart.
constexpr const char* kThreading = "Threading settings";
constexpr const char* kLogging = "Logging settings";

}  // namespace

cli_help::OptionSpec threads_option() {
  cli_help::OptionSpec spec;
  spec.long_name = "threads";
  spec.short_name = 't';
  spec.kind = cli_help::ValueKind::U64;
  // Defaults are text whatever the value kind, so this one must also read as an unsigned number.
  spec.default_value = "8";
  spec.heading = kThreading;
  spec.help = "Number of parallel threads";
  spec.long_help =
      "Set the number of parallel threads used during processing. Set to 1 to \n"
      "disable multithreading. If set to 2 or 3, falls back to single-threaded\n"
      "processing (due to 3 non-worker threads).";
  return spec;
}

cli_help::OptionSpec log_level_option() {
  cli_help::OptionSpec spec;
  spec.long_name = "log-level";
  spec.kind = cli_help::ValueKind::Choice;
  // The default is itself one of the possible values below; renaming "off" means changing both,
  // and the help texts that mention it.
  spec.default_value = "off";
  spec.possible_values = {"off", "error", "warn", "info", "debug", "trace"};
  spec.heading = kLogging;
  spec.help = "Which log level to use";
  spec.long_help =
      "Sets the logging level. The amount of intermediated information written to the log \n"
      "increases from 'error' to 'trace'. Set to error to get an overview of the reasons why\n"
      "the alignment failed for (some) given reads. Logging is disabled by default.";
  return spec;
}

cli_help::OptionSpec log_path_option() {
  cli_help::OptionSpec spec;
  spec.long_name = "log-path";
  spec.kind = cli_help::ValueKind::Path;
  spec.default_value = "log.txt";
  spec.heading = kLogging;
  spec.help = "Path to the log file";
  spec.long_help =
      "Path to the log file. Only regarded if debug-level is other than 'off'. If the log \n"
      "file exists already new logging output gets appended to the file.";
  return spec;
}

}  // namespace helper::common_options
