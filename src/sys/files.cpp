/*
 * Publishes a finished file under a name no other file holds, and encodes the running kernel's
 * release string as one number.
 */
#include "sys/files.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdlib>

#include "sys/durable_files.h"
#include "sys/errors.h"
#include "sys/win_codes.h"

namespace qmo::sys {

uint32_t publish_file(const std::string& temporary, const std::string& final_name) {
  if (renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, final_name.c_str(), RENAME_NOREPLACE) != 0) {
    const int err = errno;
    // EINVAL or ENOSYS means the flag is unsupported; any other error, such as EEXIST, is returned
    // as its Windows code.
    if (err != EINVAL && err != ENOSYS) return win_error_from_errno(err);
    // A file system without RENAME_NOREPLACE: a hard link refuses an existing name just the same.
    if (link(temporary.c_str(), final_name.c_str()) != 0) return last_win_error();
    unlink(temporary.c_str());
  }
  return sync_folder(parent_folder(final_name));
}

uint32_t kernel_version_code() noexcept {
  utsname u{};
  if (uname(&u) != 0) return 0;
  unsigned parts[3] = {0, 0, 0};
  const char* p = u.release;
  for (int i = 0; i < 3 && *p; ++i) {
    char* end = nullptr;
    unsigned long v = strtoul(p, &end, 10);
    if (end == p) break;
    parts[i] = v > 255 ? 255 : static_cast<unsigned>(v);
    p = *end == '.' ? end + 1 : end;
    if (*end != '.') break;
  }
  // Example: release 5.15.0-91 parses 5, 15, 0, stopping at the dash, giving 5*65536 + 15*256 =
  // 331520.
  return parts[0] << 16 | parts[1] << 8 | parts[2];
}

}  // namespace qmo::sys
