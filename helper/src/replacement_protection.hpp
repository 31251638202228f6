#pragma once
// The protection that a file replacing another takes over from it: the access ACL (none when
// the old file has none, nothing from the folder's default ACL) with the permission bits, and,
// where the process may set them, the group and the owner. Where the group or the owner cannot
// be kept, the classes their users fall into are narrowed (`give`), so that no user may do with
// the replacement what the old file denied them; the README states the rules.
//
// The replacement is created open to its owner alone (`creation_mode`); `give` then sets the
// group, the ACL with the permission bits, and the owner last. Set-user-ID, set-group-ID and
// sticky bits are not carried over. On a file system that holds no ACLs, the permission bits
// alone carry over.
#include <sys/acl.h>
#include <sys/stat.h>

#include <expected>
#include <memory>
#include <string>
#include <type_traits>

namespace helper::replacement_protection {

struct AclFree {
  void operator()(void* acl) const noexcept { ::acl_free(acl); }
};
using Acl = std::unique_ptr<std::remove_pointer_t<acl_t>, AclFree>;

// The file that a replacement takes the place of: its status and, where it has one beyond its
// permission bits, its access ACL.
struct ReplacedFile {
  struct stat info {};
  Acl access_acl;  // null when the file has no extended ACL (or its file system holds none)
  // What the process may do with it: read, write and execute as the bits 4, 2 and 1.
  mode_t process_access = 0;
};

// The status, access ACL and the process's access of the regular file `name` in `folder`, when
// the process may open it for writing (the check that writing it in place would make; nothing
// is truncated) and it is still the object `expected` describes. The system's error (errno)
// otherwise: Permission denied above all; ELOOP when the name has become a link since, EAGAIN
// when it names another file.
std::expected<ReplacedFile, int> read_writable(int folder, const std::string& name, const struct stat& expected);

// The permission bits to create the replacement with: the old file's owner bits.
mode_t creation_mode(const ReplacedFile& replaced) noexcept;

// Gives the replacement `fd`, created with `creation_mode`, the protection of `replaced`. The
// system's error (errno) when its ACL or permission bits cannot be set. An owner that cannot
// be kept (the process may not give files away) leaves the replacement the process's own.
std::expected<void, int> give(int fd, const ReplacedFile& replaced);

}  // namespace helper::replacement_protection
