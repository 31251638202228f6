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
// Only the first signal waits. While it does, the ending signals may land again (on any thread
// but the one in the transition, the waiting one included), and a second signal is told to end
// the run at once: a step that never ends (an open or a rename on a file system that hangs)
// then holds nothing up. So that a handler always has a thread to run on, even in a run whose
// only thread is the one in the transition, each transition keeps a thread of its own standing
// by for its length.
//
// The state is process-wide (signal handlers read it): a word of atomic flags and a count. It
// serves one output per process: once an output has its name, the ending signals are dropped
// for the rest of the process.
#include <signal.h>

#include <array>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

namespace helper::signal_gate {

// SIGHUP (a closed terminal or a dropped remote session), SIGINT, SIGQUIT, SIGPIPE (an output
// or standard error whose reader has gone) and SIGTERM.
inline constexpr std::array<int, 5> kEndingSignals = {SIGHUP, SIGINT, SIGQUIT, SIGPIPE, SIGTERM};

// kEndingSignals as a signal set, for masks.
sigset_t ending_signal_set() noexcept;

class Transition {
 public:
  // Starts the standing-by thread (where none can be started, a signal has no other thread
  // than the run's own to land on), holds the ending signals on this thread, then enters
  // unless a signal has already claimed the end of the run.
  Transition() noexcept;
  // Leaves the transition and lets this thread's held signals arrive; ends the standing-by
  // thread.
  ~Transition();
  Transition(const Transition&) = delete;
  Transition& operator=(const Transition&) = delete;

  // False when a signal ends the run: the state change must not be made.
  bool entered() const noexcept { return entered_; }
  // The output has taken its final name: from now on the ending signals are dropped.
  void settle() noexcept;

 private:
  // A thread that waits, with the ending signals open, until it is released.
  class StandBy {
   public:
    StandBy() noexcept;
    ~StandBy();
    StandBy(const StandBy&) = delete;
    StandBy& operator=(const StandBy&) = delete;

   private:
    std::mutex mutex_;
    std::condition_variable release_;
    bool released_ = false;
    std::thread thread_;
  };

  StandBy stand_by_;
  sigset_t previous_mask_{};
  bool entered_ = false;
};

// What a signal handler does with its signal.
enum class Verdict : std::uint8_t {
  Drop,      // the run's output is in place: the run goes on
  End,       // the run ends (this signal, or an earlier one, has claimed its end)
  EndAtOnce  // another signal is waiting for a transition: the process ends now
};

// For a signal handler: waits while a transition is under way on another thread, unless a
// signal already waits (EndAtOnce); then End or Drop. Async-signal-safe.
Verdict claim_end() noexcept;

// Whether a signal has claimed the end of the run. Async-signal-safe.
bool end_claimed() noexcept;

}  // namespace helper::signal_gate
