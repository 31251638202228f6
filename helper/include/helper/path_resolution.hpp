#pragma once
// Where an output path leads, and whether the output may be made there: the walk along its
// components and symbolic links, and the checks of the folder the output is made in. These
// create, open for writing and change nothing on disk.
#include <sys/stat.h>

#include <expected>
#include <filesystem>
#include <string>
#include <system_error>

#include "helper/errors.hpp"
#include "helper/unique_fd.hpp"

namespace helper::path_resolution {

// The most links one walk follows, as the system follows at most: a chain of that many links
// is followed, one more is "Too many levels of symbolic links".
inline constexpr int kMaxLinks = 40;

// Why a walk stopped.
struct LinkWalkError {
  std::error_code code;
  // Set when a link was refused because another user planted it (see `resolve`): the link and
  // the folder it stands in. The code is then Permission denied.
  std::filesystem::path refused_link;
  std::filesystem::path folder;
  // How far the walk got: the folders walked (free of links), then the components not walked.
  std::filesystem::path reached;
};

// Where a path leads: a folder free of links, held open, and a name in it.
struct ResolvedPath {
  UniqueFd folder;                     // the folder, opened for use as a base (O_PATH)
  std::filesystem::path folder_path;   // absolute, free of links
  std::string name;                    // the last component, not a link (but see `system_link`)
  bool exists = false;
  // The name is a link of the process file system (/proc/self/fd/1, where /dev/stdout leads)
  // whose object is no regular file: a pipe, a terminal. Its text names no file ("pipe:[N]"),
  // so the system follows it when it is opened.
  bool system_link = false;
  struct stat object {};  // what the name leads to, when it exists

  std::filesystem::path path() const { return folder_path / name; }
};

// Walks `path` (made absolute from the working folder) component by component, each folder
// held open while the next is looked up in it, following symbolic links (a relative target
// taken from the link's folder; at most kMaxLinks) up to a last component that is not a link,
// present or not. Every folder on the way must exist.
//
// A link in a sticky folder that every user may write (such as /tmp) is followed only when it
// belongs to the user or to the folder's owner: anyone may plant a link there, and following
// it would write where its planter chose. The rule holds for every link of the path, the last
// one and those that lead to a folder, whatever the system's own setting of protected links
// (which covers only the last link of a path).
std::expected<ResolvedPath, LinkWalkError> resolve(const std::filesystem::path& path);

// The file that `path` leads to (`resolve`); where a folder on the way is missing, the path
// with the part walked resolved.
std::expected<std::filesystem::path, LinkWalkError> link_target(const std::filesystem::path& path);

// Whether the walk stopped at a link it refused.
inline bool refused(const LinkWalkError& error) { return !error.refused_link.empty(); }

// The display error of a walk that stopped: the refused link named with the reason, or the
// system's error.
errors::PathError link_walk_error(const LinkWalkError& error);
// The text of that error without its "Io error: " heading.
std::string link_walk_text(const LinkWalkError& error);

// The output (a new file, or with `replacing` one that replaces the regular file there) is
// made in the folder of `file`, the file its path leads to (`link_target`): a folder the user
// may not write, or a sticky one in which the user may not replace the file, is refused,
// naming the folder.
std::expected<void, errors::PathError> check_output_folder(const std::filesystem::path& file, bool replacing);

// Whether the descriptor `fd` is the object `expected` describes (the same device and inode).
bool same_object(int fd, const struct stat& expected) noexcept;

}  // namespace helper::path_resolution
