/*
 * Renders the errors of reading BAM and POD5 input as text. The BAM types nest: a reference
 * reconstruction error can sit inside a read error, and a read error inside a file error, each
 * layer adding its own prefix. LoaderError is the outer wrapper, holding one of several error
 * types in a variant next to a kind that says in which stage it arose.
 */
#include "alignment/errors/loader_errors.hpp"

#include <fmt/format.h>

namespace alignment::error::loader_errors {

namespace bam_errors {

// For the two index kinds, index is the position asked for and length the size it had to stay
// below; TooLong uses length alone, against the largest signed 32-bit value.
std::string RefSeqReconstructError::message() const {
  switch (kind) {
    case Kind::EmptyQuery:
      return "Empty query sequence";
    case Kind::QueryIndex:
      return fmt::format("Query sequence index out of bounds: {} (len={})", index, length);
    case Kind::ReferenceIndex:
      return fmt::format("Reference sequence index out of bounds: {} (len={})", index, length);
    case Kind::InvalidChar:
      // The cast makes the byte print as a number, so 'N' shows as 78 and an unprintable byte
      // stays legible.
      return fmt::format("Invalid char: {}", static_cast<unsigned>(byte));
    case Kind::TooLong:
      return fmt::format("Reference sequence too long: {} bases (at most 2147483647)", length);
  }
  return {};
}

std::string BamReadError::message() const {
  switch (kind) {
    case Kind::ReadIdMissing:
      return "Could not extract read id";
    case Kind::Io:
      return fmt::format("IO error: {}", text);
    case Kind::TagExtraction:
      return fmt::format("Tag '{}' was found, but could not be extacted: {}", tag, text);
    case Kind::TagNotFound:
      return fmt::format("Tag '{}' was not found in bam record", tag);
    case Kind::Cigar:
      return fmt::format("Could not extract cigar operations: {}", text);
    case Kind::TagType:
      return fmt::format("Could not extract tag '{}': Expected {}, got {}", tag, expected, found);
    case Kind::ReadNotMapped:
      // For this kind text names the item that was asked for, not a failure reason.
      return fmt::format("Read not mapped - unable to retrieve {}", text);
    case Kind::RefSeqReconstruct:
      return fmt::format("Failed to reconstruct the reference sequence: {}",
                         ref_seq ? ref_seq->message() : std::string{});
    case Kind::ReverseComplement:
      return fmt::format("Failed to set up the reverse complement (Unexpected ascii value {}",
                         static_cast<unsigned>(byte));
    case Kind::ReferenceNameMissing:
      return "Reference name was not found";
    case Kind::ReferenceIdUnknown:
      return fmt::format("No value found in reference sequence index for key {}", reference_id);
    case Kind::ReferenceStartMissing:
      return "Reference start position was not found";
  }
  return {};
}

std::string BamFileError::message() const {
  switch (kind) {
    case Kind::Io:
      return fmt::format("IO error: {}", text);
    case Kind::IdNotFound:
      return fmt::format("Id not found in index: {}", id);
    case Kind::RecordAccess:
      return fmt::format("Could not access record: {}", text);
    case Kind::BamRead:
      return fmt::format("Could not initialize BamRead: {}",
                         bam_read ? bam_read->message() : std::string{});
    case Kind::IdMismatch:
      // The order matters to the reader: name is the id found in the record, id the one that was
      // looked up.
      return fmt::format("Id of extracted read does not match the wanted id: {} vs {}", name, id);
    case Kind::ReadIdMissing:
      return "Could not extract read ID from record";
  }
  return {};
}

}  // namespace bam_errors

std::string LoaderError::message() const {
  // The inner text is rendered before the switch because every branch needs it, the fallback
  // included. The generic lambda works for any alternative that has a message() giving a string.
  // The prefix comes from kind alone, so whoever builds the error must keep kind and the held type
  // in step.
  const std::string in = std::visit([](const auto& e) -> std::string { return e.message(); }, inner);
  switch (kind) {
    case Kind::BamRead:
      return "Bam read error: " + in;
    case Kind::BamFile:
      return "Bam file error: " + in;
    case Kind::RefSeqReconstruct:
      return "Bam ref seq reconstruction error: " + in;
    case Kind::Pod5Read:
      return "Pod5 read error: " + in;
    case Kind::Pod5File:
      return "Pod5 file error: " + in;
    case Kind::Pod5Index:
      return "Pod5 index error: " + in;
  }
  return in;
}

}  // namespace alignment::error::loader_errors
