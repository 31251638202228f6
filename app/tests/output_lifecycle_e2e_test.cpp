// Both commands run as processes whose output cannot be completed: a full file system, an
// interrupt or another ending signal, thread starts that are refused, sizes that cannot be
// allocated. None of them may leave a file under the output's name (or a temporary file
// beside it), and each ends with a clear message. Also: output paths that are links (dangling,
// or leading to a pipe), files replaced with --force-overwrite by an unprivileged user, and
// signals that land while the output is created or takes its name (under strace, which delays
// those system calls).
#include <acl/libacl.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <ios>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <type_traits>
#include <vector>

#include "quorvel_testing/run_command.hpp"
#include "quorvel_testing/shared_data.hpp"
#include "quorvel_testing/signals.hpp"
#include "quorvel_testing/thread_limit.hpp"

namespace fs = std::filesystem;

namespace {

using quorvel_testing::lines_of;
using quorvel_testing::read_file;
using quorvel_testing::RunResult;
using quorvel_testing::shell_quote;

constexpr const char* kAlignFailure = "Failed to perform alignment: ";
constexpr const char* kReformatFailure = "Failed to reformat the alignment: ";
constexpr const char* kNoSpace = "No space left on device";

// Runs a shell script with `sh -c` in `dir`; "$@" holds `args`.
RunResult run_script(const fs::path& dir, const std::string& script, const std::vector<std::string>& args) {
  std::vector<std::string> all{"-c", script, "sh"};
  all.insert(all.end(), args.begin(), args.end());
  return quorvel_testing::run_command(dir, "/bin/sh", all);
}

// Runs quorvel with `args` on the full file system of kOnFullFileSystem, with a file "old" at
// full/`old_file` when that is not empty.
RunResult run_on_full_file_system(const fs::path& dir, const std::string& old_file,
                                  const std::vector<std::string>& args);

// Mounts a 64 KiB file system on `dir`/full in a mount namespace of its own, puts a file
// "old" under the name $1 there when $1 is not empty, runs the rest of the arguments, and
// records the file system's content in `dir`/listing and the old file in `dir`/old_after.
// Status 200 when no file system can be mounted here.
constexpr const char* kOnFullFileSystem = R"(
unshare -m true 2>/dev/null || exit 200
exec unshare -m sh -c '
  mount -t tmpfs -o size=64k tmpfs full 2>/dev/null || exit 200
  old=$1; shift
  if [ -n "$old" ]; then printf old > "full/$old"; fi
  "$@"; status=$?
  ls -A full > listing
  if [ -n "$old" ]; then cat "full/$old" > old_after; fi
  exit $status' sh "$@"
)";

RunResult run_on_full_file_system(const fs::path& dir, const std::string& old_file,
                                  const std::vector<std::string>& args) {
  std::vector<std::string> all{old_file, QUORVEL_EXECUTABLE};
  all.insert(all.end(), args.begin(), args.end());
  return run_script(dir, kOnFullFileSystem, all);
}

// The names in a directory, hidden ones included.
std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename().string());
  return names;
}

std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

struct FullFileSystemCase;

std::vector<std::string> with(std::vector<std::string> args, const std::vector<std::string>& more) {
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

// A run of quorvel and the output it writes.
struct RunOf {
  std::vector<std::string> args;
  std::string output;
};

// Align output of the rna002 wt1 reads (both alignments, signal stored), made once as the
// input of the reformat runs.
class OutputLifecycle : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    for (const char* file : {"rna002/wt1.bam", "rna002/wt1.pod5", "rna002/rna002_5mer_levels_v1.txt"}) {
      if (!quorvel_testing::shared_data_file(file)) return;
    }
    const fs::path data = quorvel_testing::shared_data_file("rna002/wt1.bam")->parent_path();
    bam_ = data / "wt1.bam";
    pod5_ = data / "wt1.pod5";
    kmers_ = data / "rna002_5mer_levels_v1.txt";
    char tmpl[] = "/tmp/quorvel_output_lifecycle_XXXXXX";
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
    out_ = dir_ / ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::create_directories(out_);
  }

  // `quorvel align` of wt1 into `output` (relative to the test's folder).
  static std::vector<std::string> align(const std::string& output, const std::string& threads) {
    return {"align", "-b", bam_, "-p", pod5_, "-k", kmers_, "--rna", "-a", "both", "-l", "3",
            "-o", output, "-t", threads};
  }
  // `quorvel reformat` of the align output into `output`: every A of the reference, each base
  // resampled to `points` points.
  static std::vector<std::string> reformat(const std::string& output, const std::string& threads,
                                           const std::string& points = "4") {
    return {"reformat", "-a", (dir_ / "full.parquet").string(), "-o", output, "-m", "A", "--alignment-type",
            "reference", "-s", "interpolate", "--target-size", points, "--output-shape", "melted", "-t", threads};
  }

  // Runs of both commands, with one thread and with four, that write their output anew or
  // replace one (--force-overwrite, last).
  static std::vector<RunOf> new_and_replacing_runs() {
    return {
        {with(align("out.json", "1"), {"--force-overwrite"}), "out.json"},
        {with(reformat("out.parquet", "4"), {"--force-overwrite"}), "out.parquet"},
        {align("out.parquet", "4"), "out.parquet"},
        {reformat("out.tsv", "1"), "out.tsv"},
    };
  }

  // Empties the test's folder for the run `c`; when it replaces a file, puts one there that
  // holds "old". Whether it replaces one.
  bool prepare_for(const RunOf& c) const {
    fs::remove_all(out_);
    fs::create_directories(out_);
    const bool replacing = c.args.back() == "--force-overwrite";
    if (replacing) std::ofstream(out_ / c.output) << "old";
    return replacing;
  }

  // Each run of `cases` on a full file system fails with status 1, shows the cause once and
  // leaves the file system as it was.
  void expect_nothing_left_on_a_full_file_system(const std::vector<FullFileSystemCase>& cases);

  static inline fs::path dir_;
  static inline std::string bam_, pod5_, kmers_;
  static inline bool ready_ = false;
  static inline std::string setup_error_;
  fs::path out_;
};

}  // namespace

namespace {

struct FullFileSystemCase {
  std::string what;
  std::vector<std::string> args;  // writing to full/<output>
  std::string output;
  bool old_file;                  // an existing file, overwritten with --force-overwrite
  const char* failure;
  std::string cause;              // the error's last line after "<failure>Output error: "
};

// The cause shown, the same with one thread and with four: the writer's error, which names the
// output (made absolute), never the hidden temporary file written meanwhile, and the system's
// text with its number.
const std::string kNoSpaceText = std::string(kNoSpace) + " (os error 28)";
std::string no_space(const std::string& error, const fs::path& dir, const std::string& output) {
  return error + "cannot write " + (fs::canonical(dir) / "full" / output).string() + ": " + kNoSpaceText;
}
std::string parquet_no_space(const fs::path& dir, const std::string& output) {
  return no_space("Arrow error: IO error: ", dir, output);
}
std::string json_no_space(const fs::path& dir) { return no_space("Failed to create output file: ", dir, "out.json"); }
std::string tsv_no_space(const fs::path& dir) { return no_space("TSV output error: ", dir, "out.tsv"); }

}  // namespace

void OutputLifecycle::expect_nothing_left_on_a_full_file_system(const std::vector<FullFileSystemCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(out_);
    fs::create_directories(out_ / "full");
    const auto r = run_on_full_file_system(out_, c.old_file ? c.output : std::string(),
                                           c.old_file ? with(c.args, {"--force-overwrite"}) : c.args);
    if (r.status == 200) GTEST_SKIP() << "no small file system can be mounted here";
    EXPECT_EQ(r.status, 1) << r.err;
    const auto err_lines = lines_of(r.err);
    ASSERT_FALSE(err_lines.empty());
    EXPECT_EQ(err_lines.back(), std::string(c.failure) + "Output error: " + c.cause) << r.err;
    // The cause is shown once, however the run ended.
    EXPECT_EQ(count_of(r.err, kNoSpace), 1u) << r.err;
    // Nothing new on the file system; an old file is still whole.
    const std::set<std::string> expected = c.old_file ? std::set<std::string>{c.output} : std::set<std::string>{};
    const auto listing = lines_of(read_file(out_ / "listing"));
    EXPECT_EQ(std::set<std::string>(listing.begin(), listing.end()), expected);
    if (c.old_file) {
      EXPECT_EQ(read_file(out_ / "old_after"), "old");
    }
  }
}

TEST_F(OutputLifecycle, AlignOnAFullFileSystemLeavesNothingUnderTheOutputsName) {
  expect_nothing_left_on_a_full_file_system({
      {"JSON lines, 1 thread", align("full/out.json", "1"), "out.json", true, kAlignFailure, json_no_space(out_)},
      {"JSON lines, 4 threads", with(align("full/out.json", "4"), {"--output-batch-size", "1"}), "out.json", false,
       kAlignFailure, json_no_space(out_)},
      {"Parquet, 1 thread", with(align("full/out.parquet", "1"), {"--output-batch-size", "1"}), "out.parquet", false,
       kAlignFailure, parquet_no_space(out_, "out.parquet")},
      {"Parquet, 4 threads", align("full/out.parquet", "4"), "out.parquet", true, kAlignFailure,
       parquet_no_space(out_, "out.parquet")},
  });
}

TEST_F(OutputLifecycle, ReformatOnAFullFileSystemLeavesNothingUnderTheOutputsName) {
  expect_nothing_left_on_a_full_file_system({
      {"TSV, 1 thread", reformat("full/out.tsv", "1"), "out.tsv", true, kReformatFailure, tsv_no_space(out_)},
      {"TSV, 4 threads", reformat("full/out.tsv", "4"), "out.tsv", false, kReformatFailure, tsv_no_space(out_)},
      {"Parquet, 1 thread", with(reformat("full/out.parquet", "1"), {"--output-batch-size", "1"}), "out.parquet",
       false, kReformatFailure, parquet_no_space(out_, "out.parquet")},
      {"Parquet, 4 threads", with(reformat("full/out.parquet", "4"), {"--output-batch-size", "1"}), "out.parquet",
       true, kReformatFailure, parquet_no_space(out_, "out.parquet")},
      // More text than the writer's buffer holds: a record's write fails, not only the last one.
      {"TSV beyond the buffer, 1 thread", reformat("full/out.tsv", "1", "1000"), "out.tsv", false, kReformatFailure,
       tsv_no_space(out_)},
      {"TSV beyond the buffer, 4 threads", reformat("full/out.tsv", "4", "1000"), "out.tsv", true, kReformatFailure,
       tsv_no_space(out_)},
  });
}

TEST_F(OutputLifecycle, AWriterThatStopsIsTheCauseShownByTheQueueFailure) {
  // The writer fails on one of the first row groups while the workers still send records.
  fs::create_directories(out_ / "full");
  const auto r = run_on_full_file_system(
      out_, "", with(reformat("full/out.parquet", "4"), {"--output-batch-size", "1", "--queue-size", "1"}));
  if (r.status == 200) GTEST_SKIP() << "no small file system can be mounted here";
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(count_of(r.err, "Failed to send data: sending on a disconnected channel\n"), 1u) << r.err;
  EXPECT_EQ(lines_of(r.err).back().rfind(std::string(kReformatFailure) + "Output error: ", 0), 0u) << r.err;
  EXPECT_EQ(count_of(r.err, kNoSpace), 1u) << r.err;
}

TEST_F(OutputLifecycle, TheSummaryCountsRecordsThatNeverReachedTheFileAsFailures) {
  // The summary is drawn on a terminal only: the run gets one from `script`.
  struct Case {
    std::vector<std::string> args;
    std::regex summary;
  };
  const std::vector<Case> cases = {
      {align("full/out.json", "4"), std::regex("Finished processing 6 reads \\| 0 ✓  \\| 6 ✗ ")},
      {reformat("full/out.tsv", "4"), std::regex("Processed (\\d+) reads \\| 0 Success \\| 0 Filtered \\| \\1 Fail")},
  };
  for (const auto& c : cases) {
    std::string command = "NO_COLOR=1 " + shell_quote(QUORVEL_EXECUTABLE);
    for (const auto& a : c.args) command += " " + shell_quote(a);
    fs::create_directories(out_ / "full");
    const auto r = run_script(out_, kOnFullFileSystem, {"", "script", "-qec", command, "/dev/null"});
    if (r.status == 200) GTEST_SKIP() << "no small file system can be mounted here";
    if (r.out.empty()) GTEST_SKIP() << "no terminal can be given to the run (script is missing)";
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_TRUE(std::regex_search(r.out, c.summary)) << r.out;
  }
}

namespace {

// Starts `argv` (its program searched on the PATH) in `dir` as a child process: standard
// input closed, standard output and error into `dir`/.stdout and `dir`/.stderr.
pid_t spawn_in(const fs::path& dir, std::vector<std::string> argv) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::chdir(dir.c_str()) != 0) ::_exit(126);
    const int in = ::open("/dev/null", O_RDONLY);
    const int out = ::open(".stdout", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = ::open(".stderr", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    std::vector<char*> raw;
    for (auto& a : argv) raw.push_back(a.data());
    raw.push_back(nullptr);
    ::execvp(raw[0], raw.data());
    ::_exit(127);
  }
  return pid;
}

// A running quorvel whose log goes to a pipe that the test reads only as far as it likes:
// once the pipe is full, the run waits in the middle of its work. (Threads of a multi-threaded
// run that wait on the log cannot stop at their queues: such a run ends by its stop deadline.)
class StalledRun {
 public:
  StalledRun(const fs::path& dir, std::vector<std::string> args) : dir_(dir) {
    const fs::path fifo = dir / "log.fifo";
    EXPECT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    fifo_ = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    EXPECT_GE(fifo_, 0);
    ::fcntl(fifo_, F_SETPIPE_SZ, 4096);
    args.insert(args.begin(), QUORVEL_EXECUTABLE);
    args.insert(args.end(), {"--log-path", fifo.string()});
    pid_ = spawn_in(dir, std::move(args));
  }
  ~StalledRun() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (fifo_ >= 0) ::close(fifo_);
  }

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
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
      }
    }
    return false;
  }

  // Sends the signal; the exit status, -1 when the run did not exit normally.
  int interrupt(int signal_number) {
    ::kill(pid_, signal_number);
    int status = 0;
    ::waitpid(std::exchange(pid_, -1), &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  std::string err() const { return read_file(dir_ / ".stderr"); }

 private:
  fs::path dir_;
  int fifo_ = -1;
  pid_t pid_ = -1;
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

TEST_F(OutputLifecycle, RefusedThreadStartsEndTheRunAndLeaveNoOutput) {
  // As a user who may start no thread: the start-up spinner goes without its tick, then the
  // first thread of the run cannot start.
  fs::permissions(dir_, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  fs::permissions(out_, fs::perms::all);
  struct Case {
    std::vector<std::string> args;
    std::string failure;
  };
  const std::vector<Case> cases = {
      {align("out.parquet", "8"), kAlignFailure},
      {reformat("out.parquet", "4"), kReformatFailure},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      if (::chdir(out_.c_str()) != 0 || !quorvel_testing::forbid_thread_starts()) ::_exit(77);
      const int err = ::open(".stderr", O_WRONLY | O_CREAT | O_TRUNC, 0666);
      if (err < 0) ::_exit(77);
      ::dup2(err, 2);
      std::vector<std::string> args = c.args;
      std::vector<char*> argv{const_cast<char*>(QUORVEL_EXECUTABLE)};
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(QUORVEL_EXECUTABLE, argv.data());
      ::_exit(127);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "thread starts cannot be forbidden here";
    const std::string err = read_file(out_ / ".stderr");
    EXPECT_EQ(WEXITSTATUS(status), 1) << err;
    EXPECT_EQ(err, c.failure + "IO error: Resource temporarily unavailable (os error 11)\n");
    EXPECT_EQ(names_in(out_), std::set<std::string>{".stderr"});
    fs::remove(out_ / ".stderr");
  }
}

TEST_F(OutputLifecycle, SizesThatCannotBeHonouredEndWithAClearMessage) {
  const std::string huge = "18446744073709551615";
  const std::string points = "4611686018427387904";  // 2^62 points per base: no allocation can hold them
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const auto target = [&](const std::string& size, const std::string& shape, const std::string& output,
                          const std::string& threads) {
    return std::vector<std::string>{"reformat", "-a", (dir_ / "full.parquet").string(), "-o", output, "-m",
                                    "GGACT", "--alignment-type", "reference", "-s", "interpolate", "--target-size",
                                    size, "--output-shape", shape, "-t", threads};
  };
  const std::string no_memory = "Output error: IO error: Cannot allocate memory (os error 12) for ";
  const std::vector<Case> cases = {
      {align("a.json", huge),
       std::string(kAlignFailure) + "IO error: Resource temporarily unavailable (os error 11)\n"},
      {reformat("b.tsv", huge),
       std::string(kReformatFailure) + "IO error: Resource temporarily unavailable (os error 11)\n"},
      {target(huge, "melted", "c.tsv", "1"),
       kReformatFailure + no_memory + "more output columns than 64 bits can count\n"},
      {target(huge, "exploded", "d.parquet", "4"),
       kReformatFailure + no_memory + "more output columns than 64 bits can count\n"},
      {target(huge, "nested", "e.parquet", "1"), kReformatFailure + no_memory + huge + " signal points per base\n"},
      {target(points, "melted", "f.parquet", "4"), kReformatFailure + no_memory + points + " signal points per base\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[4]);
    const auto r = quorvel_testing::run_command(out_, QUORVEL_EXECUTABLE, c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(names_in(out_), (std::set<std::string>{".stderr", ".stdout"}));
  }
}

TEST_F(OutputLifecycle, ADanglingLinkAsOutputCreatesItsTarget) {
  fs::create_directory(out_ / "results");
  fs::create_symlink("results/aligned.json", out_ / "link.json");
  fs::create_symlink(out_ / "results" / "regions.tsv", out_ / "link.tsv");
  const auto aligned = quorvel_testing::run_command(out_, QUORVEL_EXECUTABLE, align("link.json", "1"));
  ASSERT_EQ(aligned.status, 0) << aligned.err;
  EXPECT_EQ(lines_of(read_file(out_ / "results" / "aligned.json")).size(), 6u);
  const auto regions = quorvel_testing::run_command(out_, QUORVEL_EXECUTABLE, reformat("link.tsv", "4"));
  ASSERT_EQ(regions.status, 0) << regions.err;
  EXPECT_GT(lines_of(read_file(out_ / "results" / "regions.tsv")).size(), 1u);
  EXPECT_TRUE(fs::is_symlink(out_ / "link.json"));
  EXPECT_TRUE(fs::is_symlink(out_ / "link.tsv"));
  EXPECT_EQ(names_in(out_ / "results"), (std::set<std::string>{"aligned.json", "regions.tsv"}));
}


TEST_F(OutputLifecycle, AnOutputLinkToAPipeIsWrittenThrough) {
  // out.* -> /dev/stdout, which leads to the pipe into wc through /proc/self/fd/1.
  if (!fs::exists("/proc/self/fd/1")) GTEST_SKIP() << "/proc is not mounted";
  struct Case {
    std::vector<std::string> args;
    std::string output;
    std::string count;  // wc's option
    std::string expected;
  };
  const std::vector<Case> cases = {
      {align("out.json", "1"), "out.json", "-l", "6"},
      {align("out.parquet", "4"), "out.parquet", "-c", ""},
      {reformat("out.tsv", "4"), "out.tsv", "-l", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    fs::remove_all(out_);
    fs::create_directories(out_);
    fs::create_symlink("/dev/stdout", out_ / c.output);
    std::string command = shell_quote(QUORVEL_EXECUTABLE);
    for (const auto& a : with(c.args, {"--force-overwrite"})) command += " " + shell_quote(a);
    const auto r = run_script(out_, "{ " + command + "; echo $? > status; } | wc " + c.count, {});
    EXPECT_EQ(read_file(out_ / "status"), "0\n") << r.err;
    fs::remove(out_ / "status");
    const auto lines = lines_of(r.out);
    ASSERT_EQ(lines.size(), 1u) << r.out;
    const auto count = std::stoull(lines[0]);
    if (!c.expected.empty()) {
      EXPECT_EQ(std::to_string(count), c.expected);
    } else {
      EXPECT_GT(count, 1u);
    }
    EXPECT_EQ(names_in(out_), (std::set<std::string>{".stderr", ".stdout", c.output}));
    EXPECT_TRUE(fs::is_symlink(out_ / c.output));
  }
}

namespace {

constexpr uid_t kNobody = 65534;

// Runs quorvel in `dir` as an unprivileged user: as the user "nobody" when the test runs as
// root (status 77 when that cannot be done), as the test's own user otherwise.
RunResult run_unprivileged(const fs::path& dir, const std::vector<std::string>& args) {
  if (::geteuid() != 0) return quorvel_testing::run_command(dir, QUORVEL_EXECUTABLE, args);
  const std::string id = std::to_string(kNobody);
  return run_script(dir,
                    "command -v setpriv >/dev/null || exit 77; "
                    "setpriv --reuid=" + id + " --regid=" + id + " --clear-groups true 2>/dev/null || exit 77; "
                    "exec setpriv --reuid=" + id + " --regid=" + id + " --clear-groups \"$@\"",
                    with({QUORVEL_EXECUTABLE}, args));
}

// A file `name` in `dir` holding "old", with `mode`, owned by the user that run_unprivileged
// runs as (or by root when `root_owned`).
void old_file(const fs::path& dir, const std::string& name, fs::perms mode, bool root_owned = false) {
  std::ofstream(dir / name) << "old";
  if (::geteuid() == 0 && !root_owned) {
    ASSERT_EQ(::chown((dir / name).c_str(), kNobody, kNobody), 0);
  }
  fs::permissions(dir / name, mode);
}

struct AclFree {
  void operator()(void* acl) const noexcept { ::acl_free(acl); }
};
using Acl = std::unique_ptr<std::remove_pointer_t<acl_t>, AclFree>;

std::string text_of(const Acl& acl) {
  if (!acl) return "(none: " + std::string(std::strerror(errno)) + ")";
  char* text = ::acl_to_text(acl.get(), nullptr);
  std::string out = text != nullptr ? text : "";
  ::acl_free(text);
  return out;
}

// The access ACL of `path` as text (the permission bits alone when it has no extended ACL).
std::string access_acl_text(const fs::path& path) {
  return text_of(Acl(::acl_get_file(path.c_str(), ACL_TYPE_ACCESS)));
}
std::string acl_text_of_mode(mode_t mode) { return text_of(Acl(::acl_from_mode(mode))); }

// Sets the ACL of `type` given in short text form ("u::rw-,u:daemon:r--,g::r--,o::---"; the
// mask is computed where named entries need one); an empty text removes a folder's default ACL. False when the file system
// cannot hold ACLs.
bool set_acl(const fs::path& path, acl_type_t type, const std::string& text) {
  if (text.empty()) return ::acl_delete_def_file(path.c_str()) == 0;
  Acl acl(::acl_from_text(text.c_str()));
  if (!acl) return false;
  acl_t raw = acl.release();
  const bool set = (::acl_valid(raw) == 0 || ::acl_calc_mask(&raw) == 0) && ::acl_set_file(path.c_str(), type, raw) == 0;
  acl.reset(raw);
  return set;
}

}  // namespace

TEST_F(OutputLifecycle, ForceOverwriteRefusesFilesTheUserMayNotWriteAndKeepsTheModeOfOthers) {
  // The unprivileged user reaches the inputs and may write in the test's folder.
  fs::permissions(dir_, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  fs::permissions(out_, fs::perms::all);
  const std::string denied = "Failed to parse input data: PathError: Io error: Permission denied (os error 13)\n";

  struct Refused {
    std::vector<std::string> args;
    std::string name;
    fs::perms mode;
    bool root_owned;
  };
  std::vector<Refused> refused = {
      {align("readonly.json", "1"), "readonly.json", fs::perms(0444), false},
      {reformat("readonly.tsv", "4"), "readonly.tsv", fs::perms(0444), false},
  };
  if (::geteuid() == 0) {
    // Someone else's file in a folder the user may write.
    refused.push_back({align("roots.parquet", "4"), "roots.parquet", fs::perms(0644), true});
  }
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    old_file(out_, c.name, c.mode, c.root_owned);
    const auto r = run_unprivileged(out_, with(c.args, {"--force-overwrite"}));
    if (r.status == 77) GTEST_SKIP() << "the tool cannot be run as an unprivileged user here";
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, denied);
    EXPECT_EQ(read_file(out_ / c.name), "old");
    EXPECT_EQ(fs::status(out_ / c.name).permissions(), c.mode);
  }

  struct Replaced {
    std::vector<std::string> args;
    std::string name;
    fs::perms mode;
  };
  const std::vector<Replaced> replaced = {
      {align("private.json", "1"), "private.json", fs::perms(0600)},
      {reformat("group.parquet", "4"), "group.parquet", fs::perms(0640)},
      {reformat("private.tsv", "1"), "private.tsv", fs::perms(0600)},
  };
  for (const auto& c : replaced) {
    SCOPED_TRACE(c.name);
    old_file(out_, c.name, c.mode);
    const auto r = run_unprivileged(out_, with(c.args, {"--force-overwrite"}));
    if (r.status == 77) GTEST_SKIP() << "the tool cannot be run as an unprivileged user here";
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(read_file(out_ / c.name), "old");
    EXPECT_EQ(fs::status(out_ / c.name).permissions(), c.mode);
  }
  for (const auto& name : names_in(out_)) EXPECT_FALSE(name.find(".tmp-") != std::string::npos) << name;
}

// Root only: the owner of a replaced file is kept where the process may set it, and a group
// that cannot be kept (the user is not in it) gets no permission on the replacement, even
// where a new file would give it some (a folder's default ACL sets aside the umask).
TEST_F(OutputLifecycle, AReplacementKeepsItsOwnerAndGivesAGroupItCannotKeepNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files to other users";
  fs::permissions(dir_, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  fs::permissions(out_, fs::perms::all);
  struct Case {
    std::string what;
    std::vector<std::string> args;
    std::string name;
    mode_t old_mode;
    gid_t old_group;
    bool as_root;
    const char* folder_default_acl;  // set on the case's folder when not null
    gid_t group;                     // the replacement's
    mode_t mode;                     // the replacement's
  };
  const std::vector<Case> cases = {
      {"root keeps another user's private file theirs", align("private.json", "1"), "private.json", 0600, kNobody,
       true, nullptr, kNobody, 0600},
      {"a group the user is not in", align("shared.json", "1"), "shared.json", 0660, 0, false, nullptr, kNobody,
       0600},
      {"the same in a folder whose default ACL lets a new file's group read nothing",
       reformat("shared.tsv", "4"), "shared.tsv", 0640, 0, false, "u::rw-,g::---,o::r--", kNobody, 0600},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path folder = out_ / (c.name + ".d");
    fs::create_directories(folder);
    fs::permissions(folder, fs::perms::all);
    if (c.folder_default_acl != nullptr && !set_acl(folder, ACL_TYPE_DEFAULT, c.folder_default_acl)) {
      GTEST_SKIP() << "the file system of " << folder << " cannot hold ACLs";
    }
    old_file(folder, c.name, fs::perms(c.old_mode));
    ASSERT_EQ(::chown((folder / c.name).c_str(), kNobody, c.old_group), 0);
    const auto args = with(c.args, {"--force-overwrite"});
    const auto r = c.as_root ? quorvel_testing::run_command(folder, QUORVEL_EXECUTABLE, args)
                             : run_unprivileged(folder, args);
    ASSERT_EQ(r.status, 0) << r.err;
    struct stat info {};
    ASSERT_EQ(::stat((folder / c.name).c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, kNobody);
    EXPECT_EQ(info.st_gid, c.group);
    EXPECT_EQ(info.st_mode & 07777, c.mode) << std::oct << (info.st_mode & 07777);
    EXPECT_EQ(access_acl_text(folder / c.name), acl_text_of_mode(c.mode));
    EXPECT_NE(read_file(folder / c.name), "old");
  }
}

// A replacement has exactly the access ACL of the file it replaces, and nothing from its
// folder's default ACL; a new output gets what the system gives a new file there.
TEST_F(OutputLifecycle, AReplacementHasExactlyTheAclOfTheFileItReplaces) {
  if (!set_acl(out_, ACL_TYPE_DEFAULT, "u::rwx,g::r-x,o::---") || !set_acl(out_, ACL_TYPE_DEFAULT, "")) {
    GTEST_SKIP() << "the file system of " << out_ << " cannot hold ACLs";
  }
  const std::string daemon_may_write = "u::rw-,g::---,o::---,u:daemon:rw-";
  struct Case {
    std::string what;
    std::vector<std::string> args;
    std::string name;
    const char* folder_default_acl;  // set on the case's folder when not null
    const char* old_acl;             // the old file's access ACL; none (no old file) when null
  };
  const std::vector<Case> cases = {
      {"a folder's default ACL added after the old file was made", align("default.json", "1"), "default.json",
       daemon_may_write.c_str(), "u::rw-,g::r--,o::---"},
      {"an old file with an ACL of its own", reformat("own.parquet", "4"), "own.parquet", nullptr,
       "u::rw-,u:daemon:r--,g::r--,o::---"},
      {"an old file with an ACL of its own in a folder with another default", align("both.parquet", "4"),
       "both.parquet", daemon_may_write.c_str(), "u::rw-,g:daemon:r--,g::---,o::r--"},
      {"a new output", reformat("new.tsv", "1"), "new.tsv", daemon_may_write.c_str(), nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path folder = out_ / (c.name + ".d");
    fs::create_directories(folder);
    ASSERT_TRUE(set_acl(folder, ACL_TYPE_DEFAULT, c.folder_default_acl != nullptr ? c.folder_default_acl : ""));
    std::string expected;
    std::vector<std::string> args = c.args;
    if (c.old_acl != nullptr) {
      // Made before the folder's default ACL applies to it: exactly the ACL given.
      std::ofstream(folder / c.name) << "old";
      ASSERT_TRUE(set_acl(folder / c.name, ACL_TYPE_ACCESS, c.old_acl));
      expected = access_acl_text(folder / c.name);
      args.push_back("--force-overwrite");
    } else {
      // What the system gives a new file in that folder.
      const int fd = ::open((folder / "sibling").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
      ASSERT_GE(fd, 0);
      ::close(fd);
      expected = access_acl_text(folder / "sibling");
    }
    const auto r = quorvel_testing::run_command(folder, QUORVEL_EXECUTABLE, args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(access_acl_text(folder / c.name), expected);
    EXPECT_NE(read_file(folder / c.name), "old");
  }
}

// The output is made in its folder: a folder that cannot take it is refused by the path
// check, before any input is read, naming the folder and saying why, although the file itself
// may be written. In a sticky folder (as the system's temporary folder), only the owner of the
// folder or of the file may replace the file.
TEST_F(OutputLifecycle, AFolderThatCannotTakeTheOutputIsRefusedAtOnce) {
  fs::permissions(dir_, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  fs::permissions(out_, fs::perms::all);
  const std::string refused = "Failed to parse input data: PathError: Io error: Folder '";
  struct Case {
    std::string what;
    std::vector<std::string> args;
    std::string folder;
    fs::perms folder_mode;
    std::string old_name;  // an old file of the user's there, when not empty
    bool old_is_roots;     // the old file belongs to root (and may be written by anyone)
    int status;
    std::string error;  // after the folder's path
  };
  std::vector<Case> cases = {
      {"a file to be replaced in a folder the user may not write", with(align("out.json", "1"), {"-f"}), "closed",
       fs::perms(0555), "out.json", false, 1,
       "' cannot be written, so 'out.json' cannot be replaced in it: Permission denied (os error 13)\n"},
      {"a new output in a folder the user may not write", reformat("out.tsv", "4"), "closed_new", fs::perms(0555),
       "", false, 1, "' cannot be written, so 'out.tsv' cannot be created in it: Permission denied (os error 13)\n"},
  };
  if (::geteuid() == 0) {
    cases.push_back({"someone else's file in someone else's sticky folder", with(align("out.json", "4"), {"-f"}),
                     "sticky", fs::perms(01777), "out.json", true, 1,
                     "' is sticky and neither it nor 'out.json' belongs to the user, so 'out.json' cannot be replaced "
                     "in it: Operation not permitted (os error 1)\n"});
    cases.push_back({"the user's own file in someone else's sticky folder", with(align("out.json", "1"), {"-f"}),
                     "sticky_own", fs::perms(01777), "out.json", false, 0, ""});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path folder = out_ / c.folder;
    fs::create_directories(folder);
    if (!c.old_name.empty()) {
      old_file(folder, c.old_name, fs::perms(0666), c.old_is_roots);
      fs::permissions(folder / c.old_name, fs::perms(0666));
    }
    fs::permissions(folder, c.folder_mode);
    const auto r = run_unprivileged(folder, c.args);
    fs::permissions(folder, fs::perms::owner_all);
    if (r.status == 77) GTEST_SKIP() << "the tool cannot be run as an unprivileged user here";
    EXPECT_EQ(r.status, c.status) << r.err;
    if (c.status != 0) {
      EXPECT_EQ(r.err, refused + folder.string() + c.error);
      std::set<std::string> left{".stderr", ".stdout"};
      if (!c.old_name.empty()) {
        left.insert(c.old_name);
        EXPECT_EQ(read_file(folder / c.old_name), "old");
      }
      EXPECT_EQ(names_in(folder), left);
    } else {
      EXPECT_NE(read_file(folder / c.old_name), "old");
    }
  }
}

namespace {

// A quorvel run under strace, which delays the given system calls (`inject` is strace's
// injection expression) so that the test can act while one of them is under way. With
// `unprivileged`, the run is that of run_unprivileged.
class TracedRun {
 public:
  TracedRun(const fs::path& dir, const std::string& syscalls, const std::string& inject,
            const std::vector<std::string>& args, bool unprivileged = false)
      : dir_(dir) {
    std::vector<std::string> argv{"strace", "-f", "-qq", "-o", "/dev/null", "-e", "trace=" + syscalls, "-e", inject};
    if (unprivileged && ::geteuid() == 0) {
      const std::string id = std::to_string(kNobody);
      argv.insert(argv.end(), {"setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups"});
    }
    argv.push_back(QUORVEL_EXECUTABLE);
    argv.insert(argv.end(), args.begin(), args.end());
    pid_ = spawn_in(dir, std::move(argv));
  }
  ~TracedRun() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  TracedRun(const TracedRun&) = delete;
  TracedRun& operator=(const TracedRun&) = delete;

  // Waits (up to 60 s) until `ready` holds for the traced quorvel process; false when the run
  // ends first.
  template <class Ready>
  bool wait_until(Ready ready) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < end) {
      const pid_t traced = traced_pid();
      if (traced > 0 && ready(traced)) return true;
      if (::waitpid(pid_, &status_, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
      }
      ::usleep(500);
    }
    return false;
  }

  // Sends the signal to the run, unless it has ended (kill(0, …) would reach the test's own
  // process group).
  void signal(int signal_number) const {
    if (const pid_t traced = traced_pid(); traced > 0) ::kill(traced, signal_number);
  }
  // Sends the signal and waits until its handler waits for the output; false when it does not
  // (or the run has ended).
  bool signal_until_its_handler_waits(int signal_number) const {
    const pid_t traced = traced_pid();
    return traced > 0 && quorvel_testing::send_signal_and_wait_until_its_handler_waits(traced, signal_number);
  }

  // The exit status (strace ends with its tracee's); -1 when it did not exit normally.
  int wait() {
    if (pid_ > 0) ::waitpid(std::exchange(pid_, -1), &status_, 0);
    return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
  }

  std::string err() const { return read_file(dir_ / ".stderr"); }

 private:
  // The process strace started (quorvel, or setpriv until it runs quorvel); 0 before it exists.
  pid_t traced_pid() const {
    std::ifstream children("/proc/" + std::to_string(pid_) + "/task/" + std::to_string(pid_) + "/children");
    pid_t child = 0;
    children >> child;
    return child;
  }

  fs::path dir_;
  pid_t pid_ = -1;
  int status_ = 0;
};

bool strace_can_trace() {
  static const bool can = quorvel_testing::run_command(fs::temp_directory_path(), "/bin/sh",
                                                       {"-c", "strace -f -qq -o /dev/null true"})
                              .status == 0;
  return can;
}

// "align out.json -t 4" for a run's trace, with " --force-overwrite" when it has that.
std::string describe(const RunOf& run) {
  std::string text = run.args[0] + " " + run.output;
  const auto threads = std::find(run.args.begin(), run.args.end(), "-t");
  if (threads != run.args.end() && threads + 1 != run.args.end()) text += " -t " + *(threads + 1);
  if (run.args.back() == "--force-overwrite") text += " --force-overwrite";
  return text;
}

// The temporary output beside `output` in `dir`, if there is one.
std::optional<fs::path> temporary_output(const fs::path& dir, const std::string& output) {
  for (const auto& name : names_in(dir)) {
    if (name.starts_with("." + output + ".tmp-")) return dir / name;
  }
  return std::nullopt;
}

// Whether a thread of process `pid` is in one of the system calls `numbers`.
bool in_system_call(pid_t pid, std::initializer_list<long> numbers) {
  const fs::path tasks = "/proc/" + std::to_string(pid) + "/task";
  std::error_code ec;
  for (const auto& task : fs::directory_iterator(tasks, ec)) {
    std::ifstream syscall(task.path() / "syscall");
    long number = -1;
    syscall >> number;
    if (std::find(numbers.begin(), numbers.end(), number) != numbers.end()) return true;
  }
  return false;
}

// Whether a thread of process `pid` is in a rename system call (rename, renameat, renameat2).
bool renaming(pid_t pid) { return in_system_call(pid, {SYS_rename, SYS_renameat, SYS_renameat2}); }

}  // namespace

// Whether the user `uid` (with the group of the same number and no other) may read `path`.
bool may_read_as(uid_t uid, const fs::path& path) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    const bool readable = ::setgroups(0, nullptr) == 0 && ::setgid(uid) == 0 && ::setuid(uid) == 0 &&
                          ::access(path.c_str(), R_OK) == 0;
    ::_exit(readable ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Replacing a file with --force-overwrite: the temporary file, looked at again and again while
// its owner, group and ACL are set (those calls are delayed) and until it takes the final
// name, never allows anyone more than the final file does.
TEST_F(OutputLifecycle, AReplacementIsNeverMoreOpenThanTheFileItReplaces) {
  if (!strace_can_trace()) GTEST_SKIP() << "strace cannot trace here";
  fs::permissions(dir_, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  fs::permissions(out_, fs::perms::all);
  constexpr uid_t kDaemon = 1;
  struct Case {
    std::vector<std::string> args;
    std::string name;
    mode_t old_mode;
    bool foreign_group;              // the old file's group is one the user is not in (root only)
    const char* folder_default_acl;  // lets the user "daemon" write new files (root only)
    mode_t final_mode;
  };
  std::vector<Case> cases = {
      {align("private.json", "1"), "private.json", 0600, false, nullptr, 0600},
      {reformat("group.parquet", "4"), "group.parquet", 0640, false, nullptr, 0640},
  };
  if (::geteuid() == 0) {
    cases.push_back({align("shared.json", "1"), "shared.json", 0660, true, nullptr, 0600});
    cases.push_back({reformat("inherit.tsv", "4"), "inherit.tsv", 0640, false, "u::rw-,g::---,o::---,u:daemon:rw-",
                     0640});
    cases.push_back({align("inherit.json", "1"), "inherit.json", 0600, false, "u::rw-,g::---,o::---,u:daemon:rw-",
                     0600});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path folder = out_ / (c.name + ".d");
    fs::create_directories(folder);
    fs::permissions(folder, fs::perms::all);
    old_file(folder, c.name, fs::perms(c.old_mode));
    if (c.foreign_group) {
      ASSERT_EQ(::chown((folder / c.name).c_str(), kNobody, 0), 0);
    }
    // Added after the old file was made.
    if (c.folder_default_acl != nullptr && !set_acl(folder, ACL_TYPE_DEFAULT, c.folder_default_acl)) {
      GTEST_SKIP() << "the file system of " << folder << " cannot hold ACLs";
    }
    const bool daemon_may_read = ::geteuid() == 0 && (c.final_mode & S_IROTH) != 0;
    TracedRun run(folder, "fchown,fchmod,fsetxattr", "inject=fchown,fchmod,fsetxattr:delay_enter=300000",
                  with(c.args, {"--force-overwrite"}), true);
    bool seen = false;
    std::size_t looks = 0;
    std::string more_open;  // the first state seen that allows more than the final file
    run.wait_until([&](pid_t) {
      const auto temporary = temporary_output(folder, c.name);
      if (!temporary) return seen;  // it has taken the final name
      seen = true;
      struct stat now {};
      if (::lstat(temporary->c_str(), &now) != 0) return false;
      ++looks;
      if (!more_open.empty()) return false;
      if ((now.st_mode & 07777 & ~c.final_mode) != 0 ||
          (::geteuid() == 0 && !daemon_may_read && may_read_as(kDaemon, *temporary))) {
        more_open = access_acl_text(*temporary);
      }
      return false;
    });
    EXPECT_TRUE(seen) << run.err();
    EXPECT_EQ(more_open, "");
    EXPECT_EQ(run.wait(), 0) << run.err();
    struct stat replaced {};
    ASSERT_EQ(::stat((folder / c.name).c_str(), &replaced), 0);
    EXPECT_EQ(replaced.st_mode & 07777, c.final_mode);
    EXPECT_EQ(access_acl_text(folder / c.name), acl_text_of_mode(c.final_mode));
    EXPECT_GT(looks, 1u);
  }
}

// A final rename that fails, for whatever cause, says that the output could not be put in
// place (naming it), not that it could not be created; nothing is left beside it.
TEST_F(OutputLifecycle, AFailedRenameSaysTheOutputCouldNotBePutInPlace) {
  if (!strace_can_trace()) GTEST_SKIP() << "strace cannot trace here";
  struct Case {
    std::vector<std::string> args;
    std::string output;
    std::string failure;
  };
  const std::vector<Case> cases = {
      {with(align("out.json", "1"), {"--force-overwrite"}), "out.json", std::string(kAlignFailure) + "Output error: "},
      {align("out.parquet", "4"), "out.parquet", std::string(kAlignFailure) + "Output error: "},
      {reformat("out.tsv", "1"), "out.tsv", std::string(kReformatFailure) + "Output error: "},
      {with(reformat("out.parquet", "4"), {"--force-overwrite"}), "out.parquet",
       std::string(kReformatFailure) + "Output error: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.output + " -t " + c.args[c.args.size() - (c.args.back()[0] == '-' ? 2 : 1)]);
    fs::remove_all(out_);
    fs::create_directories(out_);
    const bool replacing = c.args.back() == "--force-overwrite";
    if (replacing) std::ofstream(out_ / c.output) << "old";
    TracedRun run(out_, "rename,renameat,renameat2", "inject=rename,renameat,renameat2:error=EPERM", c.args);
    EXPECT_EQ(run.wait(), 1) << run.err();
    const auto lines = lines_of(run.err());
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), c.failure + "Failed to put the output file in place as '" +
                                (fs::canonical(out_) / c.output).string() + "': Operation not permitted (os error 1)");
    std::set<std::string> left{".stderr", ".stdout"};
    if (replacing) {
      left.insert(c.output);
      EXPECT_EQ(read_file(out_ / c.output), "old");
    }
    EXPECT_EQ(names_in(out_), left);
  }
}

// A signal that lands after the run's last check for one, while the finished output is
// synchronised (its fsync is delayed), keeps the output from taking its name: the run ends
// with the signal's status, leaves nothing, and logs no error for the step it skipped.
TEST_F(OutputLifecycle, ASignalBeforeTheOutputTakesItsNameLogsNoError) {
  if (!strace_can_trace()) GTEST_SKIP() << "strace cannot trace here";
  const std::vector<RunOf> cases = {
      {with(align("out.json", "4"), {"--log-level", "error", "--log-path", "run.log"}), "out.json"},
      {with(reformat("out.tsv", "4"), {"--log-level", "error", "--log-path", "run.log"}), "out.tsv"},
      {with(align("out.parquet", "1"), {"--log-level", "error", "--log-path", "run.log"}), "out.parquet"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.output);
    fs::remove_all(out_);
    fs::create_directories(out_);
    TracedRun run(out_, "fsync", "inject=fsync:delay_enter=1500000", c.args);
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
  if (!strace_can_trace()) GTEST_SKIP() << "strace cannot trace here";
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
    TracedRun run(out_, "openat", "inject=openat:delay_exit=200000", c.args);
    ASSERT_TRUE(run.wait_until([&](pid_t) { return temporary_output(out_, c.output).has_value(); })) << run.err();
    run.signal(SIGTERM);
    EXPECT_EQ(run.wait(), 128 + SIGTERM) << run.err();
    EXPECT_EQ(names_in(out_), (std::set<std::string>{".stderr", ".stdout"}));
  }
}

// A signal that lands while the output takes its name (the rename is delayed) waits for it:
// the run has completed and says so, and the replaced file is gone only then.
TEST_F(OutputLifecycle, ASignalWhileTheOutputTakesItsNameWaitsForIt) {
  if (!strace_can_trace()) GTEST_SKIP() << "strace cannot trace here";
  for (const auto& c : new_and_replacing_runs()) {
    SCOPED_TRACE(describe(c));
    prepare_for(c);
    TracedRun run(out_, "rename,renameat,renameat2", "inject=rename,renameat,renameat2:delay_enter=1000000", c.args);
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
  if (!strace_can_trace()) GTEST_SKIP() << "strace cannot trace here";
  for (const auto& c : new_and_replacing_runs()) {
    SCOPED_TRACE(describe(c));
    const bool replacing = prepare_for(c);
    // strace lets the process end only once the rename's delay is over: the status tells
    // whether the second signal ended the run (or the rename completed it).
    TracedRun run(out_, "rename,renameat,renameat2", "inject=rename,renameat,renameat2:delay_enter=5000000", c.args);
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
  if (!strace_can_trace()) GTEST_SKIP() << "strace cannot trace here";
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
    TracedRun run(out_, "close", "inject=close:delay_exit=100000", with(c.args, {"--force-overwrite"}));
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
