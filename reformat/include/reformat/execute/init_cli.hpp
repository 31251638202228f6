#pragma once
// The definition of the `reformat` subcommand: its options, help texts, defaults and the rule
// that exactly one data filter is given.
#include <memory>

#include <CLI/CLI.hpp>

namespace reformat::execute::init_cli {

// The complete `reformat` subcommand, ready to be attached to the top-level command.
std::shared_ptr<CLI::App> init_reformat();

}  // namespace reformat::execute::init_cli
