#include "helper/signal_gate.hpp"

#include <poll.h>
#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <new>
#include <system_error>

namespace helper::signal_gate {
namespace {

// The gate: the number of transitions under way in the low bits, and three flags that, once
// set, stay set: a signal has claimed the end of the run, the output is in place, a signal
// waits for the transitions. The first two decide every later signal; the third only the
// signals that come while neither is set.
constexpr std::uint32_t kEnding = std::uint32_t{1} << 31;
constexpr std::uint32_t kSettled = std::uint32_t{1} << 30;
constexpr std::uint32_t kWaiting = std::uint32_t{1} << 29;
constexpr std::uint32_t kCountMask = kWaiting - 1;

std::atomic<std::uint32_t> g_gate{0};

// A short pause that a signal handler may take.
void pause_briefly() noexcept {
  const int saved_errno = errno;
  ::poll(nullptr, 0, 1);
  errno = saved_errno;
}

}  // namespace

sigset_t ending_signal_set() noexcept {
  sigset_t set;
  sigemptyset(&set);
  for (const int signal_number : kEndingSignals) sigaddset(&set, signal_number);
  return set;
}

Transition::StandBy::StandBy() noexcept {
  try {
    thread_ = std::thread([this] {
      const sigset_t ending = ending_signal_set();
      ::pthread_sigmask(SIG_UNBLOCK, &ending, nullptr);
      std::unique_lock lock(mutex_);
      release_.wait(lock, [this] { return released_; });
    });
  } catch (const std::system_error&) {
    // No thread to spare: the transition goes on without one.
  } catch (const std::bad_alloc&) {
  }
}

Transition::StandBy::~StandBy() {
  if (!thread_.joinable()) return;
  {
    const std::lock_guard lock(mutex_);
    released_ = true;
  }
  release_.notify_one();
  thread_.join();
}

Transition::Transition() noexcept {
  const sigset_t ending = ending_signal_set();
  ::pthread_sigmask(SIG_BLOCK, &ending, &previous_mask_);
  std::uint32_t state = g_gate.load(std::memory_order_acquire);
  while ((state & kEnding) == 0) {
    if (g_gate.compare_exchange_weak(state, state + 1, std::memory_order_acq_rel)) {
      entered_ = true;
      return;
    }
  }
}

Transition::~Transition() {
  if (entered_) g_gate.fetch_sub(1, std::memory_order_acq_rel);
  ::pthread_sigmask(SIG_SETMASK, &previous_mask_, nullptr);
}

void Transition::settle() noexcept {
  if (entered_) g_gate.fetch_or(kSettled, std::memory_order_acq_rel);
}

Verdict claim_end() noexcept {
  bool waiting = false;  // this handler is the one that waits
  std::uint32_t state = g_gate.load(std::memory_order_acquire);
  for (;;) {
    if ((state & kSettled) != 0) return Verdict::Drop;
    if ((state & kEnding) != 0) return Verdict::End;
    if ((state & kCountMask) == 0) {
      if (g_gate.compare_exchange_weak(state, state | kEnding, std::memory_order_acq_rel)) return Verdict::End;
      continue;
    }
    if (!waiting) {
      if ((state & kWaiting) != 0) return Verdict::EndAtOnce;
      if (!g_gate.compare_exchange_weak(state, state | kWaiting, std::memory_order_acq_rel)) continue;
      waiting = true;
      // A second signal may land on this thread too (nested in this handler); the mask the
      // handler started with comes back when it returns.
      const sigset_t ending = ending_signal_set();
      ::pthread_sigmask(SIG_UNBLOCK, &ending, nullptr);
    }
    pause_briefly();
    state = g_gate.load(std::memory_order_acquire);
  }
}

bool end_claimed() noexcept { return (g_gate.load(std::memory_order_acquire) & kEnding) != 0; }

}  // namespace helper::signal_gate
