#pragma once
// The protection that a file replacing another takes over from it: the access ACL (exactly:
// none when the old file has none, and nothing from the folder's default ACL) with the
// permission bits, and, where the process may set them, the group and the owner.
//
// The replacement is created open to its owner alone (`creation_mode`), and no more than the
// old file is to its owner, so that any default ACL it takes from its folder is masked to
// nothing; `give` then sets the group, the ACL with the permission bits, and the owner last,
// so that at no moment is it more open than it ends. Where the group cannot be kept, the
// replacement's group gets no permission: the old file gave its members only what it gave
// others, or less. Set-user-ID, set-group-ID and sticky bits are not carried over. On a file
// system that holds no ACLs, the permission bits alone carry over.
#include <sys/acl.h>
#include <sys/stat.h>

#include <expected>
#include <filesystem>
#include <memory>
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
};

// The status and access ACL of the regular file `target` when the process may open it for
// writing (the check that writing it in place would make; nothing is truncated); the system's
// error (errno) otherwise, Permission denied above all.
std::expected<ReplacedFile, int> read_writable(const std::filesystem::path& target);

// The permission bits to create the replacement with: the old file's owner bits.
mode_t creation_mode(const ReplacedFile& replaced) noexcept;

// Gives the replacement `fd`, created with `creation_mode`, the protection of `replaced`. The
// system's error (errno) when its ACL or permission bits cannot be set. An owner that cannot
// be kept (the process may not give files away) leaves the replacement the process's own.
std::expected<void, int> give(int fd, const ReplacedFile& replaced);

}  // namespace helper::replacement_protection
