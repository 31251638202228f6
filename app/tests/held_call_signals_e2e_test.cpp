// Ending signals while a call of the run is held, as on a file system that hangs: the library
// built from testing/held_calls/ is loaded into the run and keeps the chosen call from
// returning (its thread holds every signal meanwhile, as a thread in an uninterruptible system
// call does) until the hold is over; once the process ends, the hold ends with it. Each run
// logs "held CALL" when its hold starts and "released CALL" when it is over: a run that ended
// with no "released" line did not wait for the call.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "quorvel_testing/run_command.hpp"
#include "quorvel_testing/shared_data.hpp"

namespace fs = std::filesystem;

namespace {

using quorvel_testing::read_file;

// How long a call is held: well beyond the stop deadline (2 s) that a multi-threaded run gives
// its threads.
constexpr const char* kHoldMs = "8000";

std::vector<std::string> with(std::vector<std::string> args, const std::vector<std::string>& more) {
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

// The names in a directory, hidden ones included.
std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename().string());
  return names;
}

// A run of quorvel in `dir` with the calls of `held_calls` held (the rules of
// testing/held_calls/held_calls.c), its log in `log`; standard output and error go to
// `dir`/.stdout and `dir`/.stderr. The child starts with the ending signals at their default,
// whatever the test process inherited.
class HeldRun {
 public:
  HeldRun(const fs::path& dir, const fs::path& log, const std::string& held_calls, std::vector<std::string> args)
      : dir_(dir), log_(log) {
    args.insert(args.begin(), QUORVEL_EXECUTABLE);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      for (const int signal_number : {SIGHUP, SIGINT, SIGQUIT, SIGPIPE, SIGTERM}) ::signal(signal_number, SIG_DFL);
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      if (::chdir(dir.c_str()) != 0) ::_exit(126);
      const int in = ::open("/dev/null", O_RDONLY);
      const int out = ::open(".stdout", O_WRONLY | O_CREAT | O_TRUNC, 0644);
      const int err = ::open(".stderr", O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (in < 0 || out < 0 || err < 0) ::_exit(126);
      ::dup2(in, 0);
      ::dup2(out, 1);
      ::dup2(err, 2);
      ::setenv("LD_PRELOAD", QUORVEL_HELD_CALLS_LIBRARY, 1);
      ::setenv("QUORVEL_HELD_CALLS", held_calls.c_str(), 1);
      ::setenv("QUORVEL_HELD_CALLS_LOG", log.c_str(), 1);
      // A sanitizer build: its runtime need not be the first library loaded.
      ::setenv("ASAN_OPTIONS", "verify_asan_link_order=0", 0);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
  }
  ~HeldRun() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  HeldRun(const HeldRun&) = delete;
  HeldRun& operator=(const HeldRun&) = delete;

  // Waits (up to 60 s) until `call` is held; false when the run ends first.
  bool wait_until_held(const std::string& call) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < end) {
      if (log().find("held " + call + "\n") != std::string::npos) return true;
      if (ended()) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }

  // Whether the run has ended (its status is then kept).
  bool ended() {
    if (pid_ <= 0) return true;
    if (::waitpid(pid_, &status_, WNOHANG) != pid_) return false;
    pid_ = -1;
    return true;
  }

  void signal(int signal_number) const {
    if (pid_ > 0) ::kill(pid_, signal_number);
  }

  // The exit status; -1 when the run did not exit normally.
  int wait() {
    if (pid_ > 0) ::waitpid(std::exchange(pid_, -1), &status_, 0);
    return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
  }

  std::string log() const { return read_file(log_); }
  // Whether a held call returned before the run ended.
  bool waited_for_a_held_call() const { return log().find("released ") != std::string::npos; }
  std::string err() const { return read_file(dir_ / ".stderr"); }

 private:
  fs::path dir_;
  fs::path log_;
  pid_t pid_ = -1;
  int status_ = 0;
};

// The line a multi-threaded run writes when its stop deadline ends it.
const std::string kDeadlineLine =
    "Threads still busy 2 s after the stop request were left to the end of the process\n";

// Align output of the rna002 wt1 reads (both alignments, signal stored), made once as the
// input of the reformat runs.
class HeldCallSignals : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    for (const char* file : {"rna002/wt1.bam", "rna002/wt1.pod5", "rna002/rna002_5mer_levels_v1.txt"}) {
      if (!quorvel_testing::shared_data_file(file)) return;
    }
    const fs::path data = quorvel_testing::shared_data_file("rna002/wt1.bam")->parent_path();
    bam_ = data / "wt1.bam";
    pod5_ = data / "wt1.pod5";
    kmers_ = data / "rna002_5mer_levels_v1.txt";
    char tmpl[] = "/tmp/quorvel_held_calls_XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    const auto r = quorvel_testing::run_command(dir_, QUORVEL_EXECUTABLE,
                                                {"align", "-b", bam_, "-p", pod5_, "-k", kmers_, "-o", "full.parquet",
                                                 "--rna", "-a", "both", "-l", "3", "-t", "1"});
    setup_error_ = r.err;
    ready_ = r.status == 0;
  }
  static void TearDownTestSuite() {
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }

  void SetUp() override {
    QUORVEL_REQUIRE_SHARED_FILE(bam, "rna002/wt1.bam");
    QUORVEL_REQUIRE_SHARED_FILE(pod5, "rna002/wt1.pod5");
    QUORVEL_REQUIRE_SHARED_FILE(kmers, "rna002/rna002_5mer_levels_v1.txt");
    ASSERT_TRUE(ready_) << "align failed: " << setup_error_;
    base_ = dir_ / ::testing::UnitTest::GetInstance()->current_test_info()->name();
  }

  // An empty folder for the run's output (its log beside it, in `log_`).
  fs::path fresh_folder() {
    fs::remove_all(base_);
    fs::create_directories(base_ / "run");
    log_ = base_ / "held.log";
    return base_ / "run";
  }

  // `quorvel align` of wt1 into `output`, without the sampled rescaling (the same output each
  // time).
  static std::vector<std::string> align(const std::string& output, const std::string& threads) {
    return {"align", "-b",  bam_, "-p", pod5_, "-k", kmers_, "--rna", "-a", "both", "-l", "3", "-o", output,
            "-t",    threads, "--rescale-max-len", "0"};
  }
  // `quorvel reformat` of the align output into `output`.
  static std::vector<std::string> reformat(const std::string& output, const std::string& threads) {
    return {"reformat", "-a", (dir_ / "full.parquet").string(), "-o", output, "-m", "A", "--alignment-type",
            "reference", "-s", "interpolate", "--target-size", "4", "--output-shape", "melted", "-t", threads};
  }

  static inline fs::path dir_;
  static inline std::string bam_, pod5_, kmers_;
  static inline bool ready_ = false;
  static inline std::string setup_error_;
  fs::path base_;
  fs::path log_;
};

// A run and the output it writes; `replacing` runs put "old" under the name first and pass
// --force-overwrite.
struct RunOf {
  std::vector<std::string> args;
  std::string output;
  bool replacing;
};

// "align out.json -t 4" for a run's trace, with " --force-overwrite" when it replaces a file.
std::string describe(const RunOf& run) {
  std::string text = run.args[0] + " " + run.output;
  for (std::size_t i = 0; i + 1 < run.args.size(); ++i) {
    if (run.args[i] == "-t") text += " -t " + run.args[i + 1];
  }
  return text + (run.replacing ? " --force-overwrite" : "");
}

}  // namespace

// A first signal while a call of a step that does not wait for signals is held (the
// synchronisation before the rename, the replacement's owner, ACL or permission bits, a write
// to the temporary file) ends the run without waiting for the call, single- and
// multi-threaded: the status is the signal's, the temporary file is gone and an old file under
// the name is intact. A multi-threaded run whose writer is the thread held ends by its stop
// deadline and says so.
TEST_F(HeldCallSignals, AFirstSignalEndsTheRunWithoutWaitingForAHeldCall) {
  struct Case {
    std::string what;
    std::string held_calls;
    std::string call;  // the one whose hold the signal comes in
    bool foreign_owner;  // the old file belongs to another user (needs root)
    RunOf run;
  };
  const std::string hold = kHoldMs;
  const std::vector<Case> cases = {
      {"fsync before the rename", "fsync/tmp=" + hold, "fsync", false, {align("out.json", "1"), "out.json", false}},
      {"fsync before the rename", "fsync/tmp=" + hold, "fsync", false,
       {reformat("out.parquet", "4"), "out.parquet", true}},
      {"the replacement's ACL", "fsetxattr/tmp=" + hold, "fsetxattr", false,
       {align("out.json", "1"), "out.json", true}},
      {"the replacement's ACL", "fsetxattr/tmp=" + hold, "fsetxattr", false,
       {reformat("out.parquet", "4"), "out.parquet", true}},
      {"the replacement's owner", "fchown/tmp=" + hold, "fchown", true, {reformat("out.tsv", "1"), "out.tsv", true}},
      {"the replacement's owner", "fchown/tmp=" + hold, "fchown", true,
       {align("out.parquet", "4"), "out.parquet", true}},
      // A file system without ACLs: the permission bits alone.
      {"the replacement's permission bits", "fsetxattr/tmp=!95,fchmod/tmp=" + hold, "fchmod", false,
       {reformat("out.tsv", "1"), "out.tsv", true}},
      {"the replacement's permission bits", "fsetxattr/tmp=!95,fchmod/tmp=" + hold, "fchmod", false,
       {align("out.json", "4"), "out.json", true}},
      {"a write to the temporary file", "write/tmp#1=" + hold, "write", false,
       {align("out.parquet", "1"), "out.parquet", false}},
      {"a write to the temporary file", "write/tmp#1=" + hold, "write", false,
       {reformat("out.tsv", "4"), "out.tsv", true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what + ": " + describe(c.run));
    if (c.foreign_owner && ::geteuid() != 0) continue;  // the other cases hold the same step
    const fs::path folder = fresh_folder();
    std::vector<std::string> args = c.run.args;
    if (c.run.replacing) {
      std::ofstream(folder / c.run.output) << "old";
      args.push_back("--force-overwrite");
      if (c.foreign_owner) {
        ASSERT_EQ(::chown((folder / c.run.output).c_str(), 65534, 65534), 0);
      }
    }
    HeldRun run(folder, log_, c.held_calls, args);
    ASSERT_TRUE(run.wait_until_held(c.call)) << run.err();
    run.signal(SIGTERM);
    EXPECT_EQ(run.wait(), 128 + SIGTERM) << run.err();
    EXPECT_FALSE(run.waited_for_a_held_call()) << run.log();
    std::set<std::string> left{".stderr", ".stdout"};
    if (c.run.replacing) {
      left.insert(c.run.output);
      EXPECT_EQ(read_file(folder / c.run.output), "old");
    }
    EXPECT_EQ(names_in(folder), left);
    const std::string err = run.err();
    EXPECT_TRUE(err.empty() || (c.call == "write" && err == kDeadlineLine)) << err;
  }
}

// Once the output has its name, the run has completed: a first signal while the folder is
// synchronised (its fsync held) is dropped, and a second one ends the run at once, with status
// 0 and the complete output under its name.
TEST_F(HeldCallSignals, ASecondSignalOnceTheOutputHasItsNameEndsTheRunAtOnceWithStatus0) {
  const std::vector<RunOf> cases = {
      {align("out.json", "1"), "out.json", true},
      {reformat("out.parquet", "4"), "out.parquet", false},
      {reformat("out.tsv", "1"), "out.tsv", false},
      {align("out.parquet", "4"), "out.parquet", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(describe(c));
    const fs::path folder = fresh_folder();
    std::vector<std::string> args = c.args;
    if (c.replacing) {
      std::ofstream(folder / c.output) << "old";
      args.push_back("--force-overwrite");
    }
    HeldRun run(folder, log_, std::string("fsync/dir=") + kHoldMs, args);
    ASSERT_TRUE(run.wait_until_held("fsync")) << run.err();
    run.signal(SIGTERM);
    run.signal(SIGHUP);
    EXPECT_EQ(run.wait(), 0) << run.err();
    EXPECT_FALSE(run.waited_for_a_held_call()) << run.log();
    EXPECT_EQ(names_in(folder), (std::set<std::string>{".stderr", ".stdout", c.output}));
    const std::string content = read_file(folder / c.output);
    if (c.output.ends_with(".parquet")) {
      EXPECT_TRUE(content.size() > 8 && content.starts_with("PAR1") && content.ends_with("PAR1"));
    } else {
      EXPECT_TRUE(!content.empty() && content != "old" && content.back() == '\n');
    }
  }
}

// An output written directly (a FIFO) is complete once its last byte is written: a signal once
// the reader has it all ends the run with status 0, even while the run still joins its threads
// (the joins held) or would start one (thread starts held).
TEST_F(HeldCallSignals, ASignalOnceADirectOutputHasItsLastByteLeavesTheRunComplete) {
  struct Case {
    std::string held_calls;
    RunOf run;
  };
  // Runs whose output has the same size each time: one thread for Parquet (with more the
  // records come in any order).
  const std::vector<Case> cases = {
      {"pthread_create=300", {align("out.parquet", "1"), "out.parquet", false}},
      {"pthread_join=300", {align("out.json", "4"), "out.json", false}},
      {"pthread_create=300", {reformat("out.parquet", "1"), "out.parquet", false}},
      {"pthread_join=300", {reformat("out.tsv", "4"), "out.tsv", false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.held_calls + ": " + describe(c.run));
    const fs::path folder = fresh_folder();
    // What the reader is to receive: as much as the same run writes into a file.
    fs::create_directories(base_ / "file");
    const auto reference = quorvel_testing::run_command(base_ / "file", QUORVEL_EXECUTABLE, c.run.args);
    ASSERT_EQ(reference.status, 0) << reference.err;
    const auto expected_size = fs::file_size(base_ / "file" / c.run.output);

    ASSERT_EQ(::mkfifo((folder / c.run.output).c_str(), 0600), 0);
    const int reader = ::open((folder / c.run.output).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    HeldRun run(folder, log_, c.held_calls, with(c.run.args, {"--force-overwrite"}));
    std::uintmax_t received = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (received < expected_size && std::chrono::steady_clock::now() < end && !run.ended()) {
      char buf[65536];
      const ssize_t n = ::read(reader, buf, sizeof buf);
      if (n > 0) received += static_cast<std::uintmax_t>(n);
      if (n <= 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    ::close(reader);
    ASSERT_EQ(received, expected_size) << run.err();
    // Well after the last byte, well within the hold of the step that follows it.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    run.signal(SIGTERM);
    EXPECT_EQ(run.wait(), 0) << run.err();
  }
}
