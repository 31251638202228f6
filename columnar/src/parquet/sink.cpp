/*
 * Gathers output bytes in a memory buffer and passes them to the file in large pieces. Bytes go
 * from write() through flush() and write_direct(), and finish() sends the last piece and closes
 * the file. The buffer always follows the flushed_ bytes already in the file, so the two together
 * give the offset that truncate_to() cuts back to.
 */
#include "parquet/sink.hpp"

#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

#include "helper/errors.hpp"
#include "helper/utf8.hpp"
#include "helper/write_all.hpp"

namespace columnar::parquet {

using helper::errors::os_error_text;
using helper::utf8::path_display;

Sink::Sink(OutputFile file) : file_(std::move(file)) { buffer_.reserve(kBufferBytes); }

std::expected<void, ColumnarError> Sink::write(std::span<const std::uint8_t> bytes) {
  if (buffer_.size() + bytes.size() <= kBufferBytes) {
    buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
    return {};
  }
  if (auto r = flush(); !r) return r;
  // The flush above left the buffer empty, so writing past it keeps the byte order.
  if (bytes.size() >= kBufferBytes) return write_direct(bytes);
  buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
  return {};
}

std::expected<void, ColumnarError> Sink::flush() {
  if (buffer_.empty()) return {};
  auto r = write_direct(buffer_);
  // Emptied even on failure, so offset() then counts only what reached the file.
  buffer_.clear();
  return r;
}

std::expected<void, ColumnarError> Sink::truncate_to(std::int64_t offset) {
  // With 1000 bytes flushed and 200 buffered, offset 1100 keeps the first 100 buffered bytes. An
  // offset past the end would pad with zeros.
  if (offset >= flushed_) {
    buffer_.resize(static_cast<std::size_t>(offset - flushed_));
    return {};
  }
  buffer_.clear();
  if (file_.placement() == OutputPlacement::InPlace) {
    return std::unexpected(ColumnarError::io("cannot cut back " + path_display(file_.path()) + ": " +
                                             std::to_string(flushed_ - offset) +
                                             " bytes to take back have reached it, and it is written in place"));
  }
  // ftruncate leaves the file position alone; without the seek, the next write would leave a gap
  // of zeros.
  if (::ftruncate(file_.fd(), offset) != 0 || ::lseek(file_.fd(), offset, SEEK_SET) != offset) {
    const int err = errno;
    return std::unexpected(
        ColumnarError::io("cannot cut back " + path_display(file_.path()) + ": " + os_error_text(err)));
  }
  flushed_ = offset;
  return {};
}

std::expected<void, ColumnarError> Sink::finish(std::span<const std::uint8_t> bytes, const LastWrite& last_write) {
  auto r = write_last(bytes, last_write);
  // Closes even after a failed write, whose error takes precedence.
  auto c = file_.close();
  if (!r) return r;
  return c;
}

std::expected<void, ColumnarError> Sink::write_last(std::span<const std::uint8_t> bytes,
                                                    const LastWrite& last_write) {
  if (buffer_.size() + bytes.size() > kBufferBytes) {
    if (auto r = flush(); !r) return r;
  }
  std::span<const std::uint8_t> last = bytes;
  // Larger input has already forced the flush above, so it can go out alone.
  if (bytes.size() <= kBufferBytes) {
    buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
    last = buffer_;
  }
  if (!last_write) return write_direct(last);
  if (const int err = last_write(file_.fd(), last); err != 0) {
    return std::unexpected(ColumnarError::io(helper::errors::write_failure_text(file_.path(), err)));
  }
  flushed_ += static_cast<std::int64_t>(last.size());
  buffer_.clear();
  return {};
}

std::expected<void, ColumnarError> Sink::write_direct(std::span<const std::uint8_t> bytes) {
  std::size_t done = 0;
  const int err = helper::io::write_all(file_.fd(), bytes.data(), bytes.size(), done);
  // Counted before the error check, because a failed write may have stored some bytes.
  flushed_ += static_cast<std::int64_t>(done);
  if (err != 0) return std::unexpected(ColumnarError::io(helper::errors::write_failure_text(file_.path(), err)));
  return {};
}

}  // namespace columnar::parquet
