// Runs whose output cannot be completed: a full file system (the writer's error, the queue's
// failure it causes, the summary's counts), thread starts that are refused, sizes that cannot be
// allocated. None of them may leave a file under the output's name (or a temporary file beside
// it), and each ends with a clear message.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "quorvel_testing/run_command.hpp"
#include "quorvel_testing/temp_dir.hpp"
#include "quorvel_testing/thread_limit.hpp"
#include "support/output_lifecycle.hpp"

namespace {

using namespace output_lifecycle;
using quorvel_testing::lines_of;
using quorvel_testing::read_file;
using quorvel_testing::RunResult;
using quorvel_testing::run_script;
using quorvel_testing::shell_quote;

constexpr const char* kNoSpace = "No space left on device";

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

// Runs quorvel with `args` on the full file system of kOnFullFileSystem, with a file "old" at
// full/`old_file` when that is not empty.
RunResult run_on_full_file_system(const fs::path& dir, const std::string& old_file,
                                  const std::vector<std::string>& args) {
  std::vector<std::string> all{old_file, QUORVEL_EXECUTABLE};
  all.insert(all.end(), args.begin(), args.end());
  return run_script(dir, kOnFullFileSystem, all);
}

std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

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

// Each run of `cases` on a full file system (in `out`/full) fails with status 1, shows the cause
// once and leaves the file system as it was.
void expect_nothing_left_on_a_full_file_system(const fs::path& out, const std::vector<FullFileSystemCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(out);
    fs::create_directories(out / "full");
    const auto r = run_on_full_file_system(out, c.old_file ? c.output : std::string(),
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
    const auto listing = lines_of(read_file(out / "listing"));
    EXPECT_EQ(std::set<std::string>(listing.begin(), listing.end()), expected);
    if (c.old_file) {
      EXPECT_EQ(read_file(out / "old_after"), "old");
    }
  }
}

}  // namespace

TEST_F(OutputLifecycle, AlignOnAFullFileSystemLeavesNothingUnderTheOutputsName) {
  expect_nothing_left_on_a_full_file_system(out_, {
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
  expect_nothing_left_on_a_full_file_system(out_, {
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
      {align("full/out.json", "4"), std::regex("Finished processing " + std::to_string(kReads) + " reads \\| 0 ✓  \\| " +
                                               std::to_string(kReads) + " ✗ ")},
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
