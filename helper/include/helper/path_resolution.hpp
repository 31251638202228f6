#pragma once
// Where an output path leads, and whether the output may be made there: the walk along its
// symbolic links and the checks of the folder the output is made in. These create, open and
// change nothing on disk.
#include <expected>
#include <filesystem>
#include <system_error>

#include "helper/errors.hpp"

namespace helper::path_resolution {

// Why a walk along links stopped.
struct LinkWalkError {
  std::error_code code;
  // Set when a link was refused because another user planted it (see `link_target`): the
  // link and the folder it stands in. The code is then Permission denied.
  std::filesystem::path refused_link;
  std::filesystem::path folder;
};

// The file that `path` leads to: symbolic links followed one by one (a relative target taken
// from the link's folder) up to a name that is not a link, present or not.
//
// A link in a sticky folder that every user may write (such as /tmp) is followed only when it
// belongs to the user or to the folder's owner: anyone may plant a link there, and following
// it would write where its planter chose. The kernel applies the same rule to the links it
// follows where protected symlinks are on; this walk applies it whatever that setting.
std::expected<std::filesystem::path, LinkWalkError> link_target(std::filesystem::path path);

// The display error of a walk that stopped: the refused link named with the reason, or the
// system's error.
errors::PathError link_walk_error(const LinkWalkError& error);

// The output (a new file, or with `replacing` one that replaces the regular file there) is
// made in the folder of `file`, the file its path leads to through its links (`link_target`):
// a folder the user may not write, or a sticky one in which the user may not replace the
// file, is refused, naming the folder.
std::expected<void, errors::PathError> check_output_folder(const std::filesystem::path& file, bool replacing);

}  // namespace helper::path_resolution
