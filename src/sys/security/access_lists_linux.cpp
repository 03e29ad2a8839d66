/*
 * Rewrites a path's POSIX access list, and for a folder its default list, through libacl, and
 * falls back to chmod where the file system has no lists. Each public function first stats the
 * path and reads the current access list; a not-supported error there selects the chmod path.
 * Otherwise it builds the new lists in memory and writes the access list first and the default
 * list second. If the second write fails, it writes the saved access list back.
 */
#include "sys/security/access_lists.h"

#include <acl/libacl.h>
#include <errno.h>
#include <sys/acl.h>
#include <sys/stat.h>

#include "sys/core/errors.h"
#include "sys/core/win_codes.h"

namespace qmo::sys {

namespace {

// Owns an acl_t.
struct acl_holder {
  // Null when empty. The destructor frees only a non-null list, and copying is deleted so that no
  // list is freed twice.
  acl_t acl = nullptr;
  acl_holder() = default;
  explicit acl_holder(acl_t a) : acl(a) {}
  ~acl_holder() {
    if (acl) acl_free(acl);
  }
  acl_holder(const acl_holder&) = delete;
  acl_holder& operator=(const acl_holder&) = delete;
};

// Each of these three errno values means the file system or kernel has no access lists. code_of
// turns them into 50 and any other errno into its Windows code.
bool not_supported(int err) { return err == ENOTSUP || err == EOPNOTSUPP || err == ENOSYS; }

uint32_t code_of(int err) { return not_supported(err) ? win::kNotSupported : win_error_from_errno(err); }

// Clears the entry's permission set, then adds one ACL permission for each kPerm bit: 5 gives read
// and execute, and 0 gives none. The set is written back to the entry with acl_set_permset.
bool set_entry_perms(acl_entry_t entry, uint32_t perms) {
  acl_permset_t set;
  if (acl_get_permset(entry, &set) != 0 || acl_clear_perms(set) != 0) return false;
  if ((perms & kPermRead) && acl_add_perm(set, ACL_READ) != 0) return false;
  if ((perms & kPermWrite) && acl_add_perm(set, ACL_WRITE) != 0) return false;
  if ((perms & kPermExecute) && acl_add_perm(set, ACL_EXECUTE) != 0) return false;
  return acl_set_permset(entry, set) == 0;
}

// acl_create_entry may move the list in memory, so it takes the list's address and updates the
// caller's handle.
bool add_entry(acl_t* acl, acl_tag_t tag, uint32_t perms) {
  acl_entry_t entry;
  return acl_create_entry(acl, &entry) == 0 && acl_set_tag_type(entry, tag) == 0 && set_entry_perms(entry, perms);
}

bool is_empty(acl_t acl) {
  acl_entry_t entry;
  // acl_get_entry gives 1 for an entry, 0 for none and -1 on error. Anything but 1 counts as
  // empty.
  return acl_get_entry(acl, ACL_FIRST_ENTRY, &entry) != 1;
}

// Gives every entry of the list (owner, owning group, named users and groups, the mask and other)
// the permissions: the most specific entry decides for a user and the mask caps the named ones, so
// only rights on every entry reach every user.
bool set_all_entries(acl_t acl, uint32_t perms) {
  acl_entry_t entry;
  for (int which = ACL_FIRST_ENTRY; acl_get_entry(acl, which, &entry) == 1; which = ACL_NEXT_ENTRY)
    if (!set_entry_perms(entry, perms)) return false;
  return true;
}

uint32_t stat_path(const std::string& path, struct stat& st) {
  if (stat(path.c_str(), &st) != 0) return last_win_error();
  return 0;
}

}  // namespace

uint32_t grant_everyone_full_access(const std::string& path) {
  struct stat st{};
  if (uint32_t rc = stat_path(path, st); rc != 0) return rc;
  const bool folder = S_ISDIR(st.st_mode);
  constexpr uint32_t kAll = kPermRead | kPermWrite | kPermExecute;

  acl_holder old_access(acl_get_file(path.c_str(), ACL_TYPE_ACCESS));
  if (!old_access.acl) {
    const int err = errno;
    // A folder needs a default list, which permission bits cannot express, so only a file takes
    // the chmod path. The 07000 keeps the set-user-id, set-group-id and sticky bits.
    if (!not_supported(err) || folder) return code_of(err);
    // No access lists here: for a file the permission bits say the same.
    if (chmod(path.c_str(), (st.st_mode & 07000) | S_IRWXU | S_IRWXG | S_IRWXO) != 0) return last_win_error();
    return 0;
  }
  // The change is made on a copy so that old_access stays as it was read and can be written back
  // if the default list fails.
  acl_holder access(acl_dup(old_access.acl));
  if (!access.acl) return last_win_error();
  if (!set_all_entries(access.acl, kAll)) return win::kInvalidData;

  acl_holder def;
  if (folder) {
    def.acl = acl_get_file(path.c_str(), ACL_TYPE_DEFAULT);
    if (!def.acl) return code_of(errno);
    if (is_empty(def.acl)) {
      acl_free(def.acl);
      // A new default list gets only the three required entries. A list of owner, owning group and
      // other needs no mask.
      def.acl = acl_init(3);
      if (!def.acl) return last_win_error();
      if (!add_entry(&def.acl, ACL_USER_OBJ, kAll) || !add_entry(&def.acl, ACL_GROUP_OBJ, kAll) ||
          !add_entry(&def.acl, ACL_OTHER, kAll))
        return win::kInvalidData;
    } else if (!set_all_entries(def.acl, kAll)) {
      return win::kInvalidData;
    }
    // Both lists are validated before anything is written, so an invalid list leaves the path
    // unchanged.
    if (acl_valid(def.acl) != 0) return win::kInvalidData;
  }
  if (acl_valid(access.acl) != 0) return win::kInvalidData;

  if (acl_set_file(path.c_str(), ACL_TYPE_ACCESS, access.acl) != 0) return code_of(errno);
  if (folder && acl_set_file(path.c_str(), ACL_TYPE_DEFAULT, def.acl) != 0) {
    // The access list read at the start is written back. A failure of that write is ignored, and
    // the default list's error is reported.
    const uint32_t rc = code_of(errno);
    (void)acl_set_file(path.c_str(), ACL_TYPE_ACCESS, old_access.acl);
    return rc;
  }
  return 0;
}

uint32_t set_everyone_only_access(const std::string& path, uint32_t perms) {
  struct stat st{};
  if (uint32_t rc = stat_path(path, st); rc != 0) return rc;
  const bool folder = S_ISDIR(st.st_mode);
  // Bits above 7 are dropped. perms 5 on a file with no special bits gives mode 0555: read and
  // execute for owner, group and other.
  perms &= 7u;
  const mode_t mode = static_cast<mode_t>((st.st_mode & 07000) | (perms << 6) | (perms << 3) | perms);

  acl_holder old_access(acl_get_file(path.c_str(), ACL_TYPE_ACCESS));
  if (!old_access.acl) {
    const int err = errno;
    // Unlike the grant, a folder may also take the chmod path here, since without lists it has no
    // default list to remove.
    if (!not_supported(err)) return code_of(err);
    if (chmod(path.c_str(), mode) != 0) return last_win_error();
    return 0;
  }
  acl_holder old_default;
  if (folder) {
    old_default.acl = acl_get_file(path.c_str(), ACL_TYPE_DEFAULT);
    // The old default list is read before any write, so a failure here leaves the path untouched.
    if (!old_default.acl) return code_of(errno);
  }
  // acl_from_mode builds the three-entry list that matches the mode, with no named entries and no
  // mask, so those are dropped.
  acl_holder access(acl_from_mode(mode));
  if (!access.acl) return last_win_error();

  if (acl_set_file(path.c_str(), ACL_TYPE_ACCESS, access.acl) != 0) return code_of(errno);
  // The default list is deleted only when there is one. If the delete fails, the old access list
  // is put back.
  if (folder && !is_empty(old_default.acl) && acl_delete_def_file(path.c_str()) != 0) {
    const uint32_t rc = code_of(errno);
    (void)acl_set_file(path.c_str(), ACL_TYPE_ACCESS, old_access.acl);
    return rc;
  }
  return 0;
}

}  // namespace qmo::sys
