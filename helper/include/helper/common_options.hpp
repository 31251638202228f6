#pragma once
// Options that every processing command defines with the same names, defaults, headings and
// help texts: the number of threads and the log file settings.

#include "helper/cli_help.hpp"

namespace helper::common_options {

// --threads/-t (default 8) under "Threading settings".
cli_help::OptionSpec threads_option();

// --log-level (off..trace, default off) under "Logging settings".
cli_help::OptionSpec log_level_option();

// --log-path (default log.txt) under "Logging settings".
cli_help::OptionSpec log_path_option();

}  // namespace helper::common_options
