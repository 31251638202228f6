#pragma once
// The protection that a file replacing another takes over from it: the access ACL (exactly:
// none when the old file has none, and nothing from the folder's default ACL) with the
// permission bits, and, where the process may set them, the group and the owner.
//
// No user may do with the replacement anything that the old file denied them. Where the group
// cannot be kept, the members of the old group fall under "others": others then get at most
// what the old group had, and the replacement's group gets nothing (its members were others
// of the old file, or the old group's). Where the owner cannot be kept, the replacement is the
// process's: its owner bits are at most what the process could do with the old file, and the
// old owner, who now falls under the group (where the replacement's group or an ACL entry
// takes it in) or under others, gets there at most what the owner bits gave them.
//
// The replacement is created open to its owner alone (`creation_mode`), and no more than the
// old file is to its owner, so that any default ACL it takes from its folder is masked to
// nothing; `give` then sets the group, the ACL with the permission bits, and the owner last,
// so that at no moment is it more open than it ends. Set-user-ID, set-group-ID and sticky bits
// are not carried over. On a file system that holds no ACLs, the permission bits alone carry
// over.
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
