#pragma once
// The errors of the reformat output: the column buffer's error and the error of both writers
// (Parquet and tab-separated text).
#include <cstdint>
#include <string>
#include <utility>

#include "reformat/execute/settings.hpp"

namespace reformat::error::execute {

class ArrowBufferError {
 public:
  enum class Kind : std::uint8_t {
    ReformatedRowStat = 0,
    ReformatedRowInterpolation = 1,
    StatsMismatch = 2,
    IndexOutOfBounds = 3,
    KeyNotFound = 4,
    Arrow = 5,
    InterpolationBufferWithStats = 6,
    StatsBufferWithInterpolation = 7,
    StatNotInBuffer = 8,
  };

  // `text`: the display text of the statistics record's shape error.
  static ArrowBufferError reformated_row_stat(std::string text) { return {Kind::ReformatedRowStat, std::move(text)}; }
  // `part`: "dwells" or "signal"; `bases`: the record's base count; `length`: the part's length.
  static ArrowBufferError reformated_row_interpolation(std::string part, std::uint64_t bases, std::uint64_t length) {
    ArrowBufferError e{Kind::ReformatedRowInterpolation, std::move(part)};
    e.first_ = bases;
    e.second_ = length;
    return e;
  }
  static ArrowBufferError stats_mismatch() { return {Kind::StatsMismatch, {}}; }
  static ArrowBufferError index_out_of_bounds(std::uint64_t index, std::uint64_t length) {
    ArrowBufferError e{Kind::IndexOutOfBounds, {}};
    e.first_ = index;
    e.second_ = length;
    return e;
  }
  static ArrowBufferError key_not_found(::reformat::execute::config::Stats stat) {
    ArrowBufferError e{Kind::KeyNotFound, {}};
    e.stat_ = stat;
    return e;
  }
  // `text`: the columnar layer's error text.
  static ArrowBufferError arrow(std::string text) { return {Kind::Arrow, std::move(text)}; }
  static ArrowBufferError interpolation_buffer_with_stats() { return {Kind::InterpolationBufferWithStats, {}}; }
  static ArrowBufferError stats_buffer_with_interpolation() { return {Kind::StatsBufferWithInterpolation, {}}; }
  static ArrowBufferError stat_not_in_buffer(::reformat::execute::config::Stats stat) {
    ArrowBufferError e{Kind::StatNotInBuffer, {}};
    e.stat_ = stat;
    return e;
  }

  Kind kind() const { return kind_; }
  std::string message() const;
  bool operator==(const ArrowBufferError&) const = default;

 private:
  ArrowBufferError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  Kind kind_;
  std::string text_;
  std::uint64_t first_ = 0;
  std::uint64_t second_ = 0;
  ::reformat::execute::config::Stats stat_ = ::reformat::execute::config::Stats::Mean;
};

class OutputError {
 public:
  enum class Kind : std::uint8_t {
    FileExists = 0,
    Io = 1,
    Arrow = 2,
    AlreadyFinalized = 3,
    ArrowBufferError = 4,
    TsvOutput = 5,
    NotPutInPlace = 6,
    ProtectionNotKept = 7,
  };

  static OutputError file_exists(std::string path) { return {Kind::FileExists, std::move(path)}; }
  // `io_text`: the operating system's error text.
  static OutputError io(std::string io_text) { return {Kind::Io, std::move(io_text)}; }
  // `text`: the columnar (Arrow or Parquet) layer's error text.
  static OutputError arrow(std::string text) { return {Kind::Arrow, std::move(text)}; }
  static OutputError already_finalized() { return {Kind::AlreadyFinalized, {}}; }
  static OutputError arrow_buffer(ArrowBufferError inner) {
    OutputError e{Kind::ArrowBufferError, {}};
    e.text_ = inner.message();
    e.buffer_kind_ = inner.kind();
    return e;
  }
  // `cause`: when writing into the file failed, the text of helper::errors::write_failure_text;
  // empty otherwise.
  static OutputError tsv_output(std::string cause = {}) { return {Kind::TsvOutput, std::move(cause)}; }
  // The complete output could not take its final name `path`; `io_text`: the system's error.
  static OutputError not_put_in_place(std::string path, std::string io_text) {
    return {Kind::NotPutInPlace, std::move(path), std::move(io_text)};
  }
  // The file made to replace the existing output `path` could not be given that file's ACL and
  // permission bits; `io_text`: the system's error.
  static OutputError protection_not_kept(std::string path, std::string io_text) {
    return {Kind::ProtectionNotKept, std::move(path), std::move(io_text)};
  }

  Kind kind() const { return kind_; }
  // The kind of the wrapped buffer error (ArrowBufferError only).
  ArrowBufferError::Kind buffer_kind() const { return buffer_kind_; }
  // The carried text: path, system or columnar error text, the buffer error's text, or the
  // cause of a TSV output error (may be empty).
  const std::string& text() const { return text_; }
  // The system's error (NotPutInPlace, ProtectionNotKept); empty otherwise.
  const std::string& io_text() const { return io_text_; }
  std::string message() const;
  bool operator==(const OutputError&) const = default;

 private:
  OutputError(Kind kind, std::string text, std::string io_text = {})
      : kind_(kind), text_(std::move(text)), io_text_(std::move(io_text)) {}

  Kind kind_;
  std::string text_;
  std::string io_text_;
  ArrowBufferError::Kind buffer_kind_ = ArrowBufferError::Kind::Arrow;
};

}  // namespace reformat::error::execute

namespace reformat {
using error::execute::ArrowBufferError;
using error::execute::OutputError;
}  // namespace reformat
