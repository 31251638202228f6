#pragma once
// Command-line definitions on top of CLI11 with a short help (shown by -h) and a long help
// (shown by --help) per option, headings, defaults passed through the same value parsers,
// possible values, and typed access to the parsed values.
//
//   auto cmd = std::make_shared<CLI::App>("Perform signal-to-sequence alignment", "align");
//   helper::cli_help::install(*cmd);
//   helper::cli_help::add_option(*cmd, {.long_name = "threads", .short_name = 't',
//       .kind = ValueKind::U64, .default_value = "8", .heading = "Threading settings",
//       .help = "Number of parallel threads", .long_help = "Set the number ..."});
//   ...
//   helper::cli_help::parse_command(*cmd, {"--threads", "4"});
//   ArgMatches m(*cmd);
//   std::optional<std::uint64_t> t = m.get_u64("threads");

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <CLI/CLI.hpp>

namespace helper::cli_help {

enum class ValueKind : std::uint8_t {
  Path,    // kept as given (operating-system bytes)
  U64,     // helper::parse::parse_u64
  F32,     // helper::parse::parse_f32
  Choice,  // one of possible_values, case-sensitive
  Flag,    // no value; false when absent
};

struct OptionSpec {
  std::string long_name;  // without the leading "--"
  char short_name = 0;    // 0: none
  ValueKind kind = ValueKind::Path;
  std::optional<std::string> default_value;
  std::vector<std::string> possible_values;
  bool required = false;
  bool multiple = false;  // several values after one occurrence
  std::string heading;
  std::string help;                      // short help
  std::optional<std::string> long_help;  // the short help serves when absent
};

// A command line that a command's options cannot read.
class ArgumentError : public CLI::ParseError {
 public:
  explicit ArgumentError(std::string message)
      : CLI::ParseError("ArgumentError", std::move(message), CLI::ExitCodes::ArgumentMismatch) {}
};

// Installs the help formatter and the help flags (-h short help, --help long help) on a
// command. Call once per command, before add_option.
void install(CLI::App& app);

// Adds an option. Every option takes at most one occurrence.
CLI::Option* add_option(CLI::App& app, OptionSpec spec);

// The specification of an option of the command, or nullptr.
const OptionSpec* find_spec(const CLI::App& app, std::string_view long_name);

// An option as messages name it: "--threads <THREADS>", "--pod5 <POD5>...", "--rna".
std::string display_name(const OptionSpec& spec);

// Reads the words that follow a command's name by the rules of its options and returns them
// in the form handed to CLI11: "--name" for a flag or help flag, "--name=value" for each value.
//  - An option is "--name", "--name=value", "-x", "-xvalue" or "-x=value"; short flags may be
//    grouped ("-rf"), the last of a group may take a value ("-rfa both").
//  - A value is the next word unless that word is "--" or an option of the command (in any
//    of its forms); options with several values take the words that follow up to the next
//    word starting with "-" ("-" alone is a value). An option left without a value, an empty
//    value after "=", or an empty path is refused, naming the option.
//  - Values go through their option's value parser as they are read.
//  - Every option is given at most once; a flag takes no value; any other word, and any word
//    after "--", is an unexpected argument.
// Throws ArgumentError on the first word that cannot be read.
std::vector<std::string> canonical_arguments(const CLI::App& app, const std::vector<std::string>& args);

// Parses the words that follow a command's name: canonical_arguments, then CLI11 (required
// options, help flags, the command's callback). Throws CLI::ParseError (or the help
// exceptions of CLI11).
void parse_command(CLI::App& app, const std::vector<std::string>& args);

// The help text of a command: short help when `long_help` is false.
std::string render_help(const CLI::App& app, bool long_help);

// Typed access to the values of a parsed command. A value is the given one, else the
// default passed through the option's value parser. Reading an option with another kind than
// its definition throws helper::errors::FatalError ("Mismatch between definition and access
// of `name`"); an option without a value gives nullopt.
class ArgMatches {
 public:
  explicit ArgMatches(const CLI::App& app) : app_(&app) {}
  std::optional<std::filesystem::path> get_path(std::string_view name) const;
  std::optional<std::vector<std::filesystem::path>> get_paths(std::string_view name) const;
  std::optional<std::uint64_t> get_u64(std::string_view name) const;
  std::optional<float> get_f32(std::string_view name) const;
  std::optional<std::string> get_choice(std::string_view name) const;
  bool get_flag(std::string_view name) const;
  const CLI::App& app() const { return *app_; }

 private:
  std::vector<std::string> raw(std::string_view name, ValueKind kind) const;
  const CLI::App* app_;
};

}  // namespace helper::cli_help
