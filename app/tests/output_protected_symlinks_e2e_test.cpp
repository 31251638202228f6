// The rule for links in a sticky folder that every user may write is the tool's own, and holds
// whatever the machine's setting of fs.protected_symlinks: the tool walks every link itself
// and never lets the system follow one. Two tests show it. One runs at the machine's own
// setting, with links that the system's rule never looks at (a link on the way, not the last
// component of the path): the system follows them, the tool refuses them. The other raises the
// setting from 0 to 1 where the machine has 0 (no test lowers it; where it is 1 already, the
// other tests of planted links see it at 1), so that the cases the system's rule covers are
// seen at both settings. The setting is the whole machine's: these tests run alone
// (RUN_SERIAL), and the raised setting is put back however the test program ends, SIGKILL
// included (support/raised_protection.hpp, whose own test closes this file).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "quorvel_testing/run_command.hpp"
#include "quorvel_testing/temp_dir.hpp"
#include "support/output_lifecycle.hpp"
#include "support/planted_link.hpp"
#include "support/raised_protection.hpp"

namespace fs = std::filesystem;

namespace {

using namespace output_lifecycle;

constexpr const char* kProtectedSymlinks = "/proc/sys/fs/protected_symlinks";

class ProtectedSymlinks : public OutputLifecycle {};

// Links that the system's rule never looks at, at the machine's own setting: another user's link
// to a folder on the way to the output (in an open sticky folder, but not the last component of
// the path, reached directly or through the user's own link) is refused, naming it, and nothing
// is written where it leads, although the system itself follows it.
TEST_F(ProtectedSymlinks, ALinkOnTheWayIsRefusedWhereTheSystemsRuleLetsItThrough) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make links of other users";
  const fs::path open = out_ / "S";
  fs::create_directories(open);
  ASSERT_EQ(::chmod(open.c_str(), 01777), 0);
  const fs::path private_folder = out_ / "private";
  fs::create_directories(private_folder);
  plant_link(private_folder, open / "dl");
  fs::create_symlink(open / "dl", out_ / "mine");
  // The system follows the planted link, whatever its setting.
  std::ofstream(open / "dl" / "probe") << "x";
  ASSERT_TRUE(fs::exists(private_folder / "probe"))
      << "the system refused a link on the way at fs.protected_symlinks = "
      << RaisedProtection::current(kProtectedSymlinks);
  fs::remove(private_folder / "probe");

  const std::vector<RunOf> runs = {
      {align("S/dl/on_the_way.json", "1"), "on_the_way.json"},
      {with(reformat("S/dl/on_the_way.tsv", "4"), {"--force-overwrite"}), "on_the_way.tsv"},
      {align("mine/through_mine.parquet", "4"), "through_mine.parquet"},
  };
  for (const auto& run : runs) {
    SCOPED_TRACE(describe(run) + " at fs.protected_symlinks = " +
                 std::to_string(RaisedProtection::current(kProtectedSymlinks)));
    const auto r = quorvel_testing::run_command(out_, QUORVEL_EXECUTABLE, run.args);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find(planted_link_text(open / "dl")), std::string::npos) << r.err;
  }
  EXPECT_TRUE(names_in(private_folder).empty());
}

// With the machine's protection raised (fs.protected_symlinks from 0 to 1), another user's link
// is refused wherever it stands in the output path (the last link, a link that the last one
// leads through, a link to a folder on the way), naming it, and nothing is written where it
// leads; the user's own link and the folder owner's are followed.
TEST_F(ProtectedSymlinks, ThePlantedLinkRuleHoldsWithTheMachinesProtectionRaised) {
  const RaisedProtection raised(kProtectedSymlinks);
  if (!raised.why_not().empty()) GTEST_SKIP() << raised.why_not();
  ASSERT_EQ(RaisedProtection::current(kProtectedSymlinks), 1);

  // An open sticky folder of the user's (root), one of another user's, and a private folder
  // where the links lead.
  const fs::path open = out_ / "S";
  const fs::path theirs = out_ / "T";
  for (const auto& [folder, owner] : {std::pair{open, ::geteuid()}, std::pair{theirs, kDaemon}}) {
    fs::create_directories(folder);
    ASSERT_EQ(::chown(folder.c_str(), owner, owner), 0);
    ASSERT_EQ(::chmod(folder.c_str(), 01777), 0);
  }
  const fs::path private_folder = out_ / "private";
  fs::create_directories(private_folder);
  plant_link(private_folder / "last.json", open / "last.json");
  plant_link(private_folder, open / "dl");
  plant_link(private_folder / "through.json", open / "through.json");
  fs::create_symlink(open / "through.json", out_ / "mine.json");
  fs::create_symlink(private_folder / "own.json", open / "own.json");
  plant_link(private_folder / "owners.json", theirs / "owners.json");
  // The system's rule looks at the last component only: it follows a planted link on the way.
  std::ofstream(open / "dl" / "probe") << "x";
  ASSERT_TRUE(fs::exists(private_folder / "probe")) << "the system refused a link on the way";
  fs::remove(private_folder / "probe");

  struct Case {
    std::string what;
    std::string output;    // relative to the test's folder
    std::string refused;   // the link refused, relative to the test's folder; empty: followed
    std::string written;   // in the private folder
  };
  const std::vector<Case> cases = {
      {"another user's link as the output", "S/last.json", "S/last.json", "last.json"},
      {"another user's link to a folder on the way", "S/dl/on_the_way.json", "S/dl", "on_the_way.json"},
      {"the user's own link leading through another user's", "mine.json", "S/through.json", "through.json"},
      {"the user's own link", "S/own.json", "", "own.json"},
      {"the folder owner's link in another user's folder", "T/owners.json", "", "owners.json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what + " at fs.protected_symlinks = 1");
    const auto r = quorvel_testing::run_command(out_, QUORVEL_EXECUTABLE, align(c.output, "1"));
    if (c.refused.empty()) {
      EXPECT_EQ(r.status, 0) << r.err;
      std::error_code ec;
      EXPECT_TRUE(fs::is_regular_file(private_folder / c.written, ec));
      EXPECT_GT(fs::file_size(private_folder / c.written, ec), 0u);
    } else {
      EXPECT_EQ(r.status, 1) << r.err;
      EXPECT_NE(r.err.find(planted_link_text(out_ / c.refused)), std::string::npos) << r.err;
      EXPECT_FALSE(fs::exists(private_folder / c.written));
    }
  }
  EXPECT_EQ(names_in(private_folder), (std::set<std::string>{"own.json", "owners.json"}));
}

// The guard puts the old value back when it ends and when the test program holding it is killed
// (SIGKILL): the watchdog writes it once the program has gone. A file stands for the setting,
// so that this runs on every machine and changes nothing of it.
TEST(RaisedProtectionGuard, TheOldValueIsPutBackWhenTheGuardEndsOrItsProgramIsKilled) {
  const quorvel_testing::TempDir dir("quorvel_raised_protection");
  const std::string setting = (dir / "setting").string();

  std::ofstream(setting) << "0\n";
  {
    const RaisedProtection raised(setting);
    ASSERT_EQ(raised.why_not(), "");
    EXPECT_EQ(RaisedProtection::current(setting), 1);
  }
  EXPECT_EQ(RaisedProtection::current(setting), 0) << "the guard ended";

  int ready[2];
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  // The test program: it raises the setting, says so with its watchdog's process id (-1 when
  // it could not), and waits to be killed.
  const pid_t program = ::fork();
  ASSERT_GE(program, 0);
  if (program == 0) {
    ::close(ready[0]);
    const RaisedProtection raised(setting);
    const pid_t watchdog = raised.why_not().empty() ? raised.watchdog() : -1;
    (void)!::write(ready[1], &watchdog, sizeof watchdog);
    while (true) ::pause();
  }
  ::close(ready[1]);
  pid_t watchdog = -1;
  const bool told = ::read(ready[0], &watchdog, sizeof watchdog) == static_cast<ssize_t>(sizeof watchdog);
  ::close(ready[0]);
  const int watched = told && watchdog > 0 ? static_cast<int>(::syscall(SYS_pidfd_open, watchdog, 0)) : -1;
  const int raised_value = RaisedProtection::current(setting);
  ::kill(program, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(program, &status, 0), program);
  ASSERT_TRUE(told && watchdog > 0) << "the setting could not be raised";
  ASSERT_GE(watched, 0) << "the watchdog cannot be watched: " << std::strerror(errno);
  EXPECT_EQ(raised_value, 1);
  // The watchdog ends once it has put the setting back.
  pollfd ended{watched, POLLIN, 0};
  EXPECT_EQ(::poll(&ended, 1, 60000), 1) << "the watchdog has not ended 60 s after the test program was killed";
  ::close(watched);
  EXPECT_EQ(RaisedProtection::current(setting), 0) << "the test program was killed";
}

}  // namespace
