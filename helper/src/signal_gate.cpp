#include "helper/signal_gate.hpp"

#include <atomic>

namespace helper::signal_gate {
namespace {

// The gate: the number of transitions under way in the low bits, and two flags that, once
// set, stay set and exclude each other: the end of the run is claimed, the output is complete.
constexpr std::uint32_t kEnding = std::uint32_t{1} << 31;
constexpr std::uint32_t kCompleted = std::uint32_t{1} << 30;
constexpr std::uint32_t kCountMask = kCompleted - 1;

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
}

void Transition::settle() noexcept {
  if (entered_) g_gate.fetch_or(kCompleted, std::memory_order_acq_rel);
}

Claim try_claim_end() noexcept {
  std::uint32_t state = g_gate.load(std::memory_order_acquire);
  for (;;) {
    if ((state & kCompleted) != 0) return Claim::Completed;
    if ((state & kEnding) != 0) return Claim::Ended;
    if ((state & kCountMask) != 0) return Claim::Busy;
    if (g_gate.compare_exchange_weak(state, state | kEnding, std::memory_order_acq_rel)) return Claim::Ended;
  }
}

bool end_claimed() noexcept { return (g_gate.load(std::memory_order_acquire) & kEnding) != 0; }

bool completed() noexcept { return (g_gate.load(std::memory_order_acquire) & kCompleted) != 0; }

}  // namespace helper::signal_gate
