// Files replaced with --force-overwrite: refused where the user may not write them; otherwise
// the replacement keeps the old file's mode, owner and ACL where the process may set them, and
// is never more open than the file it replaces, not even while those are set.
#include <acl/libacl.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <ios>
#include <memory>
#include <set>
#include <string>
#include <type_traits>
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
using quorvel_testing::kNobody;
using quorvel_testing::TracedRun;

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
// mask is computed where named entries need one); an empty text removes a folder's default ACL.
// False when the file system cannot hold ACLs.
bool set_acl(const fs::path& path, acl_type_t type, const std::string& text) {
  if (text.empty()) return ::acl_delete_def_file(path.c_str()) == 0;
  Acl acl(::acl_from_text(text.c_str()));
  if (!acl) return false;
  acl_t raw = acl.release();
  const bool set =
      (::acl_valid(raw) == 0 || ::acl_calc_mask(&raw) == 0) && ::acl_set_file(path.c_str(), type, raw) == 0;
  acl.reset(raw);
  return set;
}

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

}  // namespace

TEST_F(OutputLifecycle, ForceOverwriteRefusesFilesTheUserMayNotWriteAndKeepsTheModeOfOthers) {
  // The unprivileged user reaches the inputs and may write in the test's folder.
  fs::permissions(dir_, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  fs::permissions(out_, fs::perms::all);
  const auto denied = [&](const std::string& name) {
    return "Failed to parse input data: PathError: Io error: Output '" + (out_ / name).string() +
           "' exists and cannot be written: Permission denied (os error 13)\n";
  };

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
    EXPECT_EQ(r.err, denied(c.name));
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
      {"an old file with permission bits alone in a folder with a default ACL", align("default.json", "1"),
       "default.json", daemon_may_write.c_str(), "u::rw-,g::r--,o::---"},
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
      // Made after the folder's default ACL was set, which it inherits; then given exactly the
      // case's ACL in its place.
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

// Replacing a file with --force-overwrite: the temporary file, looked at again and again while
// its owner, group and ACL are set (those calls are delayed) and until it takes the final
// name, never allows anyone more than the final file does.
TEST_F(OutputLifecycle, AReplacementIsNeverMoreOpenThanTheFileItReplaces) {
  if (!quorvel_testing::strace_can_trace()) GTEST_SKIP() << "strace cannot trace here";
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
                  QUORVEL_EXECUTABLE, with(c.args, {"--force-overwrite"}), true);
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

namespace {

mode_t mode_of(const fs::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

}  // namespace

// Where the file system holds no ACLs (reading or setting one is "not supported"), the
// replacement takes the old file's permission bits alone, and the run succeeds.
TEST_F(OutputLifecycle, AReplacementOnAFileSystemWithoutAclsKeepsTheOldMode) {
  if (!quorvel_testing::strace_can_trace()) GTEST_SKIP() << "strace cannot trace here";
  fs::permissions(dir_, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  const std::vector<std::string> calls = {"fgetxattr", "fsetxattr"};
  for (std::size_t i = 0; i < calls.size(); ++i) {
    for (const auto& c : replacing_runs(static_cast<int>(i))) {
      SCOPED_TRACE(calls[i] + " not supported: " + describe(c));
      prepare_for(c);
      fs::permissions(out_, fs::perms::all);
      old_file(out_, c.output, fs::perms(0640));
      TracedRun run(out_, calls[i], "inject=" + calls[i] + ":error=EOPNOTSUPP", QUORVEL_EXECUTABLE, c.args, true);
      EXPECT_EQ(run.wait(), 0) << run.err();
      EXPECT_EQ(mode_of(out_ / c.output), 0640u) << std::oct << mode_of(out_ / c.output);
      EXPECT_NE(read_file(out_ / c.output), "old");
      EXPECT_FALSE(temporary_output(out_, c.output));
    }
  }
}

// The same on a real file system without ACLs: ramfs, mounted in a mount namespace of the
// test's own (root only).
TEST_F(OutputLifecycle, AReplacementOnRamfsKeepsTheOldMode) {
  // $1: the output's name; the rest: the run. Status 200 when ramfs cannot be mounted here.
  constexpr const char* kOnRamfs = R"(
unshare -m true 2>/dev/null || exit 200
exec unshare -m sh -c '
  mkdir -p ramfs && mount -t ramfs ramfs ramfs 2>/dev/null || exit 200
  name=$1; shift
  printf old > "ramfs/$name" && chmod 640 "ramfs/$name"
  "$@"; status=$?
  stat -c %a "ramfs/$name" > mode_after
  head -c 3 "ramfs/$name" > start_after
  ls -A ramfs > listing
  exit $status' sh "$@"
)";
  for (const auto& c : replacing_runs(0)) {
    SCOPED_TRACE(describe(c));
    prepare_for(c);
    std::vector<std::string> args{c.output, QUORVEL_EXECUTABLE};
    for (const auto& a : c.args) args.push_back(a == c.output ? "ramfs/" + c.output : a);
    const auto r = quorvel_testing::run_script(out_, kOnRamfs, args);
    if (r.status == 200) GTEST_SKIP() << "ramfs cannot be mounted here (needs root)";
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(out_ / "mode_after"), "640\n");
    EXPECT_NE(read_file(out_ / "start_after"), "old");
    EXPECT_EQ(read_file(out_ / "listing"), c.output + "\n");
  }
}

// Root without the right to act as any file's owner (CAP_FOWNER) still replaces another
// user's file: the replacement gets its group, ACL and permission bits while it is root's,
// and its owner last.
TEST_F(OutputLifecycle, RootWithoutTheRightToActAsAnyOwnerReplacesAnotherUsersFile) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  const std::vector<std::string> no_fowner = {"setpriv", "--inh-caps=-fowner", "--bounding-set=-fowner"};
  if (quorvel_testing::run_command(out_, no_fowner[0], {no_fowner[1], no_fowner[2], "true"}).status != 0) {
    GTEST_SKIP() << "setpriv cannot drop CAP_FOWNER here";
  }
  for (const auto& c : replacing_runs(0)) {
    SCOPED_TRACE(describe(c));
    prepare_for(c);
    old_file(out_, c.output, fs::perms(0640));
    const bool with_acl = c.output != "out.json";  // one case with the permission bits alone
    if (with_acl && !set_acl(out_ / c.output, ACL_TYPE_ACCESS, "u::rw-,u:daemon:r--,g::r--,o::---")) {
      GTEST_SKIP() << "the file system of " << out_ << " cannot hold ACLs";
    }
    const std::string acl = access_acl_text(out_ / c.output);
    std::vector<std::string> args(no_fowner.begin() + 1, no_fowner.end());
    args.push_back(QUORVEL_EXECUTABLE);
    args.insert(args.end(), c.args.begin(), c.args.end());
    const auto r = quorvel_testing::run_command(out_, no_fowner[0], args);
    ASSERT_EQ(r.status, 0) << r.err;
    struct stat info {};
    ASSERT_EQ(::stat((out_ / c.output).c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, kNobody);
    EXPECT_EQ(info.st_gid, kNobody);
    EXPECT_EQ(access_acl_text(out_ / c.output), acl);
    EXPECT_NE(read_file(out_ / c.output), "old");
  }
}

// A replacement that cannot be given the old file's permissions fails the run, saying so and
// naming the output; the old file stays whole and no temporary file is left.
TEST_F(OutputLifecycle, AReplacementThatCannotTakeThePermissionsSaysSoAndNamesTheOutput) {
  if (!quorvel_testing::strace_can_trace()) GTEST_SKIP() << "strace cannot trace here";
  for (const auto& c : replacing_runs(1)) {
    SCOPED_TRACE(describe(c));
    prepare_for(c);
    TracedRun run(out_, "fsetxattr", "inject=fsetxattr:error=EIO", QUORVEL_EXECUTABLE, c.args);
    EXPECT_EQ(run.wait(), 1);
    const std::string failure = c.args[0] == "align" ? kAlignFailure : kReformatFailure;
    EXPECT_TRUE(run.err().starts_with(failure)) << run.err();
    EXPECT_NE(run.err().find("Failed to give the replacement of '" + (out_ / c.output).string() +
                             "' the permissions of the file it replaces: Input/output error (os error 5)"),
              std::string::npos)
        << run.err();
    EXPECT_EQ(read_file(out_ / c.output), "old");
    EXPECT_FALSE(temporary_output(out_, c.output));
  }
}

// A run that may not give files away (any unprivileged one) tries no change of owner that
// cannot succeed: replacing root's file that it may write, it asks at most for the group.
TEST_F(OutputLifecycle, AReplacementTriesNoChangeOfOwnerItHasNoRightTo) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a file of another user";
  if (!quorvel_testing::strace_can_trace()) GTEST_SKIP() << "strace cannot trace here";
  fs::permissions(dir_, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  for (const auto& c : replacing_runs(0)) {
    SCOPED_TRACE(describe(c));
    prepare_for(c);
    fs::permissions(out_, fs::perms::all);
    old_file(out_, c.output, fs::perms(0666), true);
    std::vector<std::string> args{"-f", "-qq", "-o", (out_ / "trace").string(),
                                  "-e", "trace=fchown,fchownat,chown,lchown"};
    const auto nobody = quorvel_testing::as_nobody_prefix();
    args.insert(args.end(), nobody.begin(), nobody.end());
    args.push_back(QUORVEL_EXECUTABLE);
    args.insert(args.end(), c.args.begin(), c.args.end());
    const auto r = quorvel_testing::run_command(out_, "strace", args);
    ASSERT_EQ(r.status, 0) << r.err;
    for (const auto& call : lines_of(read_file(out_ / "trace"))) {
      EXPECT_NE(call.find("fchown("), std::string::npos) << call;
      EXPECT_NE(call.find(", -1, "), std::string::npos) << "a change of owner: " << call;
    }
    struct stat info {};
    ASSERT_EQ(::stat((out_ / c.output).c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, quorvel_testing::kNobody);
    EXPECT_EQ(info.st_mode & 07777, 0606u) << std::oct << (info.st_mode & 07777);
  }
}
