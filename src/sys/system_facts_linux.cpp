/*
 * Reads machine facts straight from procfs, the C library and the kernel, falling back to simpler
 * sources where a file cannot be read. Each function stands alone and keeps no state between
 * calls.
 */
#include "sys/system_facts.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/sysinfo.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "sys/errors.h"

namespace qmo::sys {

uint32_t memory_status(memory_figures& out) {
  if (FILE* f = fopen("/proc/meminfo", "re")) {
    char line[256];
    unsigned long long total = 0, available = 0;
    bool have_total = false, have_available = false;
    while (fgets(line, sizeof line, f)) {
      // Both patterns are tried on every line; /proc/meminfo gives kB, so the values are
      // multiplied by 1024 below.
      if (sscanf(line, "MemTotal: %llu kB", &total) == 1) have_total = true;
      if (sscanf(line, "MemAvailable: %llu kB", &available) == 1) have_available = true;
    }
    fclose(f);
    // If either line is missing, both figures come from sysinfo() instead.
    if (have_total && have_available) {
      out.total_physical = total * 1024;
      out.available_physical = available * 1024;
      return 0;
    }
  }
  struct sysinfo info{};
  if (sysinfo(&info) != 0) return last_win_error();
  out.total_physical = static_cast<uint64_t>(info.totalram) * info.mem_unit;
  // sysinfo counts in units of mem_unit bytes.
  out.available_physical = (static_cast<uint64_t>(info.freeram) + info.bufferram) * info.mem_unit;
  return 0;
}

uint64_t user_address_range() noexcept {
#if defined(__x86_64__)
  constexpr uint64_t kTop = 1ull << 47;
#elif defined(__aarch64__)
  constexpr uint64_t kTop = 1ull << 48;
#else
  // On 32-bit targets UINTPTR_MAX + 1 gives 2^32; 64-bit targets use UINTPTR_MAX itself.
  constexpr uint64_t kTop = static_cast<uint64_t>(UINTPTR_MAX) + (sizeof(void*) == 8 ? 0 : 1);
#endif
  uint64_t lowest = 65536;
  if (FILE* f = fopen("/proc/sys/vm/mmap_min_addr", "re")) {
    unsigned long long v = 0;
    if (fscanf(f, "%llu", &v) == 1 && v > 0) lowest = v;
    fclose(f);
  }
  const long page = sysconf(_SC_PAGESIZE);
  // On x86_64 with 4096-byte pages: 2^47 − 4096 − 1 = 140737488351231, and less the default 65536
  // that gives 140737488285695.
  const uint64_t highest = kTop - static_cast<uint64_t>(page > 0 ? page : 4096) - 1;
  return highest > lowest ? highest - lowest : 0;
}

uint32_t list_folder(const std::string& path, std::vector<folder_entry>& out) {
  out.clear();
  DIR* dir = opendir(path.c_str());
  if (!dir) return last_win_error();
  const int dfd = dirfd(dir);
  // readdir returns null both at the end and on failure, so errno is cleared first and checked
  // after the loop to tell the two apart.
  errno = 0;
  while (dirent* d = readdir(dir)) {
    if (strcmp(d->d_name, ".") == 0 || strcmp(d->d_name, "..") == 0) continue;
    struct stat st{};
    if (fstatat(dfd, d->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    folder_entry e;
    e.name = d->d_name;
    e.is_folder = S_ISDIR(st.st_mode);
    e.modified_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    e.changed_ns = static_cast<int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
    out.push_back(std::move(e));
    errno = 0;
  }
  const int err = errno;
  closedir(dir);
  return err ? win_error_from_errno(err) : 0;
}

uint32_t host_name(std::string& name) {
  char buf[HOST_NAME_MAX + 1] = {};
  // Passing one byte less than the buffer keeps a final zero even if the name is truncated.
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
    // Release "6.8.0-45" gives 6, 8 and 0, then stops at '-'; 6<<16 | 8<<8 | 0 = 395264.
    p = *end == '.' ? end + 1 : end;
    if (*end != '.') break;
  }
  return parts[0] << 16 | parts[1] << 8 | parts[2];
}

}  // namespace qmo::sys
