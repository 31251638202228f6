#include "helper/interrupt.hpp"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <ctime>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "helper/atomic_output.hpp"
#include "helper/signal_gate.hpp"

namespace helper::interrupt {
namespace {

using Clock = std::chrono::steady_clock;

// How long a stopped run's threads get to end before the process ends without them. A build
// under the thread sanitizer sets a longer one (see the top-level CMakeLists.txt).
#ifndef QUORVEL_STOP_DEADLINE_SECONDS
#define QUORVEL_STOP_DEADLINE_SECONDS 2
#endif
constexpr std::chrono::seconds kStopDeadline{QUORVEL_STOP_DEADLINE_SECONDS};
// How often a signal that waits for an output state change looks whether it is over.
constexpr std::chrono::milliseconds kGateLook{1};

// The signal thread's name, and its name while the first signal waits for an output state
// change (what a test or an observer sees in /proc/PID/task/*/comm).
constexpr const char* kThreadName = "signals";
constexpr const char* kWaitingThreadName = "signal-waits";

std::atomic<int> g_signal{0};
static_assert(std::atomic<int>::is_always_lock_free, "set by the handler of SIGPIPE");
// The signal thread, where the handler of SIGPIPE passes it on to; set before that handler is
// installed.
std::atomic<pthread_t> g_signal_thread{};
static_assert(std::atomic<pthread_t>::is_always_lock_free, "read by the handler of SIGPIPE");

// The stops of the armed StopOnInterrupt; null when none is armed.
std::mutex g_stops_mutex;
const std::vector<std::function<void()>>* g_stops = nullptr;

void claim_for(int signal_number) noexcept {
  int none = 0;
  g_signal.compare_exchange_strong(none, signal_number);
}

// SIGPIPE on a thread of the run: a write whose reader has gone, or a SIGPIPE sent to the
// process that landed here. The end is claimed here, before the failed write returns, so that
// the run takes it for the end it is and not for an error; the signal thread does the rest.
extern "C" void pass_on_pipe_signal(int signal_number) {
  const int saved_errno = errno;
  if (signal_gate::try_claim_end() == signal_gate::Claim::Ended) claim_for(signal_number);
  ::pthread_kill(g_signal_thread.load(), signal_number);
  errno = saved_errno;
}

// Where no signal thread could be started: the signal ends the process on the spot (unless the
// output is complete), without waiting for an output state change under way.
extern "C" void end_at_once(int signal_number) {
  const int saved_errno = errno;
  if (signal_gate::try_claim_end() == signal_gate::Claim::Completed) {
    errno = saved_errno;
    return;
  }
  claim_for(signal_number);
  atomic_output::remove_uncommitted();
  ::_exit(128 + signal_number);
}

// The next of the signals in `set`; 0 when `until` passes first.
int next_signal(const sigset_t& set, std::optional<Clock::time_point> until) {
  for (;;) {
    int received = 0;
    if (!until) {
      received = ::sigwaitinfo(&set, nullptr);
    } else {
      const auto left = std::max(Clock::duration::zero(), *until - Clock::now());
      const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(left);
      const timespec timeout{static_cast<std::time_t>(seconds.count()),
                             static_cast<long>(std::chrono::nanoseconds(left - seconds).count())};
      received = ::sigtimedwait(&set, nullptr, &timeout);
    }
    if (received > 0) return received;
    if (errno == EAGAIN) return 0;
  }
}

// Ends the process on a second signal: with status 0 when the output is complete (whatever the
// run is still doing, such as making its name last on disk), else with the signal's status.
[[noreturn]] void end_on_second_signal(int signal_number) {
  atomic_output::remove_uncommitted();
  ::_exit(signal_gate::completed() ? 0 : 128 + signal_number);
}

// Says on standard error that the deadline ends the run: one write to the descriptor, made only
// when it cannot block (other threads may hold the stdio lock of standard error or be blocked
// writing to it). A reader that has gone raises SIGPIPE on this thread, where it is blocked.
void report_stop_deadline() {
  char line[160];
  const int length = std::snprintf(
      line, sizeof line, "%sThreads still busy %lld s after the stop request were left to the end of the process\n",
      ::isatty(STDERR_FILENO) == 1 ? "\r\x1b[2K" : "",  // over a progress line drawn there
      static_cast<long long>(kStopDeadline.count()));
  if (length <= 0 || static_cast<std::size_t>(length) >= sizeof line) return;
  pollfd out{STDERR_FILENO, POLLOUT, 0};
  if (::poll(&out, 1, 0) == 1 && (out.revents & POLLOUT) != 0) {
    [[maybe_unused]] const ssize_t n = ::write(STDERR_FILENO, line, static_cast<std::size_t>(length));
  }
}

// The signal thread: waits for the signals of `set` (blocked on every thread) and ends the run.
[[noreturn]] void run_signal_thread(sigset_t set) {
  ::pthread_setname_np(::pthread_self(), kThreadName);

  const int first = next_signal(set, std::nullopt);
  signal_gate::Claim claim = signal_gate::try_claim_end();
  if (claim == signal_gate::Claim::Busy) {
    // The output changes state: the first signal waits for that, a second one does not.
    ::pthread_setname_np(::pthread_self(), kWaitingThreadName);
    while ((claim = signal_gate::try_claim_end()) == signal_gate::Claim::Busy) {
      if (const int second = next_signal(set, Clock::now() + kGateLook); second != 0) end_on_second_signal(second);
    }
    ::pthread_setname_np(::pthread_self(), kThreadName);
  }
  if (claim == signal_gate::Claim::Completed) {
    // The run has completed and goes on to its end; a second signal ends it at once.
    end_on_second_signal(next_signal(set, std::nullopt));
  }
  claim_for(first);
  atomic_output::remove_uncommitted();
  {
    const std::lock_guard lock(g_stops_mutex);
    if (g_stops == nullptr) ::_exit(128 + g_signal.load());
    for (const auto& stop : *g_stops) stop();
  }
  // The run ends its threads and then the process; one blocked outside the queues (a write to
  // a stalled file) must not hold the end up.
  if (const int second = next_signal(set, Clock::now() + kStopDeadline); second != 0) end_on_second_signal(second);
  report_stop_deadline();
  ::_exit(128 + g_signal.load());
}

void install_end_at_once(const sigset_t& set) {
  for (const int signal_number : signal_gate::kEndingSignals) {
    if (sigismember(&set, signal_number) != 1) continue;
    struct sigaction action {};
    action.sa_handler = end_at_once;
    action.sa_mask = signal_gate::ending_signal_set();
    ::sigaction(signal_number, &action, nullptr);
  }
}

}  // namespace

void install_handlers() {
  sigset_t heard;
  sigemptyset(&heard);
  for (const int signal_number : signal_gate::kEndingSignals) {
    struct sigaction current {};
    if (::sigaction(signal_number, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) continue;
    sigaddset(&heard, signal_number);
  }
  sigset_t previous;
  ::pthread_sigmask(SIG_BLOCK, &heard, &previous);
  try {
    // It lives as long as the process, which ends by _exit or exit without waiting for it.
    std::thread thread(run_signal_thread, heard);
    g_signal_thread.store(thread.native_handle());
    thread.detach();
  } catch (const std::exception&) {  // no thread to spare, or no memory for one
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    install_end_at_once(heard);
    return;
  }
  if (sigismember(&heard, SIGPIPE) == 1) {
    // A write raises SIGPIPE on the thread that makes it: there it has a handler.
    struct sigaction action {};
    action.sa_handler = pass_on_pipe_signal;
    action.sa_mask = signal_gate::ending_signal_set();
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGPIPE, &action, nullptr);
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    ::pthread_sigmask(SIG_UNBLOCK, &pipe_signal, nullptr);
  }
}

int received_signal() noexcept { return g_signal.load(); }

bool interrupted() noexcept { return received_signal() != 0 || signal_gate::end_claimed(); }

void end_process_if_interrupted() {
  if (!interrupted()) return;
  // The thread that claimed the end records its signal's number right after the claim.
  while (received_signal() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  atomic_output::end_process(128 + received_signal());
}

StopOnInterrupt::StopOnInterrupt(std::vector<std::function<void()>> stops) : stops_(std::move(stops)) {
  const std::lock_guard lock(g_stops_mutex);
  g_stops = &stops_;
  armed_ = true;
}

StopOnInterrupt::~StopOnInterrupt() { disarm(); }

void StopOnInterrupt::disarm() noexcept {
  if (!armed_) return;
  const std::lock_guard lock(g_stops_mutex);
  if (g_stops == &stops_) g_stops = nullptr;
  armed_ = false;
}

}  // namespace helper::interrupt
