#pragma once
// Error types shared by the command-line tools: fatal internal errors, path check errors and
// the configuration error of both commands.

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <new>
#include <source_location>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <vector>

namespace helper::io {
enum class OutputFormat : std::uint8_t;
}

namespace helper::errors {

// An impossible state: the process ends with status 101 when this reaches main.
struct FatalError : std::runtime_error {
  using std::runtime_error::runtime_error;
  // "file:line" of the place that raised it (may be empty).
  std::string location;
};

// Throws FatalError "internal error: entered unreachable code: <reason>" (no colon and reason
// when the reason is empty).
[[noreturn]] void unreachable(std::string_view reason = {},
                              std::source_location where = std::source_location::current());

// Display text of an operating-system error: "<description> (os error <code>)".
std::string os_error_text(const std::error_code& ec);
// The same for an errno value.
std::string os_error_text(int errno_value);

// A write into an output file that failed: "cannot write <path>: <os_error_text>". Every
// output writer names its output so: by the absolute path that the path check returns (never
// the hidden temporary file that is written meanwhile).
std::string write_failure_text(const std::filesystem::path& output, int errno_value);

// The system's text for memory that cannot be allocated: "Cannot allocate memory (os error 12)".
std::string out_of_memory_text();

// Runs `body`; memory that cannot be allocated inside it (std::bad_alloc, or std::length_error
// for a size no container can hold) ends it with `on_failure(out_of_memory_text())` instead
// of ending the process.
template <class Body, class OnFailure>
auto allocation_failures_as_errors(Body&& body, OnFailure&& on_failure) -> std::invoke_result_t<Body&> {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    return on_failure(out_of_memory_text());
  } catch (const std::length_error&) {
    return on_failure(out_of_memory_text());
  }
}

class PathError {
 public:
  enum class Kind : std::uint8_t {
    NotAFile,
    DoesNotExist,
    NoExtension,
    InvalidExtension,
    UnexpectedFormat,
    IsDirectory,
    MissingBaseDirectory,
    FileExists,
    Io,
  };

  static PathError not_a_file(std::string path) { return {Kind::NotAFile, std::move(path)}; }
  static PathError does_not_exist(std::string path) { return {Kind::DoesNotExist, std::move(path)}; }
  static PathError no_extension(std::string path) { return {Kind::NoExtension, std::move(path)}; }
  static PathError invalid_extension(std::string ext) { return {Kind::InvalidExtension, std::move(ext)}; }
  static PathError unexpected_format(std::string ext, std::vector<io::OutputFormat> allowed) {
    PathError e{Kind::UnexpectedFormat, std::move(ext)};
    e.allowed_ = std::move(allowed);
    return e;
  }
  static PathError is_directory(std::string path) { return {Kind::IsDirectory, std::move(path)}; }
  static PathError missing_base_directory(std::string path) {
    return {Kind::MissingBaseDirectory, std::move(path)};
  }
  static PathError file_exists(std::string path) { return {Kind::FileExists, std::move(path)}; }
  static PathError io(const std::error_code& ec) { return {Kind::Io, os_error_text(ec)}; }
  // The folder of the output may not be written: the output, or the file that replaces an
  // existing one, is made there. `replacing`: a file of that name exists and is replaced.
  static PathError folder_not_writable(const std::string& folder, const std::string& file, bool replacing,
                                       const std::error_code& ec) {
    return {Kind::Io, "Folder '" + folder + "' cannot be written, so '" + file + "' cannot be " +
                          (replacing ? "replaced" : "created") + " in it: " + os_error_text(ec)};
  }
  // The walk to the output `file` along its links stopped at a system error.
  static PathError output_not_reachable(const std::string& file, const std::error_code& ec) {
    return {Kind::Io, "Output '" + file + "' cannot be reached: " + os_error_text(ec)};
  }
  // The existing output `file` may not be written (nor, then, replaced).
  static PathError file_not_writable(const std::string& file, const std::error_code& ec) {
    return {Kind::Io, "Output '" + file + "' exists and cannot be written: " + os_error_text(ec)};
  }
  // The folder of a file to be replaced is sticky, and neither the folder nor the file
  // belongs to the user: only their owners may remove or replace the file there.
  static PathError sticky_folder(const std::string& folder, const std::string& file) {
    return {Kind::Io, "Folder '" + folder + "' is sticky and neither it nor '" + file +
                          "' belongs to the user, so '" + file + "' cannot be replaced in it: " +
                          os_error_text(EPERM)};
  }
  // A link, FIFO or file (`what`: "Link", "FIFO", "File") in a sticky folder that users other
  // than its owner may write belongs to neither the user nor the folder's owner: any of them may
  // have planted it there, so a link is not followed and a FIFO or file does not take the output.
  static PathError planted(const std::string& what, const std::string& path, const std::string& folder) {
    return {Kind::Io, what + " '" + path + "' in the sticky folder '" + folder +
                          "', which users other than its owner may write, belongs to neither the user nor the folder's owner, "
                          "so " + (what == "Link" ? "it is not followed" : "the output is not written there") +
                          ": " + os_error_text(EACCES)};
  }

  Kind kind() const { return kind_; }
  // The carried path, extension or operating-system error text.
  const std::string& value() const { return value_; }
  const std::vector<io::OutputFormat>& allowed() const { return allowed_; }
  std::string message() const;

 private:
  PathError(Kind kind, std::string value) : kind_(kind), value_(std::move(value)) {}
  Kind kind_;
  std::string value_;
  std::vector<io::OutputFormat> allowed_;
};

// The error of POD5 input discovery.
class Pod5PathError {
 public:
  enum class Kind : std::uint8_t { NoValidFiles };
  static Pod5PathError no_valid_files() { return Pod5PathError{}; }
  Kind kind() const { return Kind::NoValidFiles; }
  std::string message() const { return "No valid pod5 files found"; }
};

// The error of building a command's configuration.
class CliError {
 public:
  enum class Kind : std::uint8_t {
    InvalidArgument,
    PathError,
    Pod5PathError,
    InvalidValue,
    Io,
    NestedOutputNotParquet,
  };

  static CliError invalid_argument(std::string name) {
    CliError e{Kind::InvalidArgument};
    e.name_ = std::move(name);
    return e;
  }
  static CliError path_error(errors::PathError inner) {
    CliError e{Kind::PathError};
    e.path_error_.push_back(std::move(inner));
    return e;
  }
  static CliError pod5_path_error(errors::Pod5PathError) { return CliError{Kind::Pod5PathError}; }
  static CliError invalid_value(std::string name, std::string value) {
    CliError e{Kind::InvalidValue};
    e.name_ = std::move(name);
    e.value_ = std::move(value);
    return e;
  }
  static CliError io(const std::error_code& ec) {
    CliError e{Kind::Io};
    e.value_ = os_error_text(ec);
    return e;
  }
  static CliError nested_output_not_parquet() { return CliError{Kind::NestedOutputNotParquet}; }

  Kind kind() const { return kind_; }
  // The argument name (InvalidArgument, InvalidValue).
  const std::string& name() const { return name_; }
  // The value text (InvalidValue) or the operating-system error text (Io).
  const std::string& value() const { return value_; }
  // The wrapped path error (PathError only).
  const errors::PathError* path_error() const { return path_error_.empty() ? nullptr : &path_error_.front(); }
  std::string message() const;

 private:
  explicit CliError(Kind kind) : kind_(kind) {}
  Kind kind_;
  std::string name_;
  std::string value_;
  std::vector<errors::PathError> path_error_;  // zero or one
};

}  // namespace helper::errors
