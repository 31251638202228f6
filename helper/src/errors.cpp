/*
 * Puts failures into words for the user: system errors, path errors and command line errors. The
 * message methods pick a sentence by error kind and fill in the stored value or name, and a
 * command line error that wraps a path error prefixes that error's own message. System errors all
 * pass through one helper, which gives them the same form. A kind that no case handles ends in an
 * exception.
 */
#include "helper/errors.hpp"

#include <fmt/format.h>

#include "helper/io.hpp"
#include "helper/utf8.hpp"

namespace helper::errors {

// Never returns normally: it throws a FatalError. The source position goes into the error's
// location field and not into its text, so a handler can show the two separately. An empty reason
// leaves out the colon.
void unreachable(std::string_view reason, std::source_location where) {
  std::string text = "internal error: entered unreachable code";
  if (!reason.empty()) {
    text += ": ";
    text += reason;
  }
  FatalError error(text);
  error.location = fmt::format("{}:{}", where.file_name(), where.line());
  throw error;
}

// On Linux, ENOENT reads "No such file or directory (os error 2)".
std::string os_error_text(const std::error_code& ec) {
  return fmt::format("{} (os error {})", ec.message(), ec.value());
}

// The generic category is the one whose values are POSIX errno numbers, so the number shown is the
// errno passed in.
std::string os_error_text(int errno_value) {
  return os_error_text(std::error_code(errno_value, std::generic_category()));
}

std::string write_failure_text(const std::filesystem::path& output, int errno_value) {
  return fmt::format("cannot write {}: {}", utf8::path_display(output), os_error_text(errno_value));
}

std::string out_of_memory_text() { return os_error_text(std::make_error_code(std::errc::not_enough_memory)); }

std::string PathError::message() const {
  switch (kind_) {
    case Kind::NotAFile:
      return fmt::format("Provided path '{}' is not a file", value_);
    case Kind::DoesNotExist:
      return fmt::format("Provided path '{}' does not exist", value_);
    case Kind::NoExtension:
      return fmt::format("Extension could not be extracted from path '{}'", value_);
    case Kind::InvalidExtension:
      return fmt::format("Provided path '{}' has an invalid extension", value_);
    // The allowed formats are joined as "[A, B]", with a separator before each but the first; an
    // empty list gives "[]".
    case Kind::UnexpectedFormat: {
      std::string list = "[";
      for (std::size_t i = 0; i < allowed_.size(); ++i) {
        if (i > 0) list += ", ";
        list += io::debug_name(allowed_[i]);
      }
      list += "]";
      return fmt::format("Unexpected format {} (must be one of {}", value_, list);
    }
    case Kind::IsDirectory:
      return fmt::format("Provided path '{}' is a directory", value_);
    case Kind::MissingBaseDirectory:
      return fmt::format("Base directory does not exist for '{}'", value_);
    case Kind::FileExists:
      return fmt::format("File '{}' already exists and force overwrite is disabled", value_);
    case Kind::Io:
      return fmt::format("Io error: {}", value_);
  }
  // The switch has no default, so a kind without a case lands here. The throw keeps control from
  // running off the end of a function that must return a string.
  unreachable("unknown path error kind");
}

std::string CliError::message() const {
  switch (kind_) {
    case Kind::InvalidArgument:
      return fmt::format("Invalid argument for '{}'", name_);
    case Kind::PathError:
      // This kind requires path_error_ to hold an element, since front() on an empty container is
      // undefined.
      return "PathError: " + path_error_.front().message();
    case Kind::Pod5PathError:
      // The text comes from an error built on the spot; nothing stored in this object goes into
      // it.
      return "Pod5PathError: " + errors::Pod5PathError::no_valid_files().message();
    case Kind::InvalidValue:
      return fmt::format("Invalid value for argument {}: {}", name_, value_);
    case Kind::Io:
      return fmt::format("Io error: {}", value_);
    case Kind::NestedOutputNotParquet:
      return "Nested output is only available for parquet output.";
  }
  unreachable("unknown configuration error kind");
}

}  // namespace helper::errors
