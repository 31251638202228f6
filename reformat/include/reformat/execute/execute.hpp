#pragma once
// The `reformat` command's runs.
#include <cstdint>
#include <expected>
#include <string>
#include <utility>

#include <CLI/CLI.hpp>

#include "reformat/execute/config.hpp"

namespace reformat::error {

// The error of a whole reformat run: initialisation, a region search on a row in the
// single-threaded run, threads, and writing the output.
class ReformatError {
 public:
  enum class Kind : std::uint8_t {
    Logger,                // "Logger error: {}"
    Pod5Dataset,           // "Pod5 dataset error: {}"
    RowIterator,           // "Row iterator error: {}"
    RawRowIterator,        // "Raw row iterator error: {}"
    Filter,                // "Filter error: {}"
    UnequalFilterLengths,  // "Exploded output format is not available with filters of unequal size"
    Output,                // "Output error: {}"
    Io,                    // "IO error: {}"
    ThreadJoin,            // "Failed to join '{}' thread"
  };

  // Wraps an inner error (anything with a message()) under the variant's prefix.
  template <class Inner>
  static ReformatError wrap(Kind kind, const Inner& inner) {
    return ReformatError(kind, std::string(inner.message()));
  }
  static ReformatError unequal_filter_lengths() { return ReformatError(Kind::UnequalFilterLengths, {}); }
  // `io_text`: the operating system's error text.
  static ReformatError io(std::string io_text) { return ReformatError(Kind::Io, std::move(io_text)); }
  static ReformatError thread_join(std::string thread_name) {
    return ReformatError(Kind::ThreadJoin, std::move(thread_name));
  }

  Kind kind() const { return kind_; }
  // The inner message, or the thread's name for ThreadJoin.
  const std::string& inner() const { return inner_; }
  std::string message() const;

 private:
  ReformatError(Kind kind, std::string inner) : kind_(kind), inner_(std::move(inner)) {}
  Kind kind_;
  std::string inner_;
};

}  // namespace reformat::error

namespace reformat::execute {

// Builds the configuration from the parsed `reformat` arguments, runs the single-threaded
// (thread count 1) or multi-threaded run and ends the process: status 0 on success, 1 after
// printing "Failed to parse input data: " or "Failed to reformat the alignment: " and the
// error on standard error.
[[noreturn]] void execute(const CLI::App& matches);

std::expected<void, error::ReformatError> run_reformat_single_threaded(config::ConfigReformat config);
std::expected<void, error::ReformatError> run_reformat_multi_threaded(config::ConfigReformat config);

}  // namespace reformat::execute
