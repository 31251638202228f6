#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "alignment/execute/execute.hpp"
#include "cli.hpp"
#include "helper/errors.hpp"
#include "helper/inherited_descriptors.hpp"
#include "helper/interrupt.hpp"
#include "reformat/execute/execute.hpp"

namespace {

int run(int argc, char** argv) {
  auto app = cli::init_cli();
  std::vector<std::string> args(argv, argv + argc);
  // A help or version text is written whole once it is complete, so that a write that fails
  // (a full disk) is reported and fails the run.
  std::ostringstream text;
  if (auto status = cli::parse_args(*app, args, text, std::cerr)) {
    return cli::write_text(STDOUT_FILENO, text.view(), *status, std::cerr);
  }

  CLI::App* sub = cli::matched_subcommand(*app);
  const std::string name = sub != nullptr ? sub->get_name() : std::string();
  if (name == "align") alignment::execute::execute(*sub);
  if (name == "reformat") reformat::execute::execute(*sub);
  helper::errors::unreachable("arg_required_else_help is set in init_cli");
}

}  // namespace

int main(int argc, char** argv) {
  // Before anything is opened: an output named by a descriptor's link (/dev/stdout) must be one
  // the run was given.
  helper::inherited_descriptors::record();
  // An interrupted run leaves no incomplete output behind.
  helper::interrupt::install_handlers();
  const int status = cli::guard_fatal([&] { return run(argc, argv); }, std::cerr);
  std::cout.flush();
  // A write that raised SIGPIPE (the reader of the help or version text has gone) ends the
  // process with its status.
  helper::interrupt::end_process_if_interrupted();
  return status;
}
