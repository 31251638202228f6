#include "helper/path_resolution.hpp"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <string>
#include <vector>

#include "capabilities.hpp"
#include "helper/utf8.hpp"

namespace fs = std::filesystem;

namespace helper::path_resolution {
namespace {

using errors::PathError;
using utf8::path_display;

std::error_code system_error(int err) { return {err, std::generic_category()}; }

// A folder looked up from `base` (or the root), held for use as a base of further look-ups.
int open_folder(int base, const char* name) {
  return ::openat(base, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// Whether a link (described by `link_info`) in the folder described by `folder_info` may be
// followed: anywhere but in a sticky folder that every user may write, and there only when the
// link is the user's or the folder's owner's.
bool may_follow(const struct stat& link_info, const struct stat& folder_info) {
  constexpr mode_t kOpenSticky = S_ISVTX | S_IWOTH;
  if ((folder_info.st_mode & kOpenSticky) != kOpenSticky) return true;
  return link_info.st_uid == ::geteuid() || link_info.st_uid == folder_info.st_uid;
}

bool on_process_file_system(int folder) {
  struct statfs info {};
  return ::fstatfs(folder, &info) == 0 && info.f_type == PROC_SUPER_MAGIC;
}

// The components still to walk, the next one last. Empty components and "." are left out.
class PendingComponents {
 public:
  // Puts the components of `path` before those pending.
  void push_front(const fs::path& path) {
    std::vector<std::string> components;
    for (const fs::path& component : path.relative_path()) {
      const std::string& text = component.native();
      if (!text.empty() && text != ".") components.push_back(text);
    }
    stack_.insert(stack_.end(), components.rbegin(), components.rend());
  }
  bool empty() const { return stack_.empty(); }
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

class Walk {
 public:
  std::expected<ResolvedPath, LinkWalkError> run(const fs::path& path) {
    fs::path absolute = path;
    if (!path.is_absolute()) {
      std::error_code ec;
      absolute = fs::current_path(ec) / path;
      if (ec) return std::unexpected(LinkWalkError{ec, {}, {}, path});
    }
    if (!restart_at_root()) return fail(errno);
    pending_.push_front(absolute);
    while (!pending_.empty()) {
      std::string name = pending_.pop();
      if (name == "..") {
        UniqueFd parent(open_folder(folder_.get(), ".."));
        if (!parent) return fail(errno, name);
        folder_ = std::move(parent);
        folder_path_ = folder_path_.parent_path();
        continue;
      }
      const bool last = pending_.empty();
      struct stat info {};
      if (::fstatat(folder_.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT && last) return resolved(std::move(name), false, info);
        return fail(errno, name);
      }
      if (S_ISLNK(info.st_mode)) {
        if (++links_ > kMaxLinks) return fail(ELOOP, name);
        struct stat folder_info {};
        if (::fstat(folder_.get(), &folder_info) != 0) return fail(errno, name);
        if (!may_follow(info, folder_info)) {
          return std::unexpected(
              LinkWalkError{system_error(EACCES), folder_path_ / name, folder_path_, reached(name)});
        }
        if (last && on_process_file_system(folder_.get())) {
          struct stat object {};
          if (::fstatat(folder_.get(), name.c_str(), &object, 0) == 0 && !S_ISREG(object.st_mode) &&
              !S_ISDIR(object.st_mode)) {
            auto path_found = resolved(std::move(name), true, object);
            path_found->system_link = true;
            return path_found;
          }
        }
        std::string text(PATH_MAX, '\0');
        const ssize_t n = ::readlinkat(folder_.get(), name.c_str(), text.data(), text.size());
        if (n < 0) return fail(errno, name);
        if (n == 0) return fail(ENOENT, name);
        text.resize(static_cast<std::size_t>(n));
        const fs::path target(text);
        if (target.is_absolute() && !restart_at_root()) return fail(errno, name);
        pending_.push_front(target);
        continue;
      }
      if (last) return resolved(std::move(name), true, info);
      if (!S_ISDIR(info.st_mode)) return fail(ENOTDIR, name);
      UniqueFd next(open_folder(folder_.get(), name.c_str()));
      if (!next) return fail(errno, name);
      // What was opened is what was looked at: a folder swapped in between is looked at again.
      if (!same_object(next.get(), info)) {
        if (++swaps_ > kMaxLinks) return fail(EAGAIN, name);
        pending_.push_front(name);
        continue;
      }
      folder_ = std::move(next);
      folder_path_ /= name;
    }
    return fail(EISDIR);  // the path names a folder
  }

 private:
  bool restart_at_root() {
    folder_.reset(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    folder_path_ = "/";
    return static_cast<bool>(folder_);
  }
  fs::path reached(const std::string& name) const { return folder_path_ / name / pending_.rest(); }
  std::unexpected<LinkWalkError> fail(int err, const std::string& name = {}) const {
    return std::unexpected(LinkWalkError{system_error(err), {}, {}, reached(name)});
  }
  std::expected<ResolvedPath, LinkWalkError> resolved(std::string name, bool exists, const struct stat& object) {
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
};

}  // namespace

std::expected<ResolvedPath, LinkWalkError> resolve(const fs::path& path) { return Walk().run(path); }

std::expected<fs::path, LinkWalkError> link_target(const fs::path& path) {
  auto resolved = resolve(path);
  if (resolved) return resolved->path();
  if (resolved.error().code == std::errc::no_such_file_or_directory) return resolved.error().reached;
  return std::unexpected(resolved.error());
}

PathError link_walk_error(const LinkWalkError& error) {
  if (!refused(error)) return PathError::io(error.code);
  return PathError::planted_link(path_display(error.refused_link), path_display(error.folder));
}

std::string link_walk_text(const LinkWalkError& error) { return link_walk_error(error).value(); }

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

bool same_object(int fd, const struct stat& expected) noexcept {
  struct stat info {};
  return ::fstat(fd, &info) == 0 && info.st_dev == expected.st_dev && info.st_ino == expected.st_ino;
}

}  // namespace helper::path_resolution
