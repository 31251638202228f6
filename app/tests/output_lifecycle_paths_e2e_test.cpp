// An output path means what the system makes of it: a path that names a folder is refused with
// the system's reason, a link to an open descriptor writes to that descriptor, a relative path
// is reached from the working folder, and in a sticky folder that every user may write no FIFO
// or file of another user takes the output.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "quorvel_testing/run_command.hpp"
#include "quorvel_testing/unprivileged.hpp"
#include "support/output_lifecycle.hpp"

namespace fs = std::filesystem;

namespace {

using namespace output_lifecycle;
using quorvel_testing::lines_of;
using quorvel_testing::read_file;
using quorvel_testing::run_script;
using quorvel_testing::shell_quote;

constexpr uid_t kDaemon = 1;

// The shell words of quorvel with `args`.
std::string command_of(const std::vector<std::string>& args) {
  std::string command = shell_quote(QUORVEL_EXECUTABLE);
  for (const auto& a : args) command += " " + shell_quote(a);
  return command;
}

}  // namespace

// "NAME/" is a folder to the system: creating it is "Is a directory", and where a file NAME
// exists, "Not a directory". Nothing is created, nothing replaced.
TEST_F(OutputLifecycle, AnOutputPathEndingInASeparatorIsRefusedWithTheSystemsReason) {
  struct Case {
    std::vector<std::string> args;
    std::string output;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {align("new.json/", "1"), "new.json/", "Is a directory (os error 21)"},
      {with(align("ex.json/", "4"), {"-f"}), "ex.json/", "Not a directory (os error 20)"},
      {reformat("new.tsv/", "1"), "new.tsv/", "Is a directory (os error 21)"},
      {with(reformat("ex.tsv/.", "4"), {"-f"}), "ex.tsv/.", "Not a directory (os error 20)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    fs::remove_all(out_);
    fs::create_directories(out_);
    std::ofstream(out_ / "ex.json") << "old";
    std::ofstream(out_ / "ex.tsv") << "old";
    const auto r = quorvel_testing::run_command(out_, QUORVEL_EXECUTABLE, c.args);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("Output '" + out_.string() + "/" + c.output + "' cannot be reached: " + c.reason),
              std::string::npos)
        << r.err;
    EXPECT_EQ(names_in(out_), (std::set<std::string>{".stderr", ".stdout", "ex.json", "ex.tsv"}));
    EXPECT_EQ(read_file(out_ / "ex.json"), "old");
    EXPECT_EQ(read_file(out_ / "ex.tsv"), "old");
  }
}

// A link to /dev/stdout writes to the descriptor the run was given: `>>` appends to what the
// file holds, and a file removed since gets the output; nothing is made by name.
TEST_F(OutputLifecycle, ALinkToStandardOutputWritesToItsDescriptor) {
  if (!fs::exists("/proc/self/fd/1")) GTEST_SKIP() << "/proc is not mounted";
  struct Case {
    std::vector<std::string> args;
    std::string output;
  };
  const std::vector<Case> cases = {
      {with(align("so.json", "1"), {"-f", "--rescale-max-len", "0"}), "so.json"},  // no random subsampling
      {with(reformat("so.tsv", "4"), {"-f"}), "so.tsv"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    fs::remove_all(out_);
    fs::create_directories(out_);
    fs::create_symlink("/dev/stdout", out_ / c.output);
    const std::string run = command_of(c.args);
    const auto r = run_script(out_,
                              "echo earlier > log; " + run + " >> log; echo $? > appended; "
                              "exec 3> gone; ln gone kept; rm gone; " + run + " >&3; echo $? > removed",
                              {});
    EXPECT_EQ(read_file(out_ / "appended"), "0\n") << r.err;
    EXPECT_EQ(read_file(out_ / "removed"), "0\n") << r.err;
    const std::string log = read_file(out_ / "log");
    ASSERT_TRUE(log.starts_with("earlier\n")) << log.substr(0, 100);
    // The same records both times (their order may differ between runs).
    const auto kept = lines_of(read_file(out_ / "kept"));
    EXPECT_GT(kept.size(), 1u);
    const auto appended = lines_of(log.substr(8));
    EXPECT_EQ(std::multiset<std::string>(appended.begin(), appended.end()),
              std::multiset<std::string>(kept.begin(), kept.end()));
    EXPECT_EQ(names_in(out_), (std::set<std::string>{".stderr", ".stdout", "appended", "kept", "log", "removed",
                                                      c.output}));
  }
}

// A relative output is reached from the working folder, as the system reaches it, although a
// folder above it may not be searched by the user (entered before, as here by root).
TEST_F(OutputLifecycle, ARelativeOutputIsReachedFromTheWorkingFolder) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to enter a folder its user may not search";
  open_to_other_users();
  fs::permissions(out_, fs::perms(0700));  // which "nobody" may not search
  const fs::path work = out_ / "work";
  fs::create_directories(work);
  fs::permissions(work, fs::perms::all);
  const auto r = run_unprivileged(work, align("out.json", "1"));
  if (r.status == 77) GTEST_SKIP() << "the tool cannot be run as an unprivileged user here";
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(lines_of(read_file(work / "out.json")).size(), kReads);
}

// In a sticky folder that every user may write, a FIFO or a file that a third user planted at
// the output's name is refused, naming it, whoever runs the tool (root too); the planter's
// reader gets nothing, and the file keeps its content and mode.
TEST_F(OutputLifecycle, AFifoOrFilePlantedInAnOpenStickyFolderTakesNoOutput) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to plant files as another user";
  const fs::path open = open_sticky_folder("S");
  struct Case {
    std::vector<std::string> args;
    std::string name;
    bool fifo;
    bool as_root;
  };
  const std::vector<Case> cases = {
      {with(align("S/out.json", "1"), {"-f"}), "out.json", true, false},
      {with(align("S/o2.json", "4"), {"-f"}), "o2.json", false, false},
      {with(reformat("S/out.tsv", "1"), {"-f"}), "out.tsv", true, true},
      {with(reformat("S/o2.parquet", "4"), {"-f"}), "o2.parquet", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path planted = open / c.name;
    if (c.fifo) {
      ASSERT_EQ(::mkfifo(planted.c_str(), 0666), 0);
    } else {
      std::ofstream(planted) << "x";
    }
    ASSERT_EQ(::chown(planted.c_str(), kDaemon, kDaemon), 0);
    ASSERT_EQ(::chmod(planted.c_str(), 0666), 0);
    // The planter's reader copies away whatever reaches the FIFO, until the run has ended.
    std::string run = command_of(c.args);
    if (!c.as_root) {
      std::string prefix;
      for (const auto& word : quorvel_testing::as_nobody_prefix()) prefix += shell_quote(word) + " ";
      run = prefix + run;
    }
    const std::string reader = c.fifo ? "cat " + shell_quote(planted.string()) + " > received & reader=$!; " : "";
    const std::string stop_reader = c.fifo ? "kill $reader 2>/dev/null; wait $reader; " : "";
    const auto r = run_script(out_, reader + run + "; status=$?; " + stop_reader + "exit $status", {});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find(std::string(c.fifo ? "FIFO" : "File") + " '" + planted.string() + "' in the sticky folder '" +
                         open.string() +
                         "', which users other than its owner may write, belongs to neither the user nor the "
                         "folder's owner, so the output is not written there: Permission denied (os error 13)"),
              std::string::npos)
        << r.err;
    if (c.fifo) {
      EXPECT_EQ(read_file(out_ / "received"), "") << "the planted FIFO got output";
      fs::remove(out_ / "received");
    } else {
      EXPECT_EQ(read_file(planted), "x");
    }
    struct stat info {};
    ASSERT_EQ(::lstat(planted.c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, kDaemon);
    EXPECT_EQ(info.st_mode & 07777, 0666u);
    EXPECT_EQ(names_in(open), std::set<std::string>{c.name});
    fs::remove(planted);
  }
}
