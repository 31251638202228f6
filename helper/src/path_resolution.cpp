#include "helper/path_resolution.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <string>

#include "capabilities.hpp"
#include "helper/utf8.hpp"

namespace fs = std::filesystem;

namespace helper::path_resolution {
namespace {

using errors::PathError;
using utf8::path_display;

std::error_code system_error(int err) { return {err, std::generic_category()}; }

// The folder a name stands in, for the system's calls ("." for a bare name).
fs::path folder_of(const fs::path& name) { return name.has_parent_path() ? name.parent_path() : fs::path("."); }

// Whether the link `link` (described by `link_info`) may be followed: anywhere but in a sticky
// folder that every user may write, and there only when the link is the user's or the
// folder's owner's. A folder whose status cannot be read leaves the decision to the system.
bool may_follow(const fs::path& link, const struct stat& link_info, fs::path& folder) {
  folder = folder_of(link);
  struct stat folder_info {};
  if (::stat(folder.c_str(), &folder_info) != 0) return true;
  constexpr mode_t kOpenSticky = S_ISVTX | S_IWOTH;
  if ((folder_info.st_mode & kOpenSticky) != kOpenSticky) return true;
  return link_info.st_uid == ::geteuid() || link_info.st_uid == folder_info.st_uid;
}

}  // namespace

std::expected<fs::path, LinkWalkError> link_target(fs::path path) {
  for (int hops = 0; hops < 40; ++hops) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) return path;
    if (fs::path folder; !may_follow(path, info, folder)) {
      return std::unexpected(LinkWalkError{system_error(EACCES), path, folder});
    }
    std::string target(PATH_MAX, '\0');
    const ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
    if (n < 0) return std::unexpected(LinkWalkError{system_error(errno), {}, {}});
    target.resize(static_cast<std::size_t>(n));
    const fs::path next(target);
    path = next.is_absolute() ? next : path.parent_path() / next;
  }
  return std::unexpected(LinkWalkError{std::make_error_code(std::errc::too_many_symbolic_link_levels), {}, {}});
}

PathError link_walk_error(const LinkWalkError& error) {
  if (error.refused_link.empty()) return PathError::io(error.code);
  std::error_code ec;
  fs::path folder = fs::weakly_canonical(error.folder, ec);
  if (ec) folder = error.folder;
  return PathError::planted_link(path_display(error.refused_link), path_display(folder));
}

std::expected<void, PathError> check_output_folder(const fs::path& file, bool replacing) {
  std::error_code ec;
  fs::path folder = fs::weakly_canonical(file.parent_path(), ec);
  if (ec) folder = file.parent_path();
  const std::string file_name = path_display(file.filename());
  if (::faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
    return std::unexpected(PathError::folder_not_writable(path_display(folder), file_name, replacing,
                                                          system_error(errno)));
  }
  if (!replacing) return {};
  struct stat folder_info {};
  struct stat file_info {};
  if (::stat(folder.c_str(), &folder_info) != 0 || ::stat(file.c_str(), &file_info) != 0) return {};
  // Only the owner of a sticky folder or of the file (or a process that may act as any owner)
  // may remove or replace the file there.
  const uid_t user = ::geteuid();
  if ((folder_info.st_mode & S_ISVTX) != 0 && folder_info.st_uid != user && file_info.st_uid != user &&
      !capabilities::effective(CAP_FOWNER)) {
    return std::unexpected(PathError::sticky_folder(path_display(folder), file_name));
  }
  return {};
}

}  // namespace helper::path_resolution
