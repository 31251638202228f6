#pragma once
// The reader of a FIFO that a run writes its output into, for the tests of an output written
// directly: it reads as far as the test says, then to the end of the file (every writer has
// closed it), counting what it has received.

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <utility>

namespace output_lifecycle {

class FifoReader {
 public:
  // Makes the FIFO at `path` and opens its reading end (without waiting for a writer).
  explicit FifoReader(const std::filesystem::path& path) {
    if (::mkfifo(path.c_str(), 0600) == 0) fd_ = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  }
  ~FifoReader() {
    if (fd_ >= 0) ::close(fd_);
  }
  FifoReader(const FifoReader&) = delete;
  FifoReader& operator=(const FifoReader&) = delete;

  bool open() const { return fd_ >= 0; }

  // Makes the FIFO's buffer as small as the system allows (a page), so that a writer can be no
  // further ahead of the reader than that; the buffer's size, or 0 when it cannot be set.
  std::uintmax_t shrink() const {
    const int size = ::fcntl(fd_, F_SETPIPE_SZ, static_cast<int>(::sysconf(_SC_PAGESIZE)));
    return size > 0 ? static_cast<std::uintmax_t>(size) : 0;
  }

  // Reads until it has received `size` bytes in all (never more), or to the end of the file.
  // False when neither happens within 60 s, or when `ended` says that the run ended without
  // ever opening the FIFO.
  bool read_until(std::uintmax_t size, const std::function<bool()>& ended) { return read(size, ended); }

  // Reads to the end of the file: every writer has closed it (the run has ended or closed its
  // output). False as for read_until.
  bool read_to_end(const std::function<bool()>& ended) { return read(UINTMAX_MAX, ended); }

  std::uintmax_t received() const { return received_; }
  bool at_end() const { return at_end_; }

 private:
  bool read(std::uintmax_t size, const std::function<bool()>& ended) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::array<char, 65536> buffer{};
    while (received_ < size && !at_end_) {
      if (std::chrono::steady_clock::now() > end) return false;
      // The FIFO is readable, or at its end, only once a writer has opened it: before that,
      // a read would find no writer and take it for the end.
      pollfd in{fd_, POLLIN, 0};
      const int ready = ::poll(&in, 1, 100);
      if (ready == 0) {
        if (ended()) return false;  // the run ended without opening the FIFO
        continue;
      }
      if (ready < 0) continue;
      const auto want = static_cast<std::size_t>(std::min<std::uintmax_t>(buffer.size(), size - received_));
      const ssize_t n = ::read(fd_, buffer.data(), want);
      if (n > 0) received_ += static_cast<std::uintmax_t>(n);
      if (n == 0) at_end_ = true;
    }
    return true;
  }

  int fd_ = -1;
  std::uintmax_t received_ = 0;
  bool at_end_ = false;
};

}  // namespace output_lifecycle
