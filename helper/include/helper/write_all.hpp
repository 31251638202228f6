#pragma once
// Writing a whole buffer to a descriptor.
#include <cstddef>

namespace helper::io {

// Writes all `size` bytes of `data` to `fd`, retrying after interruptions and short writes, and
// waiting for room where `fd` does not block and is full; `done` counts what reached the file
// (also when a write fails). 0, or the system's error number (EIO for a write that takes
// nothing).
int write_all(int fd, const void* data, std::size_t size, std::size_t& done) noexcept;

// The same, where what reached the file before a failure does not matter.
inline int write_all(int fd, const void* data, std::size_t size) noexcept {
  std::size_t done = 0;
  return write_all(fd, data, size, done);
}

}  // namespace helper::io
