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
#include <cstdint>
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
// How long the end by the stop deadline waits for its line to be written.
constexpr std::chrono::seconds kReportWait{1};

// The signal thread's name, and its name while the first signal waits for an output state
// change (what a test or an observer sees in /proc/PID/task/*/comm); the name of the thread that
// writes the stop deadline's line. These threads are left to the end of the process: they are
// named by the thread that starts them, so that they have their names however soon the process
// ends (CI's thread watch knows them by name, see scripts/check-threads.sh).
constexpr const char* kThreadName = "signals";
constexpr const char* kWaitingThreadName = "signal-waits";
constexpr const char* kDeadlineLineThreadName = "deadline-line";

// The signal thread, where the handler of SIGPIPE passes it on to; set before that handler is
// installed.
std::atomic<pthread_t> g_signal_thread{};
static_assert(std::atomic<pthread_t>::is_always_lock_free, "read by the handler of SIGPIPE");
// Where no signal thread could be started: whether a handler has heard a first signal.
std::atomic<bool> g_first_heard{false};
static_assert(std::atomic<bool>::is_always_lock_free, "set by the handlers of the ending signals");

// The stops of the armed StopOnInterrupt; null when none is armed.
std::mutex g_stops_mutex;
const std::vector<std::function<void()>>* g_stops = nullptr;

// Whether an interrupted run ends the process itself (end_process_if_interrupted), set under its
// mutex. The signal thread, which ends the process at once on a first signal where no stop is
// armed, looks at it under the same mutex: one of the two ends the process, never both at once
// (each would cut the other's end short, and with it whatever a library loaded into the run
// reports as the process ends, such as CI's thread watch).
std::mutex g_end_mutex;
bool g_run_ends = false;

// The value that the handler of SIGPIPE sends with a SIGPIPE that a write raised, which tells the
// signal thread that it is a reader gone and not a signal sent to the process.
constexpr int kReaderGone = 1;

// Whether `info` is that of a SIGPIPE raised by a write of this process, whose reader has gone:
// the system sends it to the writing thread as if from the process itself (SI_USER with its own
// pid), where one that another process sends carries that process's pid.
bool raised_by_a_write(const siginfo_t* info) noexcept {
  return info != nullptr && info->si_signo == SIGPIPE && info->si_code == SI_USER && info->si_pid == ::getpid();
}

// Whether `info` is that of a SIGPIPE that a write raised, as the handler below passes it on.
bool passed_on_from_a_write(const siginfo_t& info) noexcept {
  return info.si_signo == SIGPIPE && info.si_code == SI_QUEUE && info.si_pid == ::getpid() &&
         info.si_value.sival_int == kReaderGone;
}

// SIGPIPE on a thread of the run: a write whose reader has gone, or a SIGPIPE sent to the
// process that landed here. The end is claimed here, before the failed write returns, so that
// the run takes it for the end it is and not for an error; the signal thread does the rest. One
// that a write raised is passed on marked as such: a reader that has gone fails every write that
// follows (the rest of a partial write among them), and each raises SIGPIPE again, which is the
// same end of the run and never a second signal.
extern "C" void pass_on_pipe_signal(int signal_number, siginfo_t* info, void* /*context*/) {
  const int saved_errno = errno;
  signal_gate::try_claim_end(signal_number);
  if (raised_by_a_write(info)) {
    sigval reader_gone{};
    reader_gone.sival_int = kReaderGone;
    ::pthread_sigqueue(g_signal_thread.load(), signal_number, reader_gone);
  } else {
    ::pthread_kill(g_signal_thread.load(), signal_number);
  }
  errno = saved_errno;
}

// Which signal the signal thread waits for: the first, or one after it, for which a SIGPIPE
// that a write raised does not count (the run's end is under way, or the run has completed).
enum class Heard : std::uint8_t { First, Later };

// The next of the signals in `set`; 0 when `until` passes first.
int next_signal(const sigset_t& set, Heard heard, std::optional<Clock::time_point> until) {
  for (;;) {
    siginfo_t info{};
    int received = 0;
    if (!until) {
      received = ::sigwaitinfo(&set, &info);
    } else {
      const auto left = std::max(Clock::duration::zero(), *until - Clock::now());
      const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(left);
      const timespec timeout{static_cast<std::time_t>(seconds.count()),
                             static_cast<long>(std::chrono::nanoseconds(left - seconds).count())};
      received = ::sigtimedwait(&set, &info, &timeout);
    }
    if (received > 0) {
      if (heard == Heard::Later && passed_on_from_a_write(info)) continue;
      return received;
    }
    if (errno == EAGAIN) return 0;
  }
}

// Ends the process on a second signal: with status 0 when the output is complete (whatever the
// run is still doing, such as making its name last on disk), else with the signal's status.
[[noreturn]] void end_on_second_signal(int signal_number) {
  atomic_output::remove_uncommitted();
  ::_exit(signal_gate::completed() ? 0 : 128 + signal_number);
}

// The first of the ending signals pending on the calling thread or the process; 0 when none.
int pending_ending_signal() noexcept {
  sigset_t pending;
  if (::sigpending(&pending) != 0) return 0;
  for (const int signal_number : signal_gate::kEndingSignals) {
    if (sigismember(&pending, signal_number) == 1) return signal_number;
  }
  return 0;
}

// Waits until the end of the run is claimed or the run has completed (the first signal waits
// on another thread for an output state change to end); a second signal meanwhile ends the
// process at once.
void wait_for_the_first_signal() {
  while (!signal_gate::end_claimed() && !signal_gate::completed()) {
    if (const int second = pending_ending_signal(); second != 0) end_on_second_signal(second);
    const timespec look{0, static_cast<long>(std::chrono::nanoseconds(kGateLook).count())};
    ::nanosleep(&look, nullptr);
  }
}

// The handler of the ending signals where no signal thread could be started. A thread changing
// the output's state holds them blocked (signal_gate::Transition): a signal that lands on
// another thread meanwhile waits here for the change, as on the signal thread, and a second one
// (held on this thread while the handler runs, or heard on another) ends the process at once.
// A SIGPIPE that a write raises after the first signal is no second one: the write that failed
// waits for the first signal's end, or goes on once the run has completed.
extern "C" void end_without_signal_thread(int signal_number, siginfo_t* info, void* /*context*/) {
  const int saved_errno = errno;
  if (g_first_heard.exchange(true)) {
    if (!raised_by_a_write(info)) end_on_second_signal(signal_number);
    wait_for_the_first_signal();
    errno = saved_errno;
    return;
  }
  signal_gate::Claim claim = signal_gate::Claim::Busy;
  while ((claim = signal_gate::try_claim_end(signal_number)) == signal_gate::Claim::Busy) {
    if (const int second = pending_ending_signal(); second != 0) end_on_second_signal(second);
    const timespec look{0, static_cast<long>(std::chrono::nanoseconds(kGateLook).count())};
    ::nanosleep(&look, nullptr);
  }
  if (claim == signal_gate::Claim::Completed) {
    // The run has completed and goes on to its end.
    errno = saved_errno;
    return;
  }
  atomic_output::remove_uncommitted();
  ::_exit(128 + signal_gate::claimed_signal());
}

// Says on standard error that the deadline ends the run: one write to the descriptor, made only
// when it does not wait for a reader (other threads may hold the stdio lock of standard error or
// be blocked writing to it). A reader that has gone raises SIGPIPE on this thread, where it is
// blocked.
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

// Ends the process once the stop deadline has passed. The line that says so is written by a
// thread of its own, for at most kReportWait: a write that never returns (standard error on a
// file system that hangs, which is always "writable") must not keep this thread from hearing a
// second signal, which ends the process at once meanwhile.
[[noreturn]] void end_on_stop_deadline(const sigset_t& set) {
  // The process ends before this frame does: the reporting thread may refer to it.
  std::atomic<bool> reported{false};
  try {
    // Started from this thread, it holds the ending signals blocked as this one does.
    std::thread reporter([&reported] {
      report_stop_deadline();
      reported.store(true);
    });
    ::pthread_setname_np(reporter.native_handle(), kDeadlineLineThreadName);
    reporter.detach();
  } catch (const std::exception&) {  // no thread to spare: the run ends without the line
    reported.store(true);
  }
  const auto until = Clock::now() + kReportWait;
  while (!reported.load() && Clock::now() < until) {
    if (const int second = next_signal(set, Heard::Later, std::min(until, Clock::now() + kGateLook)); second != 0) {
      end_on_second_signal(second);
    }
  }
  ::_exit(128 + signal_gate::claimed_signal());
}

// The signal thread: waits for the signals of `set` (blocked on every thread) and ends the run.
[[noreturn]] void run_signal_thread(sigset_t set) {
  const int first = next_signal(set, Heard::First, std::nullopt);
  signal_gate::Claim claim = signal_gate::try_claim_end(first);
  if (claim == signal_gate::Claim::Busy) {
    // The output changes state: the first signal waits for that, a second one does not.
    ::pthread_setname_np(::pthread_self(), kWaitingThreadName);
    while ((claim = signal_gate::try_claim_end(first)) == signal_gate::Claim::Busy) {
      if (const int second = next_signal(set, Heard::Later, Clock::now() + kGateLook); second != 0) {
        end_on_second_signal(second);
      }
    }
    ::pthread_setname_np(::pthread_self(), kThreadName);
  }
  if (claim == signal_gate::Claim::Completed) {
    // The run has completed and goes on to its end; a second signal ends it at once.
    end_on_second_signal(next_signal(set, Heard::Later, std::nullopt));
  }
  atomic_output::remove_uncommitted();
  bool run_ends = false;
  {
    const std::lock_guard lock(g_stops_mutex);
    if (g_stops == nullptr) {
      const std::lock_guard end_lock(g_end_mutex);
      if (!g_run_ends) ::_exit(128 + signal_gate::claimed_signal());
      run_ends = true;
    } else {
      for (const auto& stop : *g_stops) stop();
    }
  }
  if (run_ends) {
    // The run, interrupted already (by a write whose reader had gone), is ending the process
    // itself; should that take longer than the stop deadline, the process ends here all the same.
    if (const int second = next_signal(set, Heard::Later, Clock::now() + kStopDeadline); second != 0) {
      end_on_second_signal(second);
    }
    ::_exit(128 + signal_gate::claimed_signal());
  }
  // The run ends its threads and then the process; one blocked outside the queues (a write to
  // a stalled file) must not hold the end up.
  if (const int second = next_signal(set, Heard::Later, Clock::now() + kStopDeadline); second != 0) {
    end_on_second_signal(second);
  }
  end_on_stop_deadline(set);
}

void install_handlers_without_signal_thread(const sigset_t& set) {
  for (const int signal_number : signal_gate::kEndingSignals) {
    if (sigismember(&set, signal_number) != 1) continue;
    struct sigaction action {};
    action.sa_sigaction = end_without_signal_thread;
    action.sa_mask = signal_gate::ending_signal_set();
    action.sa_flags = SA_RESTART | SA_SIGINFO;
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
    // Named before any output changes state: until then no first signal waits under the other name.
    ::pthread_setname_np(thread.native_handle(), kThreadName);
    g_signal_thread.store(thread.native_handle());
    thread.detach();
  } catch (const std::exception&) {  // no thread to spare, or no memory for one
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    install_handlers_without_signal_thread(heard);
    return;
  }
  if (sigismember(&heard, SIGPIPE) == 1) {
    // A write raises SIGPIPE on the thread that makes it: there it has a handler.
    struct sigaction action {};
    action.sa_sigaction = pass_on_pipe_signal;
    action.sa_mask = signal_gate::ending_signal_set();
    action.sa_flags = SA_RESTART | SA_SIGINFO;
    ::sigaction(SIGPIPE, &action, nullptr);
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    ::pthread_sigmask(SIG_UNBLOCK, &pipe_signal, nullptr);
  }
}

int received_signal() noexcept { return signal_gate::claimed_signal(); }

bool interrupted() noexcept { return signal_gate::end_claimed(); }

void end_process_if_interrupted() {
  if (!interrupted()) return;
  {
    const std::lock_guard lock(g_end_mutex);
    g_run_ends = true;
  }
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
