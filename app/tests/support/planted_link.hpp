#pragma once
// Links that another user plants in a sticky folder every user may write, and the refusal of
// them that a run reports.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace output_lifecycle {

// Another user than root, to own planted links (and the objects they lead to).
inline constexpr uid_t kDaemon = 1;

// Makes `link` leading to `target`, owned by `owner`.
inline void plant_link(const std::filesystem::path& target, const std::filesystem::path& link,
                       uid_t owner = kDaemon) {
  std::filesystem::create_symlink(target, link);
  ASSERT_EQ(::lchown(link.c_str(), owner, owner), 0) << link;
}

// "Link '<link>' in the sticky folder '<folder>' …": the refusal of a planted link.
inline std::string planted_link_text(const std::filesystem::path& link) {
  return "Link '" + link.string() + "' in the sticky folder '" + link.parent_path().string() +
         "', which users other than its owner may write, belongs to neither the user nor the folder's owner, "
         "so it is not followed: Permission denied (os error 13)";
}

}  // namespace output_lifecycle
