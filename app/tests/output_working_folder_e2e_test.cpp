// A relative output is reached from the working folder the run started in, held from the check of
// the path to the opening of the output: renamed meanwhile, it takes the output under its new
// name; removed, the run stops with the system's reason and makes nothing. An absolute path is
// walked from the root, as the system walks it, even where it starts with the working folder's
// path. The runs are held (quorvel_testing::HeldRun) at their opening of an input, after the
// check, while the test changes the working folder.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "example_dataset.hpp"
#include "quorvel_testing/held_run.hpp"
#include "quorvel_testing/run_command.hpp"
#include "quorvel_testing/temp_dir.hpp"
#include "quorvel_testing/unprivileged.hpp"

namespace fs = std::filesystem;

namespace {

using quorvel_testing::HeldRun;
using quorvel_testing::read_file;

// Every name below `dir`, relative to it.
std::set<std::string> tree_of(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    names.insert(fs::relative(entry.path(), dir).string());
  }
  return names;
}

class OutputWorkingFolder : public ::testing::Test {
 protected:
  // Generated data (readable by every user), and an alignment file of it for `reformat`.
  static void SetUpTestSuite() {
    suite_ = std::make_unique<quorvel_testing::TempDir>("quorvel_output_working_folder");
    dir_ = fs::canonical(suite_->path());
    fs::permissions(dir_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
    try {
      data_ = quorvel_examples::write_example_dataset(dir_ / "data", {.n_reads = 20, .n_bases = 400});
    } catch (const std::exception& e) {
      setup_error_ = e.what();
      return;
    }
    std::vector<std::string> args = align((dir_ / "alignments.parquet").string());
    const auto r = quorvel_testing::run_command(dir_, QUORVEL_EXECUTABLE, args);
    if (r.status != 0) setup_error_ = "align: " + r.err;
  }
  static void TearDownTestSuite() { suite_.reset(); }

  void SetUp() override {
    ASSERT_TRUE(setup_error_.empty()) << setup_error_;
    out_ = dir_ / ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::create_directories(out_);
  }

  static std::vector<std::string> align(const std::string& output) {
    return {"align", "-b", data_.bam.string(), "-p", (dir_ / "data").string(), "-k", data_.kmer_table.string(),
            "-o", output, "-a", "both", "-l", "2", "-t", "1"};
  }
  static std::vector<std::string> reformat(const std::string& output) {
    return {"reformat", "-a", (dir_ / "alignments.parquet").string(), "-p", (dir_ / "data").string(), "-o", output,
            "--alignment-type", "query", "-m", "GGACT", "--output-shape", "melted", "-t", "1"};
  }

  // A run of `args` in `folder`/work, its standard error in `folder`/run.err, held at its first
  // opening of a path that holds `input` until `folder`/release exists. The working folder holds
  // nothing of the test's.
  static std::unique_ptr<HeldRun> held_run(const fs::path& folder, const std::string& input,
                                           const std::vector<std::string>& args) {
    std::vector<std::string> shell{"-c", "cd work && exec \"$0\" \"$@\" 2>../run.err", QUORVEL_EXECUTABLE};
    shell.insert(shell.end(), args.begin(), args.end());
    const std::string rule = "open#1~" + input + "=?" + (folder / "release").string();
    return std::make_unique<HeldRun>(folder, QUORVEL_HELD_CALLS_LIBRARY, rule, folder / "held.log", "sh", shell);
  }

  // The runs a case is made of: each command, with the input it is held at.
  struct Run {
    std::string what;
    std::string input;  // a text of the path of the input the run is held at
    std::string output;
    std::vector<std::string> args;
  };
  static std::vector<Run> runs() {
    return {{"align to JSON", "reads.bam", "out.json", align("out.json")},
            {"align to Parquet", "reads.bam", "out.parquet", align("out.parquet")},
            {"reformat to TSV", ".pod5", "out.tsv", reformat("out.tsv")}};
  }

  // `run` in `folder`/work (made here), held once it opens its input; null when it ended before.
  static std::unique_ptr<HeldRun> held_at_its_input(const fs::path& folder, const Run& run) {
    fs::create_directories(folder / "work");
    auto held = held_run(folder, run.input, run.args);
    if (!held->wait_until_held("open")) {
      ADD_FAILURE() << "the run was not held at its input: " << held->log();
      return nullptr;
    }
    return held;
  }

  static inline std::unique_ptr<quorvel_testing::TempDir> suite_;
  static inline fs::path dir_;
  static inline quorvel_examples::ExampleDataset data_;
  static inline std::string setup_error_;
  fs::path out_;
};

// The working folder renamed while the run is under way: the output is made in it under its new
// name, and nothing at its old name, where a new folder now stands.
TEST_F(OutputWorkingFolder, ARenamedWorkingFolderTakesTheOutput) {
  int n = 0;
  for (const Run& run : runs()) {
    SCOPED_TRACE(run.what);
    const fs::path folder = out_ / std::to_string(n++);
    auto held = held_at_its_input(folder, run);
    ASSERT_TRUE(held) << read_file(folder / "run.err");
    fs::rename(folder / "work", folder / "renamed");
    fs::create_directories(folder / "work");
    fs::permissions(folder / "work", fs::perms::all);
    std::ofstream(folder / "release").put('x');
    EXPECT_EQ(held->wait(), 0) << read_file(folder / "run.err");
    EXPECT_EQ(read_file(folder / "run.err"), "");
    EXPECT_EQ(tree_of(folder / "renamed"), std::set<std::string>{run.output});
    std::error_code ec;
    EXPECT_GT(fs::file_size(folder / "renamed" / run.output, ec), 0U) << ec.message();
    EXPECT_EQ(tree_of(folder / "work"), std::set<std::string>{});
  }
}

// The working folder removed while the run is under way: the output is refused with the
// system's reason, and nothing is made anywhere, not even in a new folder of the same name.
TEST_F(OutputWorkingFolder, ARemovedWorkingFolderTakesNoOutput) {
  int n = 0;
  for (const Run& run : runs()) {
    SCOPED_TRACE(run.what);
    const fs::path folder = out_ / std::to_string(n++);
    auto held = held_at_its_input(folder, run);
    ASSERT_TRUE(held) << read_file(folder / "run.err");
    const std::set<std::string> before = tree_of(folder);
    fs::remove(folder / "work");
    fs::create_directories(folder / "work");
    std::ofstream(folder / "release").put('x');
    EXPECT_EQ(held->wait(), 1);
    const std::string err = read_file(folder / "run.err");
    EXPECT_NE(err.find("cannot create " + (folder / "work" / run.output).string() +
                       ": No such file or directory (os error 2)"),
              std::string::npos)
        << err;
    std::set<std::string> after = tree_of(folder);
    after.erase("release");
    EXPECT_EQ(after, before);
    EXPECT_EQ(tree_of(folder / "work"), std::set<std::string>{});
  }
}

// An absolute path is walked from the root, even where it starts with the working folder's path:
// under a folder the user may not search it is refused, as the system refuses it, where the
// relative path to the same place is taken.
TEST_F(OutputWorkingFolder, AnAbsolutePathUnderAFolderTheUserMayNotSearchIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can enter a folder as another user who may not search its parent";
  const fs::path closed = out_ / "closed";
  const fs::path work = closed / "work";
  fs::create_directories(work);
  fs::permissions(out_, fs::perms::all);
  fs::permissions(closed, fs::perms::owner_all);
  fs::permissions(work, fs::perms::all);
  struct Case {
    std::string output;
    int status;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"relative.json", 0, ""},
      {(work / "absolute.json").string(), 1,
       "Failed to parse input data: PathError: Io error: Output '" + (work / "absolute.json").string() +
           "' cannot be reached: Permission denied (os error 13)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    const auto r = quorvel_testing::run_unprivileged(work, QUORVEL_EXECUTABLE, align(c.output));
    if (r.status == 77) GTEST_SKIP() << "cannot run as another user";
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(fs::exists(work / fs::path(c.output).filename()), c.status == 0);
  }
}

// An absolute path as long as the system refuses (PATH_MAX bytes or more) is refused, however
// short its part after the working folder's path.
TEST_F(OutputWorkingFolder, AnAbsolutePathAsLongAsTheSystemRefusesIsRefused) {
  const fs::path work = out_ / "work";
  fs::create_directories(work);
  std::string dots;
  while (dots.size() + 2 + 8 < PATH_MAX) dots += "./";
  const std::string output = work.string() + "/" + dots + "out.json";
  ASSERT_GE(output.size(), static_cast<std::size_t>(PATH_MAX));
  const auto r = quorvel_testing::run_command(work, QUORVEL_EXECUTABLE, align(output));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Failed to parse input data: PathError: Io error: Output '" + output +
                       "' cannot be reached: File name too long (os error 36)\n");
  EXPECT_FALSE(fs::exists(work / "out.json"));
}

// "NAME/." where nothing has that name: the folder NAME would have to exist, so the system's
// reason is "No such file or directory"; the folder it would be in exists all the same.
TEST_F(OutputWorkingFolder, ANameFollowedByADotThatNothingHasIsRefusedWithTheSystemsReason) {
  for (const auto& [args, output] : {std::pair{align("new.json/."), "new.json/."},
                                     std::pair{reformat("new.tsv/./"), "new.tsv/./"}}) {
    SCOPED_TRACE(output);
    const auto r = quorvel_testing::run_command(out_, QUORVEL_EXECUTABLE, args);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Output '" + (out_ / output).string() +
                         "' cannot be reached: No such file or directory (os error 2)"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(tree_of(out_), (std::set<std::string>{".stderr", ".stdout"}));
  }
}

// A file system mounted over the working folder after the run started there: the absolute path
// reaches the mounted one, as the system would, not the folder hidden under it. The run and the
// mount are made in a mount namespace of their own.
TEST_F(OutputWorkingFolder, AnAbsolutePathReachesAFileSystemMountedOverTheWorkingFolder) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can mount a file system";
  const fs::path work = out_ / "work";
  fs::create_directories(work);
  const fs::path log = out_ / "held.log";
  // Held at its opening of the BAM file until the mount is made; then the mounted folder is
  // listed from inside the namespace.
  const std::string script =
      "dir=$1; program=$2; shift 2; cd \"$dir/work\" || exit 90; "
      "\"$program\" \"$@\" 2>\"$dir/run.err\" & run=$!; "
      "until grep -q 'held open' \"$dir/held.log\" 2>/dev/null; do sleep 0.01; done; "
      "if ! mount -t tmpfs tmpfs \"$dir/work\"; then kill $run; wait; exit 77; fi; "
      ": > \"$dir/release\"; wait $run; echo $? > \"$dir/status\"; ls -A \"$dir/work\" > \"$dir/mounted\"";
  std::vector<std::string> args{"--mount", "--propagation", "private", "sh", "-c", script, "sh", out_.string(),
                                QUORVEL_EXECUTABLE};
  for (std::string& arg : align((work / "out.json").string())) args.push_back(std::move(arg));
  HeldRun run(out_, QUORVEL_HELD_CALLS_LIBRARY, "open#1~reads.bam=?" + (out_ / "release").string(), log, "unshare",
              args);
  const int status = run.wait();
  if (status == 77 || (status != 0 && !fs::exists(out_ / "status"))) {
    GTEST_SKIP() << "cannot mount a file system in a mount namespace of its own: " << run.err();
  }
  ASSERT_EQ(status, 0) << run.err();
  EXPECT_EQ(read_file(out_ / "status"), "0\n") << read_file(out_ / "run.err");
  EXPECT_EQ(read_file(out_ / "mounted"), "out.json\n");
  EXPECT_EQ(tree_of(work), std::set<std::string>{});  // the folder the mount hid
}

}  // namespace
