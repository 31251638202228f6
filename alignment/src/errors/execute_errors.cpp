/*
 * Puts a prefix chosen by the kind before an error text that was already rendered to a string, so
 * the typed cause is no longer reachable from here.
 */
#include "alignment/errors/execute_errors.hpp"

namespace alignment::error::execute_errors {

std::string AlignmentError::message() const {
  switch (kind_) {
    case Kind::Log:
      return "Log error: " + inner_;
    case Kind::BamFile:
      return "Bam file error: " + inner_;
    case Kind::Pod5Dataset:
      return "Pod5 dataset error: " + inner_;
    case Kind::KmerTable:
      return "Kmer table error: " + inner_;
    case Kind::Output:
      return "Output error: " + inner_;
    case Kind::Loader:
      return "Loader error: " + inner_;
    case Kind::Alignment:
      return "Alignment error: " + inner_;
    case Kind::Refinement:
      return "Refinement error: " + inner_;
    case Kind::Io:
      return "IO error: " + inner_;
    case Kind::ThreadJoin:
      // Here inner_ sits inside the sentence as the thread's name, so it has to be a bare name.
      return "Failed to join '" + inner_ + "' thread";
  }
  return inner_;
}

}  // namespace alignment::error::execute_errors
