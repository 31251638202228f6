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
      if (errno != EAGAIN && errno != EWOULDBLOCK) return errno;
      // A descriptor whose open file description another process made non-blocking (a standard
      // output shared with it): wait for room, as a write to it would otherwise.
      pollfd out{fd, POLLOUT, 0};
      if (::poll(&out, 1, -1) < 0 && errno != EINTR) return errno;
      continue;
    }
    if (n == 0) return EIO;
    done += static_cast<std::size_t>(n);
  }
  return 0;
}

}  // namespace helper::io
