// The machine's physical memory and the size of a program's address space.
#pragma once
#include <cstdint>

namespace qmo::sys {

struct memory_figures {
  uint64_t total_physical = 0;      // MemTotal
  uint64_t available_physical = 0;  // MemAvailable: free memory plus what can be reclaimed at once
};
// From /proc/meminfo, or sysinfo() when that cannot be read (available is then free + buffers).
// 0, or the code of the failure.
[[nodiscard]] uint32_t memory_status(memory_figures& out);

// Bytes between the lowest and the highest address a user-mode program may map: from
// /proc/sys/vm/mmap_min_addr (65536 when unreadable) to the top of the architecture's user address
// space, less its guard page.
[[nodiscard]] uint64_t user_address_range() noexcept;

}  // namespace qmo::sys
