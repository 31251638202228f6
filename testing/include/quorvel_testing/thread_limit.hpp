#pragma once
// For a forked child of a test: take away the right to start threads, as a process limit
// of an unprivileged user does (the limit does not bind root, so root gives up its user
// first).

#include <sys/resource.h>
#include <unistd.h>

namespace quorvel_testing {

// Makes every later thread or process start of the calling process fail. False when that
// cannot be arranged here; the caller should then skip.
inline bool forbid_thread_starts() {
  constexpr uid_t kNobody = 65534;
  if (::geteuid() == 0 && (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)) return false;
  const rlimit none{0, 0};
  return ::setrlimit(RLIMIT_NPROC, &none) == 0;
}

}  // namespace quorvel_testing
