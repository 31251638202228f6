/*
 * Builds plain error values in which a kind says what went wrong and the factories fill the fields
 * that kind needs, leaving the rest at their defaults. Lower errors are stored by value in higher
 * ones: an interpolation error goes into RefToSignalError, and both map errors go into
 * AlignedReadError beside POD5 and BAM read errors. AlignmentCoreError has no kind, since the
 * active alternative of its variant already tells the errors apart.
 */
#pragma once
// Errors of the aligned read and of its query-to-signal and reference-to-signal maps.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "alignment/errors/loader_errors.hpp"
#include "helper/interpolation.hpp"
#include "pod5_reader_api/read.hpp"

namespace alignment::error::alignment_errors {

// Read kind before length, because that one field holds the query length for one kind and the
// signal length for another. Equality compares every field, so factories leave unused ones at 0 to
// keep equal errors equal.
struct QueryToSignalError {
  enum class Kind {
    QueryLength,   // map length, query length
    SignalLength,  // map length, signal length, stride, signal length / stride
    Stride,        // a stride of 0 (no map can be built)
  };
  Kind kind = Kind::QueryLength;
  std::uint64_t map_length = 0;
  std::uint64_t length = 0;  // query length or signal length
  std::int64_t stride = 0;
  std::uint64_t quotient = 0;

  static QueryToSignalError query_length(std::uint64_t map_len, std::uint64_t query_len) {
    QueryToSignalError e;
    e.kind = Kind::QueryLength;
    e.map_length = map_len;
    e.length = query_len;
    return e;
  }
  // The quotient comes from the caller, so nothing is divided here; 1000 samples at stride 5 would
  // be passed with 200.
  static QueryToSignalError signal_length(std::uint64_t map_len, std::uint64_t signal_len, std::int64_t stride,
                                          std::uint64_t quotient) {
    QueryToSignalError e;
    e.kind = Kind::SignalLength;
    e.map_length = map_len;
    e.length = signal_len;
    e.stride = stride;
    e.quotient = quotient;
    return e;
  }
  static QueryToSignalError invalid_stride(std::int64_t stride) {
    QueryToSignalError e;
    e.kind = Kind::Stride;
    e.stride = stride;
    return e;
  }

  std::string message() const;
  bool operator==(const QueryToSignalError&) const = default;
};

struct RefToSignalError {
  enum class Kind { Interpolation, NoMatchOps, AlignmentLength };
  Kind kind = Kind::NoMatchOps;
  // Set by from() alone; check kind or the optional before reading it.
  std::optional<helper::interpolation::InterpolationError> interpolation;
  std::uint64_t map_length = 0;
  std::uint64_t reference_length = 0;

  static RefToSignalError from(helper::interpolation::InterpolationError e) {
    RefToSignalError r;
    r.kind = Kind::Interpolation;
    r.interpolation = e;
    return r;
  }
  // Relies on the default of kind being NoMatchOps; changing that default changes this error too.
  static RefToSignalError no_match_ops() { return RefToSignalError{}; }
  static RefToSignalError alignment_length(std::uint64_t map_len, std::uint64_t ref_len) {
    RefToSignalError r;
    r.kind = Kind::AlignmentLength;
    r.map_length = map_len;
    r.reference_length = ref_len;
    return r;
  }

  std::string message() const;
};

struct AlignedReadError {
  enum class Kind {
    IdMismatch,       // pod5 id, bam id
    Pod5Read,         // pod5
    QueryToSignal,    // query_to_signal
    RefToSignal,      // ref_to_signal
    ReadUnmapped,
    NoQueryToSignal,
    BamRead,          // bam_read
    Trim,             // text
  };
  Kind kind = Kind::ReadUnmapped;
  std::string pod5_id;
  std::string bam_id;
  std::string text;
  std::optional<pod5::Pod5ReadError> pod5;
  std::optional<QueryToSignalError> query_to_signal;
  std::optional<RefToSignalError> ref_to_signal;
  std::optional<loader_errors::bam_errors::BamReadError> bam_read;

  // Sets the kind and nothing else, which is enough for ReadUnmapped and NoQueryToSignal; the
  // other kinds have a factory that also fills their payload.
  static AlignedReadError make(Kind k) {
    AlignedReadError e;
    e.kind = k;
    return e;
  }
  static AlignedReadError id_mismatch(std::string pod5_id, std::string bam_id) {
    auto e = make(Kind::IdMismatch);
    e.pod5_id = std::move(pod5_id);
    e.bam_id = std::move(bam_id);
    return e;
  }
  // Wraps the field name in a Pod5ReadError, so the result has kind Pod5Read rather than a kind of
  // its own.
  static AlignedReadError missing_field(std::string field) {
    auto e = make(Kind::Pod5Read);
    e.pod5 = pod5::Pod5ReadError{std::move(field)};
    return e;
  }
  static AlignedReadError from(QueryToSignalError inner) {
    auto e = make(Kind::QueryToSignal);
    e.query_to_signal = inner;
    return e;
  }
  static AlignedReadError from(RefToSignalError inner) {
    auto e = make(Kind::RefToSignal);
    e.ref_to_signal = std::move(inner);
    return e;
  }
  static AlignedReadError from(loader_errors::bam_errors::BamReadError inner) {
    auto e = make(Kind::BamRead);
    e.bam_read = std::move(inner);
    return e;
  }
  static AlignedReadError trim(std::string text) {
    auto e = make(Kind::Trim);
    e.text = std::move(text);
    return e;
  }

  std::string message() const;
};

// The alignment core's umbrella error.
struct AlignmentCoreError {
  // A default-constructed value holds the first alternative, an AlignedReadError of kind
  // ReadUnmapped, so reordering the alternatives changes that default.
  std::variant<AlignedReadError, QueryToSignalError, RefToSignalError> error;
  std::string message() const;
};

}  // namespace alignment::error::alignment_errors
