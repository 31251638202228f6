/*
 * Carries loader failures as values that nest from the narrowest step outwards: a reconstruction
 * error fits into a BamReadError, that into a BamFileError, and these three or a POD5 error into a
 * LoaderError. In each struct the kind decides which fields have meaning, and the factories set
 * both together. The inner error is kept whole, so a caller can still inspect its kind and values
 * after wrapping. The BAM errors also compare by value, whereas LoaderError defines no comparison.
 */
#pragma once
// Errors of the BAM loader: reading the file, decoding one record, rebuilding the
// reference sequence, and the loader's umbrella error.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "pod5_reader_api/error/dataset.hpp"
#include "pod5_reader_api/error/file.hpp"
#include "pod5_reader_api/read.hpp"

namespace alignment::error::loader_errors {

namespace bam_errors {

// Rebuilding the reference bases of a mapped read from its sequence, CIGAR and MD tag.
struct RefSeqReconstructError {
  enum class Kind {
    EmptyQuery,      // "Empty query sequence"
    QueryIndex,      // index, length
    ReferenceIndex,  // index, length
    InvalidChar,     // byte
    TooLong,         // the reference length the CIGAR lays out (more than 2^31 - 1 bases)
  };
  // The factories below use positional aggregate initialisation, so the order of these four fields
  // is part of their contract. Swapping index and length would still compile, as both are 64-bit,
  // and would silently exchange the reported values.
  Kind kind = Kind::EmptyQuery;
  std::uint64_t index = 0;
  std::uint64_t length = 0;
  std::uint8_t byte = 0;

  static RefSeqReconstructError empty_query() { return {Kind::EmptyQuery}; }
  static RefSeqReconstructError query_index(std::uint64_t i, std::uint64_t len) {
    return {Kind::QueryIndex, i, len};
  }
  static RefSeqReconstructError reference_index(std::uint64_t i, std::uint64_t len) {
    return {Kind::ReferenceIndex, i, len};
  }
  // The two zeros stand in for index and length so that c lands in byte; 'X' gives {InvalidChar,
  // 0, 0, 88}.
  static RefSeqReconstructError invalid_char(std::uint8_t c) { return {Kind::InvalidChar, 0, 0, c}; }
  // The length is the third member, so index gets an explicit 0; {TooLong, len} would store it as
  // the index.
  static RefSeqReconstructError too_long(std::uint64_t len) { return {Kind::TooLong, 0, len}; }

  std::string message() const;
  bool operator==(const RefSeqReconstructError&) const = default;
};

// Turning one BAM record into a BamRead.
struct BamReadError {
  enum class Kind {
    ReadIdMissing,
    Io,                    // text
    TagExtraction,         // tag, text
    TagNotFound,           // tag
    Cigar,                 // text
    TagType,               // tag, expected, found
    ReadNotMapped,         // text = field label
    RefSeqReconstruct,     // ref_seq
    ReverseComplement,     // byte
    ReferenceNameMissing,
    ReferenceIdUnknown,    // reference_id
    ReferenceStartMissing,
  };
  Kind kind = Kind::ReadIdMissing;
  std::string tag;
  // Shared by several kinds: error text for Io, TagExtraction and Cigar, but a field label for
  // ReadNotMapped.
  std::string text;
  std::string expected;
  std::string found;
  std::uint8_t byte = 0;
  std::uint64_t reference_id = 0;
  // Holds a value only when built by ref_seq_reconstruct; equality compares it as well, so two
  // wrapped errors match only if their inner errors do.
  std::optional<RefSeqReconstructError> ref_seq;

  // Leaves every payload field empty or 0, so kinds that carry data should go through their own
  // factory.
  static BamReadError make(Kind k) {
    BamReadError e;
    e.kind = k;
    return e;
  }
  static BamReadError read_id_missing() { return make(Kind::ReadIdMissing); }
  static BamReadError io(std::string text) {
    auto e = make(Kind::Io);
    e.text = std::move(text);
    return e;
  }
  static BamReadError tag_extraction(std::string tag, std::string text) {
    auto e = make(Kind::TagExtraction);
    e.tag = std::move(tag);
    e.text = std::move(text);
    return e;
  }
  static BamReadError tag_not_found(std::string tag) {
    auto e = make(Kind::TagNotFound);
    e.tag = std::move(tag);
    return e;
  }
  static BamReadError cigar(std::string text) {
    auto e = make(Kind::Cigar);
    e.text = std::move(text);
    return e;
  }
  // All three parameters are strings, so the compiler can't catch a wrong order: the tag first,
  // then the type wanted, then the type met.
  static BamReadError tag_type(std::string tag, std::string expected, std::string found) {
    auto e = make(Kind::TagType);
    e.tag = std::move(tag);
    e.expected = std::move(expected);
    e.found = std::move(found);
    return e;
  }
  static BamReadError read_not_mapped(std::string label) {
    auto e = make(Kind::ReadNotMapped);
    e.text = std::move(label);
    return e;
  }
  static BamReadError ref_seq_reconstruct(RefSeqReconstructError inner) {
    auto e = make(Kind::RefSeqReconstruct);
    e.ref_seq = inner;
    return e;
  }
  static BamReadError reverse_complement(std::uint8_t b) {
    auto e = make(Kind::ReverseComplement);
    e.byte = b;
    return e;
  }
  static BamReadError reference_name_missing() { return make(Kind::ReferenceNameMissing); }
  static BamReadError reference_id_unknown(std::uint64_t id) {
    auto e = make(Kind::ReferenceIdUnknown);
    e.reference_id = id;
    return e;
  }
  static BamReadError reference_start_missing() { return make(Kind::ReferenceStartMissing); }

  std::string message() const;
  bool operator==(const BamReadError&) const = default;
};

// Opening, indexing and fetching from a BAM file.
struct BamFileError {
  enum class Kind {
    Io,            // text
    IdNotFound,    // id
    RecordAccess,  // text
    BamRead,       // bam_read
    IdMismatch,    // name, id
    ReadIdMissing,
  };
  Kind kind = Kind::Io;
  std::string text;
  std::string id;
  std::string name;
  // Engaged for kind BamRead; the record's own error, with any reconstruction error inside it,
  // stays reachable here.
  std::optional<BamReadError> bam_read;

  static BamFileError make(Kind k) {
    BamFileError e;
    e.kind = k;
    return e;
  }
  static BamFileError io(std::string text) {
    auto e = make(Kind::Io);
    e.text = std::move(text);
    return e;
  }
  static BamFileError id_not_found(std::string id) {
    auto e = make(Kind::IdNotFound);
    e.id = std::move(id);
    return e;
  }
  static BamFileError record_access(std::string text) {
    auto e = make(Kind::RecordAccess);
    e.text = std::move(text);
    return e;
  }
  static BamFileError from_bam_read(BamReadError inner) {
    auto e = make(Kind::BamRead);
    e.bam_read = std::move(inner);
    return e;
  }
  // Takes the name before the id, the reverse of the order in which the fields are declared and
  // assigned; both are strings, so swapped arguments compile unnoticed.
  static BamFileError id_mismatch(std::string name, std::string id) {
    auto e = make(Kind::IdMismatch);
    e.id = std::move(id);
    e.name = std::move(name);
    return e;
  }
  static BamFileError read_id_missing() { return make(Kind::ReadIdMissing); }

  std::string message() const;
  bool operator==(const BamFileError&) const = default;
};

}  // namespace bam_errors

// The loader's umbrella error.
struct LoaderError {
  // Lists the kinds in the same order as the alternatives of inner, with Pod5Index paired with
  // Pod5DatasetError. Keep the two in step when adding an error, and give it a from() overload.
  enum class Kind { BamRead, BamFile, RefSeqReconstruct, Pod5Read, Pod5File, Pod5Index };
  Kind kind = Kind::BamFile;
  std::variant<bam_errors::BamReadError, bam_errors::BamFileError, bam_errors::RefSeqReconstructError,
               pod5::Pod5ReadError, pod5::error::file::Pod5FileError, pod5::error::dataset::Pod5DatasetError>
      inner;

  // Overload resolution on the argument's type picks the kind, so kind and the active alternative
  // agree for every value made through from().
  static LoaderError from(bam_errors::BamReadError e) { return {Kind::BamRead, std::move(e)}; }
  static LoaderError from(bam_errors::BamFileError e) { return {Kind::BamFile, std::move(e)}; }
  static LoaderError from(bam_errors::RefSeqReconstructError e) {
    return {Kind::RefSeqReconstruct, std::move(e)};
  }
  static LoaderError from(pod5::Pod5ReadError e) { return {Kind::Pod5Read, std::move(e)}; }
  static LoaderError from(pod5::error::file::Pod5FileError e) { return {Kind::Pod5File, std::move(e)}; }
  static LoaderError from(pod5::error::dataset::Pod5DatasetError e) { return {Kind::Pod5Index, std::move(e)}; }

  std::string message() const;
};

}  // namespace alignment::error::loader_errors
