/*
 * Reports physical memory and the span of user-mode addresses from Linux proc files, falling back
 * to sysinfo() for memory and to fixed values for the address span; neither function keeps state
 * between calls.
 */
#include "sys/machine/memory.h"

#include <sys/sysinfo.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>

#include "sys/core/errors.h"

namespace qmo::sys {

uint32_t memory_status(memory_figures& out) {
  if (FILE* f = fopen("/proc/meminfo", "re")) {
    char line[256];
    unsigned long long total = 0, available = 0;
    bool have_total = false, have_available = false;
    while (fgets(line, sizeof line, f)) {
      // Each line is tried against both keys; when either key is absent, the whole result comes
      // from sysinfo() below.
      if (sscanf(line, "MemTotal: %llu kB", &total) == 1) have_total = true;
      if (sscanf(line, "MemAvailable: %llu kB", &available) == 1) have_available = true;
    }
    fclose(f);
    if (have_total && have_available) {
      // The file counts in kB: 16384000 kB gives 16777216000 bytes.
      out.total_physical = total * 1024;
      out.available_physical = available * 1024;
      return 0;
    }
  }
  struct sysinfo info{};
  if (sysinfo(&info) != 0) return last_win_error();
  out.total_physical = static_cast<uint64_t>(info.totalram) * info.mem_unit;
  out.available_physical = (static_cast<uint64_t>(info.freeram) + info.bufferram) * info.mem_unit;
  return 0;
}

uint64_t user_address_range() noexcept {
#if defined(__x86_64__)
  constexpr uint64_t kTop = 1ull << 47;
#elif defined(__aarch64__)
  constexpr uint64_t kTop = 1ull << 48;
#else
  constexpr uint64_t kTop = static_cast<uint64_t>(UINTPTR_MAX) + (sizeof(void*) == 8 ? 0 : 1);
#endif
  uint64_t lowest = 65536;
  if (FILE* f = fopen("/proc/sys/vm/mmap_min_addr", "re")) {
    unsigned long long v = 0;
    // A zero read from the file is ignored, keeping the 65536 floor.
    if (fscanf(f, "%llu", &v) == 1 && v > 0) lowest = v;
    fclose(f);
  }
  const long page = sysconf(_SC_PAGESIZE);
  // On x86_64 with 4096-byte pages and the default floor: 2^47 - 4097 = 140737488351231, less
  // 65536 gives 140737488285695.
  const uint64_t highest = kTop - static_cast<uint64_t>(page > 0 ? page : 4096) - 1;
  return highest > lowest ? highest - lowest : 0;
}

}  // namespace qmo::sys
