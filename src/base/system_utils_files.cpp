// Folders, temporary-file clean-up, the moved-files folder and file permissions.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "base/boundary.h"
#include "base/exceptions.h"
#include "base/product.h"
#include "base/system_utils.h"
#include "base/text.h"
#include "pelbase/system.h"
#include "qmoCmnBS/qmoCmnBS.h"
#include "qmoCmnOS/qmoCmnOS.h"
#include "sys/security/access_lists.h"
#include "sys/text/case_fold.h"
#include "sys/sync/clock.h"
#include "sys/files/folder_listing.h"
#include "sys/registry/registry_store.h"
#include "sys/text/utf.h"
#include "sys/core/win_codes.h"

namespace qmo::base {

namespace {

bool is_existing_folder(const std::u16string& path) {
  uint32_t attributes = QFS_INVALID_FILE_ATTRIBUTES;
  return dep_fsGetFileAttributesX(path.c_str(), &attributes) == 0 && attributes != QFS_INVALID_FILE_ATTRIBUTES &&
         (attributes & QFS_FILE_ATTRIBUTE_DIRECTORY) != 0;
}

}  // namespace

uint32_t validate_path(std::u16string_view path, bool is_folder) {
  std::u16string folder(path);
  if (is_folder) {
    if (is_existing_folder(folder)) return 0;
  } else {
    const size_t slash = folder.rfind(u'/');
    if (slash == std::u16string::npos || slash == 0) return 0;  // the working folder, or "/"
    folder.resize(slash);
    if (is_existing_folder(folder)) return 0;
  }
  // The file layer makes every missing level from the top down and stops at the first it cannot
  // make, whose code tells the caller what went wrong; one call, so that the work grows with the
  // depth only (a call per level would walk the levels above each one again). A file standing in
  // the way of a level gives 3 (the path is not found), a file standing at the last level 183.
  return dep_fsCreateFolderX(folder.c_str());
}

bool is_unpack_temp_name(std::u16string_view name) noexcept {
  if (name.size() < 4 || !sys::starts_with_ascii_nocase(name, u"unp")) return false;
  size_t i = 3;
  while (i < name.size() && name[i] >= u'0' && name[i] <= u'9') ++i;
  if (i == 3) return false;
  return i == name.size() || sys::equals_ascii_nocase(name.substr(i), u".tmp");
}

uint32_t empty_temp_folder(const std::u16string& folder, uint32_t hours, bool recursive, int64_t now_ns) {
  std::vector<sys::folder_entry> entries;
  const std::string narrow = sys::utf16_to_utf8(folder);
  if (uint32_t rc = sys::list_folder(narrow, entries); rc != 0)
    return (rc == sys::win::kFileNotFound || rc == sys::win::kPathNotFound) ? kCleanupDone : kCleanupSomeFailed;

  constexpr int64_t kNsPerHour = 3600LL * 1000000000LL;
  // An age reaching back past the clock's origin makes nothing old enough.
  const __int128 wide_cutoff = static_cast<__int128>(now_ns) - static_cast<__int128>(hours) * kNsPerHour;
  const int64_t cutoff = wide_cutoff < std::numeric_limits<int64_t>::min() ? std::numeric_limits<int64_t>::min()
                                                                          : static_cast<int64_t>(wide_cutoff);

  uint32_t result = kCleanupDone;
  for (const auto& e : entries) {
    const std::u16string name = sys::utf8_to_utf16(e.name);
    if (!is_unpack_temp_name(name)) continue;
    if (!(e.modified_ns < cutoff && e.changed_ns < cutoff)) continue;
    const std::u16string path = folder + u"/" + name;
    uint32_t rc;
    if (!e.is_folder)
      rc = dep_fsDeleteFile(path.c_str());
    else if (recursive)
      rc = dep_fsRemoveFolderRecursive(path.c_str(), QFS_RMR_REMOVE_ROOT | QFS_RMR_CONTINUE_ON_ERROR | QFS_RMR_FORCE);
    else
      rc = dep_fsRemoveFolder(path.c_str());
    if (rc != 0) result = kCleanupSomeFailed;
  }
  return result;
}

std::u16string move_folder() {
  sys::reg::value value;
  const std::u16string key = product::registry_subkey(product::own_product_id());
  if (sys::reg::read_value(sys::reg::hive::local_machine, key, u"MovedFolder", value) == 0) {
    if (auto text = value.text(); text && !text->empty()) return *text;
  }
  const char16_t* data = fsGetNorveDataPath();
  std::u16string folder = data ? data : u"";
  folder += u"/moved";
  return folder;
}

}  // namespace qmo::base

using namespace qmo;

namespace {

char16_t* heap_copy(const std::u16string& text) noexcept {
  auto* copy = static_cast<char16_t*>(std::malloc((text.size() + 1) * sizeof(char16_t)));
  if (!copy) return nullptr;
  std::memcpy(copy, text.data(), text.size() * sizeof(char16_t));
  copy[text.size()] = 0;
  return copy;
}

// GENERIC_* and the data rights of a file, as read, write and execute permission bits.
uint32_t permission_bits(uint32_t mask) {
  constexpr uint32_t kGenericRead = 0x80000000u, kGenericWrite = 0x40000000u, kGenericExecute = 0x20000000u,
                     kGenericAll = 0x10000000u;
  constexpr uint32_t kReadData = 0x1u, kWriteData = 0x2u, kAppendData = 0x4u, kExecute = 0x20u;
  uint32_t perms = 0;
  if (mask & (kGenericRead | kGenericAll | kReadData)) perms |= sys::kPermRead;
  if (mask & (kGenericWrite | kGenericAll | kWriteData | kAppendData)) perms |= sys::kPermWrite;
  if (mask & (kGenericExecute | kGenericAll | kExecute)) perms |= sys::kPermExecute;
  return perms;
}

}  // namespace

PB_API int32_t basValidatePath(const char16_t* path, bool path_is_folder) noexcept {
  return boundary::guard("basValidatePath", [&]() -> uint32_t {
    if (!path) return sys::win::kInvalidParameter;
    try {
      return base::validate_path(path, path_is_folder);
    } catch (const std::bad_alloc&) {
      return sys::win::kNotEnoughMemory;
    }
  });
}

PB_API char16_t* basGetMoveFolder(void) noexcept {
  return boundary::guard_value("basGetMoveFolder", static_cast<char16_t*>(nullptr), [&]() -> char16_t* {
    char16_t* copy = heap_copy(base::move_folder());
    if (!copy) errno = ENOMEM;
    return copy;
  });
}

PB_API void basFreeMoveFolder(char16_t* folder) noexcept {
  boundary::guard_void("basFreeMoveFolder", [&] { std::free(folder); });
}

PB_API uint32_t basEmptyNorveTempFolder(uint32_t age_hours, bool remove_folders_recursively) noexcept {
  return boundary::guard_value("basEmptyNorveTempFolder", base::kCleanupSomeFailed, [&] {
    // An installation whose temporary folder cannot be named has nothing to clean: that is the
    // answer of its own, not a failed cleanup.
    const std::optional<std::u16string> folder =
        boundary::tolerate("Finding the temporary folder to clean", [] { return product::temp_folder(); });
    if (!folder || folder->empty()) return base::kCleanupNoFolder;
    return base::empty_temp_folder(*folder, age_hours, remove_folders_recursively, sys::now_ns());
  });
}

PB_API int32_t basEnableWriteAccessToEveryone(const char16_t* path) noexcept {
  const int32_t rc = boundary::guard("basEnableWriteAccessToEveryone", [&]() -> uint32_t {
    if (!path) return sys::win::kInvalidParameter;
    return sys::grant_everyone_full_access(sys::utf16_to_utf8(path));
  });
  return rc == 0 ? 1 : 0;
}

PB_API bool basSetFilePermission(const char16_t* path, uint32_t access_mask) noexcept {
  const int32_t rc = boundary::guard("basSetFilePermission", [&]() -> uint32_t {
    if (!path) return sys::win::kInvalidParameter;
    return sys::set_everyone_only_access(sys::utf16_to_utf8(path), permission_bits(access_mask));
  });
  return rc == 0;
}
