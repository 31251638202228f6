// Where an output path is walked from: a relative one from the working folder held since the
// path was checked (whatever became of its name since), an absolute one from the root; and a
// link swapped for a folder while the walk reads it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "helper/atomic_output.hpp"
#include "helper/file_handling.hpp"
#include "helper/io.hpp"
#include "helper/path_resolution.hpp"
#include "quorvel_testing/temp_dir.hpp"

namespace fs = std::filesystem;
namespace pr = helper::path_resolution;
using helper::atomic_output::AtomicOutputFile;
using helper::io::OutputFormat;

namespace {

std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename().string());
  return names;
}

// A test run in the folder `work` of its own temporary folder; the process's working folder is
// put back afterwards.
class OutputWorkingFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::canonical(dir_.path());
    work_ = root_ / "work";
    fs::create_directories(work_ / "sub");
    old_cwd_ = fs::current_path();
    fs::current_path(work_);
  }
  void TearDown() override { fs::current_path(old_cwd_); }

  quorvel_testing::TempDir dir_{"quorvel_output_working_folder"};
  fs::path root_;
  fs::path work_;
  fs::path old_cwd_;
};

// The working folder renamed between the check and the opening: the output is made in it under
// its new name, and nothing at its old name, where a new folder now stands. Messages still name
// the output by the old name, as it was checked.
TEST_F(OutputWorkingFolder, ARenamedWorkingFolderTakesTheOutput) {
  for (const std::string relative : {"out.json", "sub/out.json"}) {
    SCOPED_TRACE(relative);
    fs::current_path(work_);
    const auto checked = helper::file_handling::check_output_file(relative, false, {OutputFormat::Json});
    ASSERT_TRUE(checked.has_value()) << checked.error().message();
    EXPECT_EQ(checked->first.shown(), work_ / relative);
    fs::rename(work_, root_ / "moved");
    fs::create_directories(work_ / "sub");
    auto output = AtomicOutputFile::create(checked->first, false);
    ASSERT_TRUE(output.has_value()) << output.error().os_text;
    EXPECT_EQ(output->path(), work_ / relative);
    ASSERT_TRUE(output->commit().has_value());
    EXPECT_TRUE(fs::is_regular_file(root_ / "moved" / relative));
    EXPECT_EQ(names_in(work_ / "sub"), std::set<std::string>{});
    EXPECT_EQ(names_in(work_), std::set<std::string>{"sub"});
    fs::remove_all(root_ / "moved");
  }
}

// The working folder removed between the check and the opening: the output is refused with the
// system's reason, and nothing is made anywhere.
TEST_F(OutputWorkingFolder, ARemovedWorkingFolderTakesNoOutput) {
  fs::remove(work_ / "sub");
  const auto checked = helper::file_handling::check_output_file("out.json", false, {OutputFormat::Json});
  ASSERT_TRUE(checked.has_value()) << checked.error().message();
  fs::remove(work_);
  fs::create_directories(work_);  // a new folder of the same name does not take it either
  auto output = AtomicOutputFile::create(checked->first, false);
  ASSERT_FALSE(output.has_value());
  EXPECT_EQ(output.error().os_text,
            "cannot create " + (work_ / "out.json").string() + ": No such file or directory (os error 2)");
  EXPECT_EQ(names_in(root_), std::set<std::string>{"work"});
  EXPECT_EQ(names_in(work_), std::set<std::string>{});
}

// An absolute path that starts with the working folder's path is still an absolute path: as
// long as the system allows only when it is shorter than PATH_MAX, however short its part after
// the working folder.
TEST_F(OutputWorkingFolder, AnAbsolutePathIsWalkedFromTheRoot) {
  std::string dots;
  while (dots.size() + 2 + 8 < PATH_MAX) dots += "./";
  const fs::path relative = dots + "out.json";
  const fs::path absolute = work_.string() + "/" + relative.string();
  ASSERT_LT(relative.native().size(), static_cast<std::size_t>(PATH_MAX));
  ASSERT_GE(absolute.native().size(), static_cast<std::size_t>(PATH_MAX));
  // The system reaches the one and refuses the other.
  EXPECT_EQ(::access(relative.c_str(), F_OK), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(::access(absolute.c_str(), F_OK), -1);
  EXPECT_EQ(errno, ENAMETOOLONG);

  const auto from_working = pr::resolve(relative);
  ASSERT_TRUE(from_working.has_value()) << from_working.error().code.message();
  EXPECT_EQ(from_working->path(), work_ / "out.json");
  const auto from_root = pr::resolve(absolute);
  ASSERT_FALSE(from_root.has_value());
  EXPECT_EQ(from_root.error().code, std::make_error_code(std::errc::filename_too_long));
  const auto checked = helper::file_handling::check_output_file(absolute, false, {OutputFormat::Json});
  ASSERT_FALSE(checked.has_value());
  EXPECT_EQ(checked.error().message(),
            "Io error: Output '" + absolute.string() + "' cannot be reached: File name too long (os error 36)");
  EXPECT_EQ(names_in(work_), std::set<std::string>{"sub"});
}

// A link swapped for a folder (and back) over and over while walks go through it: each walk
// finds one or the other, as the system would, and none stops because the link it looked up was
// a folder by the time it read it. (Under so fast a swap loop a walk may still give up after
// kMaxSwaps changes, with "Resource temporarily unavailable", as it is meant to.)
TEST_F(OutputWorkingFolder, ALinkSwappedForAFolderIsLookedUpAgain) {
  fs::create_directories(root_ / "target");
  fs::create_directories(root_ / "folder");
  fs::create_symlink("target", root_ / "swapped");
  std::atomic<bool> stop{false};
  std::atomic<long> exchanges{0};
  std::thread swapper([&] {
    const int dir = ::open(root_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    while (!stop.load()) {
      if (::renameat2(dir, "swapped", dir, "folder", RENAME_EXCHANGE) == 0) ++exchanges;
    }
    ::close(dir);
  });
  int failed = 0;
  std::string first_failure;
  for (int i = 0; i < 20000; ++i) {
    const auto walked = pr::resolve(root_ / "swapped" / "out.json");
    if (walked) {
      EXPECT_TRUE(walked->path() == root_ / "target" / "out.json" || walked->path() == root_ / "swapped" / "out.json")
          << walked->path();
      continue;
    }
    if (walked.error().code == std::make_error_code(std::errc::resource_unavailable_try_again)) continue;
    if (failed++ == 0) first_failure = walked.error().code.message();
  }
  stop = true;
  swapper.join();
  if (exchanges.load() == 0) GTEST_SKIP() << "the file system cannot exchange two names";
  EXPECT_EQ(failed, 0) << "first: " << first_failure;
}

}  // namespace
