// Runs ended by a signal: interrupted while they work, or while the output is created, is
// synchronised or takes its name (under strace, which delays those system calls), by a second
// signal while the first waits, and after a direct output (a FIFO) is complete. None of them
// may leave a temporary file, or a file under the output's name that is not complete.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "quorvel_testing/run_command.hpp"
#include "quorvel_testing/temp_dir.hpp"
#include "quorvel_testing/traced_run.hpp"
#include "support/fifo_reader.hpp"
#include "support/output_lifecycle.hpp"

namespace {

using namespace output_lifecycle;
using quorvel_testing::lines_of;
using quorvel_testing::read_file;
using quorvel_testing::in_system_call;
using quorvel_testing::TracedRun;

// A running quorvel whose log goes to a pipe that the test reads only as far as it likes:
// once the pipe is full, the run waits in the middle of its work. (Threads of a multi-threaded
// run that wait on the log cannot stop at their queues: such a run ends by its stop deadline.)
class StalledRun {
 public:
  StalledRun(const fs::path& dir, std::vector<std::string> args)
      : dir_(dir), fifo_(open_log_fifo(dir / "log.fifo")), process_(dir, command(dir / "log.fifo", std::move(args))) {}
  ~StalledRun() {
    if (fifo_ >= 0) ::close(fifo_);
  }
  StalledRun(const StalledRun&) = delete;
  StalledRun& operator=(const StalledRun&) = delete;

  // Reads the log until a line holds `marker`; false when the run ends or 60 s pass first.
  bool read_until(const std::string& marker) {
    std::string log;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < end) {
      if (log.find(marker) != std::string::npos) return true;
      pollfd p{fifo_, POLLIN, 0};
      if (::poll(&p, 1, 100) > 0 && (p.revents & POLLIN) != 0) {
        char buf[4096];
        const ssize_t n = ::read(fifo_, buf, sizeof buf);
        if (n > 0) log.append(buf, static_cast<std::size_t>(n));
      }
      if (process_.ended()) return false;
    }
    return false;
  }

  // Sends the signal; the exit status, -1 when the run did not exit normally.
  int interrupt(int signal_number) {
    process_.signal(signal_number);
    return process_.wait();
  }

  std::string err() const { return read_file(dir_ / ".stderr"); }

 private:
  // A FIFO at `path`, opened for reading with a pipe as small as it gets.
  static int open_log_fifo(const fs::path& path) {
    EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0);
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    ::fcntl(fd, F_SETPIPE_SZ, 4096);
    return fd;
  }
  static std::vector<std::string> command(const fs::path& log, std::vector<std::string> args) {
    args.insert(args.begin(), QUORVEL_EXECUTABLE);
    args.insert(args.end(), {"--log-path", log.string()});
    return args;
  }

  fs::path dir_;
  int fifo_ = -1;
  quorvel_testing::SpawnedProcess process_;
};

}  // namespace

TEST_F(OutputLifecycle, AnInterruptedRunLeavesNothingUnderTheOutputsName) {
  struct Case {
    std::vector<std::string> args;
    std::string output;
    std::string marker;  // a log line written after the output was opened
    int signal_number;
  };
  const std::vector<Case> cases = {
      {with(align("out.json", "1"), {"--log-level", "trace"}), "out.json", "Starting alignment for read", SIGINT},
      {with(align("out.parquet", "4"), {"--log-level", "trace"}), "out.parquet", "Starting alignment for read",
       SIGTERM},
      {with(reformat("out.tsv", "1"), {"--log-level", "debug"}), "out.tsv", "Processing read", SIGTERM},
      {with(reformat("out.parquet", "4"), {"--log-level", "debug"}), "out.parquet", "Processing read", SIGINT},
      // A closed terminal, a quit key, a reader of standard error that has gone.
      {with(align("out.json", "1"), {"--log-level", "trace"}), "out.json", "Starting alignment for read", SIGHUP},
      {with(align("out.parquet", "4"), {"--log-level", "trace"}), "out.parquet", "Starting alignment for read",
       SIGQUIT},
      {with(align("out.json", "4"), {"--log-level", "trace"}), "out.json", "Starting alignment for read", SIGPIPE},
      {with(reformat("out.tsv", "4"), {"--log-level", "debug"}), "out.tsv", "Processing read", SIGHUP},
      {with(reformat("out.parquet", "1"), {"--log-level", "debug"}), "out.parquet", "Processing read", SIGQUIT},
      {with(reformat("out.tsv", "1"), {"--log-level", "debug"}), "out.tsv", "Processing read", SIGPIPE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.output + " " + c.args.back() + " signal " + std::to_string(c.signal_number));
    fs::remove_all(out_);
    fs::create_directories(out_);
    StalledRun run(out_, c.args);
    ASSERT_TRUE(run.read_until(c.marker)) << run.err();
    // The output is being written, under a temporary name.
    bool writing = false;
    for (const auto& name : names_in(out_)) writing = writing || name.starts_with("." + c.output + ".tmp-");
    EXPECT_TRUE(writing);
    EXPECT_EQ(run.interrupt(c.signal_number), 128 + c.signal_number) << run.err();
    EXPECT_EQ(names_in(out_), (std::set<std::string>{".stderr", ".stdout", "log.fifo"}));
  }
}

// A signal that lands after the run's last check for one, while the finished output is
// synchronised (its fsync is delayed), keeps the output from taking its name: the run ends
// with the signal's status, leaves nothing, and logs no error for the step it skipped.
TEST_F(OutputLifecycle, ASignalBeforeTheOutputTakesItsNameLogsNoError) {
  if (!quorvel_testing::strace_can_trace()) GTEST_SKIP() << "strace cannot trace here";
  const std::vector<RunOf> cases = {
      {with(align("out.json", "4"), {"--log-level", "error", "--log-path", "run.log"}), "out.json"},
      {with(reformat("out.tsv", "4"), {"--log-level", "error", "--log-path", "run.log"}), "out.tsv"},
      {with(align("out.parquet", "1"), {"--log-level", "error", "--log-path", "run.log"}), "out.parquet"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.output);
    fs::remove_all(out_);
    fs::create_directories(out_);
    TracedRun run(out_, "fsync", "inject=fsync:delay_enter=1500000", QUORVEL_EXECUTABLE, c.args);
    ASSERT_TRUE(run.wait_until([](pid_t pid) { return in_system_call(pid, {SYS_fsync}); })) << run.err();
    run.signal(SIGTERM);
    EXPECT_EQ(run.wait(), 128 + SIGTERM) << run.err();
    EXPECT_EQ(names_in(out_), (std::set<std::string>{".stderr", ".stdout", "run.log"}));
    EXPECT_EQ(read_file(out_ / "run.log"), "");
  }
}

// A signal that lands while the temporary output is being created (its open is delayed) still
// removes it, in single- and multi-threaded runs of both commands.
TEST_F(OutputLifecycle, ASignalWhileTheOutputIsCreatedLeavesNothing) {
  if (!quorvel_testing::strace_can_trace()) GTEST_SKIP() << "strace cannot trace here";
  const std::vector<RunOf> cases = {
      {align("out.json", "1"), "out.json"},
      {align("out.parquet", "4"), "out.parquet"},
      {reformat("out.tsv", "1"), "out.tsv"},
      {reformat("out.parquet", "4"), "out.parquet"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.output + " -t " + c.args.back());
    fs::remove_all(out_);
    fs::create_directories(out_);
    TracedRun run(out_, "openat", "inject=openat:delay_exit=200000", QUORVEL_EXECUTABLE, c.args);
    ASSERT_TRUE(run.wait_until([&](pid_t) { return temporary_output(out_, c.output).has_value(); })) << run.err();
    run.signal(SIGTERM);
    EXPECT_EQ(run.wait(), 128 + SIGTERM) << run.err();
    EXPECT_EQ(names_in(out_), (std::set<std::string>{".stderr", ".stdout"}));
  }
}

// A signal that lands while the output takes its name (the rename is delayed) waits for it:
// the run has completed and says so, and the replaced file is gone only then.
TEST_F(OutputLifecycle, ASignalWhileTheOutputTakesItsNameWaitsForIt) {
  if (!quorvel_testing::strace_can_trace()) GTEST_SKIP() << "strace cannot trace here";
  for (const auto& c : new_and_replacing_runs()) {
    SCOPED_TRACE(describe(c));
    prepare_for(c);
    TracedRun run(out_, "rename,renameat,renameat2", "inject=rename,renameat,renameat2:delay_enter=1000000",
                  QUORVEL_EXECUTABLE, c.args);
    ASSERT_TRUE(run.wait_until(renaming)) << run.err();
    run.signal(SIGTERM);
    EXPECT_EQ(run.wait(), 0) << run.err();
    EXPECT_EQ(names_in(out_), (std::set<std::string>{".stderr", ".stdout", c.output}));
    EXPECT_NE(read_file(out_ / c.output), "old");
  }
}

// A second signal while the output takes its name (the rename is delayed for seconds, as on a
// file system that hangs) ends the run at once, with its own status: the first waits for the
// rename, the second does not. The name then holds the old file or the complete new one, and
// no temporary file is left.
TEST_F(OutputLifecycle, ASecondSignalWhileTheOutputTakesItsNameEndsTheRun) {
  if (!quorvel_testing::strace_can_trace()) GTEST_SKIP() << "strace cannot trace here";
  for (const auto& c : new_and_replacing_runs()) {
    SCOPED_TRACE(describe(c));
    const bool replacing = prepare_for(c);
    // strace lets the process end only once the rename's delay is over: the status tells
    // whether the second signal ended the run (or the rename completed it).
    TracedRun run(out_, "rename,renameat,renameat2", "inject=rename,renameat,renameat2:delay_enter=5000000",
                  QUORVEL_EXECUTABLE, c.args);
    ASSERT_TRUE(run.wait_until(renaming)) << run.err();
    const auto temporary = temporary_output(out_, c.output);
    ASSERT_TRUE(temporary.has_value());
    const std::string complete = read_file(*temporary);
    EXPECT_TRUE(run.signal_until_its_handler_waits(SIGTERM));
    run.signal(SIGINT);
    EXPECT_EQ(run.wait(), 128 + SIGINT) << run.err();
    const auto names = names_in(out_);
    if (names.contains(c.output)) {
      const std::string final_content = read_file(out_ / c.output);
      EXPECT_TRUE(final_content == complete || (replacing && final_content == "old"));
      EXPECT_EQ(names, (std::set<std::string>{".stderr", ".stdout", c.output}));
    } else {
      EXPECT_FALSE(replacing);
      EXPECT_EQ(names, (std::set<std::string>{".stderr", ".stdout"}));
    }
  }
}

// An output written directly (a FIFO) has completed once its last byte is written: a signal
// after the reader has seen its end (the closes that follow it are delayed) changes nothing,
// and the run ends with status 0, as one whose output took its name.
TEST_F(OutputLifecycle, ASignalAfterADirectOutputIsCompleteIsDropped) {
  if (!quorvel_testing::strace_can_trace()) GTEST_SKIP() << "strace cannot trace here";
  // Runs whose output has the same size each time: one thread for Parquet (with more the
  // records come in any order), and align without its sampled rescaling.
  const std::vector<RunOf> cases = {
      {with(align("out.parquet", "1"), {"--rescale-max-len", "0"}), "out.parquet"},
      {with(align("out.json", "4"), {"--rescale-max-len", "0"}), "out.json"},
      {reformat("out.tsv", "4"), "out.tsv"},
      {reformat("out.parquet", "1"), "out.parquet"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(describe(c));
    fs::remove_all(out_);
    fs::create_directories(out_);
    // What the reader is to receive: as much as the same run writes into a file.
    fs::create_directories(out_ / "file");
    const auto reference = quorvel_testing::run_command(out_ / "file", QUORVEL_EXECUTABLE, c.args);
    ASSERT_EQ(reference.status, 0) << reference.err;
    const auto expected_size = fs::file_size(out_ / "file" / c.output);

    ASSERT_EQ(::mkfifo((out_ / c.output).c_str(), 0600), 0);
    const int reader = ::open((out_ / c.output).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    TracedRun run(out_, "close", "inject=close:delay_exit=100000", QUORVEL_EXECUTABLE,
                  with(c.args, {"--force-overwrite"}));
    std::uintmax_t received = 0;
    const bool ended = run.wait_until([&](pid_t) {
      char buf[65536];
      const ssize_t n = ::read(reader, buf, sizeof buf);
      if (n > 0) received += static_cast<std::uintmax_t>(n);
      return n == 0 && received > 0;  // every writer has closed it
    });
    ::close(reader);
    ASSERT_TRUE(ended) << run.err();
    run.signal(SIGTERM);
    EXPECT_EQ(run.wait(), 0) << run.err();
    EXPECT_EQ(received, expected_size);
  }
}

// A signal before the last byte of an output written directly (a FIFO) has reached its reader
// ends the run with the signal's status: the status says whether the reader got every byte.
// The reader stops when it holds 30% of the output, its FIFO made as small as the system allows
// so that the run is at most that far ahead: the last byte is still to be written when the
// signal comes. Then the reader either waits for the run's end, which a reader that has stopped
// reading does not hold up (no stop deadline), and reads what is left: never the whole output;
// or it reads on at once, as a reader that keeps reading: the run may then complete before the
// signal is heard, and ends with status 0 exactly when the reader got every byte.
TEST_F(OutputLifecycle, ASignalBeforeADirectOutputHasItsLastByteEndsTheRunWithoutIt) {
  // Runs whose output has the same size each time: one thread for Parquet (with more the
  // records come in any order), and align without its sampled rescaling.
  const std::vector<RunOf> runs = {
      {with(align("out.json", "1"), {"--rescale-max-len", "0"}), "out.json"},
      {with(align("out.json", "4"), {"--rescale-max-len", "0"}), "out.json"},
      {with(align("out.parquet", "1"), {"--rescale-max-len", "0"}), "out.parquet"},
      {reformat("out.tsv", "1"), "out.tsv"},
      {reformat("out.tsv", "4"), "out.tsv"},
      {reformat("out.parquet", "1"), "out.parquet"},
  };
  for (const bool reads_on : {false, true}) {
    for (const auto& r : runs) {
      SCOPED_TRACE((reads_on ? "the reader reads on: " : "the reader waits for the end: ") + describe(r));
      fs::remove_all(out_);
      fs::create_directories(out_ / "file");
      // What the reader is to receive: as much as the same run writes into a file.
      const auto reference = quorvel_testing::run_command(out_ / "file", QUORVEL_EXECUTABLE, r.args);
      ASSERT_EQ(reference.status, 0) << reference.err;
      const auto expected_size = fs::file_size(out_ / "file" / r.output);
      fs::remove_all(out_ / "file");

      FifoReader reader(out_ / r.output);
      ASSERT_TRUE(reader.open());
      const std::uintmax_t buffer = reader.shrink();
      ASSERT_GT(buffer, 0u);
      const std::uintmax_t stop_at = expected_size * 3 / 10;
      ASSERT_LT(stop_at + buffer, expected_size);
      std::vector<std::string> argv = with(r.args, {"--force-overwrite"});
      argv.insert(argv.begin(), QUORVEL_EXECUTABLE);
      quorvel_testing::SpawnedProcess run(out_, argv);
      const auto ended = [&run] { return run.ended(); };
      ASSERT_TRUE(reader.read_until(stop_at, ended)) << read_file(out_ / ".stderr");
      ASSERT_EQ(reader.received(), stop_at);
      run.signal(SIGTERM);
      if (reads_on) {
        ASSERT_TRUE(reader.read_to_end(ended));
        const int status = run.wait();
        EXPECT_TRUE(status == 0 || status == 128 + SIGTERM) << status;
        EXPECT_EQ(status == 0, reader.received() == expected_size)
            << "status " << status << ", " << reader.received() << " of " << expected_size << " bytes";
      } else {
        EXPECT_EQ(run.wait(), 128 + SIGTERM);
        ASSERT_TRUE(reader.read_to_end(ended));
        EXPECT_LT(reader.received(), expected_size);
        EXPECT_EQ(read_file(out_ / ".stderr"), "");
      }
      EXPECT_EQ(names_in(out_), (std::set<std::string>{".stderr", ".stdout", r.output}));
    }
  }
}
