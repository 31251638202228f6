#pragma once
// The signals that end a run: SIGHUP (a closed terminal or a dropped remote session),
// SIGINT, SIGQUIT, SIGPIPE (an output or standard error whose reader has gone) and SIGTERM.
//
// Each of them deletes the temporary output files at once (helper/atomic_output.hpp) and
// ends the process with the status 128 + its number (129, 130, 131, 141, 143). A signal that
// the process was started with ignored stays ignored.
//
// While the output file is being created and listed for clean-up, or takes its final name, a
// signal waits (helper/signal_gate.hpp); a second one meanwhile ends the process at once, with
// its own status. Once the output has its name (or, written directly, has all its data) the
// run has completed: a signal from then on is dropped, and the run ends with its own status.
//
// A run with threads of its own holds a `StopOnInterrupt` while they work: the first signal
// then deletes the temporary files and asks the run to stop instead of ending the process on
// the spot, so that every thread ends and is joined; the run's command then ends the process
// with the signal's status (`end_process_if_interrupted`). Threads stop at their next queue
// operation, so the delay is about the time one item takes; threads that have not ended
// within 2 s (blocked on a stalled file) are left to the end of the process, which then comes
// at once, as does a second signal. The end by this deadline writes one line to standard
// error, "Threads still busy 2 s after the stop request were left to the end of the process"
// (left out where standard error could not take it at once). A build under the thread
// sanitizer, whose code runs many times slower, gives the threads 30 s instead.
//
// The state is process-wide (the signal handlers need it): the first signal's number and the
// pipe of the armed watcher, both readable from a handler.
#include <functional>
#include <thread>
#include <vector>

namespace helper::interrupt {

// Installs the handlers of the five signals. Called once, at the start of the process.
void install_handlers();

// The number of the first of these signals the process received; 0 when none.
int received_signal() noexcept;
// Whether a signal ends the run: from the moment it claims the end, a step that its claim
// keeps from happening (the output taking its name) is not an error of the run.
bool interrupted() noexcept;

// Ends the process with 128 + the received signal's number when one was received (the
// temporary output files are already gone); returns otherwise.
void end_process_if_interrupted();

// While it exists, the first signal calls each of `stops` on a thread of its own (the watcher)
// instead of ending the process. Together they must make the run's threads end (the
// cancellers of their queues). When no watcher thread can be started, signals end the process
// at once, as without this object.
class StopOnInterrupt {
 public:
  explicit StopOnInterrupt(std::vector<std::function<void()>> stops);
  ~StopOnInterrupt();
  StopOnInterrupt(const StopOnInterrupt&) = delete;
  StopOnInterrupt& operator=(const StopOnInterrupt&) = delete;

 private:
  void watch();

  std::vector<std::function<void()>> stops_;
  int read_fd_ = -1;
  int write_fd_ = -1;
  std::thread watcher_;
};

}  // namespace helper::interrupt
