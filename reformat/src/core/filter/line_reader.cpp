/*
 * Serves a file as validated lines by refilling a fixed buffer whenever it runs dry. next_line
 * gathers pieces until it meets a newline, and an empty error_ tells it that a failed fill was the
 * end of the file.
 */
#include "core/filter/line_reader.hpp"

#include <cerrno>
#include <cstring>

#include "helper/errors.hpp"
#include "helper/utf8.hpp"

namespace reformat::core::filter::detail {

std::expected<LineReader, std::string> LineReader::open(const std::filesystem::path& path) {
  errno = 0;
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return std::unexpected(helper::errors::os_error_text(errno));
  return LineReader(file);
}

LineReader::LineReader(LineReader&& other) noexcept
    : file_(other.file_), pos_(other.pos_), len_(other.len_), error_(std::move(other.error_)) {
  // Copies only the filled part; pos_ stays valid because it indexes these same bytes.
  std::memcpy(buffer_, other.buffer_, len_);
  // Leaves a single owner, so the handle is closed once.
  other.file_ = nullptr;
}

LineReader::~LineReader() {
  if (file_ != nullptr) std::fclose(file_);
}

bool LineReader::fill() {
  pos_ = 0;
  len_ = 0;
  if (file_ == nullptr) return false;
  errno = 0;
  len_ = std::fread(buffer_, 1, sizeof(buffer_), file_);
  // Bytes read before a failure are still served; the error counts once a read delivers nothing.
  if (len_ == 0 && std::ferror(file_)) {
    const int code = errno != 0 ? errno : EIO;
    error_ = helper::errors::os_error_text(code);
    return false;
  }
  return len_ > 0;
}

std::expected<std::optional<std::string>, std::string> LineReader::next_line() {
  std::string line;
  bool any = false;
  while (true) {
    if (pos_ == len_ && !fill()) {
      if (!error_.empty()) return std::unexpected(error_);
      break;
    }
    any = true;
    const char* begin = buffer_ + pos_;
    const void* nl = std::memchr(begin, '\n', len_ - pos_);
    if (nl != nullptr) {
      const auto count = static_cast<std::size_t>(static_cast<const char*>(nl) - begin);
      line.append(begin, count);
      pos_ += count + 1;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      // Checked on the whole line, since a character may be split across two buffers.
      if (!helper::utf8::is_valid(line)) return std::unexpected(std::string("stream did not contain valid UTF-8"));
      return line;
    }
    line.append(begin, len_ - pos_);
    pos_ = len_;
  }
  // Text without a final newline is still a line, but "a\n" yields just "a".
  if (!any) return std::nullopt;
  if (!helper::utf8::is_valid(line)) return std::unexpected(std::string("stream did not contain valid UTF-8"));
  return line;
}

}  // namespace reformat::core::filter::detail
