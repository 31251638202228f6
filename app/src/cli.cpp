#include "cli.hpp"

#include <algorithm>
#include <ostream>

#include "alignment/execute/init_cli.hpp"
#include "helper/cli_help.hpp"
#include "helper/errors.hpp"
#include "helper/interrupt.hpp"
#include "helper/logger.hpp"
#include "helper/style.hpp"
#include "helper/write_all.hpp"
#include "reformat/execute/init_cli.hpp"

namespace cli {
namespace {

constexpr const char* kHelpCommand = "help";

// `quorvel help [COMMAND]...`: the long help of the named (sub)command on `out`.
int run_help_command(CLI::App& app, const std::vector<std::string>& names, std::ostream& out, std::ostream& err) {
  CLI::App* target = &app;
  for (const std::string& name : names) {
    CLI::App* next = nullptr;
    for (CLI::App* sub : target->get_subcommands([](const CLI::App*) { return true; })) {
      if (sub->get_name() == name && sub->get_name() != kHelpCommand) next = sub;
    }
    if (next == nullptr) {
      err << "error: unrecognized subcommand '" << name << "'\n\n"
          << "Usage: " << app.get_name() << " help [COMMAND]...\n\n"
          << "For more information, try '--help'.\n";
      return 2;
    }
    target = next;
  }
  out << helper::cli_help::render_help(*target, true);
  return 0;
}

// The command (align, reformat) named by `name`, or nullptr.
CLI::App* command_named(CLI::App& app, const std::string& name) {
  if (name == kHelpCommand) return nullptr;
  for (CLI::App* sub : app.get_subcommands([](const CLI::App*) { return true; })) {
    if (sub->get_name() == name) return sub;
  }
  return nullptr;
}

// The top level takes its own options and then a command. A word there that is neither (an
// unknown option, any other word, "--" followed by anything) is unexpected: the parser would
// pass over it when a command follows. "--" alone is left to show the help.
const std::string* unexpected_before_command(CLI::App& app, const std::vector<std::string>& args) {
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& word = args[i];
    if (word == kHelpCommand || command_named(app, word) != nullptr) return nullptr;
    if (word == "--") return i + 1 < args.size() ? &word : nullptr;
    const bool known_long = word.starts_with("--") && app.get_option_no_throw(word) != nullptr;
    const bool short_group = !word.starts_with("--") && word.size() > 1 && word.front() == '-';
    if (!known_long && !short_group) return &word;
  }
  return nullptr;
}

}  // namespace

std::unique_ptr<CLI::App> init_cli() {
  auto app = std::make_unique<CLI::App>(helper::style::green_bold("Quorvel - Signal-to-sequence alignment and processing"),
                                        "quorvel");
  helper::cli_help::install(*app);
  app->set_version_flag("-V,--version", "quorvel 0.3.1", "Print version");
  app->add_subcommand(alignment::execute::init_cli::init_align());
  app->add_subcommand(reformat::execute::init_cli::init_reformat());
  auto* help = app->add_subcommand(kHelpCommand, "Print this message or the help of the given subcommand(s)");
  // Handled before parsing (parse_args); listed here so the help shows it.
  help->allow_extras();
  return app;
}

int write_text(int fd, std::string_view text, int status, std::ostream& err) {
  const int failure = helper::io::write_all(fd, text.data(), text.size());
  if (failure == 0 || helper::interrupt::interrupted()) return status;
  err << "error: cannot write standard output: " << helper::errors::os_error_text(failure) << "\n";
  err.flush();
  return 1;
}

int guard_fatal(const std::function<int()>& body, std::ostream& err) {
  try {
    return body();
  } catch (const helper::errors::FatalError& e) {
    err << "thread '" << helper::logger::thread_name() << "' failed";
    if (!e.location.empty()) err << " at " << e.location;
    err << ":\n" << e.what() << "\n";
    err.flush();
    return 101;
  }
}

CLI::App* matched_subcommand(CLI::App& app) {
  auto selected = app.get_subcommands();
  return selected.empty() ? nullptr : selected.front();
}

std::optional<int> parse_args(CLI::App& app, const std::vector<std::string>& args, std::ostream& out,
                              std::ostream& err) {
  if (args.size() <= 1) {
    err << helper::cli_help::render_help(app, false);
    return 2;
  }
  if (args[1] == kHelpCommand) {
    return run_help_command(app, std::vector<std::string>(args.begin() + 2, args.end()), out, err);
  }
  // The command's own words are read by its options' rules first (a known option is never
  // taken as a value), then handed to the parser in canonical form.
  CLI::App* command = command_named(app, args[1]);
  try {
    if (const std::string* word = unexpected_before_command(app, args)) throw CLI::ExtrasError({*word});
    std::vector<std::string> words;
    if (command != nullptr) {
      words = helper::cli_help::canonical_arguments(*command, std::vector<std::string>(args.begin() + 2, args.end()));
      words.insert(words.begin(), args[1]);
    } else {
      words.assign(args.begin() + 1, args.end());
    }
    std::reverse(words.begin(), words.end());
    app.parse(words);
  } catch (const CLI::CallForHelp&) {
    CLI::App* target = &app;
    while (CLI::App* sub = matched_subcommand(*target)) target = sub;
    out << helper::cli_help::render_help(*target, false);
    return 0;
  } catch (const CLI::CallForAllHelp&) {
    CLI::App* target = &app;
    while (CLI::App* sub = matched_subcommand(*target)) target = sub;
    out << helper::cli_help::render_help(*target, true);
    return 0;
  } catch (const CLI::CallForVersion& e) {
    out << e.what() << "\n";
    return 0;
  } catch (const CLI::ParseError& e) {
    CLI::App* target = &app;
    while (CLI::App* sub = matched_subcommand(*target)) target = sub;
    if (target == &app && command != nullptr) target = command;
    err << "error: " << e.what() << "\n\n";
    const std::string help = helper::cli_help::render_help(*target, false);
    const auto usage = help.find("Usage:");
    if (usage != std::string::npos) err << help.substr(usage, help.find('\n', usage) - usage + 1) << "\n";
    err << "For more information, try '--help'.\n";
    return 2;
  }
  // Arguments that name no command at all ("--" alone) show the help like an empty argument
  // list.
  if (app.get_subcommands().empty()) {
    err << helper::cli_help::render_help(app, false);
    return 2;
  }
  return std::nullopt;
}

}  // namespace cli
