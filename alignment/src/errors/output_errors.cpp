/*
 * Gives each output error two renderings from the same stored state, a kind and up to two strings.
 * message() builds a sentence for users, while debug() prints the kind's name with its raw
 * arguments. What the two strings mean depends on the kind, so both switches have to agree on
 * their order and number.
 */
#include "alignment/errors/output_errors.hpp"

#include <fmt/format.h>

#include "helper/display.hpp"

namespace alignment::error::output_errors {

// With two strings, the order is fixed by the kind: first_ is the buffer's variant and second_ the
// schema's for MismatchedVariants, while for the last two kinds first_ is the target file and
// second_ the reason.
std::string OutputError::message() const {
  switch (kind_) {
    case Kind::FileExists:
      return fmt::format("File {} already exists and overwrite is not specified.", first_);
    case Kind::FileCreation:
      return fmt::format("Failed to create output file: {}", first_);
    case Kind::AlreadyFinalized:
      return "Writer already finalized";
    case Kind::InvalidOutputSchema:
      return fmt::format("Invalid output schema: {}", first_);
    case Kind::MismatchedVariants:
      return fmt::format("Mismatch variants between the buffer ({}) and the output data schema ({})", first_,
                         second_);
    case Kind::ArrowError:
      return fmt::format("Arrow error: {}", first_);
    case Kind::JsonError:
      return fmt::format("JSON serialization error: {}", first_);
    case Kind::NotPutInPlace:
      return fmt::format("Failed to put the output file in place as '{}': {}", first_, second_);
    case Kind::ProtectionNotKept:
      return fmt::format("Failed to give the replacement of '{}' the permissions of the file it replaces: {}", first_,
                         second_);
  }
  return {};
}

// Strings pass through debug_str here rather than being inserted as they are. A kind without
// arguments prints its bare name with no parentheses, as AlreadyFinalized does.
std::string OutputError::debug() const {
  using helper::display::debug_str;
  switch (kind_) {
    case Kind::FileExists:
      return fmt::format("FileExists({})", debug_str(first_));
    case Kind::FileCreation:
      return fmt::format("FileCreation({})", debug_str(first_));
    case Kind::AlreadyFinalized:
      return "AlreadyFinalized";
    case Kind::InvalidOutputSchema:
      return fmt::format("InvalidOutputSchema({})", debug_str(first_));
    case Kind::MismatchedVariants:
      return fmt::format("MismatchedVariants({}, {})", debug_str(first_), debug_str(second_));
    case Kind::ArrowError:
      return fmt::format("ArrowError({})", debug_str(first_));
    case Kind::JsonError:
      return fmt::format("JsonError({})", debug_str(first_));
    case Kind::NotPutInPlace:
      return fmt::format("NotPutInPlace({}, {})", debug_str(first_), debug_str(second_));
    case Kind::ProtectionNotKept:
      return fmt::format("ProtectionNotKept({}, {})", debug_str(first_), debug_str(second_));
  }
  return {};
}

}  // namespace alignment::error::output_errors
