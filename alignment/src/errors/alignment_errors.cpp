/*
 * Turns the failures met while aligning a read into readable text. Three of the error types pick a
 * sentence by their kind and fill it from the fields that kind uses. AlignedReadError can embed
 * the text of a nested error, and AlignmentCoreError puts a prefix before whichever of the three
 * it holds, so one message() call on the outermost error reaches down to the root cause.
 */
#include "alignment/errors/alignment_errors.hpp"

#include <fmt/format.h>

namespace alignment::error::alignment_errors {

// The kind decides what length counts: query bases or signal samples. The quotient is printed as
// stored, not divided here, so a zero stride cannot fault; length 100, stride 5 and quotient 20
// read as "(100 / 5 = 20)".
std::string QueryToSignalError::message() const {
  switch (kind) {
    case Kind::QueryLength:
      return fmt::format("Length of alignment ({}) discordant with query length ({})", map_length, length);
    case Kind::SignalLength:
      return fmt::format("Length of alignment ({}) discordant with signal length ({} / {} = {})", map_length, length,
                         stride, quotient);
    case Kind::Stride:
      return fmt::format("Invalid move table stride: {} (must be at least 1)", stride);
  }
  return {};
}

std::string RefToSignalError::message() const {
  switch (kind) {
    case Kind::Interpolation:
      // An unset nested error leaves the text after the prefix empty instead of being
      // dereferenced.
      return fmt::format("Interpolation error: {}", interpolation ? interpolation->message() : std::string{});
    case Kind::NoMatchOps:
      return "No match ops found in Cigar";
    case Kind::AlignmentLength:
      return fmt::format("Length of alignment ({} - 1) discordant with reference length ({})", map_length,
                         reference_length);
  }
  return {};
}

std::string AlignedReadError::message() const {
  switch (kind) {
    case Kind::IdMismatch:
      return fmt::format("ID mismatch: {} (pod5) vs {} (bam)", pod5_id, bam_id);
    case Kind::Pod5Read:
      return fmt::format("Pod5Read error: {}", pod5 ? pod5->message() : std::string{});
    case Kind::QueryToSignal:
      return fmt::format("Query to signal alignment failed: {}",
                         query_to_signal ? query_to_signal->message() : std::string{});
    case Kind::RefToSignal:
      return fmt::format("Reference to signal alignment failed: {}",
                         ref_to_signal ? ref_to_signal->message() : std::string{});
    case Kind::ReadUnmapped:
      return "Read is unmapped";
    case Kind::NoQueryToSignal:
      return "No query to signal alignment found.";
    case Kind::BamRead:
      return fmt::format("Failed to get BAM data: {}", bam_read ? bam_read->message() : std::string{});
    case Kind::Trim:
      return fmt::format("Failed to trim signal: {}", text);
  }
  return {};
}

std::string AlignmentCoreError::message() const {
  struct Visitor {
    std::string operator()(const AlignedReadError& e) const { return "Aligned read error: " + e.message(); }
    std::string operator()(const QueryToSignalError& e) const { return "Query to signal error: " + e.message(); }
    std::string operator()(const RefToSignalError& e) const { return "Reference to signal error: " + e.message(); }
  };
  // The visitor needs an overload for each type the variant can hold, or this call does not
  // compile.
  return std::visit(Visitor{}, error);
}

}  // namespace alignment::error::alignment_errors
