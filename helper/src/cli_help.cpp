/*
 * Turns the option specifications of a command into CLI11 options, help text and checks of the
 * command line. add_option stores each specification in the formatter attached to the app; help,
 * lookup and argument reading fetch it from there, so that formatter is the state they share.
 * parse_command rewrites the words into one canonical form, checking names and values on the way,
 * and only then hands them to CLI11. ArgMatches reads the results afterwards, falling back to the
 * declared defaults. Options must be added through add_option before parsing, since one added
 * straight to the app is refused as unexpected.
 */
#include "helper/cli_help.hpp"

#include <algorithm>
#include <cctype>
#include <optional>

#include "helper/errors.hpp"
#include "helper/parse.hpp"

namespace helper::cli_help {
namespace {

constexpr char kShortHelp = 'h';
constexpr std::string_view kLongHelp = "help";

// For a long name "max-size" that takes several values this gives "<MAX_SIZE>...".
std::string placeholder(const OptionSpec& spec) {
  std::string name = spec.long_name;
  for (char& c : name) c = c == '-' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return "<" + name + ">" + (spec.multiple ? "..." : "");
}

std::string names_of(const OptionSpec& spec) {
  // The four spaces are as wide as "-x, ", so the long names line up whether or not an option has
  // a short one.
  return (spec.short_name != 0 ? std::string("-") + spec.short_name + ", " : "    ") + display_name(spec);
}

std::string join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += sep;
    out += items[i];
  }
  return out;
}

std::string indent_lines(std::string_view text, std::string_view pad) {
  std::string out(pad);
  for (const char c : text) {
    out += c;
    // Blank lines get the padding too, as does the end of a text that closes with a newline.
    if (c == '\n') out += pad;
  }
  return out;
}

// The formatter of one command: it keeps the specifications of the command's options.
class HelpFormatter : public CLI::Formatter {
 public:
  std::vector<OptionSpec> specs;

  // CLI11 passes the mode All for its help-all flag, which install binds to "--help"; "-h" arrives
  // with another mode and gets the short form. The name argument is ignored because render_help
  // builds the whole command path itself.
  std::string make_help(const CLI::App* app, std::string, CLI::AppFormatMode mode) const override {
    return render_help(*app, mode == CLI::AppFormatMode::All);
  }
};

// Null when the app carries some other formatter, such as CLI11's default one. The pointer is
// borrowed: the app keeps the formatter alive.
HelpFormatter* formatter_of(const CLI::App& app) {
  return dynamic_cast<HelpFormatter*>(app.get_formatter().get());
}

std::string command_path(const CLI::App& app) {
  std::string path = app.get_name();
  for (const CLI::App* parent = app.get_parent(); parent != nullptr; parent = parent->get_parent()) {
    // Parents are put in front while walking up, so "add" below "tool" becomes "tool add".
    path = parent->get_name() + " " + path;
  }
  return path;
}

// Why a value is refused by its option's value parser; empty when it is accepted.
std::string value_check(ValueKind kind, const std::vector<std::string>& possible, const std::string& value) {
  switch (kind) {
    case ValueKind::U64: {
      auto r = parse::parse_u64(value);
      // Every refusal starts with ": " or " [", so it is never empty and can follow the option's
      // name directly in the message that add_value builds.
      return r ? std::string() : ": " + r.error();
    }
    case ValueKind::F32: {
      auto r = parse::parse_f32(value);
      return r ? std::string() : ": " + r.error();
    }
    case ValueKind::Choice:
      if (std::find(possible.begin(), possible.end(), value) == possible.end()) {
        return " [possible values: " + join(possible, ", ") + "]";
      }
      return {};
    // Paths and flags have nothing to check here; add_value itself refuses an empty path.
    default:
      return {};
  }
}

const char* kind_name(ValueKind kind) {
  switch (kind) {
    case ValueKind::Path:
      return "path";
    case ValueKind::U64:
      return "u64";
    case ValueKind::F32:
      return "f32";
    case ValueKind::Choice:
      return "choice";
    case ValueKind::Flag:
      return "flag";
  }
  return "?";
}

// Reads the words after a command's name by the rules of its options (see
// canonical_arguments) and writes them in the form handed to CLI11.
class ArgumentReader {
 public:
  ArgumentReader(const std::vector<OptionSpec>& specs, const std::vector<std::string>& words)
      : specs_(specs), words_(words) {}

  // The index moves past each word before the word is handled, so the methods below find a
  // possible value at words_[next_] and advance further themselves. A lone "-" is too short for a
  // short group and is refused here, though it can be taken as an option's value. The result is
  // moved out, so a reader serves for one call.
  std::vector<std::string> read() {
    while (next_ < words_.size()) {
      const std::string& word = words_[next_++];
      if (word == "--") {
        // The commands take no positional arguments.
        if (next_ < words_.size()) throw unexpected(words_[next_]);
      } else if (word.starts_with("--")) {
        read_long(word);
      } else if (word.size() > 1 && word.front() == '-') {
        read_short_group(word);
      } else {
        throw unexpected(word);
      }
    }
    return std::move(out_);
  }

 private:
  const OptionSpec* by_long(std::string_view name) const {
    for (const OptionSpec& spec : specs_) {
      if (spec.long_name == name) return &spec;
    }
    return nullptr;
  }

  const OptionSpec* by_short(char c) const {
    for (const OptionSpec& spec : specs_) {
      // Zero marks an option without a short name, so it must not match any character.
      if (spec.short_name != 0 && spec.short_name == c) return &spec;
    }
    return nullptr;
  }

  // The word names an option of the command (or its help), in any of its forms.
  bool is_option(const std::string& word) const {
    if (word.starts_with("--")) {
      const std::size_t eq = word.find('=');
      // For "--size=5" the equals sign is at 6, and 4 characters from position 2 give "size".
      // Without an equals sign the count is npos and the rest of the word is taken.
      const std::string_view name = std::string_view(word).substr(2, eq == std::string::npos ? eq : eq - 2);
      return name == kLongHelp || by_long(name) != nullptr;
    }
    // The first letter alone decides: "-k5" counts as an option when there is a "-k", while "-5"
    // does not unless some option has the short name 5.
    return word.size() > 1 && word.front() == '-' && (word[1] == kShortHelp || by_short(word[1]) != nullptr);
  }

  // A word that may stand as the first value of `spec`.
  bool may_be_value(const OptionSpec& spec, const std::string& word) const {
    // A list's first value follows the same rule as its later ones, so "-5" cannot start a list as
    // a separate word; it has to be attached, as in "--name=-5".
    if (spec.multiple) return may_continue_list(word);
    // A number is a value even where it begins like a short option ("-inf", "-1e3").
    if (spec.kind == ValueKind::F32 && parse::parse_f32(word)) return true;
    // "--" and every "--name" end the options' values; single-dash words that name no option
    // are values (negative numbers).
    return !word.starts_with("--") && !is_option(word);
  }

  // Options with several values take the words up to the next one that looks like an option.
  static bool may_continue_list(const std::string& word) { return word == "-" || !word.starts_with('-'); }

  void read_long(const std::string& word) {
    const std::size_t eq = word.find('=');
    const std::string name = word.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
    // An optional keeps "--size=" (an empty value, refused in take) apart from "--size" (no value
    // yet, so the next word is tried). Only the first equals sign splits: "--name=a=b" gives the
    // value "a=b".
    std::optional<std::string> inline_value;
    if (eq != std::string::npos) inline_value = word.substr(eq + 1);
    if (name == kLongHelp) {
      if (inline_value) throw flag_with_value(word);
      // Reading goes on after a help flag, so a wrong word later on the line is still reported
      // instead of the help.
      out_.push_back("--" + name);
      return;
    }
    const OptionSpec* spec = by_long(name);
    if (spec == nullptr) throw unexpected(word);
    take(*spec, word, std::move(inline_value));
  }

  // "-rf", "-kK5", "-a=both", "-rfa both": flags first, at most one option with a value last.
  void read_short_group(const std::string& word) {
    // With a flag r and an option k that takes a value, "-rk5" first takes r, then k with the rest
    // of the word, "5", as its value. "-rk=5" gives the same, as the equals sign is skipped, and
    // "-rk" leaves the value to the next word.
    for (std::size_t pos = 1; pos < word.size(); ++pos) {
      const char c = word[pos];
      const bool has_equals = pos + 1 < word.size() && word[pos + 1] == '=';
      if (c == kShortHelp) {
        if (has_equals) throw flag_with_value(word);
        out_.push_back(std::string("-") + kShortHelp);
        continue;
      }
      const OptionSpec* spec = by_short(c);
      // An unknown first letter reports the whole word, a later one just itself: "-xr" names
      // '-xr', but "-rx" names '-x'.
      if (spec == nullptr) throw unexpected(pos == 1 ? word : std::string("-") + c);
      if (spec->kind == ValueKind::Flag) {
        if (has_equals) throw flag_with_value(word);
        take(*spec, word, std::nullopt);
        continue;
      }
      std::optional<std::string> inline_value;
      if (has_equals) {
        inline_value = word.substr(pos + 2);
      } else if (pos + 1 < word.size()) {
        inline_value = word.substr(pos + 1);
      }
      take(*spec, word, std::move(inline_value));
      // The value has used up the rest of the word, so no further letters are read as options.
      return;
    }
  }

  // Both spellings of an option end here. Specifications are compared by address, so "-k 1 --keep
  // 2" counts as a repeat when both name one option. An option with several values may also appear
  // just once: its values follow it as a list.
  void take(const OptionSpec& spec, const std::string& word, std::optional<std::string> inline_value) {
    if (std::find(seen_.begin(), seen_.end(), &spec) != seen_.end()) {
      throw ArgumentError("the argument '" + display_name(spec) + "' cannot be used multiple times");
    }
    seen_.push_back(&spec);
    if (spec.kind == ValueKind::Flag) {
      if (inline_value) throw flag_with_value(word);
      out_.push_back("--" + spec.long_name);
      return;
    }
    if (inline_value) {
      // An attached empty value is refused for each kind that takes one. An empty separate word
      // goes on to add_value, where an empty path is refused and the other kinds are left to
      // value_check.
      if (inline_value->empty()) throw missing_value(spec);
      add_value(spec, *inline_value);
    } else if (next_ < words_.size() && may_be_value(spec, words_[next_])) {
      add_value(spec, words_[next_++]);
    } else {
      throw missing_value(spec);
    }
    // The list continues after an attached value as well: "--in=a b c" yields "--in=a", "--in=b"
    // and "--in=c".
    if (!spec.multiple) return;
    while (next_ < words_.size() && may_continue_list(words_[next_])) add_value(spec, words_[next_++]);
  }

  void add_value(const OptionSpec& spec, const std::string& value) {
    if (value.empty() && spec.kind == ValueKind::Path) throw missing_value(spec);
    const std::string refused = value_check(spec.kind, spec.possible_values, value);
    if (!refused.empty()) {
      throw ArgumentError("invalid value '" + value + "' for '" + display_name(spec) + "'" + refused);
    }
    // Name and value stay in one word so that CLI11 cannot mistake a value such as "-5" for an
    // option.
    out_.push_back("--" + spec.long_name + "=" + value);
  }

  static ArgumentError unexpected(const std::string& word) {
    return ArgumentError("unexpected argument '" + word + "' found");
  }
  static ArgumentError missing_value(const OptionSpec& spec) {
    return ArgumentError("a value is required for '" + display_name(spec) + "' but none was supplied");
  }
  static ArgumentError flag_with_value(const std::string& word) {
    return ArgumentError("unexpected value in '" + word + "': the flag takes no value");
  }

  // Both lists are held by reference and must outlive the reader; the specifications must not move
  // either, as seen_ points into them.
  const std::vector<OptionSpec>& specs_;
  const std::vector<std::string>& words_;
  // Index of the first word not yet consumed, either as an option or as a value.
  std::size_t next_ = 0;
  std::vector<const OptionSpec*> seen_;
  std::vector<std::string> out_;
};

}  // namespace

// Each call attaches a new formatter with no specifications, so it has to come before add_option,
// or those stored earlier are lost. CLI11 subcommands inherit their parent's formatter when
// created, so a command needs its own call to keep its options apart from its parent's.
void install(CLI::App& app) {
  app.formatter(std::make_shared<HelpFormatter>());
  app.set_help_flag(std::string("-") + kShortHelp, "Print help (see more with '--help')");
  app.set_help_all_flag("--" + std::string(kLongHelp), "Print help (see a summary with '-h')");
}

// Registers the option with CLI11 and keeps its specification for help, reading and lookup. The
// returned option belongs to the app.
CLI::Option* add_option(CLI::App& app, OptionSpec spec) {
  HelpFormatter* formatter = formatter_of(app);
  if (formatter == nullptr) {
    install(app);
    formatter = formatter_of(app);
  }
  std::string name = spec.short_name != 0 ? std::string("-") + spec.short_name + ",--" + spec.long_name
                                          : "--" + spec.long_name;
  CLI::Option* option = nullptr;
  if (spec.kind == ValueKind::Flag) {
    option = app.add_flag(name);
    option->description(spec.help);
    option->disable_flag_override();
  } else {
    // canonical_arguments reads the values and checks them; the parser receives one value
    // per word, and an option with several values once per value.
    option = app.add_option(name);
    option->description(spec.help);
    option->expected(1);
  }
  // canonical_arguments repeats a list option once per value, so CLI11 must collect all of them.
  // For the other options a repeat has already been refused while reading, and Throw holds the
  // same rule in the parser.
  option->multi_option_policy(spec.multiple ? CLI::MultiOptionPolicy::TakeAll : CLI::MultiOptionPolicy::Throw);
  if (spec.required) option->required();
  // Moved last, because the lines above still read the specification.
  formatter->specs.push_back(std::move(spec));
  return option;
}

// The result points into the formatter's vector, so a later add_option on the same app may
// invalidate it.
const OptionSpec* find_spec(const CLI::App& app, std::string_view long_name) {
  const HelpFormatter* formatter = formatter_of(app);
  if (formatter == nullptr) return nullptr;
  for (const OptionSpec& spec : formatter->specs) {
    if (spec.long_name == long_name) return &spec;
  }
  return nullptr;
}

std::string display_name(const OptionSpec& spec) {
  std::string out = "--" + spec.long_name;
  // Help and error messages share this form: "--size <SIZE>" for an option with a value, "--force"
  // for a flag.
  if (spec.kind != ValueKind::Flag) out += " " + placeholder(spec);
  return out;
}

// Throws ArgumentError at the first word that breaks the rules. An app without this formatter is
// read as having no options, so just the help flags and a closing "--" get through.
std::vector<std::string> canonical_arguments(const CLI::App& app, const std::vector<std::string>& args) {
  const HelpFormatter* formatter = formatter_of(app);
  static const std::vector<OptionSpec> none;
  return ArgumentReader(formatter != nullptr ? formatter->specs : none, args).read();
}

void parse_command(CLI::App& app, const std::vector<std::string>& args) {
  std::vector<std::string> words = canonical_arguments(app, args);
  // CLI11 takes a vector of arguments in reverse order, consuming it from the back.
  std::reverse(words.begin(), words.end());
  app.parse(words);
}

// Builds the text from the stored specifications; CLI11 supplies the command's names,
// descriptions, built-in flags and footer.
std::string render_help(const CLI::App& app, bool long_help) {
  const HelpFormatter* formatter = formatter_of(app);
  static const std::vector<OptionSpec> none;
  const std::vector<OptionSpec>& specs = formatter != nullptr ? formatter->specs : none;
  std::string out;
  if (!app.get_description().empty()) out += app.get_description() + "\n\n";

  // Usage line.
  out += "Usage: " + command_path(app);
  if (!specs.empty() || app.get_help_ptr() != nullptr) out += " [OPTIONS]";
  for (const OptionSpec& spec : specs) {
    if (spec.required) out += " --" + spec.long_name + " " + placeholder(spec);
  }
  // The filter is needed even though it accepts everything: without one, CLI11 returns the
  // subcommands that were parsed, not those that are defined.
  const auto subcommands = app.get_subcommands([](const CLI::App*) { return true; });
  if (!subcommands.empty()) out += " <COMMAND>";
  out += "\n";

  if (!subcommands.empty()) {
    out += "\nCommands:\n";
    std::size_t width = 0;
    for (const CLI::App* sub : subcommands) width = std::max(width, sub->get_name().size());
    for (const CLI::App* sub : subcommands) {
      // Descriptions start two spaces after the longest name: beside a six-letter command, "add"
      // is followed by five spaces.
      out += "  " + sub->get_name() + std::string(width - sub->get_name().size() + 2, ' ') +
             sub->get_description() + "\n";
    }
  }

  // Built-in flags first, then the options under their headings in order of first use.
  std::vector<std::pair<std::string, std::string>> builtin;
  if (app.get_help_ptr() != nullptr) builtin.emplace_back("-h", app.get_help_ptr()->get_description());
  if (app.get_help_all_ptr() != nullptr) builtin.emplace_back("--help", app.get_help_all_ptr()->get_description());
  if (const CLI::Option* version = app.get_option_no_throw("--version"); version != nullptr) {
    builtin.emplace_back("-V, --version", "Print version");
  }
  std::vector<std::string> headings;
  for (const OptionSpec& spec : specs) {
    // A linear search instead of a sorted set keeps the headings in the order in which the options
    // were added.
    if (std::find(headings.begin(), headings.end(), spec.heading) == headings.end()) headings.push_back(spec.heading);
  }

  // Help texts start in one column; names longer than the cap push only their own line.
  constexpr std::size_t kMaxWidth = 34;
  std::size_t width = 0;
  for (const auto& [names, _] : builtin) width = std::max(width, names.size());
  for (const OptionSpec& spec : specs) width = std::max(width, names_of(spec).size());
  width = std::min(width, kMaxWidth);
  // Names wider than the column put their help text on the next line, in the column.
  auto pad = [&width](const std::string& names) {
    // At width 34 help texts start after 38 characters: 2 of indent, 34 of names and 2 of gap. A
    // name of 40 characters therefore breaks the line and is followed by 38 spaces.
    return names.size() <= width ? std::string(width - names.size() + 2, ' ') : "\n" + std::string(width + 4, ' ');
  };

  auto annotations = [](const OptionSpec& spec) {
    std::vector<std::string> notes;
    if (spec.default_value) notes.push_back("[default: " + *spec.default_value + "]");
    if (!spec.possible_values.empty()) notes.push_back("[possible values: " + join(spec.possible_values, ", ") + "]");
    return notes;
  };

  out += "\nOptions:\n";
  for (const auto& [names, text] : builtin) {
    out += "  " + names + pad(names) + text + "\n";
  }
  if (long_help) out += "\n";
  for (const std::string& heading : headings) {
    // In the long form the previous entry already ended with a blank line, so just the short form
    // adds one before a heading.
    out += (long_help ? "" : "\n") + heading + ":\n";
    for (const OptionSpec& spec : specs) {
      if (spec.heading != heading) continue;
      const std::string names = names_of(spec);
      const auto notes = annotations(spec);
      if (long_help) {
        out += "  " + names + "\n";
        // An option without a long text shows its short one here.
        out += indent_lines(spec.long_help.value_or(spec.help), "          ") + "\n";
        for (const std::string& note : notes) out += "\n          " + note + "\n";
        out += "\n";
      } else {
        std::string line = spec.help;
        for (const std::string& note : notes) line += " " + note;
        out += "  " + names + pad(names) + line + "\n";
      }
    }
  }
  // A command's closing notes follow its options.
  if (!app.get_footer().empty()) out += "\n" + app.get_footer() + "\n";
  return out;
}

// The typed getters for values go through here. Asking for an undeclared name or with another kind
// is a programming error and throws. Values from the command line win over the declared default,
// and an empty result means that there is neither.
std::vector<std::string> ArgMatches::raw(std::string_view name, ValueKind kind) const {
  const OptionSpec* spec = find_spec(*app_, name);
  if (spec == nullptr || spec->kind != kind) {
    throw errors::FatalError("Mismatch between definition and access of `" + std::string(name) +
                             "`: defined as " + (spec != nullptr ? kind_name(spec->kind) : "nothing") +
                             ", read as " + kind_name(kind));
  }
  const CLI::Option* option = app_->get_option_no_throw("--" + std::string(name));
  if (option != nullptr && option->count() > 0) {
    std::vector<std::string> values;
    for (const std::string& r : option->results()) values.push_back(r);
    return values;
  }
  if (spec->default_value) return {*spec->default_value};
  return {};
}

std::optional<std::filesystem::path> ArgMatches::get_path(std::string_view name) const {
  auto values = raw(name, ValueKind::Path);
  if (values.empty()) return std::nullopt;
  const OptionSpec* spec = find_spec(*app_, name);
  // The specification cannot be null, as raw has thrown for an unknown name. This check is reached
  // only when there is a value, so an absent list option returns nullopt before it.
  if (spec->multiple) {
    throw errors::FatalError("Mismatch between definition and access of `" + std::string(name) +
                             "`: several values read as one");
  }
  return std::filesystem::path(values.front());
}

// A declared default comes back as a list of one path.
std::optional<std::vector<std::filesystem::path>> ArgMatches::get_paths(std::string_view name) const {
  auto values = raw(name, ValueKind::Path);
  if (values.empty()) return std::nullopt;
  std::vector<std::filesystem::path> out;
  out.reserve(values.size());
  for (auto& v : values) out.emplace_back(std::move(v));
  return out;
}

std::optional<std::uint64_t> ArgMatches::get_u64(std::string_view name) const {
  auto values = raw(name, ValueKind::U64);
  if (values.empty()) return std::nullopt;
  auto parsed = parse::parse_u64(values.front());
  // Words read by parse_command have passed the same parser in value_check, so after it a failure
  // here comes from the declared default, as the message says.
  if (!parsed) {
    throw errors::FatalError("Invalid default value of `" + std::string(name) + "`: " + parsed.error());
  }
  return *parsed;
}

std::optional<float> ArgMatches::get_f32(std::string_view name) const {
  auto values = raw(name, ValueKind::F32);
  if (values.empty()) return std::nullopt;
  auto parsed = parse::parse_f32(values.front());
  if (!parsed) {
    throw errors::FatalError("Invalid default value of `" + std::string(name) + "`: " + parsed.error());
  }
  return *parsed;
}

std::optional<std::string> ArgMatches::get_choice(std::string_view name) const {
  auto values = raw(name, ValueKind::Choice);
  if (values.empty()) return std::nullopt;
  return values.front();
}

// Does not go through raw: a flag that was not given is false, and no default is consulted.
bool ArgMatches::get_flag(std::string_view name) const {
  const OptionSpec* spec = find_spec(*app_, name);
  if (spec == nullptr || spec->kind != ValueKind::Flag) {
    throw errors::FatalError("Mismatch between definition and access of `" + std::string(name) + "`");
  }
  const CLI::Option* option = app_->get_option_no_throw("--" + std::string(name));
  return option != nullptr && option->count() > 0;
}

}  // namespace helper::cli_help
