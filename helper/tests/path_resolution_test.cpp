#include "helper/path_resolution.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "helper/file_handling.hpp"
#include "helper/io.hpp"

namespace fs = std::filesystem;
namespace pr = helper::path_resolution;

namespace {

constexpr uid_t kNobody = 65534;

class PathResolution : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "quorvel-pr-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = fs::canonical(pattern);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  // A folder `name` with `mode` (set after creation, so the file-creation mask does not cut
  // it), owned by `owner`.
  fs::path folder(const std::string& name, mode_t mode, uid_t owner) {
    const fs::path dir = root_ / name;
    fs::create_directories(dir);
    EXPECT_EQ(::chown(dir.c_str(), owner, owner), 0);
    EXPECT_EQ(::chmod(dir.c_str(), mode), 0);
    return dir;
  }
  // A link `link` leading to `target`, owned by `owner`.
  static void link(const fs::path& target, const fs::path& link, uid_t owner) {
    fs::create_symlink(target, link);
    ASSERT_EQ(::lchown(link.c_str(), owner, owner), 0);
  }

  fs::path root_;
};

// The walk applies the protected-symlinks rule at every link it follows: in a sticky folder
// that users other than its owner may write (every user, or its group), only a link of the user
// or of the folder's owner is followed.
TEST_F(PathResolution, ALinkPlantedInAnOpenStickyFolderIsNotFollowed) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can make links owned by another user";
  const uid_t me = ::geteuid();
  struct Case {
    const char* what;
    mode_t folder_mode;
    uid_t folder_owner;
    uid_t link_owner;
    bool followed;
  };
  const std::vector<Case> cases = {
      {"another user's link in an open sticky folder", 01777, me, kNobody, false},
      {"the user's own link there", 01777, me, me, true},
      {"the folder owner's link there", 01777, kNobody, kNobody, true},
      {"another user's link in a folder without the sticky bit", 0777, me, kNobody, true},
      {"another user's link in a sticky folder that its group may write", 01770, me, kNobody, false},
      {"another user's link in a sticky folder that only its owner may write", 01755, me, kNobody, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path dir = folder("case" + std::to_string(n++), c.folder_mode, c.folder_owner);
    const fs::path target = root_ / ("target" + std::to_string(n) + ".json");
    link(target, dir / "out.json", c.link_owner);
    const auto walked = pr::resolve(dir / "out.json");
    if (c.followed) {
      ASSERT_TRUE(walked.has_value()) << walked.error().code.message();
      EXPECT_EQ(walked->path(), target);
      continue;
    }
    ASSERT_FALSE(walked.has_value());
    EXPECT_EQ(walked.error().code, std::error_code(EACCES, std::generic_category()));
    EXPECT_EQ(walked.error().refused, dir / "out.json");
    EXPECT_EQ(pr::link_walk_error(walked.error()).message(),
              "Io error: Link '" + (dir / "out.json").string() + "' in the sticky folder '" + dir.string() +
                  "', which users other than its owner may write, belongs to neither the user nor the folder's "
                  "owner, so it is not followed: Permission denied (os error 13)");
  }

  // A planted link further along a chain of the user's own links is refused all the same, and
  // the output check refuses the path before anything exists where it leads.
  const fs::path open_dir = folder("open", 01777, me);
  link(root_ / "private" / "victim.json", open_dir / "planted.json", kNobody);
  link(open_dir / "planted.json", root_ / "mine.json", me);
  const auto chained = pr::resolve(root_ / "mine.json");
  ASSERT_FALSE(chained.has_value());
  EXPECT_EQ(chained.error().refused, open_dir / "planted.json");
  const auto checked = helper::file_handling::check_output_file(root_ / "mine.json", true,
                                                                 {helper::io::OutputFormat::Json});
  ASSERT_FALSE(checked.has_value());
  EXPECT_NE(checked.error().message().find("Link '" + (open_dir / "planted.json").string() + "'"), std::string::npos)
      << checked.error().message();
}

// The same rule for a FIFO or a regular file at the output's name: in a sticky folder that
// users other than its owner may write, one that belongs to neither the user nor the folder's
// owner does not take the output, whatever the system's own setting.
TEST_F(PathResolution, AFifoOrFilePlantedInAnOpenStickyFolderIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can make files owned by another user";
  const uid_t me = ::geteuid();
  struct Case {
    const char* what;
    bool fifo;
    mode_t folder_mode;
    uid_t folder_owner;
    uid_t owner;
    bool taken;
  };
  const std::vector<Case> cases = {
      {"another user's FIFO in an open sticky folder", true, 01777, me, kNobody, false},
      {"another user's file in an open sticky folder", false, 01777, me, kNobody, false},
      {"the user's own FIFO there", true, 01777, kNobody, me, true},
      {"the folder owner's file there", false, 01777, kNobody, kNobody, true},
      {"another user's file in a folder without the sticky bit", false, 0777, me, kNobody, true},
      {"another user's FIFO in a sticky folder that its group may write", true, 01770, me, kNobody, false},
      {"another user's file in a sticky folder that its group may write", false, 01730, me, kNobody, false},
      {"another user's FIFO in a sticky folder that only its owner may write", true, 01755, me, kNobody, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path dir = folder("case" + std::to_string(n++), c.folder_mode, c.folder_owner);
    const fs::path output = dir / "out.json";
    if (c.fifo) {
      ASSERT_EQ(::mkfifo(output.c_str(), 0666), 0);
    } else {
      std::ofstream(output) << "x";
    }
    ASSERT_EQ(::chown(output.c_str(), c.owner, c.owner), 0);
    const auto walked = pr::resolve(output);
    if (c.taken) {
      ASSERT_TRUE(walked.has_value()) << walked.error().code.message();
      EXPECT_TRUE(walked->exists);
      continue;
    }
    ASSERT_FALSE(walked.has_value());
    EXPECT_EQ(walked.error().planted, c.fifo ? pr::Planted::Fifo : pr::Planted::File);
    const std::string message = std::string("Io error: ") + (c.fifo ? "FIFO" : "File") + " '" + output.string() +
                                "' in the sticky folder '" + dir.string() +
                                "', which users other than its owner may write, belongs to neither the user nor "
                                "the folder's owner, so the output is not written there: Permission denied (os error 13)";
    EXPECT_EQ(pr::link_walk_error(walked.error()).message(), message);
    const auto checked = helper::file_handling::check_output_file(output, true, {helper::io::OutputFormat::Json});
    ASSERT_FALSE(checked.has_value());
    EXPECT_EQ(checked.error().message(), message);
  }
}

// A planted link to a folder on the way is refused as the last link is, with the same message,
// by the walk and by the output check (which must not take it for a missing folder).
TEST_F(PathResolution, APlantedLinkToAFolderOnTheWayIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can make links owned by another user";
  const fs::path open_dir = folder("open", 01777, ::geteuid());
  const fs::path private_dir = folder("private", 0700, ::geteuid());
  link(private_dir, open_dir / "dl", kNobody);
  const fs::path output = open_dir / "dl" / "t.json";
  const auto walked = pr::resolve(output);
  ASSERT_FALSE(walked.has_value());
  EXPECT_EQ(walked.error().refused, open_dir / "dl");
  EXPECT_EQ(walked.error().folder, open_dir);
  const auto checked = helper::file_handling::check_output_file(output, true, {helper::io::OutputFormat::Json});
  ASSERT_FALSE(checked.has_value());
  EXPECT_EQ(checked.error().message(),
            "Io error: Link '" + (open_dir / "dl").string() + "' in the sticky folder '" + open_dir.string() +
                "', which users other than its owner may write, belongs to neither the user nor the folder's "
                "owner, so it is not followed: Permission denied (os error 13)");
  // The user's own link there leads on.
  fs::create_symlink(private_dir, open_dir / "mine");
  const auto own = pr::resolve(open_dir / "mine" / "t.json");
  ASSERT_TRUE(own.has_value()) << own.error().code.message();
  EXPECT_EQ(own->path(), private_dir / "t.json");
  EXPECT_FALSE(own->exists);
}

// As many links as the system follows in one path: a chain of that many is followed, one more
// is too many.
TEST_F(PathResolution, AsManyLinksAreFollowedAsTheSystemFollows) {
  const auto chain = [&](const std::string& prefix, int links) {
    for (int i = 0; i < links; ++i) {
      const std::string next = i + 1 < links ? prefix + std::to_string(i + 1) + ".json" : prefix + "file.json";
      fs::create_symlink(next, root_ / (prefix + std::to_string(i) + ".json"));
    }
    return root_ / (prefix + "0.json");
  };
  const fs::path longest = chain("a", pr::kMaxLinks);
  std::ofstream(root_ / "afile.json") << "x";
  std::ofstream(root_ / "bfile.json") << "x";
  EXPECT_TRUE(fs::exists(longest));  // the system follows it
  const auto followed = pr::resolve(longest);
  ASSERT_TRUE(followed.has_value()) << followed.error().code.message();
  EXPECT_EQ(followed->path(), root_ / "afile.json");
  const fs::path too_long = chain("b", pr::kMaxLinks + 1);
  std::error_code ec;
  (void)fs::status(too_long, ec);
  EXPECT_EQ(ec, std::make_error_code(std::errc::too_many_symbolic_link_levels));  // and the system refuses it
  const auto refused = pr::resolve(too_long);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code, std::make_error_code(std::errc::too_many_symbolic_link_levels));
  // The output check names the output it cannot reach.
  const auto checked = helper::file_handling::check_output_file(too_long, true, {helper::io::OutputFormat::Json});
  ASSERT_FALSE(checked.has_value());
  EXPECT_EQ(checked.error().message(),
            "Io error: Output '" + too_long.string() +
                "' cannot be reached: Too many levels of symbolic links (os error 40)");
}

// A descriptor's link of the process file system names no file for a pipe: the walk stops
// there, at the process's own descriptor.
TEST_F(PathResolution, ADescriptorsLinkToAPipeStandsForTheDescriptor) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const fs::path fd_link = fs::path("/proc/self/fd") / std::to_string(fds[1]);
  if (!fs::exists(fd_link)) GTEST_SKIP() << "/proc is not mounted";
  fs::create_symlink(fd_link, root_ / "out.json");
  const auto pipe_end = pr::resolve(root_ / "out.json");
  ::close(fds[0]);
  ::close(fds[1]);
  ASSERT_TRUE(pipe_end.has_value()) << pipe_end.error().code.message();
  EXPECT_TRUE(pipe_end->system_link);
  EXPECT_TRUE(S_ISFIFO(pipe_end->object.st_mode));
  EXPECT_EQ(pipe_end->name, std::to_string(fds[1]));
  EXPECT_EQ(pipe_end->own_descriptor, fds[1]);
}

// A descriptor's link to a regular file of this very process is not followed by its text (the
// file may have been removed, or be open to append): the walk stops there with the descriptor.
// Another process's link is followed as any link.
TEST_F(PathResolution, ADescriptorsLinkToARegularFileStandsForTheDescriptor) {
  if (!fs::exists("/proc/self/fd")) GTEST_SKIP() << "/proc is not mounted";
  std::ofstream(root_ / "log.json") << "x";
  const helper::UniqueFd fd(::open((root_ / "log.json").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
  ASSERT_GE(fd.get(), 0);
  fs::remove(root_ / "log.json");
  // From a thread other than the first, /proc/thread-self leads to the table of another task
  // (<pid>/task/<tid>/fd), which shares the process's descriptors.
  struct Case {
    std::string link;
    bool other_thread;
  };
  for (const auto& c : {Case{"/proc/self/fd/", false}, Case{"/dev/fd/", false}, Case{"/proc/thread-self/fd/", true}}) {
    SCOPED_TRACE(c.link);
    std::expected<pr::ResolvedPath, pr::LinkWalkError> walked = std::unexpected(pr::LinkWalkError{});
    const auto walk = [&] { walked = pr::resolve(c.link + std::to_string(fd.get())); };
    if (c.other_thread) {
      std::thread(walk).join();
    } else {
      walk();
    }
    ASSERT_TRUE(walked.has_value()) << walked.error().code.message();
    EXPECT_TRUE(walked->system_link);
    EXPECT_EQ(walked->own_descriptor, fd.get());
    EXPECT_TRUE(S_ISREG(walked->object.st_mode));
  }
}

TEST_F(PathResolution, LinksAreFollowedToANameThatIsNotALink) {
  std::ofstream(root_ / "file.json") << "x";
  fs::create_symlink("file.json", root_ / "relative.json");
  fs::create_symlink(root_ / "relative.json", root_ / "absolute.json");
  fs::create_symlink(root_ / "missing.json", root_ / "dangling.json");
  fs::create_symlink("loop.json", root_ / "loop.json");
  EXPECT_EQ(pr::resolve(root_ / "absolute.json")->path(), root_ / "file.json");
  EXPECT_EQ(pr::resolve(root_ / "dangling.json")->path(), root_ / "missing.json");
  EXPECT_EQ(pr::resolve(root_ / "file.json")->path(), root_ / "file.json");
  const auto loop = pr::resolve(root_ / "loop.json");
  ASSERT_FALSE(loop.has_value());
  EXPECT_EQ(loop.error().code, std::make_error_code(std::errc::too_many_symbolic_link_levels));
  EXPECT_TRUE(loop.error().refused.empty());
}

}  // namespace
