#pragma once
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <CLI/CLI.hpp>

namespace cli {

// The complete top-level command definition.
std::unique_ptr<CLI::App> init_cli();

// Parses the arguments (the program name first) against the top command. Help and version
// are printed on `out` (status 0); parse errors and the help shown for an empty argument list
// on `err` (status 2). Returns the exit status when the run ends here, nullopt when a
// subcommand matched and is to be dispatched.
std::optional<int> parse_args(CLI::App& app, const std::vector<std::string>& args, std::ostream& out,
                              std::ostream& err);

// Writes `text` (a help or version text, or nothing) whole to the descriptor `fd`, standard
// output, for a run that ends with `status`. A write that fails ends the run with status 1
// instead, with the system's reason on `err`: "error: cannot write standard output: <reason>
// (os error <code>)". A write that fails because its reader has gone is the end of the run
// that its SIGPIPE claimed (helper/interrupt.hpp), not an error: `status` is returned, and
// the caller ends the process with the signal's.
int write_text(int fd, std::string_view text, int status, std::ostream& err);

// Runs `body` and returns its status; a fatal internal error escaping it is printed on `err`
// with the place it was raised and gives status 101.
int guard_fatal(const std::function<int()>& body, std::ostream& err);

// The subcommand that matched (nullptr when none).
CLI::App* matched_subcommand(CLI::App& app);

}  // namespace cli
