#include <iostream>

#include "cli.hpp"

int main(int argc, char** argv) {
  auto app = cli::init_cli();
  if (argc <= 1) {
    std::cerr << app->help();
    return 2;
  }
  CLI11_PARSE(*app, argc, argv);
  return 0;
}
