/*
 * Reads the host name and packs the kernel release string into one number.
 */
#include "sys/machine/system_facts.h"

#include <limits.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdlib>

#include "sys/core/errors.h"

namespace qmo::sys {

uint32_t host_name(std::string& name) {
  char buf[HOST_NAME_MAX + 1] = {};
  // The last byte of the zeroed buffer is never written, so the name stays terminated even when
  // gethostname truncates it.
  if (gethostname(buf, sizeof buf - 1) != 0) return last_win_error();
  name = buf;
  return 0;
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
    // A release such as 6.5.0-14-generic stops at the '-' after the third part: 6<<16 | 5<<8 | 0 =
    // 394496.
    p = *end == '.' ? end + 1 : end;
    if (*end != '.') break;
  }
  return parts[0] << 16 | parts[1] << 8 | parts[2];
}

}  // namespace qmo::sys
