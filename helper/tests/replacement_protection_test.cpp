// A replacement opens nothing that the file it replaces closed: checked by what real users may
// do with both files.
#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "helper/atomic_output.hpp"
#include "quorvel_testing/temp_dir.hpp"

namespace fs = std::filesystem;
using helper::atomic_output::AtomicOutputFile;

namespace {

// Debian's system users, each the only member of its own group.
constexpr uid_t kRoot = 0;
constexpr uid_t kDaemon = 1;
constexpr uid_t kBin = 2;
constexpr uid_t kSys = 3;
constexpr uid_t kNobody = 65534;
constexpr gid_t kNogroup = 65534;

struct Identity {
  uid_t uid;
  gid_t gid;
  bool without_chown = false;  // root without the right to give files away
  gid_t supplementary = static_cast<gid_t>(-1);  // a further group, if any
};

// Runs `body` in a child as `who`; its exit status (or -1).
template <class Body>
int run_as(const Identity& who, Body body) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (who.without_chown) {
      __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
      __user_cap_data_struct data[2]{};
      if (::syscall(SYS_capget, &header, data) != 0) ::_exit(90);
      data[0].effective &= ~(1U << CAP_CHOWN);
      if (::syscall(SYS_capset, &header, data) != 0) ::_exit(91);
    } else if (who.uid != kRoot) {
      const bool further = who.supplementary != static_cast<gid_t>(-1);
      if (::setgroups(further ? 1 : 0, &who.supplementary) != 0 || ::setresgid(who.gid, who.gid, who.gid) != 0 ||
          ::setresuid(who.uid, who.uid, who.uid) != 0) {
        ::_exit(92);
      }
    }
    ::_exit(body());
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// What `who` may do with `file`: read 4, write 2, as opening it tells.
int access_of(const Identity& who, const fs::path& file) {
  return run_as(who, [&] {
    int access = 0;
    if (const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC); fd >= 0) {
      access |= 4;
      ::close(fd);
    }
    if (const int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC); fd >= 0) {
      access |= 2;
      ::close(fd);
    }
    return access;
  });
}

// Replaces `file` as `who`: 0 on success.
int replace_as(const Identity& who, const fs::path& file) {
  return run_as(who, [&] {
    auto output = AtomicOutputFile::create(file, true);
    if (!output) return 1;
    if (::write(output->fd(), "new", 3) != 3) return 2;
    return output->commit() ? 0 : 3;
  });
}

}  // namespace

// Modes whose classes are not each wider than the next: a user who falls into another class
// when the group or the owner of the replacement is not the old one must not gain by it.
TEST(ReplacementProtection, NoUserMayDoWithTheReplacementWhatTheOldFileDenied) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can make files of other users and run as them";
  const Identity root_without_chown{kRoot, kRoot, true};
  const Identity daemon{kDaemon, kDaemon};
  const Identity bin{kBin, kBin};
  const Identity nobody{kNobody, kNogroup};
  const Identity bin_in_daemon{kBin, kBin, false, kDaemon};
  struct Case {
    const char* what;
    mode_t mode;
    uid_t owner;
    gid_t group;
    Identity runner;
    mode_t expected_mode;
    uid_t expected_owner;
    gid_t expected_group;
  };
  const std::vector<Case> cases = {
      {"0604 by its owner, group kept", 0604, kDaemon, kDaemon, daemon, 0604, kDaemon, kDaemon},
      {"0604 by its owner, group not kept", 0604, kDaemon, kBin, daemon, 0600, kDaemon, kDaemon},
      {"0460 by a group member, group kept", 0460, kNobody, kDaemon, daemon, 0660, kDaemon, kDaemon},
      {"0460 by root without chown, group not kept", 0460, kNobody, kDaemon, root_without_chown, 0600, kRoot, kRoot},
      {"0406 by root without chown, group kept", 0406, kNobody, kRoot, root_without_chown, 0604, kRoot, kRoot},
      {"0406 by another user, group not kept", 0406, kNobody, kDaemon, bin, 0600, kBin, kBin},
      {"0064 by a group member, group kept", 0064, kNobody, kDaemon, daemon, 0660, kDaemon, kDaemon},
      {"0064 by root without chown, group not kept", 0064, kNobody, kDaemon, root_without_chown, 0600, kRoot, kRoot},
      {"0066 by a group member, group kept", 0066, kNobody, kDaemon, daemon, 0660, kDaemon, kDaemon},
      {"0066 by another user, group not kept", 0066, kNobody, kDaemon, bin, 0600, kBin, kBin},
      // The user who replaces a file it may read and write keeps both on the replacement.
      {"0066 of daemon by nobody, group not kept", 0066, kDaemon, kDaemon, nobody, 0600, kNobody, kNogroup},
      {"0406 of daemon by nobody, group not kept", 0406, kDaemon, kDaemon, nobody, 0600, kNobody, kNogroup},
      // The old owner, a member of the kept group, has no more there than the owner bits gave.
      {"0460 of daemon by a member of its group", 0460, kDaemon, kDaemon, bin_in_daemon, 0640, kBin, kDaemon},
  };
  const std::vector<Identity> users = {{kDaemon, kDaemon}, {kBin, kBin}, {kSys, kSys}, {kNobody, kNogroup}};
  quorvel_testing::TempDir dir("quorvel_replacement_protection");
  fs::permissions(dir.path(), fs::perms::all);  // every runner may make the replacement there
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path file = dir.path() / ("out" + std::to_string(n++) + ".json");
    std::ofstream(file) << "old";
    ASSERT_EQ(::chown(file.c_str(), c.owner, c.group), 0);
    ASSERT_EQ(::chmod(file.c_str(), c.mode), 0);
    std::vector<int> before;
    for (const auto& user : users) before.push_back(access_of(user, file));
    const int runner_before = access_of(c.runner, file);

    ASSERT_EQ(replace_as(c.runner, file), 0);
    EXPECT_EQ(quorvel_testing::read_file(file), "new");
    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, c.expected_mode) << std::oct << (info.st_mode & 07777);
    EXPECT_EQ(info.st_uid, c.expected_owner);
    EXPECT_EQ(info.st_gid, c.expected_group);
    // The user who ran the tool may do with its replacement what it could do with the old file.
    EXPECT_EQ(access_of(c.runner, file), runner_before);
    for (std::size_t i = 0; i < users.size(); ++i) {
      if (users[i].uid == c.runner.uid) continue;  // the new owner: checked above
      const int after = access_of(users[i], file);
      EXPECT_EQ(after & ~before[i], 0) << "user " << users[i].uid << " may now do " << after << ", before "
                                       << before[i];
    }
  }
}
