#include "replacement_protection.hpp"

#include <acl/libacl.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include "capabilities.hpp"
#include "helper/path_resolution.hpp"
#include "helper/unique_fd.hpp"

namespace helper::replacement_protection {
namespace {

// Errors of a file system that holds no ACLs: the permission bits say everything there.
bool acls_unsupported(int err) noexcept { return err == ENOTSUP || err == EOPNOTSUPP || err == ENOSYS; }

// Whether the user `uid` is a member of the group `gid`; a user the system cannot look up may
// be.
bool may_be_member(uid_t uid, gid_t gid) {
  std::vector<char> buffer(16384);
  struct passwd entry {};
  struct passwd* found = nullptr;
  if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) return true;
  if (entry.pw_gid == gid) return true;
  std::vector<gid_t> groups(64);
  int count = static_cast<int>(groups.size());
  while (::getgrouplist(entry.pw_name, entry.pw_gid, groups.data(), &count) < 0) {
    if (count <= static_cast<int>(groups.size())) return true;
    groups.resize(static_cast<std::size_t>(count));
  }
  groups.resize(static_cast<std::size_t>(count));
  return std::find(groups.begin(), groups.end(), gid) != groups.end();
}

// The read, write and execute bits (4, 2, 1) of each class of a file.
struct Permissions {
  mode_t owner = 0;
  mode_t group = 0;  // the owning group's, or with an ACL its entry
  mode_t other = 0;
  std::optional<mode_t> mask;  // with an extended ACL
};

Permissions from_mode(mode_t mode) { return {(mode >> 6) & 7, (mode >> 3) & 7, mode & 7, std::nullopt}; }
mode_t to_mode(const Permissions& p) { return (p.owner << 6) | (p.mask.value_or(p.group) << 3) | p.other; }

mode_t entry_bits(acl_entry_t entry) {
  acl_permset_t set = nullptr;
  if (::acl_get_permset(entry, &set) != 0) return 0;
  return (::acl_get_perm(set, ACL_READ) == 1 ? 4 : 0) | (::acl_get_perm(set, ACL_WRITE) == 1 ? 2 : 0) |
         (::acl_get_perm(set, ACL_EXECUTE) == 1 ? 1 : 0);
}

bool set_entry_bits(acl_entry_t entry, mode_t bits) {
  acl_permset_t set = nullptr;
  if (::acl_get_permset(entry, &set) != 0 || ::acl_clear_perms(set) != 0) return false;
  if ((bits & 4) != 0 && ::acl_add_perm(set, ACL_READ) != 0) return false;
  if ((bits & 2) != 0 && ::acl_add_perm(set, ACL_WRITE) != 0) return false;
  if ((bits & 1) != 0 && ::acl_add_perm(set, ACL_EXECUTE) != 0) return false;
  return ::acl_set_permset(entry, set) == 0;
}

// Calls `visit(tag, entry)` for each entry of `acl`; false when an entry cannot be read.
template <class Visit>
bool for_each_entry(acl_t acl, Visit visit) {
  acl_entry_t entry = nullptr;
  for (int which = ACL_FIRST_ENTRY; ::acl_get_entry(acl, which, &entry) == 1; which = ACL_NEXT_ENTRY) {
    acl_tag_t tag = ACL_UNDEFINED_TAG;
    if (::acl_get_tag_type(entry, &tag) != 0) return false;
    if (!visit(tag, entry)) return false;
  }
  return true;
}

// The classes of the old file: from its ACL when it has one, else from its mode.
Permissions permissions_of(const ReplacedFile& replaced) {
  if (!replaced.access_acl) return from_mode(replaced.info.st_mode);
  Permissions p;
  for_each_entry(replaced.access_acl.get(), [&](acl_tag_t tag, acl_entry_t entry) {
    if (tag == ACL_USER_OBJ) p.owner = entry_bits(entry);
    if (tag == ACL_GROUP_OBJ) p.group = entry_bits(entry);
    if (tag == ACL_OTHER) p.other = entry_bits(entry);
    if (tag == ACL_MASK) p.mask = entry_bits(entry);
    return true;
  });
  return p;
}

// Whether the old owner `owner`, no longer the owner, may fall under the group class of the
// replacement (owned by the group `group`): a member of that group, or, with an ACL, a user
// named in it or a member of a group named in it.
bool old_owner_in_group_class(const ReplacedFile& replaced, uid_t owner, gid_t group) {
  if (may_be_member(owner, group)) return true;
  if (!replaced.access_acl) return false;
  bool named = false;
  for_each_entry(replaced.access_acl.get(), [&](acl_tag_t tag, acl_entry_t entry) {
    if (tag == ACL_USER) {
      const auto* uid = static_cast<const uid_t*>(::acl_get_qualifier(entry));
      named = named || uid == nullptr || *uid == owner;
      ::acl_free(const_cast<uid_t*>(uid));
    } else if (tag == ACL_GROUP) {
      const auto* gid = static_cast<const gid_t*>(::acl_get_qualifier(entry));
      named = named || gid == nullptr || may_be_member(owner, *gid);
      ::acl_free(const_cast<gid_t*>(gid));
    }
    return !named;
  });
  return named;
}

// What the replacement's classes may give, where its group or owner is not the old one.
struct Change {
  bool group_kept = true;
  bool owner_kept = true;
  bool old_owner_in_group_class = false;  // with the owner not kept
  mode_t process_access = 0;              // with the owner not kept: the new owner's on the old file
};

Permissions narrowed(const Permissions& old, const Change& change) {
  Permissions p = old;
  if (!change.group_kept) {
    // The old group's members are others now: others get what both classes had.
    p.other &= old.group & old.mask.value_or(7);
    p.group = 0;
  }
  if (!change.owner_kept) {
    // The owner class is the user's now: what the user could do with the old file.
    p.owner = change.process_access;
    // The old owner is in the group class or among others now.
    if (change.old_owner_in_group_class) {
      if (p.mask) {
        *p.mask &= old.owner;
      } else {
        p.group &= old.owner;
      }
    }
    p.other &= old.owner;
  }
  return p;
}

// Sets `p` on `fd`: the old file's ACL with these classes, or the permission bits alone.
std::expected<void, int> set_access(int fd, const ReplacedFile& replaced, const Permissions& p) {
  Acl acl(replaced.access_acl ? ::acl_dup(replaced.access_acl.get()) : ::acl_from_mode(to_mode(p)));
  if (!acl) return std::unexpected(errno);
  if (replaced.access_acl) {
    const bool set = for_each_entry(acl.get(), [&](acl_tag_t tag, acl_entry_t entry) {
      if (tag == ACL_USER_OBJ) return set_entry_bits(entry, p.owner);
      if (tag == ACL_GROUP_OBJ) return set_entry_bits(entry, p.group);
      if (tag == ACL_OTHER) return set_entry_bits(entry, p.other);
      if (tag == ACL_MASK && p.mask) return set_entry_bits(entry, *p.mask);
      return true;
    });
    if (!set) return std::unexpected(errno != 0 ? errno : EINVAL);
  }
  // The ACL with the permission bits it implies, in one step.
  if (::acl_set_fd(fd, acl.get()) == 0) return {};
  if (!acls_unsupported(errno)) return std::unexpected(errno);
  if (::fchmod(fd, to_mode(p)) != 0) return std::unexpected(errno);
  return {};
}

// What the process may do with the file open as `fd` (for writing): write, and read and
// execute as the system tells for that very file.
mode_t process_access(int fd, int folder, const std::string& name) {
  mode_t access = 2;
  const std::string reopened = "/proc/self/fd/" + std::to_string(fd);
  if (UniqueFd readable(::open(reopened.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC)); readable) {
    access |= 4;
  } else if (errno != EACCES && errno != EPERM &&
             ::faccessat(folder, name.c_str(), R_OK, AT_EACCESS | AT_SYMLINK_NOFOLLOW) == 0) {
    access |= 4;  // no process file system to reopen through
  }
  if (::faccessat(folder, name.c_str(), X_OK, AT_EACCESS | AT_SYMLINK_NOFOLLOW) == 0) access |= 1;
  return access;
}

}  // namespace

std::expected<ReplacedFile, int> read_writable(int folder, const std::string& name, const struct stat& expected) {
  UniqueFd fd(::openat(folder, name.c_str(), O_WRONLY | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return std::unexpected(errno);
  ReplacedFile replaced;
  if (::fstat(fd.get(), &replaced.info) != 0) return std::unexpected(errno);
  if (replaced.info.st_dev != expected.st_dev || replaced.info.st_ino != expected.st_ino) {
    return std::unexpected(EAGAIN);
  }
  replaced.access_acl = Acl(::acl_get_fd(fd.get()));
  if (!replaced.access_acl) {
    if (!acls_unsupported(errno)) return std::unexpected(errno);
  } else if (::acl_equiv_mode(replaced.access_acl.get(), nullptr) == 0) {
    replaced.access_acl.reset();  // the permission bits say it all
  }
  replaced.process_access = process_access(fd.get(), folder, name);
  return replaced;
}

mode_t creation_mode(const ReplacedFile& replaced) noexcept { return replaced.info.st_mode & S_IRWXU; }

std::expected<void, int> give(int fd, const ReplacedFile& replaced) {
  struct stat created {};
  if (::fstat(fd, &created) != 0) return std::unexpected(errno);
  const struct stat& old = replaced.info;
  const Permissions old_permissions = permissions_of(replaced);

  // The group first: a group the process does not belong to is refused (unless it may give
  // files away).
  Change change;
  change.group_kept = created.st_gid == old.st_gid || ::fchown(fd, static_cast<uid_t>(-1), old.st_gid) == 0;
  const gid_t group = change.group_kept ? old.st_gid : created.st_gid;
  const bool gives_away = created.st_uid != old.st_uid && capabilities::effective(CAP_CHOWN);
  change.owner_kept = created.st_uid == old.st_uid || gives_away;
  const auto as_the_process_own = [&] {
    Change own = change;
    own.owner_kept = false;
    own.process_access = replaced.process_access;
    own.old_owner_in_group_class = old_owner_in_group_class(replaced, old.st_uid, group);
    return own;
  };
  if (!change.owner_kept) change = as_the_process_own();

  // Then the ACL and permission bits, while the file is still the process's own: setting
  // them needs ownership (or the right to act as any owner).
  if (auto set = set_access(fd, replaced, narrowed(old_permissions, change)); !set) return set;

  // The owner last, and only where the process may give files away. Until then the file is
  // the process's: root's, who may read it anyway, or the user's, who may write the old one.
  // A file system that refuses all the same (a root mapped to another user on a network file
  // system) leaves the replacement the process's own, narrowed as a run without that right.
  if (gives_away && ::fchown(fd, old.st_uid, static_cast<gid_t>(-1)) != 0) {
    return set_access(fd, replaced, narrowed(old_permissions, as_the_process_own()));
  }
  return {};
}

}  // namespace helper::replacement_protection
