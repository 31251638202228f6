#include "helper/signal_gate.hpp"

#include <pthread.h>

#include <algorithm>
#include <atomic>

namespace helper::signal_gate {
namespace {

// The gate: the number of transitions under way in the low bits; above them the number of the
// signal that claimed the end, set with the claim; and two flags that, once set, stay set and
// exclude each other: the end of the run is claimed, the output is complete.
constexpr std::uint32_t kEnding = std::uint32_t{1} << 31;
constexpr std::uint32_t kCompleted = std::uint32_t{1} << 30;
constexpr int kSignalShift = 24;
constexpr std::uint32_t kSignalMask = (kCompleted - 1) & ~((std::uint32_t{1} << kSignalShift) - 1);
constexpr std::uint32_t kCountMask = (std::uint32_t{1} << kSignalShift) - 1;
static_assert(std::ranges::max(kEndingSignals) < 64, "an ending signal's number fits its 6 bits");

std::atomic<std::uint32_t> g_gate{0};
static_assert(std::atomic<std::uint32_t>::is_always_lock_free, "read and claimed by a signal handler");

}  // namespace

sigset_t ending_signal_set() noexcept {
  sigset_t set;
  sigemptyset(&set);
  for (const int signal_number : kEndingSignals) sigaddset(&set, signal_number);
  return set;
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
  if (entered_) g_gate.fetch_or(kCompleted, std::memory_order_acq_rel);
}

Claim try_claim_end(int signal_number) noexcept {
  const std::uint32_t claim = kEnding | (static_cast<std::uint32_t>(signal_number) << kSignalShift & kSignalMask);
  std::uint32_t state = g_gate.load(std::memory_order_acquire);
  for (;;) {
    if ((state & kCompleted) != 0) return Claim::Completed;
    if ((state & kEnding) != 0) return Claim::Ended;
    if ((state & kCountMask) != 0) return Claim::Busy;
    if (g_gate.compare_exchange_weak(state, state | claim, std::memory_order_acq_rel)) return Claim::Ended;
  }
}

bool end_claimed() noexcept { return (g_gate.load(std::memory_order_acquire) & kEnding) != 0; }

int claimed_signal() noexcept {
  return static_cast<int>((g_gate.load(std::memory_order_acquire) & kSignalMask) >> kSignalShift);
}

bool completed() noexcept { return (g_gate.load(std::memory_order_acquire) & kCompleted) != 0; }

}  // namespace helper::signal_gate
