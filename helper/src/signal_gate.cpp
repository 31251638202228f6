#include "helper/signal_gate.hpp"

#include <pthread.h>
#include <time.h>

#include <atomic>
#include <cerrno>
#include <cstdint>

namespace helper::signal_gate {
namespace {

// The gate: the number of transitions under way in the low bits, and two flags that, once set,
// stay set: a signal has claimed the end of the run, or the output is in place.
constexpr std::uint32_t kEnding = std::uint32_t{1} << 31;
constexpr std::uint32_t kSettled = std::uint32_t{1} << 30;
constexpr std::uint32_t kCountMask = kSettled - 1;

std::atomic<std::uint32_t> g_gate{0};

sigset_t ending_signal_set() noexcept {
  sigset_t set;
  sigemptyset(&set);
  for (const int signal_number : kEndingSignals) sigaddset(&set, signal_number);
  return set;
}

// A short pause that a signal handler may take.
void pause_briefly() noexcept {
  const int saved_errno = errno;
  timespec interval{0, 1'000'000};
  ::nanosleep(&interval, nullptr);
  errno = saved_errno;
}

}  // namespace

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

bool claim_end() noexcept {
  std::uint32_t state = g_gate.load(std::memory_order_acquire);
  for (;;) {
    if ((state & kSettled) != 0) return false;
    if ((state & kEnding) != 0) return true;
    if ((state & kCountMask) != 0) {
      pause_briefly();
      state = g_gate.load(std::memory_order_acquire);
      continue;
    }
    if (g_gate.compare_exchange_weak(state, state | kEnding, std::memory_order_acq_rel)) return true;
  }
}

bool end_claimed() noexcept { return (g_gate.load(std::memory_order_acquire) & kEnding) != 0; }

}  // namespace helper::signal_gate
