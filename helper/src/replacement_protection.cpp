#include "replacement_protection.hpp"

#include <acl/libacl.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "capabilities.hpp"

namespace helper::replacement_protection {
namespace {

// Errors of a file system that holds no ACLs: the permission bits say everything there.
bool acls_unsupported(int err) noexcept { return err == ENOTSUP || err == EOPNOTSUPP || err == ENOSYS; }

// Takes every permission from the owning group's entry of `acl`.
bool clear_owning_group(acl_t acl) {
  acl_entry_t entry = nullptr;
  for (int which = ACL_FIRST_ENTRY; ::acl_get_entry(acl, which, &entry) == 1; which = ACL_NEXT_ENTRY) {
    acl_tag_t tag = ACL_UNDEFINED_TAG;
    if (::acl_get_tag_type(entry, &tag) != 0) return false;
    if (tag != ACL_GROUP_OBJ) continue;
    acl_permset_t permissions = nullptr;
    return ::acl_get_permset(entry, &permissions) == 0 && ::acl_clear_perms(permissions) == 0 &&
           ::acl_set_permset(entry, permissions) == 0;
  }
  errno = EINVAL;
  return false;
}

// Sets `mode`, or the old file's extended ACL (its owning group's entry cleared unless
// `group_kept`), on `fd`.
std::expected<void, int> set_access(int fd, const ReplacedFile& replaced, mode_t mode, bool group_kept) {
  Acl acl(replaced.access_acl ? ::acl_dup(replaced.access_acl.get()) : ::acl_from_mode(mode));
  if (!acl) return std::unexpected(errno);
  if (replaced.access_acl && !group_kept && !clear_owning_group(acl.get())) return std::unexpected(errno);
  // The ACL with the permission bits it implies, in one step.
  if (::acl_set_fd(fd, acl.get()) == 0) return {};
  if (!acls_unsupported(errno)) return std::unexpected(errno);
  if (::fchmod(fd, mode) != 0) return std::unexpected(errno);
  return {};
}

}  // namespace

std::expected<ReplacedFile, int> read_writable(const std::filesystem::path& target) {
  const int fd = ::open(target.c_str(), O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno);
  ReplacedFile replaced;
  int err = ::fstat(fd, &replaced.info) == 0 ? 0 : errno;
  if (err == 0) {
    replaced.access_acl = Acl(::acl_get_fd(fd));
    if (!replaced.access_acl) {
      if (!acls_unsupported(errno)) err = errno;
    } else if (::acl_equiv_mode(replaced.access_acl.get(), nullptr) == 0) {
      replaced.access_acl.reset();  // the permission bits say it all
    }
  }
  ::close(fd);
  if (err != 0) return std::unexpected(err);
  return replaced;
}

mode_t creation_mode(const ReplacedFile& replaced) noexcept { return replaced.info.st_mode & S_IRWXU; }

std::expected<void, int> give(int fd, const ReplacedFile& replaced) {
  struct stat created {};
  if (::fstat(fd, &created) != 0) return std::unexpected(errno);
  const struct stat& old = replaced.info;

  // The group first: a group the process does not belong to is refused (unless it may give
  // files away), and the group's bits are then cleared.
  const bool group_kept = created.st_gid == old.st_gid || ::fchown(fd, static_cast<uid_t>(-1), old.st_gid) == 0;
  mode_t mode = old.st_mode & (S_IRWXU | S_IRWXG | S_IRWXO);
  if (!group_kept) mode &= ~S_IRWXG;

  // Then the ACL and permission bits, while the file is still the process's own: setting
  // them needs ownership (or the right to act as any owner).
  if (auto set = set_access(fd, replaced, mode, group_kept); !set) return set;

  // The owner last, and only where the process may give files away. Until then the file is
  // the process's: root's, who may read it anyway, or the user's, who may write the old one.
  // A file system that refuses all the same (a root mapped to another user on a network file
  // system) leaves the replacement the process's own, as a run without that right does.
  if (created.st_uid != old.st_uid && capabilities::effective(CAP_CHOWN)) {
    (void)::fchown(fd, old.st_uid, static_cast<gid_t>(-1));
  }
  return {};
}

}  // namespace helper::replacement_protection
