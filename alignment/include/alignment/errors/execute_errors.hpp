#pragma once
// The error of a whole align run (initialisation, threads, finalising the output).
#include <cstdint>
#include <string>
#include <utility>

namespace alignment::error::execute_errors {

class AlignmentError {
 public:
  enum class Kind : std::uint8_t {
    Log,          // "Log error: {}"
    BamFile,      // "Bam file error: {}"
    Pod5Dataset,  // "Pod5 dataset error: {}"
    KmerTable,    // "Kmer table error: {}"
    Output,       // "Output error: {}"
    Loader,       // "Loader error: {}"
    Alignment,    // "Alignment error: {}"
    Refinement,   // "Refinement error: {}"
    Io,           // "IO error: {}"
    ThreadJoin,   // "Failed to join '{}' thread"
  };

  // Wraps an inner error (anything with a message()) under the variant's prefix.
  template <class Inner>
  static AlignmentError wrap(Kind kind, const Inner& inner) {
    return AlignmentError(kind, std::string(inner.message()));
  }
  // `io_text`: the operating system's error text.
  static AlignmentError io(std::string io_text) { return AlignmentError(Kind::Io, std::move(io_text)); }
  static AlignmentError thread_join(std::string thread_name) {
    return AlignmentError(Kind::ThreadJoin, std::move(thread_name));
  }

  Kind kind() const { return kind_; }
  // The inner message, or the thread's name for ThreadJoin.
  const std::string& inner() const { return inner_; }
  std::string message() const;

 private:
  AlignmentError(Kind kind, std::string inner) : kind_(kind), inner_(std::move(inner)) {}
  Kind kind_;
  std::string inner_;
};

}  // namespace alignment::error::execute_errors

namespace alignment {
using error::execute_errors::AlignmentError;
}
