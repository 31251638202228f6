#pragma once
// The fixture of the tests of an output's life (output_lifecycle_*_e2e_test.cpp): reads that the
// example generator writes (support/example_reads.hpp), their align output made once as the
// input of reformat, runs of both commands into a folder of each test's own, and what the tests
// look at in that folder. It needs no shared data, so these tests run on every clone.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "quorvel_testing/run_command.hpp"
#include "quorvel_testing/temp_dir.hpp"
#include "quorvel_testing/traced_run.hpp"
#include "quorvel_testing/unprivileged.hpp"
#include "support/example_reads.hpp"

namespace output_lifecycle {

namespace fs = std::filesystem;

inline constexpr const char* kAlignFailure = "Failed to perform alignment: ";
inline constexpr const char* kReformatFailure = "Failed to reformat the alignment: ";

// The names in a directory, hidden ones included.
inline std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename().string());
  return names;
}

inline std::vector<std::string> with(std::vector<std::string> args, const std::vector<std::string>& more) {
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

// A run of quorvel and the output it writes.
struct RunOf {
  std::vector<std::string> args;
  std::string output;
};

using example_reads::kBamName;
using example_reads::kKmersName;
using example_reads::kPod5Name;
using example_reads::kReads;

// The generated reads in the suite's folder (dir_/data, which every user may read), and their
// align output (both alignments, signal stored), made once as the input of the reformat runs.
class OutputLifecycle : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/quorvel_output_lifecycle_XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    const auto reads = example_reads::write_example_reads(dir_ / "data");
    if (!reads) {
      setup_error_ = reads.error();
      return;
    }
    bam_ = reads->bam;
    pod5_ = reads->pod5;
    kmers_ = reads->kmers;
    const auto r = quorvel_testing::run_command(dir_, QUORVEL_EXECUTABLE,
                                                {"align", "-b", bam_, "-p", pod5_, "-k", kmers_, "-o", "full.parquet",
                                                 "-a", "both", "-l", "3", "-t", "1"});
    setup_error_ = "align failed: " + r.err;
    ready_ = r.status == 0;
  }
  static void TearDownTestSuite() {
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }

  void SetUp() override {
    ASSERT_TRUE(ready_) << setup_error_;
    out_ = dir_ / ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::create_directories(out_);
  }

  // `quorvel align` of the generated reads into `output` (relative to the test's folder).
  static std::vector<std::string> align(const std::string& output, const std::string& threads) {
    return {"align", "-b", bam_, "-p", pod5_, "-k", kmers_, "-a", "both", "-l", "3", "-o", output, "-t", threads};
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

  // Runs of both commands and both output kinds that replace a file, each at one thread and
  // at four: the `variant`th (0 or 1) of two interleavings, so that the two between them run
  // every command and output kind at both thread counts.
  static std::vector<RunOf> replacing_runs(int variant) {
    const std::string one = variant == 0 ? "1" : "4";
    const std::string four = variant == 0 ? "4" : "1";
    return {
        {with(align("out.json", one), {"--force-overwrite"}), "out.json"},
        {with(align("out.parquet", four), {"--force-overwrite"}), "out.parquet"},
        {with(reformat("out.tsv", four), {"--force-overwrite"}), "out.tsv"},
        {with(reformat("out.parquet", one), {"--force-overwrite"}), "out.parquet"},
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

  // Lets a run as another user reach the test's folder and the align output it reads.
  void open_to_other_users() const {
    fs::permissions(dir_, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    fs::permissions(out_, fs::perms(0755));
  }
  // A folder `name` in the test's folder that every user may write, sticky (as /tmp), reached
  // by every user.
  fs::path open_sticky_folder(const std::string& name) const {
    open_to_other_users();
    const fs::path folder = out_ / name;
    fs::create_directories(folder);
    fs::permissions(folder, fs::perms(01777));
    return folder;
  }

  static inline fs::path dir_;
  static inline std::string bam_, pod5_, kmers_;
  static inline bool ready_ = false;
  static inline std::string setup_error_;
  fs::path out_;
};

// "align out.json -t 4" for a run's trace, with " --force-overwrite" when it has that.
inline std::string describe(const RunOf& run) {
  std::string text = run.args[0] + " " + run.output;
  const auto threads = std::find(run.args.begin(), run.args.end(), "-t");
  if (threads != run.args.end() && threads + 1 != run.args.end()) text += " -t " + *(threads + 1);
  if (run.args.back() == "--force-overwrite") text += " --force-overwrite";
  return text;
}

// The temporary output beside `output` in `dir`, if there is one.
inline std::optional<fs::path> temporary_output(const fs::path& dir, const std::string& output) {
  for (const auto& name : names_in(dir)) {
    if (name.starts_with("." + output + ".tmp-")) return dir / name;
  }
  return std::nullopt;
}

// Whether a thread of process `pid` is in a rename system call (rename, renameat, renameat2).
inline bool renaming(pid_t pid) {
  return quorvel_testing::in_system_call(pid, {SYS_rename, SYS_renameat, SYS_renameat2});
}

// Runs quorvel in `dir` as an unprivileged user (status 77 when that cannot be done).
inline quorvel_testing::RunResult run_unprivileged(const fs::path& dir, const std::vector<std::string>& args) {
  return quorvel_testing::run_unprivileged(dir, QUORVEL_EXECUTABLE, args);
}

// A file `name` in `dir` holding "old", with `mode`, owned by the user that run_unprivileged
// runs as (or by root when `root_owned`).
inline void old_file(const fs::path& dir, const std::string& name, fs::perms mode, bool root_owned = false) {
  std::ofstream(dir / name) << "old";
  if (::geteuid() == 0 && !root_owned) {
    ASSERT_EQ(::chown((dir / name).c_str(), quorvel_testing::kNobody, quorvel_testing::kNobody), 0);
  }
  fs::permissions(dir / name, mode);
}

}  // namespace output_lifecycle
