#pragma once
// The gate between the signals that end a run and the moments at which its output file
// changes state: while the temporary file is created and listed for clean-up, and while the
// finished file takes its final name. A signal that lands in such a moment would otherwise
// leave a temporary file nobody knows of, or end the run with a signal's status although its
// output is in place.
//
// A thread changing the output's state holds a `Transition`: the ending signals are held on
// that thread, and a handler running on another thread waits in `claim_end` until every
// transition is over. The handler then either claims the end of the run (no transition starts
// from then on) or, once the output has taken its final name (`Transition::settle`), drops the
// signal: the run has completed and ends as it would have without it.
//
// The state is process-wide (signal handlers read it): a word of atomic flags and a count.
#include <signal.h>

#include <array>

namespace helper::signal_gate {

// SIGHUP (a closed terminal or a dropped remote session), SIGINT, SIGQUIT, SIGPIPE (an output
// or standard error whose reader has gone) and SIGTERM.
inline constexpr std::array<int, 5> kEndingSignals = {SIGHUP, SIGINT, SIGQUIT, SIGPIPE, SIGTERM};

class Transition {
 public:
  // Holds the ending signals on this thread, then enters unless a signal has already claimed
  // the end of the run.
  Transition() noexcept;
  // Leaves the transition and lets this thread's held signals arrive.
  ~Transition();
  Transition(const Transition&) = delete;
  Transition& operator=(const Transition&) = delete;

  // False when a signal ends the run: the state change must not be made.
  bool entered() const noexcept { return entered_; }
  // The output has taken its final name: from now on the ending signals are dropped.
  void settle() noexcept;

 private:
  sigset_t previous_mask_{};
  bool entered_ = false;
};

// For a signal handler: waits while a transition is under way on another thread, then returns
// true when the signal ends the run (it then has, or another signal had, claimed the end), or
// false when the run's output is in place and the signal is to be dropped. Async-signal-safe.
bool claim_end() noexcept;

// Whether a signal has claimed the end of the run. Async-signal-safe.
bool end_claimed() noexcept;

}  // namespace helper::signal_gate
