/*
 * Runs the program from parsed options to exit status: it builds the configuration, picks the
 * single- or multi-threaded run, and reports a failure in red on stderr. Status 0 means success
 * and 1 a configuration or run error, unless an interrupt decides the status first.
 */
#include "reformat/execute/execute.hpp"

#include <cstdio>

#include "helper/atomic_output.hpp"
#include "helper/errors.hpp"
#include "helper/interrupt.hpp"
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
      // inner_ is the thread's name in this case, not the text of a nested error.
      return "Failed to join '" + inner_ + "' thread";
  }
  return {};
}

}  // namespace reformat::error

namespace reformat::execute {

namespace {

using helper::atomic_output::end_process;

// The run; memory that cannot be allocated ends it as an error of the system, like any other.
std::expected<void, error::ReformatError> run(config::ConfigReformat config) {
  // The second callable converts the text of an allocation failure into this function's error
  // type, so the caller handles one kind of result.
  return helper::errors::allocation_failures_as_errors(
      [&]() -> std::expected<void, error::ReformatError> {
        // Parsing has turned thread counts below 4 into 1, so a request for 3 runs single-threaded
        // and one for 4 runs multi-threaded.
        return config.threads >= 2 ? run_reformat_multi_threaded(std::move(config))
                                   : run_reformat_single_threaded(std::move(config));
      },
      [](std::string text) { return std::unexpected(error::ReformatError::io(std::move(text))); });
}

}  // namespace

void execute(const CLI::App& matches) {
  auto config = config::ConfigReformat::from_argmatches(matches);
  if (!config) {
    std::fprintf(stderr, "Failed to parse input data: %s\n", helper::style::red(config.error().message()).c_str());
    // The code after this block dereferences config, so it relies on end_process not returning.
    end_process(1);
  }
  const auto result = run(std::move(*config));
  // An interrupted run has stopped its threads: the signal decides the status.
  helper::interrupt::end_process_if_interrupted();
  // Reached only if the interrupt check above let the process go on, so an interrupted run does
  // not print its error here.
  if (!result) {
    std::fprintf(stderr, "Failed to reformat the alignment: %s\n",
                 helper::style::red(result.error().message()).c_str());
    end_process(1);
  }
  end_process(0);
}

}  // namespace reformat::execute
