#pragma once
// The error of the align output writers (Parquet and JSON lines).
#include <cstdint>
#include <string>
#include <utility>

namespace alignment::error::output_errors {

class OutputError {
 public:
  enum class Kind : std::uint8_t {
    FileExists = 0,
    FileCreation = 1,
    AlreadyFinalized = 2,
    InvalidOutputSchema = 3,
    MismatchedVariants = 4,
    ArrowError = 5,
    JsonError = 6,
    NotPutInPlace = 7,
    ProtectionNotKept = 8,
  };

  static OutputError file_exists(std::string path) { return {Kind::FileExists, std::move(path)}; }
  // `io_text`: the operating system's error text; for a failed write into the output, the
  // text of helper::errors::write_failure_text, which names the output too.
  static OutputError file_creation(std::string io_text) { return {Kind::FileCreation, std::move(io_text)}; }
  static OutputError already_finalized() { return {Kind::AlreadyFinalized, {}}; }
  static OutputError invalid_output_schema(std::string text) {
    return {Kind::InvalidOutputSchema, std::move(text)};
  }
  static OutputError mismatched_variants(std::string buffer_variant, std::string data_variant) {
    return {Kind::MismatchedVariants, std::move(buffer_variant), std::move(data_variant)};
  }
  // `text`: the columnar (Arrow or Parquet) layer's error text.
  static OutputError arrow_error(std::string text) { return {Kind::ArrowError, std::move(text)}; }
  static OutputError json_error(std::string text) { return {Kind::JsonError, std::move(text)}; }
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
  // The carried text (path, error text or the buffer's variant name).
  const std::string& text() const { return first_; }
  // The record's variant name (MismatchedVariants), or the system's error (NotPutInPlace,
  // ProtectionNotKept).
  const std::string& second_text() const { return second_; }

  // The display text.
  std::string message() const;
  // The variant name, then the held values in parentheses when there are any.
  std::string debug() const;

  bool operator==(const OutputError&) const = default;

 private:
  OutputError(Kind kind, std::string first, std::string second = {})
      : kind_(kind), first_(std::move(first)), second_(std::move(second)) {}

  Kind kind_;
  std::string first_;
  std::string second_;
};

}  // namespace alignment::error::output_errors

namespace alignment {
using error::output_errors::OutputError;
}
