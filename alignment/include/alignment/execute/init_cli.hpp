#pragma once
// The `align` subcommand's definition.

#include <memory>

#include <CLI/CLI.hpp>

namespace alignment::execute::init_cli {

// The complete `align` subcommand: name, about text and its 34 options.
std::shared_ptr<CLI::App> init_align();

}  // namespace alignment::execute::init_cli
