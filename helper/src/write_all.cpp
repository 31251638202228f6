#include "helper/write_all.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

namespace helper::io {

int write_all(int fd, const void* data, std::size_t size, std::size_t& done) noexcept {
  const auto* bytes = static_cast<const char*>(data);
  while (done < size) {
    const ssize_t n = ::write(fd, bytes + done, size - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        // A descriptor that does not block (shared with a process that set it so) is full: wait
        // for its reader as a write that blocks would. A reader that has gone wakes the wait,
        // and the write after it fails.
        pollfd out{fd, POLLOUT, 0};
        if (::poll(&out, 1, -1) < 0 && errno != EINTR) return errno;
        continue;
      }
      return errno;
    }
    if (n == 0) return EIO;
    done += static_cast<std::size_t>(n);
  }
  return 0;
}

}  // namespace helper::io
