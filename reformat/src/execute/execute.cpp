#include "reformat/execute/execute.hpp"

#include <cstdio>
#include <cstdlib>

#include "helper/style.hpp"

namespace reformat::error {

std::string ReformatError::message() const {
  switch (kind_) {
    case Kind::Logger:
      return "Logger error: " + inner_;
    case Kind::Pod5Dataset:
      return "Pod5 dataset error: " + inner_;
    case Kind::RowIterator:
      return "Row iterator error: " + inner_;
    case Kind::RawRowIterator:
      return "Raw row iterator error: " + inner_;
    case Kind::Filter:
      return "Filter error: " + inner_;
    case Kind::UnequalFilterLengths:
      return "Exploded output format is not available with filters of unequal size";
    case Kind::Output:
      return "Output error: " + inner_;
    case Kind::Io:
      return "IO error: " + inner_;
    case Kind::ThreadJoin:
      return "Failed to join '" + inner_ + "' thread";
  }
  return {};
}

}  // namespace reformat::error

namespace reformat::execute {

namespace {

[[noreturn]] void end_process(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  // Threads of a failed run may still be blocked on their queues; end without running
  // static destructors under them.
  std::_Exit(status);
}

}  // namespace

void execute(const CLI::App& matches) {
  auto config = config::ConfigReformat::from_argmatches(matches);
  if (!config) {
    std::fprintf(stderr, "Failed to parse input data: %s\n", helper::style::red(config.error().message()).c_str());
    end_process(1);
  }
  const auto result = config->threads >= 2 ? run_reformat_multi_threaded(std::move(*config))
                                           : run_reformat_single_threaded(std::move(*config));
  if (!result) {
    std::fprintf(stderr, "Failed to reformat the alignment: %s\n",
                 helper::style::red(result.error().message()).c_str());
    end_process(1);
  }
  end_process(0);
}

}  // namespace reformat::execute
