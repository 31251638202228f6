#include "helper/path_resolution.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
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
// that every user may write, only a link of the user or of the folder's owner is followed.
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
      {"another user's link in a sticky folder not open to all", 01775, me, kNobody, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path dir = folder("case" + std::to_string(n++), c.folder_mode, c.folder_owner);
    const fs::path target = root_ / ("target" + std::to_string(n) + ".json");
    link(target, dir / "out.json", c.link_owner);
    const auto walked = pr::link_target(dir / "out.json");
    if (c.followed) {
      ASSERT_TRUE(walked.has_value()) << walked.error().code.message();
      EXPECT_EQ(*walked, target);
      continue;
    }
    ASSERT_FALSE(walked.has_value());
    EXPECT_EQ(walked.error().code, std::error_code(EACCES, std::generic_category()));
    EXPECT_EQ(walked.error().refused_link, dir / "out.json");
    EXPECT_EQ(pr::link_walk_error(walked.error()).message(),
              "Io error: Link '" + (dir / "out.json").string() + "' in the sticky folder '" + dir.string() +
                  "', which every user may write, belongs to neither the user nor the folder's owner, so it is not "
                  "followed: Permission denied (os error 13)");
  }

  // A planted link further along a chain of the user's own links is refused all the same, and
  // the output check refuses the path before anything exists where it leads.
  const fs::path open_dir = folder("open", 01777, me);
  link(root_ / "private" / "victim.json", open_dir / "planted.json", kNobody);
  link(open_dir / "planted.json", root_ / "mine.json", me);
  const auto chained = pr::link_target(root_ / "mine.json");
  ASSERT_FALSE(chained.has_value());
  EXPECT_EQ(chained.error().refused_link, open_dir / "planted.json");
  const auto checked = helper::file_handling::check_output_file(root_ / "mine.json", true,
                                                                 {helper::io::OutputFormat::Json});
  ASSERT_FALSE(checked.has_value());
  EXPECT_NE(checked.error().message().find("Link '" + (open_dir / "planted.json").string() + "'"), std::string::npos)
      << checked.error().message();
}

TEST_F(PathResolution, LinksAreFollowedToANameThatIsNotALink) {
  std::ofstream(root_ / "file.json") << "x";
  fs::create_symlink("file.json", root_ / "relative.json");
  fs::create_symlink(root_ / "relative.json", root_ / "absolute.json");
  fs::create_symlink(root_ / "missing.json", root_ / "dangling.json");
  fs::create_symlink("loop.json", root_ / "loop.json");
  EXPECT_EQ(*pr::link_target(root_ / "absolute.json"), root_ / "file.json");
  EXPECT_EQ(*pr::link_target(root_ / "dangling.json"), root_ / "missing.json");
  EXPECT_EQ(*pr::link_target(root_ / "file.json"), root_ / "file.json");
  const auto loop = pr::link_target(root_ / "loop.json");
  ASSERT_FALSE(loop.has_value());
  EXPECT_EQ(loop.error().code, std::make_error_code(std::errc::too_many_symbolic_link_levels));
  EXPECT_TRUE(loop.error().refused_link.empty());
}

}  // namespace
