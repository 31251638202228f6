#pragma once
// Where an output path leads, and whether the output may be made there: the walk along its
// components and symbolic links, and the checks of the folder the output is made in. These
// create, open for writing and change nothing on disk.
#include <sys/stat.h>

#include <concepts>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <utility>

#include "helper/errors.hpp"
#include "helper/unique_fd.hpp"

namespace helper::path_resolution {

// The most links one walk follows, as the system follows at most: a chain of that many links
// is followed, one more is "Too many levels of symbolic links".
inline constexpr int kMaxLinks = 40;

// The most times one walk looks again at a component (a folder on the way, or the last one) that
// changed between its look-up and its opening, before it gives up with "Resource temporarily
// unavailable".
inline constexpr int kMaxSwaps = 40;

// What another user planted in a sticky folder that users other than its owner may write,
// which the walk refuses.
enum class Planted : std::uint8_t { Nothing, Link, Fifo, File };

// Why a walk stopped.
struct LinkWalkError {
  std::error_code code;
  // Set when the walk refused what another user planted (see `resolve`): the link, FIFO or
  // file, and the folder it stands in. The code is then Permission denied.
  Planted planted = Planted::Nothing;
  std::filesystem::path refused;
  std::filesystem::path folder;
  // How far the walk got: the folders walked (free of links), then the components not walked.
  std::filesystem::path reached;
  // The path names a folder that exists (the code is then Is a directory).
  bool names_folder = false;
  // The walk stopped at a link of the process file system to a descriptor that cannot take the
  // output: a number of the process's own table that the run was not given open (Bad file
  // descriptor), or another process's descriptor of a file removed since (No such file or
  // directory).
  bool unusable_descriptor = false;
  // What the path names does not exist, and only "." follows it ("NAME/."; the code is then No
  // such file or directory): every folder on the way exists.
  bool named_missing = false;
};

// An output path as given, and the folder that a relative one is reached from.
//
// `hold` takes the working folder when the path is checked and holds it open (O_PATH) in every
// copy: a relative path is then reached from that very folder, whatever becomes of its name
// meanwhile (renamed, the output is made in it all the same; removed, nothing can be made in it).
// Made from a path alone, a relative path is reached from the working folder of the moment it is
// walked. An absolute path is walked from the root either way.
class OutputPath {
 public:
  OutputPath() = default;
  // A path with no folder held (implicit: anything that takes an output path takes a path, or
  // the text of one).
  OutputPath(std::filesystem::path path);  // NOLINT(google-explicit-constructor)
  template <class Source>
    requires std::constructible_from<std::filesystem::path, Source&&>
  OutputPath(Source&& path)  // NOLINT(google-explicit-constructor)
      : OutputPath(std::filesystem::path(std::forward<Source>(path))) {}
  // The path with, when it is relative, the working folder held; the system's error when the
  // working folder has no path (it has been removed).
  static std::expected<OutputPath, std::error_code> hold(const std::filesystem::path& path);

  // The path as given.
  const std::filesystem::path& given() const noexcept { return given_; }
  // The path as messages show it: a held relative path joined to the working folder's path
  // as it was when it was held; the path as given otherwise.
  const std::filesystem::path& shown() const noexcept { return shown_; }
  // The held folder (O_PATH) and its path when it was held; -1 when none is held.
  int folder() const noexcept { return folder_ ? folder_->get() : -1; }
  const std::filesystem::path& folder_path() const noexcept { return folder_path_; }

 private:
  std::filesystem::path given_;
  std::filesystem::path shown_;
  std::filesystem::path folder_path_;
  std::shared_ptr<const UniqueFd> folder_;
};

// Where a path leads: a folder free of links, held open, and a name in it.
struct ResolvedPath {
  UniqueFd folder;                     // the folder, opened for use as a base (O_PATH)
  std::filesystem::path folder_path;   // absolute, free of links
  std::string name;                    // the last component, not a link (but see below)
  bool exists = false;
  // The name is a link of the process file system to an open descriptor (/proc/self/fd/1,
  // where /dev/stdout leads). Its text is no path to follow: the object is reached through the
  // link itself.
  bool system_link = false;
  // With `system_link`: the descriptor of this very process that the link stands for, open
  // since the run started, whatever it leads to (the output then goes to that descriptor); -1
  // for another process's descriptor.
  int own_descriptor = -1;
  struct stat object {};  // what the name leads to, when it exists
  // The object the last component names (no link), held (O_PATH) while the walk's result lives:
  // its inode cannot pass to another object meanwhile, so an opening of the name that finds the
  // same device and inode found this very object.
  UniqueFd pinned;

  std::filesystem::path path() const { return folder_path / name; }
  // Whether the output goes to what the walk found as it is (a device, a FIFO, a pipe, an open
  // descriptor) rather than to a new file that takes its name.
  bool written_in_place() const { return exists && (system_link || !S_ISREG(object.st_mode)); }
};

// Walks `path` component by component, each folder held open while the next is looked up in
// it, following symbolic links (a relative target taken from the link's folder; at most
// kMaxLinks) up to a last component that is not a link, present or not. Every folder on the
// way must exist. A relative path is walked from the folder `path` holds (the working folder
// when none is held), as the system walks a relative path (an ancestor that may not be
// searched does not matter then); an absolute path from the root, as the system walks it. A
// path that ends in a separator or in "." names a folder, as the system reads it.
//
// In a sticky folder that users other than its owner may write (such as /tmp), they may plant
// a link, a FIFO or a file where another user's output is to go: a link there is followed, and
// a FIFO or a regular file at the last component is taken, only when it belongs to the user or
// to the folder's owner, whatever the system's own settings of protected links, FIFOs and files.
//
// A last component in the process's own table of descriptors (told by a probe, not by the
// process number in the path) stands for the descriptor of that number, which must be one the
// run was given (`unusable_descriptor` otherwise). A link of another process's table leads to
// what it is open on: a regular file by the link's text, which must still name that file.
std::expected<ResolvedPath, LinkWalkError> resolve(const OutputPath& path);

// Whether the walk stopped at something planted that it refused.
inline bool refused(const LinkWalkError& error) { return error.planted != Planted::Nothing; }

// The display error of a walk that stopped: the refused link, FIFO or file named with the
// reason, or the system's error.
errors::PathError link_walk_error(const LinkWalkError& error);
// The text of that error without its "Io error: " heading.
std::string link_walk_text(const LinkWalkError& error);

// The output (a new file, or with `replacing` one that replaces the regular file there) is
// made in the folder that `output` reached: a folder the user may not write, or a sticky one in
// which the user may not replace the file, is refused, naming the folder.
std::expected<void, errors::PathError> check_output_folder(const ResolvedPath& output, bool replacing);

// 0 when the existing object that `output` reached may be written: a descriptor of the process
// must be one it was given, open for writing (EBADF otherwise), anything else one that the user
// may write (checked with the effective user and groups, as opening it would check); the
// system's error otherwise.
int write_access_error(const ResolvedPath& output);

// Whether the descriptor `fd` is the object `expected` describes (the same device and inode).
bool same_object(int fd, const struct stat& expected) noexcept;

}  // namespace helper::path_resolution
