#pragma once
// The gate between the signals that end a run and the moments at which its output file
// changes state: while the temporary file is created and listed for clean-up, while the
// finished file takes its final name, and while an output written directly gets the write
// that completes it. A signal that lands in such a moment would otherwise leave a temporary
// file nobody knows of, or end the run with a signal's status although its output is in place
// (or its reader has every byte).
//
// A thread changing the output's state holds a `Transition`, and holds the ending signals
// blocked meanwhile: no handler of theirs runs on it in the middle of the change. The signal
// thread, or a handler on another thread (helper/interrupt.hpp), claims the end of the run only
// while no transition is under way (`try_claim_end`); once it has, no transition starts. Once
// the output is complete (`Transition::settle`: it has taken its final name or, written
// directly, its last byte), the end can no longer be claimed: the run has completed.
//
// The state is process-wide: a word of atomic flags, the claiming signal's number and a count,
// lock-free so that a signal handler may read and claim it. It serves one output per process:
// once an output is complete, the ending signals no longer end the run with their status for
// the rest of the process.
#include <signal.h>

#include <array>
#include <cstdint>

namespace helper::signal_gate {

// SIGHUP (a closed terminal or a dropped remote session), SIGINT, SIGQUIT, SIGPIPE (an output
// or standard error whose reader has gone) and SIGTERM.
inline constexpr std::array<int, 5> kEndingSignals = {SIGHUP, SIGINT, SIGQUIT, SIGPIPE, SIGTERM};

// kEndingSignals as a signal set, for masks.
sigset_t ending_signal_set() noexcept;

class Transition {
 public:
  // Blocks the ending signals on the calling thread, then enters unless the end of the run has
  // been claimed.
  Transition() noexcept;
  // Leaves, then restores the thread's signal mask: a signal that came meanwhile is handled
  // once the change is over.
  ~Transition();
  Transition(const Transition&) = delete;
  Transition& operator=(const Transition&) = delete;

  // False when the run is ending: the state change must not be made.
  bool entered() const noexcept { return entered_; }
  // The output is complete (it has taken its final name, or its reader can have its last
  // byte): the run has completed.
  void settle() noexcept;

 private:
  bool entered_ = false;
  sigset_t previous_mask_{};
};

// What claiming the end of the run found.
enum class Claim : std::uint8_t {
  Ended,     // the end is claimed (now, or by an earlier claim)
  Completed, // the output is complete: the run goes on to its own end
  Busy       // a transition is under way: try again once it is over
};

// Claims the end of the run for `signal_number` unless a transition is under way or the output
// is complete. Async-signal-safe; never waits.
Claim try_claim_end(int signal_number) noexcept;

// Whether the end of the run has been claimed. Async-signal-safe.
bool end_claimed() noexcept;
// The number of the signal that claimed the end of the run; 0 when none has. Async-signal-safe.
int claimed_signal() noexcept;
// Whether the output is complete. Async-signal-safe.
bool completed() noexcept;

}  // namespace helper::signal_gate
