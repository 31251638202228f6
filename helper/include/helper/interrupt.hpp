#pragma once
// The signals that end a run (SIGHUP, SIGINT, SIGQUIT, SIGPIPE, SIGTERM) and the end of the
// process on them. What a user may rely on (statuses, what stays on disk, the deadlines) is
// stated in the README; this says how it is done.
//
// `install_handlers` starts a thread that waits for the signals (sigwaitinfo) and blocks them
// on every other thread, so that no call a thread is blocked in keeps a signal from being
// heard. A SIGPIPE that a write raises goes to the writing thread: its handler claims the end
// of the run where no output step is under way and passes the signal on, marked as raised by a
// write (the system sends it as from the process itself). A reader that has gone fails every
// later write too; their SIGPIPEs, and one that a write raises after another signal, are the
// same end of the run, never a second signal. Where no thread can be started, a handler on the
// thread that a signal lands on ends the run instead.
//
// The first signal removes the temporary output files (helper/atomic_output.hpp) and ends the
// process with 128 + its number; while a run holds a `StopOnInterrupt`, it asks the run's
// threads to stop instead, and the signal thread ends the process when they have not ended by
// the deadline, writing one line to standard error from a thread of its own. A step that
// changes the output's state (helper/signal_gate.hpp) is waited for; a second signal ends the
// process at once.
//
// The state is process-wide: the signal thread, the stops of the run's `StopOnInterrupt`,
// whether an interrupted run is ending the process itself (the signal thread then leaves the end
// to it, so that the two never end it at once), and the gate of helper/signal_gate.hpp, which
// holds the first signal's number.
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
