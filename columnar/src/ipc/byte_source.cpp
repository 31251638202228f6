/*
 * Reads byte ranges at absolute offsets from a file descriptor or from memory, behind one
 * `read_at` contract. A read either fills the whole output span or returns an error, in which case
 * the span may be partly written. For files, `open` obtains a descriptor and hands it to `adopt`,
 * which measures the file once. That size bounds later reads, and the destructor closes the
 * descriptor.
 */
#include "columnar/byte_source.hpp"

#include <cerrno>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace columnar {

namespace {

std::string errno_text(int err) { return std::strerror(err); }

ColumnarError past_end(std::uint64_t offset, std::size_t length, std::uint64_t size) {
  return ColumnarError::io("unexpected end of data: " + std::to_string(length) + " bytes at offset " +
                           std::to_string(offset) + " of " + std::to_string(size));
}

// Comparing by subtraction avoids `offset + length`, which could wrap. The first test keeps `size
// - offset` from going below zero: offset 10, length 5, size 12 gives 5 <= 2, so it is refused.
bool inside(std::uint64_t offset, std::size_t length, std::uint64_t size) {
  return offset <= size && length <= size - offset;
}

}  // namespace

std::expected<std::shared_ptr<FileByteSource>, ColumnarError> FileByteSource::open(const std::filesystem::path& path) {
  int fd = -1;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(ColumnarError::io(path.string() + ": " + errno_text(errno)));
  return adopt(fd);
}

// Takes ownership of `fd` at once: the failure paths close it too, so the caller must not.
std::expected<std::shared_ptr<FileByteSource>, ColumnarError> FileByteSource::adopt(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // Saved first because `close` may overwrite `errno`.
    const int err = errno;
    ::close(fd);
    return std::unexpected(ColumnarError::io(errno_text(err)));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::unexpected(ColumnarError::io("not a regular file"));
  }
  return std::shared_ptr<FileByteSource>(new FileByteSource(fd, static_cast<std::uint64_t>(st.st_size)));
}

FileByteSource::~FileByteSource() { ::close(fd_); }

std::expected<void, ColumnarError> FileByteSource::read_at(std::uint64_t offset, std::span<std::uint8_t> out) const {
  if (!inside(offset, out.size(), size_)) return std::unexpected(past_end(offset, out.size(), size_));
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t got = ::pread(fd_, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(ColumnarError::io(errno_text(errno)));
    }
    // Zero bytes before the span is full means the file became shorter than `size_`, so the error
    // reports the end actually reached.
    if (got == 0) return std::unexpected(past_end(offset, out.size(), offset + done));
    done += static_cast<std::size_t>(got);
  }
  return {};
}

std::expected<void, ColumnarError> MemoryByteSource::read_at(std::uint64_t offset, std::span<std::uint8_t> out) const {
  if (!inside(offset, out.size(), bytes_.size())) return std::unexpected(past_end(offset, out.size(), bytes_.size()));
  // An empty span may have a null pointer, which `memcpy` must not receive even for zero bytes.
  if (!out.empty()) std::memcpy(out.data(), bytes_.data() + offset, out.size());
  return {};
}

}  // namespace columnar
