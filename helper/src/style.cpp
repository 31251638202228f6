/*
 * Wraps text in ANSI colour escapes when standard output should get them, and returns it plain
 * otherwise; the environment is read afresh for each string.
 */
#include "helper/style.hpp"

#include <cstdlib>
#include <string>

#include <unistd.h>

namespace helper::style {
namespace {

const char* env(const char* name) { return std::getenv(name); }

std::string wrap(std::string_view prefix, std::string_view text) {
  if (!colors_enabled_stdout()) return std::string(text);
  std::string out(prefix);
  out += text;
  out += "\x1b[0m";
  return out;
}

}  // namespace

// The first variable that decides wins: CLICOLOR_FORCE=1 gives colour even with NO_COLOR set or
// output going to a pipe, while an empty value or "0" falls through to the checks below.
bool colors_enabled_stdout() {
  if (const char* force = env("CLICOLOR_FORCE"); force != nullptr && std::string_view(force) != "0" &&
                                                 std::string_view(force) != "") {
    return true;
  }
  if (const char* no = env("NO_COLOR"); no != nullptr && *no != '\0') return false;
  if (const char* cli = env("CLICOLOR"); cli != nullptr && std::string_view(cli) == "0") return false;
  if (const char* term = env("TERM"); term != nullptr && std::string_view(term) == "dumb") return false;
  return isatty(STDOUT_FILENO) == 1;
}

std::string green_bold(std::string_view text) { return wrap("\x1b[32m\x1b[1m", text); }
std::string green(std::string_view text) { return wrap("\x1b[32m", text); }
std::string red(std::string_view text) { return wrap("\x1b[31m", text); }

}  // namespace helper::style
