#pragma once
// Reads a user's text file line by line through an 8 KiB buffer. A line ends at "\n" or
// "\r\n" (neither is part of the returned line); every line must be valid UTF-8.

#include <cstdio>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace reformat::core::filter::detail {

class LineReader {
 public:
  // The operating-system error text when the file cannot be opened.
  static std::expected<LineReader, std::string> open(const std::filesystem::path& path);

  LineReader(LineReader&& other) noexcept;
  LineReader& operator=(LineReader&&) = delete;
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;
  ~LineReader();

  // The next line, nullopt at the end of the file, or the error text of a failed read
  // (invalid UTF-8: "stream did not contain valid UTF-8").
  std::expected<std::optional<std::string>, std::string> next_line();

 private:
  explicit LineReader(std::FILE* file) : file_(file) {}
  bool fill();  // false at end of file or on error (error_ set)

  std::FILE* file_ = nullptr;
  char buffer_[8192];
  std::size_t pos_ = 0;
  std::size_t len_ = 0;
  std::string error_;
};

}  // namespace reformat::core::filter::detail
