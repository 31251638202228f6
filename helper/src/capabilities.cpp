/*
 * Reads one bit of the process's effective capability set from the kernel, falling back to the
 * effective user id.
 */
#include "capabilities.hpp"

#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <cstdint>

namespace helper::capabilities {

bool effective(int capability) noexcept {
  __user_cap_header_struct header{};
  header.version = _LINUX_CAPABILITY_VERSION_3;
  header.pid = 0;  // this process
  std::array<__user_cap_data_struct, _LINUX_CAPABILITY_U32S_3> data{};
  if (capability < 0 || capability >= 32 * _LINUX_CAPABILITY_U32S_3 ||
      ::syscall(SYS_capget, &header, data.data()) != 0) {
    return ::geteuid() == 0;
  }
  // Each word holds 32 capabilities: number 37 is bit 5 of word 1.
  const auto word = static_cast<std::size_t>(capability / 32);
  return ((data[word].effective >> (capability % 32)) & 1U) != 0;
}

}  // namespace helper::capabilities
