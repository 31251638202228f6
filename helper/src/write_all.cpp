#include "helper/write_all.hpp"

#include <unistd.h>

#include <cerrno>

namespace helper::io {

int write_all(int fd, const void* data, std::size_t size, std::size_t& done) noexcept {
  const auto* bytes = static_cast<const char*>(data);
  while (done < size) {
    const ssize_t n = ::write(fd, bytes + done, size - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return EIO;
    done += static_cast<std::size_t>(n);
  }
  return 0;
}

}  // namespace helper::io
