// A reader that has gone fails every write made to it after it has gone, and each such write
// raises SIGPIPE again: the rest of a partial write, the next record, another thread's write.
// That is one end of the run, however many writes see it: the run stops its threads as for a
// first signal. A signal that another process sends is still a second signal. Each case runs
// in a child process of its own, since the signal thread and the received signal are
// process-wide.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "helper/interrupt.hpp"
#include "helper/signal_gate.hpp"
#include "quorvel_testing/signal_defaults.hpp"
#include "quorvel_testing/thread_limit.hpp"

// The cases start from the default dispositions, whatever the launcher of the tests ignored.
[[maybe_unused]] static const bool default_signals = (quorvel_testing::restore_default_signals(), true);

namespace {

// The status of a case whose run went on to its own end, past every write that failed.
constexpr int kWentOn = 7;

// A pipe whose reader has gone: each write to it fails and raises SIGPIPE on the writing thread.
int pipe_without_reader() {
  int fds[2];
  if (::pipe(fds) != 0) ::_exit(1);
  ::close(fds[0]);
  return fds[1];
}

void write_to(int fd) { [[maybe_unused]] const ssize_t n = ::write(fd, "x", 1); }

// Waits until `done` holds (the signal thread has called the run's stop), for at most 10 s.
void wait_until(const std::atomic<bool>& done) {
  for (int i = 0; i < 10000 && !done.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (!done.load()) ::_exit(4);
}

// Gives the signal thread the time to end the process, were a signal to end it.
void leave_time_to_the_signal_thread() { std::this_thread::sleep_for(std::chrono::milliseconds(300)); }

// What comes after the first write that finds the reader gone, once the signal thread has
// begun to stop the run.
enum class Then { SameThreadWritesAgain, AnotherThreadWrites };

// A run with its stop armed: a write finds the reader gone, and once the run is being stopped,
// another write does. The run goes on to its own end (status kWentOn) with the end claimed by
// SIGPIPE; a second signal would have ended it at once with 141.
[[noreturn]] void write_twice_to_a_reader_that_has_gone(Then then) {
  helper::interrupt::install_handlers();
  std::atomic<bool> stopped{false};
  helper::interrupt::StopOnInterrupt stop({[&stopped] { stopped.store(true); }});
  const int fd = pipe_without_reader();
  std::thread writer([fd] { write_to(fd); });
  writer.join();
  wait_until(stopped);
  if (then == Then::SameThreadWritesAgain) {
    write_to(fd);
  } else {
    std::thread other([fd] { write_to(fd); });
    other.join();
  }
  leave_time_to_the_signal_thread();
  stop.disarm();
  ::_exit(helper::interrupt::received_signal() == SIGPIPE ? kWentOn : 3);
}

// A signal from outside first (SIGTERM), then a write that finds the reader gone: the write's
// SIGPIPE is explained by the end under way and adds nothing.
[[noreturn]] void write_to_a_reader_that_has_gone_after_a_signal() {
  helper::interrupt::install_handlers();
  std::atomic<bool> stopped{false};
  helper::interrupt::StopOnInterrupt stop({[&stopped] { stopped.store(true); }});
  ::kill(::getpid(), SIGTERM);
  wait_until(stopped);
  std::thread writer([fd = pipe_without_reader()] { write_to(fd); });
  writer.join();
  leave_time_to_the_signal_thread();
  stop.disarm();
  ::_exit(helper::interrupt::received_signal() == SIGTERM ? kWentOn : 3);
}

}  // namespace

TEST(InterruptBrokenPipe, EveryWriteToAReaderThatHasGoneIsOneEndOfTheRun) {
  EXPECT_EXIT(write_twice_to_a_reader_that_has_gone(Then::SameThreadWritesAgain), ::testing::ExitedWithCode(kWentOn),
              "^$");
  EXPECT_EXIT(write_twice_to_a_reader_that_has_gone(Then::AnotherThreadWrites), ::testing::ExitedWithCode(kWentOn),
              "^$");
  EXPECT_EXIT(write_to_a_reader_that_has_gone_after_a_signal(), ::testing::ExitedWithCode(kWentOn), "^$");
}

namespace {

// A run whose stop does not make it end (its thread sleeps): a write finds the reader gone,
// then another process sends `second`, which ends the run at once with its status. Without it,
// the stop deadline would end the run 2 s later, saying so on standard error.
[[noreturn]] void signal_from_another_process_after_a_reader_gone(int second) {
  // The sender is forked before this process starts a thread; it sends once told to.
  const pid_t self = ::getpid();
  int go[2];
  if (::pipe(go) != 0) ::_exit(1);
  if (::fork() == 0) {
    ::close(go[1]);
    char byte = 0;
    if (::read(go[0], &byte, 1) == 1) ::kill(self, second);
    ::_exit(0);
  }
  ::close(go[0]);
  helper::interrupt::install_handlers();
  std::atomic<bool> stopped{false};
  helper::interrupt::StopOnInterrupt stop({[&stopped] { stopped.store(true); }});
  write_to(pipe_without_reader());
  wait_until(stopped);
  if (::write(go[1], "s", 1) != 1) ::_exit(1);
  std::this_thread::sleep_for(std::chrono::seconds(10));
  ::_exit(2);
}

}  // namespace

TEST(InterruptBrokenPipe, ASignalFromAnotherProcessAfterAReaderGoneEndsTheRunAtOnce) {
  for (const int second : {SIGPIPE, SIGTERM}) {
    SCOPED_TRACE(second);
    EXPECT_EXIT(signal_from_another_process_after_a_reader_gone(second), ::testing::ExitedWithCode(128 + second), "^$");
  }
}

namespace {

// Without a signal thread (no thread can be started): once the output is complete, a reader
// that has gone is no end of the run, however many writes find it gone; the run goes on to its
// own end (with its summary). A second signal from another process still ends it at once.
[[noreturn]] void write_twice_after_the_output_is_complete_without_a_signal_thread(bool then_a_signal) {
  if (!quorvel_testing::forbid_thread_starts()) ::_exit(77);
  helper::interrupt::install_handlers();
  {
    helper::signal_gate::Transition transition;
    transition.settle();
  }
  const int fd = pipe_without_reader();
  write_to(fd);
  write_to(fd);
  if (then_a_signal) {
    // A process cannot be started either: the signal comes from this one, as a SIGTERM.
    ::kill(::getpid(), SIGTERM);
    std::this_thread::sleep_for(std::chrono::seconds(10));
  }
  ::_exit(kWentOn);
}

}  // namespace

TEST(InterruptBrokenPipe, WithoutASignalThreadAReaderGoneAfterTheOutputIsCompleteIsNoEnd) {
  EXPECT_EXIT(write_twice_after_the_output_is_complete_without_a_signal_thread(false),
              ::testing::ExitedWithCode(kWentOn), "^$");
  // The output is complete: a second signal ends the run at once with status 0.
  EXPECT_EXIT(write_twice_after_the_output_is_complete_without_a_signal_thread(true), ::testing::ExitedWithCode(0),
              "^$");
}
