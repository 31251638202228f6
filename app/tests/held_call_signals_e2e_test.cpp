// Ending signals while a call of the run is held, as on a file system that hangs
// (quorvel_testing::HeldRun): the held thread can run no signal handler, and a run that ends
// with no "released" line in the hold's log did not wait for the call. Each case runs single-
// and multi-threaded.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "quorvel_testing/held_run.hpp"
#include "quorvel_testing/run_command.hpp"
#include "quorvel_testing/unprivileged.hpp"
#include "support/fifo_reader.hpp"
#include "support/output_lifecycle.hpp"

namespace fs = std::filesystem;

namespace {

using namespace output_lifecycle;
using quorvel_testing::HeldRun;
using quorvel_testing::read_file;

// How long a call is held: well beyond the stop deadline (2 s) of a multi-threaded run.
const std::string kHoldMs = "8000";

// The line a multi-threaded run writes when its stop deadline ends it.
constexpr const char* kDeadlineLine =
    "Threads still busy 2 s after the stop request were left to the end of the process\n";

class HeldCallSignals : public OutputLifecycle {
 protected:
  // `c` run in the test's folder with the calls of `held_calls` held; its log beside the folder.
  HeldRun start(const std::string& held_calls, const RunOf& c) const {
    return HeldRun(out_, QUORVEL_HELD_CALLS_LIBRARY, held_calls, out_.string() + ".held.log", QUORVEL_EXECUTABLE,
                   c.args);
  }
};

}  // namespace

// A first signal while a call of a step that does not wait for signals is held (the
// synchronisation before the rename, the replacement's group, ACL or permission bits, a write
// to the temporary file) ends the run without waiting for the call: the status is the
// signal's, no temporary file is left and an old file under the name is intact. A
// multi-threaded run whose writer is the thread held ends by its stop deadline and says so.
TEST_F(HeldCallSignals, AFirstSignalEndsTheRunWithoutWaitingForAHeldCall) {
  struct Case {
    std::string what;
    std::string held_calls;
    std::string call;    // the one whose hold the signal comes in
    bool foreign_group;  // the old file's group is not the process's (needs root)
    std::vector<RunOf> runs;
  };
  const std::vector<Case> cases = {
      {"fsync before the rename", "fsync/tmp=" + kHoldMs, "fsync", false, new_and_replacing_runs()},
      {"the replacement's ACL", "fsetxattr/tmp=" + kHoldMs, "fsetxattr", false, replacing_runs(0)},
      {"the replacement's group", "fchown/tmp=" + kHoldMs, "fchown", true, replacing_runs(1)},
      // A file system without ACLs: the permission bits alone.
      {"the replacement's permission bits", "fsetxattr/tmp=!95,fchmod/tmp=" + kHoldMs, "fchmod", false,
       replacing_runs(1)},
      {"a write to the temporary file", "write/tmp#1=" + kHoldMs, "write", false, new_and_replacing_runs()},
  };
  for (const auto& c : cases) {
    if (c.foreign_group && ::geteuid() != 0) continue;  // the other cases hold the same step
    for (const auto& r : c.runs) {
      SCOPED_TRACE(c.what + ": " + describe(r));
      const bool replacing = prepare_for(r);
      if (c.foreign_group) {
        ASSERT_EQ(::chown((out_ / r.output).c_str(), quorvel_testing::kNobody, quorvel_testing::kNobody), 0);
      }
      HeldRun run = start(c.held_calls, r);
      ASSERT_TRUE(run.wait_until_held(c.call)) << run.err();
      run.signal(SIGTERM);
      EXPECT_EQ(run.wait(), 128 + SIGTERM) << run.err();
      EXPECT_FALSE(run.waited_for_a_held_call()) << run.log();
      std::set<std::string> left{".stderr", ".stdout"};
      if (replacing) {
        left.insert(r.output);
        EXPECT_EQ(read_file(out_ / r.output), "old");
      }
      EXPECT_EQ(names_in(out_), left);
      const std::string err = run.err();
      EXPECT_TRUE(err.empty() || (c.call == "write" && err == kDeadlineLine)) << err;
    }
  }
}

// Once the output has its name, the run has completed: a first signal while the folder is
// synchronised (its fsync held) is dropped, and a second one ends the run at once, with status
// 0 and the complete output under its name.
TEST_F(HeldCallSignals, ASecondSignalOnceTheOutputHasItsNameEndsTheRunAtOnceWithStatus0) {
  for (const auto& r : new_and_replacing_runs()) {
    SCOPED_TRACE(describe(r));
    prepare_for(r);
    HeldRun run = start("fsync/dir=" + kHoldMs, r);
    ASSERT_TRUE(run.wait_until_held("fsync")) << run.err();
    run.signal(SIGTERM);
    run.signal(SIGHUP);
    EXPECT_EQ(run.wait(), 0) << run.err();
    EXPECT_FALSE(run.waited_for_a_held_call()) << run.log();
    EXPECT_EQ(names_in(out_), (std::set<std::string>{".stderr", ".stdout", r.output}));
    const std::string content = read_file(out_ / r.output);
    if (r.output.ends_with(".parquet")) {
      EXPECT_TRUE(content.size() > 8 && content.starts_with("PAR1") && content.ends_with("PAR1"));
    } else {
      EXPECT_TRUE(content != "old" && content.ends_with("\n"));
    }
  }
}

// An output written directly (a FIFO) is complete once its reader can have the last byte: a
// signal sent the moment the reader holds it ends the run with status 0, even while the write
// that completed the data has not returned yet (its return held) or while the run still joins
// its threads (the joins held). With one record a block, the block of the last record is
// written before the run knows it is the last one.
TEST_F(HeldCallSignals, ASignalOnceADirectOutputHasItsLastByteLeavesTheRunComplete) {
  struct Case {
    std::string what;
    std::string held_calls;  // SIZE stands for the output's size
    RunOf run;
  };
  const std::string last_write_returns = "write/fifo@SIZE=>2000";
  // Runs whose output has the same size each time: one thread for Parquet (with more the
  // records come in any order), and align without its sampled rescaling.
  const auto align_run = [](const std::string& output, const std::string& threads) {
    return RunOf{with(align(output, threads), {"--rescale-max-len", "0"}), output};
  };
  const std::vector<Case> cases = {
      {"the last write returns", last_write_returns, align_run("out.json", "1")},
      {"the last write returns", last_write_returns, align_run("out.json", "4")},
      {"the last write returns", last_write_returns,
       {with(align_run("out.json", "1").args, {"--output-batch-size", "1"}), "out.json"}},
      {"the last write returns", last_write_returns, align_run("out.parquet", "1")},
      {"the last write returns", last_write_returns, {reformat("out.tsv", "1"), "out.tsv"}},
      {"the last write returns", last_write_returns, {reformat("out.tsv", "4"), "out.tsv"}},
      {"the last write returns", last_write_returns, {reformat("out.parquet", "1"), "out.parquet"}},
      {"the joins", "pthread_join=300", align_run("out.json", "4")},
      {"the joins", "pthread_join=300", {reformat("out.tsv", "4"), "out.tsv"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what + ": " + describe(c.run));
    fs::remove_all(out_);
    fs::create_directories(out_ / "file");
    // What the reader is to receive: as much as the same run writes into a file.
    const auto reference = quorvel_testing::run_command(out_ / "file", QUORVEL_EXECUTABLE, c.run.args);
    ASSERT_EQ(reference.status, 0) << reference.err;
    const auto expected_size = fs::file_size(out_ / "file" / c.run.output);
    fs::remove_all(out_ / "file");

    FifoReader reader(out_ / c.run.output);
    ASSERT_TRUE(reader.open());
    std::string held_calls = c.held_calls;
    if (const auto at = held_calls.find("SIZE"); at != std::string::npos) {
      held_calls.replace(at, 4, std::to_string(expected_size));
    }
    HeldRun run = start(held_calls, {with(c.run.args, {"--force-overwrite"}), c.run.output});
    const auto ended = [&run] { return run.ended(); };
    ASSERT_TRUE(reader.read_until(expected_size, ended)) << run.err();
    ASSERT_EQ(reader.received(), expected_size) << run.err();
    run.signal(SIGTERM);
    ASSERT_TRUE(reader.read_to_end(ended)) << run.err();
    EXPECT_EQ(run.wait(), 0) << run.err();
    EXPECT_EQ(reader.received(), expected_size);
    // The signal waited for the write that completed the data to return.
    if (c.held_calls == last_write_returns) {
      EXPECT_TRUE(run.waited_for_a_held_call()) << run.log();
    }
  }
}
