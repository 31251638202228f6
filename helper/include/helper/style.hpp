#pragma once
// Terminal styling judged for standard output.

#include <string>
#include <string_view>

namespace helper::style {

// Colours are on when standard output is a terminal and neither NO_COLOR (non-empty),
// CLICOLOR=0 nor TERM=dumb switch them off; CLICOLOR_FORCE (other than "0") forces them on.
bool colors_enabled_stdout();

// Styled text when colours are enabled, the plain text otherwise.
std::string green_bold(std::string_view text);
std::string green(std::string_view text);
std::string red(std::string_view text);

}  // namespace helper::style
