/*
 * Keeps the first error text recorded and, when sending fails, lets one thread print the send
 * error, then that text, and end the process.
 */
#include "helper/queue_failure.hpp"

#include <unistd.h>

#include <cstdio>
#include <utility>

#include "helper/atomic_output.hpp"
#include "helper/style.hpp"

namespace helper::queue_failure {

void QueueFailure::set_cause(std::string error_text) {
  std::lock_guard lock(mutex_);
  if (!cause_) cause_ = std::move(error_text);
}

void QueueFailure::end_run(const channel::SendError& error) {
  std::optional<std::string> cause;
  bool ended_elsewhere = false;
  {
    std::lock_guard lock(mutex_);
    ended_elsewhere = std::exchange(ending_, true);
    // Copied under the lock, so printing needs no lock.
    cause = cause_;
  }
  // Another thread is ending the process.
  if (ended_elsewhere) {
    // pause returns after a handled signal; the loop keeps this thread from returning to its
    // caller.
    for (;;) ::pause();
  }
  std::fprintf(stderr, "Failed to send data: %s\n", error.message().c_str());
  if (cause) std::fprintf(stderr, "%s%s\n", prefix_.c_str(), style::red(*cause).c_str());
  atomic_output::end_process(1);
}

}  // namespace helper::queue_failure
