#pragma once
// Tests that send signals to a process of their own start it from the default dispositions,
// whatever the launcher of the tests left: a job started in the background without job control
// ignores SIGINT and SIGQUIT, and the tool rightly keeps a signal ignored at its start.

#include <signal.h>

namespace quorvel_testing {

// Every ignored signal back to its default disposition, and no signal blocked. Handlers (a
// sanitizer's) stay. Async-signal-safe: for a forked child before it runs its program.
inline void restore_default_signals() {
  for (int signal_number = 1; signal_number < NSIG; ++signal_number) {
    struct sigaction current {};
    if (::sigaction(signal_number, nullptr, &current) != 0 || current.sa_handler != SIG_IGN) continue;
    struct sigaction default_disposition {};
    default_disposition.sa_handler = SIG_DFL;
    ::sigaction(signal_number, &default_disposition, nullptr);
  }
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

}  // namespace quorvel_testing
