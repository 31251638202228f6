// Output paths that are not plain files in a folder that takes them: a dangling link (its
// target is created), a link to a pipe (written through), a folder that the user may not write
// or that is sticky (refused before any input is read), and a final rename that fails.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "quorvel_testing/run_command.hpp"
#include "quorvel_testing/temp_dir.hpp"
#include "quorvel_testing/traced_run.hpp"
#include "quorvel_testing/unprivileged.hpp"
#include "support/output_lifecycle.hpp"

namespace {

using namespace output_lifecycle;
using quorvel_testing::lines_of;
using quorvel_testing::read_file;
using quorvel_testing::run_script;
using quorvel_testing::shell_quote;
using quorvel_testing::TracedRun;

}  // namespace

TEST_F(OutputLifecycle, ADanglingLinkAsOutputCreatesItsTarget) {
  fs::create_directory(out_ / "results");
  fs::create_symlink("results/aligned.json", out_ / "link.json");
  fs::create_symlink(out_ / "results" / "regions.tsv", out_ / "link.tsv");
  const auto aligned = quorvel_testing::run_command(out_, QUORVEL_EXECUTABLE, align("link.json", "1"));
  ASSERT_EQ(aligned.status, 0) << aligned.err;
  EXPECT_EQ(lines_of(read_file(out_ / "results" / "aligned.json")).size(), kReads);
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
      {align("out.json", "1"), "out.json", "-l", std::to_string(kReads)},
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

// A final rename that fails, for whatever cause, says that the output could not be put in
// place (naming it), not that it could not be created; nothing is left beside it.
TEST_F(OutputLifecycle, AFailedRenameSaysTheOutputCouldNotBePutInPlace) {
  if (!quorvel_testing::strace_can_trace()) GTEST_SKIP() << "strace cannot trace here";
  for (const auto& c : new_and_replacing_runs()) {
    SCOPED_TRACE(describe(c));
    const bool replacing = prepare_for(c);
    TracedRun run(out_, "rename,renameat,renameat2", "inject=rename,renameat,renameat2:error=EPERM", QUORVEL_EXECUTABLE,
                  c.args);
    EXPECT_EQ(run.wait(), 1) << run.err();
    const auto lines = lines_of(run.err());
    ASSERT_FALSE(lines.empty());
    const std::string failure = c.args[0] == "align" ? kAlignFailure : kReformatFailure;
    EXPECT_EQ(lines.back(), failure + "Output error: Failed to put the output file in place as '" +
                                (fs::canonical(out_) / c.output).string() + "': Operation not permitted (os error 1)");
    std::set<std::string> left{".stderr", ".stdout"};
    if (replacing) {
      left.insert(c.output);
      EXPECT_EQ(read_file(out_ / c.output), "old");
    }
    EXPECT_EQ(names_in(out_), left);
  }
}

// A link in a sticky folder that every user may write is followed only when it is the user's
// or the folder owner's, whatever the machine's protected-symlinks setting: a link that
// another user planted there, leading into the user's private folder, is refused before any
// work, naming it; the user's own link there works. Root only (links of other users).
TEST_F(OutputLifecycle, ALinkPlantedByAnotherUserInAnOpenStickyFolderIsNotFollowed) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make links of other users";
  constexpr uid_t kDaemon = 1;
  const fs::path open = open_sticky_folder("open");
  const fs::path mine = out_ / "mine";  // the private folder of the user who runs the tool
  fs::create_directories(mine);
  ASSERT_EQ(::chown(mine.c_str(), quorvel_testing::kNobody, quorvel_testing::kNobody), 0);
  fs::permissions(mine, fs::perms(0700));
  struct Case {
    std::vector<std::string> args;
    std::string link;
    uid_t link_owner;
    bool followed;
  };
  const std::vector<Case> cases = {
      {align("open/planted.json", "1"), "planted.json", kDaemon, false},
      {with(reformat("open/planted.tsv", "4"), {"--force-overwrite"}), "planted.tsv", kDaemon, false},
      {align("open/own.parquet", "4"), "own.parquet", quorvel_testing::kNobody, true},
      {reformat("open/roots.parquet", "1"), "roots.parquet", 0, true},  // the folder owner's
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link);
    const fs::path target = mine / c.link;
    fs::create_symlink(target, open / c.link);
    ASSERT_EQ(::lchown((open / c.link).c_str(), c.link_owner, c.link_owner), 0);
    const auto r = run_unprivileged(out_, c.args);
    if (r.status == 77) GTEST_SKIP() << "the tool cannot be run as an unprivileged user here";
    if (c.followed) {
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_TRUE(fs::exists(target));
      continue;
    }
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Failed to parse input data: PathError: Io error: Link '" + (open / c.link).string() +
                         "' in the sticky folder '" + open.string() +
                         "', which users other than its owner may write, belongs to neither the user nor the "
                         "folder's owner, so it is not followed: Permission denied (os error 13)\n");
    EXPECT_FALSE(fs::exists(fs::symlink_status(target)));
  }
}
