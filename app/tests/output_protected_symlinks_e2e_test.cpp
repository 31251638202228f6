// The rule for links in a sticky folder that every user may write holds whatever the machine's
// setting of fs.protected_symlinks: the other tests see it at the machine's own setting, this
// one at the other. The setting is the whole machine's, so this test runs alone (RUN_SERIAL)
// and puts the machine's own value back however it ends (short of being killed).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "quorvel_testing/run_command.hpp"
#include "support/output_lifecycle.hpp"
#include "support/planted_link.hpp"

namespace fs = std::filesystem;

namespace {

using namespace output_lifecycle;

// fs.protected_symlinks at the value the machine does not have (0 or 1), while it lives.
class OtherProtectedSymlinksSetting {
 public:
  OtherProtectedSymlinksSetting() {
    if (::geteuid() != 0) {
      why_not_ = "only root may change fs.protected_symlinks";
      return;
    }
    std::ifstream in(kSetting);
    if (!(in >> own_) || (own_ != 0 && own_ != 1)) {
      why_not_ = std::string("fs.protected_symlinks cannot be read from ") + kSetting;
      return;
    }
    if (const int err = write(own_ == 0 ? 1 : 0); err != 0) {
      why_not_ = std::string("fs.protected_symlinks cannot be set: ") + kSetting + ": " +
                 std::error_code(err, std::generic_category()).message();
      return;
    }
    changed_ = true;
  }
  ~OtherProtectedSymlinksSetting() {
    if (changed_) {
      EXPECT_EQ(write(own_), 0) << "the machine's fs.protected_symlinks (" << own_ << ") was not put back";
    }
  }
  OtherProtectedSymlinksSetting(const OtherProtectedSymlinksSetting&) = delete;
  OtherProtectedSymlinksSetting& operator=(const OtherProtectedSymlinksSetting&) = delete;

  // Why the setting could not be changed; empty when it was.
  const std::string& why_not() const { return why_not_; }
  int value() const { return own_ == 0 ? 1 : 0; }
  // The value in force now.
  static int current() {
    int value = -1;
    std::ifstream(kSetting) >> value;
    return value;
  }

 private:
  static constexpr const char* kSetting = "/proc/sys/fs/protected_symlinks";

  // 0, or the error number of a write that failed.
  static int write(int value) {
    const int fd = ::open(kSetting, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return errno;
    const char text[] = {static_cast<char>('0' + value), '\n'};
    const int err = ::write(fd, text, sizeof text) == static_cast<ssize_t>(sizeof text) ? 0 : errno;
    ::close(fd);
    return err;
  }

  int own_ = -1;
  bool changed_ = false;
  std::string why_not_;
};

class ProtectedSymlinks : public OutputLifecycle {};

// At the other setting, another user's link is refused wherever it stands in the output path
// (the last link, a link that the last one leads through, a link to a folder on the way), naming
// it, and nothing is written where it leads; the user's own link and the folder owner's are
// followed.
TEST_F(ProtectedSymlinks, ThePlantedLinkRuleHoldsAtTheMachinesOtherSetting) {
  const OtherProtectedSymlinksSetting setting;
  if (!setting.why_not().empty()) GTEST_SKIP() << setting.why_not();
  ASSERT_EQ(OtherProtectedSymlinksSetting::current(), setting.value());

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
    SCOPED_TRACE(c.what + " at fs.protected_symlinks = " + std::to_string(setting.value()));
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

}  // namespace
