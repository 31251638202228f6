// The signals that end a run: each case runs in a child process of its own, since the signal
// thread and the received signal are process-wide. Signals are sent to the process, as a
// terminal or `kill` sends them.
#include "helper/interrupt.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "helper/atomic_output.hpp"
#include "helper/channel.hpp"
#include "helper/signal_gate.hpp"
#include "quorvel_testing/signal_defaults.hpp"
#include "quorvel_testing/signals.hpp"
#include "quorvel_testing/temp_dir.hpp"

namespace fs = std::filesystem;

// The handlers keep a signal ignored at the start ignored: the cases (child processes of this
// one) start from the default dispositions, whatever the launcher of the tests ignored.
[[maybe_unused]] static const bool default_signals = (quorvel_testing::restore_default_signals(), true);

namespace {

// Gives the signal thread the time to end the process; a process still there ends with 2.
[[noreturn]] void wait_for_the_end() {
  std::this_thread::sleep_for(std::chrono::seconds(10));
  ::_exit(2);
}

// Holds every signal on the calling thread, as a thread in an uninterruptible system call
// (an fsync on a file system that hangs) does: no handler can run on it.
void hold_every_signal_here() {
  sigset_t all;
  sigfillset(&all);
  ::pthread_sigmask(SIG_BLOCK, &all, nullptr);
}

// Writes to a pipe whose reader has gone: the write raises SIGPIPE on this thread.
void write_to_a_pipe_without_reader() {
  int fds[2];
  if (::pipe(fds) != 0) ::_exit(1);
  ::close(fds[0]);
  [[maybe_unused]] const ssize_t n = ::write(fds[1], "x", 1);
}

}  // namespace

TEST(Interrupt, EachSignalRemovesTheTemporaryFilesAndEndsWithItsStatus) {
  quorvel_testing::TempDir dir("quorvel_interrupt");
  for (const int signal_number : {SIGHUP, SIGINT, SIGQUIT, SIGPIPE, SIGTERM}) {
    SCOPED_TRACE(signal_number);
    EXPECT_EXIT(
        {
          helper::interrupt::install_handlers();
          auto file = helper::atomic_output::AtomicOutputFile::create(dir / "out.json", false);
          if (!file || !fs::exists(file->write_path())) ::_exit(1);
          ::kill(::getpid(), signal_number);
          wait_for_the_end();
        },
        ::testing::ExitedWithCode(128 + signal_number), "");
    EXPECT_TRUE(fs::is_empty(dir.path()));
  }
  // SIGPIPE raised by a write goes to the writing thread, not to the process.
  EXPECT_EXIT(
      {
        helper::interrupt::install_handlers();
        auto file = helper::atomic_output::AtomicOutputFile::create(dir / "out.json", false);
        if (!file) ::_exit(1);
        write_to_a_pipe_without_reader();
        if (!helper::interrupt::interrupted()) ::_exit(3);  // the failed write is the run's end
        wait_for_the_end();
      },
      ::testing::ExitedWithCode(128 + SIGPIPE), "");
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

// A first signal ends the run whatever its only thread is blocked in; a second one once the
// output is complete (the run making its name last on disk) ends it at once with status 0.
TEST(Interrupt, ASignalEndsTheRunWhateverItsOnlyThreadIsBlockedIn) {
  quorvel_testing::TempDir dir("quorvel_interrupt");
  EXPECT_EXIT(
      {
        helper::interrupt::install_handlers();
        auto file = helper::atomic_output::AtomicOutputFile::create(dir / "out.json", false);
        if (!file) ::_exit(1);
        hold_every_signal_here();
        ::kill(::getpid(), SIGTERM);
        wait_for_the_end();
      },
      ::testing::ExitedWithCode(128 + SIGTERM), "");
  EXPECT_TRUE(fs::is_empty(dir.path()));
  EXPECT_EXIT(
      {
        helper::interrupt::install_handlers();
        auto file = helper::atomic_output::AtomicOutputFile::create(dir / "out.json", false);
        if (!file || ::write(file->fd(), "{}\n", 3) != 3 || !file->commit()) ::_exit(1);
        hold_every_signal_here();
        ::kill(::getpid(), SIGTERM);
        ::kill(::getpid(), SIGHUP);
        wait_for_the_end();
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_EQ(quorvel_testing::read_file(dir / "out.json"), "{}\n");
}

TEST(Interrupt, ASignalIgnoredAtTheStartStaysIgnored) {
  EXPECT_EXIT(
      {
        ::signal(SIGPIPE, SIG_IGN);
        helper::interrupt::install_handlers();
        ::raise(SIGPIPE);
        ::_exit(helper::interrupt::interrupted() ? 1 : 3);
      },
      ::testing::ExitedWithCode(3), "");
}

namespace {

// A consumer blocked on a queue whose sender is still there, stopped by SIGTERM.
[[noreturn]] void stop_a_run_with_a_signal() {
  helper::interrupt::install_handlers();
  auto channel = helper::channel::bounded<int>(1);
  auto& tx = channel.first;
  auto& rx = channel.second;
  bool stopped = false;
  {
    helper::interrupt::StopOnInterrupt stop({rx.canceller()});
    std::thread consumer([r = rx]() mutable {
      if (r.recv()) ::_exit(1);
    });
    ::kill(::getpid(), SIGTERM);
    consumer.join();
    stopped = !tx.send(1).has_value() && helper::interrupt::received_signal() == SIGTERM;
  }  // the watcher is joined
  if (stopped) helper::interrupt::end_process_if_interrupted();
  ::_exit(2);
}

enum class StandardError { Kept, Stalled, ReaderGone };

// Points standard error at a pipe that is full (its reader never reads) or whose reader has
// gone; false when it cannot.
bool redirect_standard_error(StandardError to) {
  int fds[2];
  if (::pipe2(fds, O_NONBLOCK) != 0) return false;
  if (to == StandardError::Stalled) {
    const char block[4096] = {};
    while (::write(fds[1], block, sizeof block) > 0) {
    }
    // From now on a write waits for room, as on a pipe whose reader has stalled.
    if (::fcntl(fds[1], F_SETFL, 0) != 0) return false;
  } else {
    ::close(fds[0]);
  }
  return ::dup2(fds[1], STDERR_FILENO) == STDERR_FILENO;
}

// A thread blocked outside any queue (here on a pipe nobody writes to) does not stop: the
// process ends by the stop deadline, with the signal's status, whatever standard error is.
[[noreturn]] void stop_a_run_whose_thread_does_not_stop(StandardError standard_error) {
  ::alarm(60);  // a run that the deadline fails to end ends by SIGALRM instead of hanging
  helper::interrupt::install_handlers();
  int never_written[2];
  if (::pipe(never_written) != 0) ::_exit(1);
  if (standard_error != StandardError::Kept && !redirect_standard_error(standard_error)) ::_exit(1);
  {
    helper::interrupt::StopOnInterrupt stop({[] {}});
    std::thread blocked([fd = never_written[0]] {
      char byte = 0;
      [[maybe_unused]] const ssize_t n = ::read(fd, &byte, 1);
    });
    ::kill(::getpid(), SIGINT);
    blocked.join();
  }
  ::_exit(2);
}

}  // namespace

TEST(Interrupt, ARunWithThreadsIsStoppedAndEndsWithTheSignalsStatus) {
  // Stopped in time, the run writes nothing.
  EXPECT_EXIT(stop_a_run_with_a_signal(), ::testing::ExitedWithCode(128 + SIGTERM), "^$");
}

TEST(Interrupt, ARunEndedByTheStopDeadlineSaysSo) {
  EXPECT_EXIT(stop_a_run_whose_thread_does_not_stop(StandardError::Kept), ::testing::ExitedWithCode(128 + SIGINT),
              "^Threads still busy [0-9]+ s after the stop request were left to the end of the process\n$");
  // Where the line cannot be written at once, the run ends all the same, with the same status.
  for (const auto standard_error : {StandardError::Stalled, StandardError::ReaderGone}) {
    SCOPED_TRACE(static_cast<int>(standard_error));
    EXPECT_EXIT(stop_a_run_whose_thread_does_not_stop(standard_error), ::testing::ExitedWithCode(128 + SIGINT), "");
  }
}

namespace {

// A signal that comes while the output changes state waits for the change to end. Here the
// change writes a marker file after a pause, which must therefore exist once the process has
// ended with the signal's status.
[[noreturn]] void signal_during_a_transition(const fs::path& marker) {
  helper::interrupt::install_handlers();
  {
    helper::signal_gate::Transition transition;
    ::kill(::getpid(), SIGTERM);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::ofstream(marker) << "done";
  }
  wait_for_the_end();
}

// Once the output has its name, a first signal changes nothing: the run goes on (and ends
// here with 0, or with 1 when it took itself for interrupted).
[[noreturn]] void signal_after_the_output_is_in_place() {
  helper::interrupt::install_handlers();
  {
    helper::signal_gate::Transition transition;
    transition.settle();
  }
  ::kill(::getpid(), SIGINT);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ::_exit(helper::interrupt::interrupted() ? 1 : 0);
}

// An output written directly (a FIFO here) is complete once its data is all written, before
// any commit: a first signal from then on changes nothing either.
[[noreturn]] void signal_after_a_direct_output_has_its_data(const fs::path& fifo) {
  helper::interrupt::install_handlers();
  if (::mkfifo(fifo.c_str(), 0600) != 0 || ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK) < 0) ::_exit(3);
  auto file = helper::atomic_output::AtomicOutputFile::create(fifo, true);
  if (!file || file->write_last(file->fd(), "data", 4) != 0) ::_exit(4);
  ::kill(::getpid(), SIGTERM);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  if (!file->commit()) ::_exit(5);
  ::_exit(helper::interrupt::interrupted() ? 1 : 0);
}

// The reader of an output written directly has gone when its last write is made: the SIGPIPE
// that the write raises ends the run (the stop armed keeps the signal thread from ending the
// process at once), and the failed write is not an error of the run.
[[noreturn]] void last_write_to_a_reader_that_has_gone(const fs::path& fifo) {
  helper::interrupt::install_handlers();
  helper::interrupt::StopOnInterrupt stop({[] {}});
  if (::mkfifo(fifo.c_str(), 0600) != 0) ::_exit(3);
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  auto file = helper::atomic_output::AtomicOutputFile::create(fifo, true);
  if (reader < 0 || !file) ::_exit(4);
  ::close(reader);
  if (file->write_last(file->fd(), "data", 4) != 0) ::_exit(5);
  if (!helper::interrupt::interrupted() || file->commit()) ::_exit(6);
  stop.disarm();
  helper::interrupt::end_process_if_interrupted();
  ::_exit(7);
}

}  // namespace

TEST(Interrupt, ASignalWaitsForAnOutputStateChangeAndIsDroppedOnceTheOutputIsInPlace) {
  quorvel_testing::TempDir dir("quorvel_interrupt");
  EXPECT_EXIT(signal_during_a_transition(dir / "marker"), ::testing::ExitedWithCode(128 + SIGTERM), "");
  EXPECT_TRUE(fs::exists(dir / "marker"));
  EXPECT_EXIT(signal_after_the_output_is_in_place(), ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(signal_after_a_direct_output_has_its_data(dir / "out.fifo"), ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(last_write_to_a_reader_that_has_gone(dir / "gone.fifo"), ::testing::ExitedWithCode(128 + SIGPIPE), "");
}

namespace {

// An output state change that hangs (a rename on a stalled file system, here a pause of 5 s
// that would end with the output in place) on the process's main thread, with or without
// another thread of the run beside it. Another process sends SIGTERM, which waits for the
// change, then SIGINT: that ends the process at once with its status, removing the temporary
// files, and the change never completes (its marker file is not written).
[[noreturn]] void second_signal_during_a_hanging_transition(const fs::path& dir, bool other_thread) {
  // The process that sends the signals is forked before this one starts a thread: a child of a
  // process with several threads may make only async-signal-safe calls, and the sender reads
  // /proc. It waits for the change to start.
  const pid_t self = ::getpid();
  int start[2];
  if (::pipe(start) != 0) ::_exit(3);
  if (::fork() == 0) {
    ::close(start[1]);
    char byte = 0;
    if (::read(start[0], &byte, 1) == 1 &&
        quorvel_testing::send_signal_and_wait_until_its_handler_waits(self, SIGTERM)) {
      ::kill(self, SIGINT);
    }
    ::_exit(0);
  }
  ::close(start[0]);
  helper::interrupt::install_handlers();
  auto file = helper::atomic_output::AtomicOutputFile::create(dir / "out.json", false);
  if (!file) ::_exit(3);
  std::jthread idle;
  if (other_thread) {
    idle = std::jthread([](std::stop_token stop) {
      while (!stop.stop_requested()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
  }
  {
    helper::signal_gate::Transition transition;
    if (::write(start[1], "s", 1) != 1) ::_exit(3);
    std::this_thread::sleep_for(std::chrono::seconds(5));
    std::ofstream(dir / "marker") << "done";
    transition.settle();
  }
  ::_exit(0);
}

}  // namespace

TEST(Interrupt, ASecondSignalWhileTheFirstWaitsForAnOutputStateChangeEndsTheProcessAtOnce) {
  for (const bool other_thread : {false, true}) {
    SCOPED_TRACE(other_thread ? "another thread beside" : "the main thread alone");
    quorvel_testing::TempDir dir("quorvel_interrupt");
    EXPECT_EXIT(second_signal_during_a_hanging_transition(dir.path(), other_thread),
                ::testing::ExitedWithCode(128 + SIGINT), "");
    EXPECT_TRUE(fs::is_empty(dir.path()));
  }
}
