#include "cli.hpp"

namespace cli {

std::unique_ptr<CLI::App> init_cli() {
  auto app = std::make_unique<CLI::App>("Quorvel - Signal-to-sequence alignment and processing", "quorvel");
  app->set_version_flag("-V,--version", "quorvel 0.3.1");
  return app;
}

}  // namespace cli
