#include "base/temporary_names.h"

#include <cinttypes>
#include <cstdio>
#include <mutex>

#include "base/exceptions.h"
#include "base/product_detail.h"
#include "base/text.h"
#include "sys/core/crypto_random.h"
#include "sys/process/environment.h"
#include "sys/files/file_io.h"
#include "sys/files/machine_root.h"
#include "sys/core/win_codes.h"

namespace qmo::product {

using detail::with_path;
using exceptions::error;

namespace {
std::mutex& random_lock() {
  static auto* m = new std::mutex;
  return *m;
}
}  // namespace

uint64_t random64() {
  std::lock_guard<std::mutex> lock(random_lock());
  uint64_t n = 0;
  if (const uint32_t rc = sys::crypto_random_bytes(&n, sizeof n); rc != 0)
    throw error(static_cast<int32_t>(rc), "Unable to read the cryptographic random source!");
  return n;
}

std::u16string temp_folder() {
  std::u16string folder;
  for (const char* name : {"TMP", "TEMP"}) {
    if (auto v = sys::environment_value(name); v && !v->empty()) {
      folder = to_wide(*v);
      break;
    }
  }
  if (folder.empty()) folder = to_wide(sys::temp_folder());
  while (folder.size() > 1 && folder.back() == u'/') folder.pop_back();
  const std::string path = to_narrow(folder);
  if (uint32_t rc = sys::create_folders(path); rc != 0) {
    // Something other than a folder in the way makes the name no folder name.
    if (rc == sys::win::kAlreadyExists || rc == sys::win::kPathNotFound) rc = sys::win::kDirectory;
    throw error(static_cast<int32_t>(rc), with_path("Unable to create directory '%s'!", folder));
  }
  if (const uint32_t rc = sys::check_folder_writable(path); rc != 0)
    throw error(static_cast<int32_t>(rc), with_path("Unable to open directory '%s' for writing!", folder));
  return folder;
}

std::u16string temp_file_name(std::u16string_view folder) {
  const std::string base = to_narrow(folder);
  // A folder whose path cannot hold files (a file in the way, no permission to look) makes every
  // name look taken; give up after a bounded number of draws instead of spinning.
  for (int attempt = 0; attempt < 256; ++attempt) {
    char name[64];
    std::snprintf(name, sizeof name, "%s%016" PRIx64 ".%s", "qmo", random64(), "tmp");
    std::string path = base;
    if (path.empty() || path.back() != '/') path += '/';
    path += name;
    if (!sys::path_taken(path)) return to_wide(path);
  }
  throw error(static_cast<int32_t>(sys::win::kFileExists),
              with_path("Unable to find a free temporary file name in '%s'!", folder));
}

}  // namespace qmo::product
