#include "helper/path_resolution.hpp"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <optional>
#include <string>
#include <vector>

#include "capabilities.hpp"
#include "helper/inherited_descriptors.hpp"
#include "helper/utf8.hpp"

namespace fs = std::filesystem;

namespace helper::path_resolution {
namespace {

using errors::PathError;
using utf8::path_display;

std::error_code system_error(int err) { return {err, std::generic_category()}; }

// A walk that stopped at a system error, having got as far as `reached`.
LinkWalkError stopped(std::error_code code, fs::path reached) {
  LinkWalkError error;
  error.code = code;
  error.reached = std::move(reached);
  return error;
}

// A folder looked up from `base` (or the root), held for use as a base of further look-ups.
int open_folder(int base, const char* name) {
  return ::openat(base, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// Whether a link, FIFO or file (described by `info`) in the folder described by `folder_info`
// may be taken: anywhere but in a sticky folder that users other than its owner may write (its
// group or every user), and there only when it is the user's or the folder's owner's.
bool may_take(const struct stat& info, const struct stat& folder_info) {
  const bool open_sticky = (folder_info.st_mode & S_ISVTX) != 0 && (folder_info.st_mode & (S_IWGRP | S_IWOTH)) != 0;
  if (!open_sticky) return true;
  return info.st_uid == ::geteuid() || info.st_uid == folder_info.st_uid;
}

bool on_process_file_system(int folder) {
  struct statfs info {};
  return ::fstatfs(folder, &info) == 0 && info.f_type == PROC_SUPER_MAGIC;
}

// A descriptor number: digits only, as the process file system names them.
std::optional<int> descriptor_number(const std::string& text) {
  if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos) {
    return std::nullopt;
  }
  return std::stoi(text);
}

// Whether `folder` (on the process file system) is this process's table of descriptors: its
// <proc>/<pid>/fd, or the <proc>/<pid>/task/<tid>/fd of one of its threads, where /proc/self/fd,
// /proc/thread-self/fd and /dev/fd lead. It is told by what the table holds, not by the process
// number in its path, which is not getpid() in a PID namespace that kept an outer /proc: a pipe
// made here and now, found at its own number in the folder, is in no other process's table.
bool own_table(int folder) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return false;
  const UniqueFd read_end(ends[0]);
  const UniqueFd write_end(ends[1]);
  struct stat made {};
  struct stat found {};
  return ::fstat(read_end.get(), &made) == 0 &&
         ::fstatat(folder, std::to_string(read_end.get()).c_str(), &found, 0) == 0 &&
         found.st_dev == made.st_dev && found.st_ino == made.st_ino;
}

// The components still to walk, the next one last. "." stands for itself; a path that ends in
// a separator ends in an empty component, which says that what comes before it must be a
// folder.
class PendingComponents {
 public:
  // Puts the components of `path` before those pending.
  void push_front(const fs::path& path) {
    std::vector<std::string> components;
    for (const fs::path& component : path.relative_path()) components.push_back(component.native());
    stack_.insert(stack_.end(), components.rbegin(), components.rend());
  }
  bool empty() const { return stack_.empty(); }
  // Whether all that is left is the end of a path that ends in a separator.
  bool only_trailing_separator() const { return stack_.size() == 1 && stack_.back().empty(); }
  // Whether all that is left is "." (and the end of a path that ends in a separator).
  bool only_dots() const {
    for (const std::string& component : stack_) {
      if (!component.empty() && component != ".") return false;
    }
    return true;
  }
  std::string pop() {
    std::string next = std::move(stack_.back());
    stack_.pop_back();
    return next;
  }
  // The pending components as a relative path, in walking order.
  fs::path rest() const {
    fs::path rest;
    for (auto it = stack_.rbegin(); it != stack_.rend(); ++it) rest /= *it;
    return rest;
  }

 private:
  std::vector<std::string> stack_;
};

using WalkResult = std::expected<ResolvedPath, LinkWalkError>;
// What one step of the walk came to: the end of the walk, or nothing (the walk goes on).
using StepResult = std::optional<WalkResult>;

class Walk {
 public:
  // The walk of `path`; where it followed the text of a link to another process's regular file,
  // the walk must end at that file: the text of one removed since ends in " (deleted)", a name
  // that must not take the output.
  WalkResult walk(const OutputPath& path) {
    WalkResult found = run(path);
    if (!followed_descriptor_) return found;
    if (!found) {
      if (found.error().code == std::errc::no_such_file_or_directory) found.error().unusable_descriptor = true;
      return found;
    }
    if (found->exists && found->object.st_dev == followed_descriptor_->st_dev &&
        found->object.st_ino == followed_descriptor_->st_ino) {
      return found;
    }
    LinkWalkError error = stopped(system_error(ENOENT), found->path());
    error.unusable_descriptor = true;
    return std::unexpected(std::move(error));
  }

  WalkResult run(const OutputPath& path) {
    if (auto started = start(path); !started) return std::unexpected(started.error());
    while (!pending_.empty()) {
      std::string name = pending_.pop();
      StepResult step;
      if (name == "..") {
        step = folder_up();
      } else if (name.empty() || name == ".") {
        if (pending_.empty()) step = names_folder();  // the path names the folder reached
      } else {
        step = look_up(std::move(name));
      }
      if (step) return std::move(*step);
    }
    return names_folder();
  }

 private:
  // Where the walk starts: the root for an absolute path, the folder the path holds (or the
  // working folder) for a relative one. A path as long as the system refuses is refused.
  std::expected<void, LinkWalkError> start(const OutputPath& path) {
    const fs::path& given = path.given();
    if (given.native().size() >= PATH_MAX) return fail(ENAMETOOLONG);
    if (given.is_absolute()) {
      if (!restart_at_root()) return fail(errno);
    } else if (path.folder() >= 0) {
      folder_.reset(::fcntl(path.folder(), F_DUPFD_CLOEXEC, 0));
      if (!folder_) return fail(errno);
      folder_path_ = path.folder_path();
    } else {
      std::error_code ec;
      folder_path_ = fs::current_path(ec);
      if (ec) return std::unexpected(stopped(ec, given));
      folder_.reset(::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC));
      if (!folder_) return fail(errno);
    }
    pending_.push_front(given);
    return {};
  }

  StepResult folder_up() {
    UniqueFd parent(open_folder(folder_.get(), ".."));
    if (!parent) return fail(errno, "..");
    folder_ = std::move(parent);
    folder_path_ = folder_path_.parent_path();
    return std::nullopt;
  }

  StepResult look_up(std::string name) {
    if (pending_.empty()) {
      if (StepResult descriptor = own_descriptor(name)) return descriptor;
    }
    struct stat info {};
    if (::fstatat(folder_.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
      const int err = errno;
      if (err == ENOENT && pending_.empty()) return resolved(std::move(name), false, info);
      // "NAME/" where nothing is named NAME: the system takes it for a folder to be created.
      if (err == ENOENT && pending_.only_trailing_separator()) return fail(EISDIR, name);
      // "NAME/.": the folder NAME would have to exist already.
      if (err == ENOENT && pending_.only_dots()) return named_missing(name);
      return fail(err, name);
    }
    if (S_ISLNK(info.st_mode)) return link(std::move(name), info);
    if (pending_.empty()) return end_at(std::move(name));
    return folder_down(std::move(name), info);
  }

  // A link: its text takes its place, unless the link may not be followed or is one of the
  // process file system's links to an open descriptor.
  StepResult link(std::string name, const struct stat& info) {
    if (++links_ > kMaxLinks) return fail(ELOOP, name);
    struct stat folder_info {};
    if (::fstat(folder_.get(), &folder_info) != 0) return fail(errno, name);
    if (!may_take(info, folder_info)) return refuse(Planted::Link, name);
    if (pending_.empty() && on_process_file_system(folder_.get())) {
      if (StepResult descriptor = descriptor_link(name)) return descriptor;
    }
    std::string text(PATH_MAX, '\0');
    const ssize_t n = ::readlinkat(folder_.get(), name.c_str(), text.data(), text.size());
    // No link any more (EINVAL: swapped for something else since its look-up; ENOENT: removed):
    // not followed, but looked up again.
    if (n < 0 && (errno == EINVAL || errno == ENOENT)) {
      --links_;
      return look_again(std::move(name));
    }
    if (n < 0) return fail(errno, name);
    if (n == 0) return fail(ENOENT, name);
    text.resize(static_cast<std::size_t>(n));
    const fs::path target(text);
    if (target.is_absolute() && !restart_at_root()) return fail(errno, name);
    pending_.push_front(target);
    return std::nullopt;
  }

  // The last component `name` in this process's own table of descriptors: the descriptor of
  // that number, whatever it leads to (a regular file open to append, or removed since; a pipe;
  // a socket; a terminal), when the run was given it open; no other number has anything the
  // run may write ("Bad file descriptor", whatever the run has opened under that number since).
  StepResult own_descriptor(const std::string& name) {
    if (!on_process_file_system(folder_.get())) return std::nullopt;
    const std::optional<int> number = descriptor_number(name);
    if (!number || !own_table(folder_.get())) return std::nullopt;
    struct stat object {};
    if (!inherited_descriptors::inherited(*number) || ::fstat(*number, &object) != 0) {
      return unusable_descriptor(EBADF, name);
    }
    WalkResult found = resolved(name, true, object);
    found->system_link = true;
    found->own_descriptor = *number;
    return found;
  }

  // A link of another process's table of descriptors: its text names no file that could be
  // followed ("pipe:[N]", or a path that may have been removed since). What it leads to is
  // reached through the link itself; a regular file is followed by its text, which must lead to
  // that very file (see `followed_descriptor_`). Nothing when the link leads to a folder, which
  // is followed by its text.
  StepResult descriptor_link(std::string& name) {
    struct stat object {};
    if (::fstatat(folder_.get(), name.c_str(), &object, 0) != 0 || S_ISDIR(object.st_mode)) return std::nullopt;
    if (S_ISREG(object.st_mode)) {
      followed_descriptor_ = object;
      return std::nullopt;
    }
    WalkResult found = resolved(std::move(name), true, object);
    found->system_link = true;
    return found;
  }

  // The last component, no link: held from here on (a name changed since its look-up is looked
  // at again), so that what the output's opening finds can be told from it; a FIFO or a regular
  // file planted by another user is refused.
  StepResult end_at(std::string name) {
    UniqueFd pinned(::openat(folder_.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat info {};
    if (!pinned || ::fstat(pinned.get(), &info) != 0) {
      if (errno != ENOENT) return fail(errno, name);
      return look_again(std::move(name));  // removed since its look-up
    }
    if (S_ISLNK(info.st_mode)) return look_again(std::move(name));  // a link since its look-up
    if (S_ISFIFO(info.st_mode) || S_ISREG(info.st_mode)) {
      struct stat folder_info {};
      if (::fstat(folder_.get(), &folder_info) != 0) return fail(errno, name);
      if (!may_take(info, folder_info)) return refuse(S_ISFIFO(info.st_mode) ? Planted::Fifo : Planted::File, name);
    }
    WalkResult found = resolved(std::move(name), true, info);
    found->pinned = std::move(pinned);
    return found;
  }

  // The component `name`, changed between its look-up and its opening, is looked up again.
  StepResult look_again(std::string name) {
    if (++swaps_ > kMaxSwaps) return fail(EAGAIN, name);
    pending_.push_front(name);
    return std::nullopt;
  }

  // A folder on the way, held from here on. Only what is opened is walked: all that follows is
  // decided on the held folder, nothing on the look-up, so a folder swapped for another folder
  // in between is simply the folder walked, as the system would walk it had the swap come
  // first. A folder swapped for a link (which cannot be opened as a folder without being
  // followed) or for something else is looked up again.
  StepResult folder_down(std::string name, const struct stat& info) {
    if (!S_ISDIR(info.st_mode)) return fail(ENOTDIR, name);
    UniqueFd next(open_folder(folder_.get(), name.c_str()));
    if (!next && (errno == ENOTDIR || errno == ELOOP || errno == ENOENT)) return look_again(std::move(name));
    if (!next) return fail(errno, name);
    folder_ = std::move(next);
    folder_path_ /= name;
    return std::nullopt;
  }

  bool restart_at_root() {
    folder_.reset(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    folder_path_ = "/";
    return static_cast<bool>(folder_);
  }
  fs::path reached(const std::string& name) const { return folder_path_ / name / pending_.rest(); }
  std::unexpected<LinkWalkError> fail(int err, const std::string& name = {}) const {
    return std::unexpected(stopped(system_error(err), reached(name)));
  }
  std::unexpected<LinkWalkError> unusable_descriptor(int err, const std::string& name) const {
    LinkWalkError error = stopped(system_error(err), reached(name));
    error.unusable_descriptor = true;
    return std::unexpected(std::move(error));
  }
  std::unexpected<LinkWalkError> names_folder() const {
    LinkWalkError error = stopped(system_error(EISDIR), folder_path_);
    error.names_folder = true;
    return std::unexpected(std::move(error));
  }
  std::unexpected<LinkWalkError> named_missing(const std::string& name) const {
    LinkWalkError error = stopped(system_error(ENOENT), reached(name));
    error.named_missing = true;
    return std::unexpected(std::move(error));
  }
  std::unexpected<LinkWalkError> refuse(Planted what, const std::string& name) const {
    LinkWalkError error = stopped(system_error(EACCES), reached(name));
    error.planted = what;
    error.refused = folder_path_ / name;
    error.folder = folder_path_;
    return std::unexpected(std::move(error));
  }
  WalkResult resolved(std::string name, bool exists, const struct stat& object) {
    ResolvedPath path;
    path.folder = std::move(folder_);
    path.folder_path = std::move(folder_path_);
    path.name = std::move(name);
    path.exists = exists;
    path.object = object;
    return path;
  }

  UniqueFd folder_;
  fs::path folder_path_;
  PendingComponents pending_;
  int links_ = 0;
  int swaps_ = 0;
  // The object of another process's descriptor whose link was followed by its text.
  std::optional<struct stat> followed_descriptor_;
};

}  // namespace

OutputPath::OutputPath(fs::path path) : given_(std::move(path)), shown_(given_) {}

std::expected<OutputPath, std::error_code> OutputPath::hold(const fs::path& path) {
  OutputPath held(path);
  if (path.is_absolute()) return held;
  auto folder = std::make_shared<UniqueFd>(::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!*folder) return std::unexpected(system_error(errno));
  std::error_code ec;
  held.folder_path_ = fs::current_path(ec);
  if (ec) return std::unexpected(ec);
  held.shown_ = held.folder_path_ / path;
  held.folder_ = std::move(folder);
  return held;
}

std::expected<ResolvedPath, LinkWalkError> resolve(const OutputPath& path) { return Walk().walk(path); }

PathError link_walk_error(const LinkWalkError& error) {
  if (!refused(error)) return PathError::io(error.code);
  const char* what = error.planted == Planted::Link ? "Link" : error.planted == Planted::Fifo ? "FIFO" : "File";
  return PathError::planted(what, path_display(error.refused), path_display(error.folder));
}

std::string link_walk_text(const LinkWalkError& error) { return link_walk_error(error).value(); }

std::expected<void, PathError> check_output_folder(const ResolvedPath& output, bool replacing) {
  const std::string folder = path_display(output.folder_path);
  const std::string file_name = path_display(fs::path(output.name));
  if (::faccessat(output.folder.get(), ".", W_OK | X_OK, AT_EACCESS) != 0) {
    return std::unexpected(PathError::folder_not_writable(folder, file_name, replacing, system_error(errno)));
  }
  if (!replacing) return {};
  struct stat folder_info {};
  if (::fstat(output.folder.get(), &folder_info) != 0) return {};
  // Only the owner of a sticky folder or of the file (or a process that may act as any owner)
  // may remove or replace the file there.
  const uid_t user = ::geteuid();
  if ((folder_info.st_mode & S_ISVTX) != 0 && folder_info.st_uid != user && output.object.st_uid != user &&
      !capabilities::effective(CAP_FOWNER)) {
    return std::unexpected(PathError::sticky_folder(folder, file_name));
  }
  return {};
}

int write_access_error(const ResolvedPath& output) {
  if (output.own_descriptor >= 0) {
    if (!inherited_descriptors::inherited(output.own_descriptor)) return EBADF;
    const int flags = ::fcntl(output.own_descriptor, F_GETFL);
    if (flags < 0) return errno;
    return (flags & O_ACCMODE) == O_WRONLY || (flags & O_ACCMODE) == O_RDWR ? 0 : EBADF;
  }
  const int follow = output.system_link ? 0 : AT_SYMLINK_NOFOLLOW;
  return ::faccessat(output.folder.get(), output.name.c_str(), W_OK, AT_EACCESS | follow) == 0 ? 0 : errno;
}

bool same_object(int fd, const struct stat& expected) noexcept {
  struct stat info {};
  return ::fstat(fd, &info) == 0 && info.st_dev == expected.st_dev && info.st_ino == expected.st_ino;
}

}  // namespace helper::path_resolution
