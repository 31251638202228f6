#pragma once
// The signals that end a run: SIGHUP (a closed terminal or a dropped remote session),
// SIGINT, SIGQUIT, SIGPIPE (an output or standard error whose reader has gone) and SIGTERM.
//
// One thread of the process, started before any other (`install_handlers`), waits for them
// (sigwaitinfo) and runs the end of the run in ordinary code; every other thread holds them
// blocked, so that what a thread is blocked in (a write to a stalled file, an fsync on a file
// system that hangs) never keeps a signal from being heard. A SIGPIPE that a write raises goes
// to the writing thread: a small handler there claims the end of the run where nothing stands
// in the way (so that the failed write is not reported as an error) and passes the signal on
// to the signal thread. The other signals are heard when sent to the process (as a terminal,
// `kill` or a service manager sends them); one sent to a single other thread of it (raise,
// pthread_kill) waits there unheard.
//
// The first signal deletes the temporary output files (helper/atomic_output.hpp) and ends the
// process with the status 128 + its number (129, 130, 131, 141, 143), whatever the run's
// threads are blocked in. A signal that the process was started with ignored stays ignored.
//
// While the output file is being created and listed for clean-up, or takes its final name, or,
// written directly, gets the write that completes it, the first signal waits
// (helper/signal_gate.hpp); a second one meanwhile ends the process at once, with its own
// status. Once the output is complete (it has its name or, written directly, its reader can
// have every byte) the run has completed: the first signal from then on is dropped and the run
// ends with its own status; a second one ends the process at once with status 0.
//
// A run with threads of its own holds a `StopOnInterrupt` while they work: the first signal
// then deletes the temporary files and asks the run to stop instead of ending the process on
// the spot, so that every thread ends and is joined; the run's command then ends the process
// with the signal's status (`end_process_if_interrupted`). Threads stop at their next queue
// operation, so the delay is about the time one item takes; when the process has not ended
// within 2 s (a thread blocked on a stalled file), the signal thread ends it, as a second
// signal does at once. The end by this deadline writes one line to standard error, "Threads
// still busy 2 s after the stop request were left to the end of the process", when standard
// error can take it without waiting (not when it is a pipe that is full, nor a terminal whose
// output is paused). A thread of its own writes it, and the process ends once it has, or 1 s
// later: a write that never returns (a file on a file system that hangs) keeps neither the end
// nor a second signal out. A build under the thread sanitizer, whose code runs many times
// slower, gives the threads 30 s instead.
//
// A write that raises SIGPIPE ends the process with 141 wherever it happens (unless the output
// is complete): the run stops without reporting the failed write, and
// `end_process_if_interrupted` or atomic_output::end_process, which end the run, take the
// signal's status.
//
// Where no thread can be started for the signals (a process limit reached), a handler on the
// thread that a signal lands on ends the run instead, with the same promise: a step that
// changes the output's state holds the ending signals blocked on its thread, and a signal that
// lands on another thread meanwhile waits there for the step. On a run's only thread, a second
// signal is then heard only once the step is over, and a first one only once a call that the
// thread is stuck in returns (no handler runs on a thread in an uninterruptible call, such as
// an fsync on a file system that hangs).
//
// The state is process-wide: the signal thread, the stops of the run's `StopOnInterrupt`, and
// the gate of helper/signal_gate.hpp, which holds the first signal's number.
#include <functional>
#include <vector>

namespace helper::interrupt {

// Starts the signal thread and blocks the ending signals on the calling thread (every thread
// started from it afterwards inherits that). Called once, at the start of the process, before
// any other thread starts. Where no thread can be started, the handlers described above end the
// run instead.
void install_handlers();

// The number of the first of these signals that ends the run; 0 when none.
int received_signal() noexcept;
// Whether a signal ends the run: from the moment it claims the end, a step that its claim
// keeps from happening (the output's creation, or its taking its name) and a write that it made
// fail (a reader gone) are not errors of the run.
bool interrupted() noexcept;

// Ends the process with 128 + the received signal's number when one was received (the
// temporary output files are already gone); returns otherwise.
void end_process_if_interrupted();

// While it is armed, the first signal calls each of `stops` (on the signal thread) instead of
// ending the process, and gives the run the stop deadline to end. Together they must make the
// run's threads end (the cancellers of their queues).
class StopOnInterrupt {
 public:
  explicit StopOnInterrupt(std::vector<std::function<void()>> stops);
  // Disarms.
  ~StopOnInterrupt();
  StopOnInterrupt(const StopOnInterrupt&) = delete;
  StopOnInterrupt& operator=(const StopOnInterrupt&) = delete;

  // The run's threads have ended: from now on a signal ends the process at once, whatever the
  // run's own thread is blocked in. A stop already under way goes on.
  void disarm() noexcept;

 private:
  std::vector<std::function<void()>> stops_;
  bool armed_ = false;
};

}  // namespace helper::interrupt
