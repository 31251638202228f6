// How a run ends by a signal while calls of its own are held (quorvel_testing::HeldRun), as
// on a file system that hangs or a loaded machine that delays a thread: a held write of the
// stop deadline's line keeps no second signal out; without a signal thread, a signal still
// waits for the output's create and rename steps; and a SIGPIPE ends the run without an error
// in its log or on standard error. A run that ends with no "released" line in the hold's log
// did not wait for the held call.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "quorvel_testing/held_run.hpp"
#include "quorvel_testing/run_command.hpp"
#include "quorvel_testing/signals.hpp"
#include "support/output_lifecycle.hpp"

namespace fs = std::filesystem;

namespace {

using namespace output_lifecycle;
using quorvel_testing::HeldRun;
using quorvel_testing::read_file;

// A hold that outlasts every end the tests wait for.
const std::string kLongHold = "20000";

class HeldCallSignalEnds : public OutputLifecycle {
 protected:
  // `args` run in the test's folder with the calls of `held_calls` held; the log beside it.
  HeldRun start(const std::string& held_calls, const std::vector<std::string>& args) const {
    return HeldRun(out_, QUORVEL_HELD_CALLS_LIBRARY, held_calls, out_.string() + ".held.log", QUORVEL_EXECUTABLE,
                   args);
  }
};

}  // namespace

// A multi-threaded run whose writer is held in a write to the temporary file ends by its stop
// deadline; the write of the line that says so is held too (standard error on a file system
// that hangs). A second signal still ends the run at once with its own status; without one,
// the run ends after a bounded wait for the line. Neither waits for a held call.
TEST_F(HeldCallSignalEnds, AHeldWriteOfTheStopDeadlinesLineKeepsNoSignalOut) {
  struct Case {
    RunOf run;
    int second;  // 0: none
  };
  const std::vector<Case> cases = {
      {{align("out.json", "4"), "out.json"}, SIGINT},
      {{align("out.json", "4"), "out.json"}, 0},
      {{reformat("out.tsv", "4"), "out.tsv"}, SIGHUP},
      {{reformat("out.tsv", "4"), "out.tsv"}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(describe(c.run) + (c.second != 0 ? " second signal " + std::to_string(c.second) : " one signal"));
    prepare_for(c.run);
    HeldRun run = start("write/tmp#1=" + kLongHold + ",write~Threads still busy=" + kLongHold, c.run.args);
    ASSERT_TRUE(run.wait_until_held("write")) << run.err();
    run.signal(SIGTERM);
    ASSERT_TRUE(run.wait_until_held("write", 2)) << run.err();  // the line
    if (c.second != 0) run.signal(c.second);
    EXPECT_EQ(run.wait(), 128 + (c.second != 0 ? c.second : SIGTERM)) << run.err();
    EXPECT_FALSE(run.waited_for_a_held_call()) << run.log();
    EXPECT_EQ(names_in(out_), (std::set<std::string>{".stderr", ".stdout"}));
  }
}

// Where no signal thread can be started (a process limit reached: thread starts fail), a
// signal that lands while the temporary file is created and listed, or while the output takes
// its name (the call held once it has been made), waits for that step: the run ends with the
// signal's status and leaves no temporary file, or has completed and ends with 0 and the new
// output. With one thread the signal waits on the run's only thread; with four (only the signal
// thread fails to start) it lands on another thread of the run. Each run is checked to have no
// signal thread: with one, the signal would wait the same.
TEST_F(HeldCallSignalEnds, WithoutASignalThreadASignalWaitsForTheCreateAndRenameSteps) {
  struct Case {
    std::string held_calls;
    std::string call;
    RunOf run;
    bool completes;  // the step completes the run (a rename)
  };
  // On the run's only thread, the hold ends once the signal waits there; on another thread the
  // signal cannot be seen from the held one, which is held for a while instead.
  const std::string no_threads = "pthread_create=!11,";
  const std::string no_signal_thread = "pthread_create#1=!11,";
  const std::string short_hold = "1500";
  const std::vector<Case> cases = {
      {no_threads + "open/tmp=+" + kLongHold, "open", {align("out.json", "1"), "out.json"}, false},
      {no_threads + "open/tmp=+" + kLongHold, "open",
       {with(reformat("out.parquet", "1"), {"--force-overwrite"}), "out.parquet"}, false},
      {no_signal_thread + "open/tmp=+" + short_hold, "open", {align("out.parquet", "4"), "out.parquet"}, false},
      // A new output takes its name without replacing (renameat2), a replacement by rename.
      {no_threads + "renameat2/tmp=+" + kLongHold, "renameat2", {align("out.json", "1"), "out.json"}, true},
      {no_threads + "rename/tmp=+" + kLongHold, "rename",
       {with(reformat("out.tsv", "1"), {"--force-overwrite"}), "out.tsv"}, true},
      {no_signal_thread + "rename/tmp=+" + short_hold, "rename",
       {with(reformat("out.parquet", "4"), {"--force-overwrite"}), "out.parquet"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.held_calls + ": " + describe(c.run));
    const bool replacing = prepare_for(c.run);
    HeldRun run = start(c.held_calls, c.run.args);
    ASSERT_TRUE(run.wait_until_held(c.call)) << run.err();
    EXPECT_TRUE(quorvel_testing::hears_signals_without_a_signal_thread(run.pid()))
        << "the run has a signal thread: the fallback without one is not what was tested";
    run.signal(SIGTERM);
    EXPECT_EQ(run.wait(), c.completes ? 0 : 128 + SIGTERM) << run.err();
    std::set<std::string> left{".stderr", ".stdout"};
    if (c.completes || replacing) left.insert(c.run.output);
    EXPECT_EQ(names_in(out_), left);
    if (c.completes || replacing) {
      EXPECT_EQ(read_file(out_ / c.run.output) == "old", !c.completes);
    }
    EXPECT_EQ(run.err(), "");
  }
}

// A SIGPIPE ends the run with status 141 and says nothing more: no ERROR line in its log, nothing
// on standard error. It comes from a write to an output whose reader has gone (a FIFO read a
// little, then closed), or is sent while the run initialises (the input's open is held, and
// the output's creation then finds the run ending). With one thread, the signal thread is held
// as it ends the process (its first _exit, as on a loaded machine), so that the run's own
// thread goes on meanwhile.
TEST_F(HeldCallSignalEnds, ASigpipeEndsTheRunWithoutAnErrorInItsLog) {
  struct Case {
    RunOf run;
    std::string held_calls;
    bool reader_gone;  // else SIGPIPE is sent
  };
  const std::string signal_thread_held = "_exit#1=" + kLongHold;
  const std::vector<Case> cases = {
      {{align("out.json", "1"), "out.json"}, signal_thread_held, true},
      {{align("out.json", "4"), "out.json"}, "", true},
      {{reformat("out.tsv", "1"), "out.tsv"}, signal_thread_held, true},
      {{reformat("out.tsv", "4"), "out.tsv"}, "", true},
      {{align("out.json", "1"), "out.json"}, signal_thread_held + ",open~" + kBamName + "=1000", false},
      {{align("out.parquet", "4"), "out.parquet"}, signal_thread_held + ",open~" + kBamName + "=1000", false},
      {{reformat("out.parquet", "1"), "out.parquet"}, signal_thread_held + ",open~full.parquet=1000", false},
      {{reformat("out.tsv", "4"), "out.tsv"}, signal_thread_held + ",open~full.parquet=1000", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(describe(c.run) + (c.reader_gone ? " reader gone" : " SIGPIPE sent"));
    prepare_for(c.run);
    const auto args = with(c.run.args, {"--force-overwrite", "--log-level", "error", "--log-path", "run.log"});
    std::set<std::string> left{".stderr", ".stdout", "run.log"};
    if (c.reader_gone) {
      ASSERT_EQ(::mkfifo((out_ / c.run.output).c_str(), 0600), 0);
      left.insert(c.run.output);
      const int reader = ::open((out_ / c.run.output).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
      ASSERT_GE(reader, 0);
      HeldRun run = start(c.held_calls, args);
      // Some of the output arrives, then the reader goes.
      bool received = false;
      const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (!received && std::chrono::steady_clock::now() < end && !run.ended()) {
        char byte = 0;
        received = ::read(reader, &byte, 1) == 1;
        if (!received) std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
      ::close(reader);
      ASSERT_TRUE(received) << run.err();
      EXPECT_EQ(run.wait(), 128 + SIGPIPE) << run.err();
      EXPECT_EQ(run.err(), "");
    } else {
      HeldRun run = start(c.held_calls, args);
      ASSERT_TRUE(run.wait_until_held("open")) << run.err();
      run.signal(SIGPIPE);
      EXPECT_EQ(run.wait(), 128 + SIGPIPE) << run.err();
      EXPECT_EQ(run.err(), "");
    }
    EXPECT_EQ(read_file(out_ / "run.log"), "");
    EXPECT_EQ(names_in(out_), left);
  }
}
