#include "helper/interrupt.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <utility>

#include "helper/atomic_output.hpp"
#include "helper/signal_gate.hpp"

namespace helper::interrupt {
namespace {

// How long a stopped run's threads get to end before the process ends without them. A build
// under the thread sanitizer sets a longer one (see the top-level CMakeLists.txt).
#ifndef QUORVEL_STOP_DEADLINE_SECONDS
#define QUORVEL_STOP_DEADLINE_SECONDS 2
#endif
constexpr std::chrono::seconds kStopDeadline{QUORVEL_STOP_DEADLINE_SECONDS};

std::atomic<int> g_signal{0};
// The write end of the armed watcher's pipe; -1 when no run waits for a stop request.
std::atomic<int> g_wake_fd{-1};

extern "C" void on_signal(int signal_number) {
  const int saved_errno = errno;
  // Waits while the output file is being created or takes its name; once it has, the run has
  // completed and the signal changes nothing. A signal that comes while another waits ends
  // the run at once.
  const signal_gate::Verdict verdict = signal_gate::claim_end();
  if (verdict == signal_gate::Verdict::Drop) {
    errno = saved_errno;
    return;
  }
  int first = 0;
  const bool is_first = g_signal.compare_exchange_strong(first, signal_number);
  atomic_output::remove_uncommitted();
  const int wake = g_wake_fd.load();
  if (is_first && wake >= 0 && verdict == signal_gate::Verdict::End) {
    // The watcher stops the run; nothing is written to the terminal or to a pipe here.
    const char byte = 1;
    [[maybe_unused]] const ssize_t n = ::write(wake, &byte, 1);
    errno = saved_errno;
    return;
  }
  ::_exit(128 + signal_number);
}

// Says on standard error that the deadline ends the run. Other threads may hold the stdio lock
// of standard error or be blocked writing to it: one write to the descriptor, made only when it
// cannot block, with SIGPIPE blocked on this thread so that a reader that has gone does not
// end the process as a second signal would.
void report_stop_deadline() {
  char line[160];
  const int length = std::snprintf(
      line, sizeof line, "%sThreads still busy %lld s after the stop request were left to the end of the process\n",
      ::isatty(STDERR_FILENO) == 1 ? "\r\x1b[2K" : "",  // over a progress line drawn there
      static_cast<long long>(kStopDeadline.count()));
  if (length <= 0 || static_cast<std::size_t>(length) >= sizeof line) return;
  sigset_t pipe_signal;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
  pollfd out{STDERR_FILENO, POLLOUT, 0};
  if (::poll(&out, 1, 0) == 1 && (out.revents & POLLOUT) != 0) {
    [[maybe_unused]] const ssize_t n = ::write(STDERR_FILENO, line, static_cast<std::size_t>(length));
  }
}

}  // namespace

void install_handlers() {
  for (const int signal_number : signal_gate::kEndingSignals) {
    struct sigaction current {};
    if (::sigaction(signal_number, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) continue;
    struct sigaction action {};
    action.sa_handler = on_signal;
    // One handler at a time on a thread (but while one waits for the output, see
    // signal_gate.hpp); system calls interrupted on other threads go on.
    action.sa_mask = signal_gate::ending_signal_set();
    action.sa_flags = SA_RESTART;
    ::sigaction(signal_number, &action, nullptr);
  }
}

int received_signal() noexcept { return g_signal.load(); }

bool interrupted() noexcept { return received_signal() != 0 || signal_gate::end_claimed(); }

void end_process_if_interrupted() {
  if (!interrupted()) return;
  // The handler that claimed the end records its signal's number right after the claim.
  while (received_signal() == 0) ::poll(nullptr, 0, 1);
  atomic_output::end_process(128 + received_signal());
}

StopOnInterrupt::StopOnInterrupt(std::vector<std::function<void()>> stops) : stops_(std::move(stops)) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return;
  read_fd_ = fds[0];
  write_fd_ = fds[1];
  try {
    watcher_ = std::thread([this] { watch(); });
  } catch (const std::system_error&) {
    // No thread to spare: signals end the process at once.
    return;
  }
  // From now on the first signal wakes the watcher; one before has ended the process.
  g_wake_fd.store(write_fd_);
}

StopOnInterrupt::~StopOnInterrupt() {
  g_wake_fd.store(-1);
  if (watcher_.joinable()) {
    // Wakes the watcher for its end (it may have been woken by a signal already).
    const char byte = 0;
    [[maybe_unused]] const ssize_t n = ::write(write_fd_, &byte, 1);
    watcher_.join();
  }
  // A handler that read the pipe's descriptor before it was disarmed may still write to it:
  // after a signal the descriptors stay open (the process is ending), so that such a write
  // never reaches a file that reuses their numbers.
  if (interrupted()) return;
  if (read_fd_ >= 0) ::close(read_fd_);
  if (write_fd_ >= 0) ::close(write_fd_);
}

void StopOnInterrupt::watch() {
  bool stopping = false;
  for (;;) {
    // Once the run is asked to stop, its threads get a while to end: one blocked outside the
    // queues (a write to a stalled file) must not hold the end up.
    pollfd wake{read_fd_, POLLIN, 0};
    const int timeout_ms = stopping ? static_cast<int>(std::chrono::milliseconds(kStopDeadline).count()) : -1;
    const int ready = ::poll(&wake, 1, timeout_ms);
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) {
      report_stop_deadline();
      ::_exit(128 + received_signal());
    }
    char byte = 0;
    const ssize_t n = ::read(read_fd_, &byte, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || byte == 0) return;  // the owner ends
    if (!stopping) {
      for (const auto& stop : stops_) stop();
    }
    stopping = true;
  }
}

}  // namespace helper::interrupt
