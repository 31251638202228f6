#pragma once
#include <memory>

#include <CLI/CLI.hpp>

namespace cli {

// The complete top-level command definition.
std::unique_ptr<CLI::App> init_cli();

}  // namespace cli
