// File permissions for "every local user", on POSIX access lists.
//
// Windows grants rights to the well-known group Everyone with entries of a file's access list. Here
// "every local user" is the access list's "other" entry: it applies to every user who is neither the
// owner nor named by an entry of the list nor in the owning or a named group. Those more specific
// entries still decide for the users they name, the way a Windows entry for a named user would stand
// beside the one for Everyone. The inheritable entries of a folder are its default access list: the
// access list that files and folders created in it later start from.
//
// Each function changes a path's lists completely or not at all: when the second of two writes
// (access list, then default list) fails, the first is put back. On a file system without access
// lists, a change that the permission bits can express is made with them; anything else gives 50.
// Results are 0 or a Windows code: 2 / 3 missing path, 5 the caller may not change the file (not its
// owner, or a read-only file system gives 19), 50 not supported.
#pragma once
#include <cstdint>
#include <string>

namespace qmo::sys {

// Permission bits of an entry.
inline constexpr uint32_t kPermRead = 4;
inline constexpr uint32_t kPermWrite = 2;
inline constexpr uint32_t kPermExecute = 1;

// Gives every local user read, write and execute access: every entry of the access list (owner,
// owning group, named users and groups, mask, other) becomes rwx, since the most specific entry
// decides for a user and the mask caps the named entries; for a folder, also every entry of its
// default list, which is made (owner, group and other, all rwx) when the folder has none yet. No
// entry is removed. Without access lists (a file only) the permission bits become 0777.
[[nodiscard]] uint32_t grant_everyone_full_access(const std::string& path);

// Makes the access list grant exactly `perms` (kPerm* bits) to everyone, owner and owning group
// included, and nothing else: named entries go, and a folder loses its default list.
[[nodiscard]] uint32_t set_everyone_only_access(const std::string& path, uint32_t perms);

}  // namespace qmo::sys
