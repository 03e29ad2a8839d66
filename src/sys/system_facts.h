// Facts about this machine that the library reads from the system: its name, kernel, memory, and
// folder listings with the times the library's clean-up rules need.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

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

struct folder_entry {
  std::string name;
  bool is_folder = false;    // a real folder, not a link to one
  int64_t modified_ns = 0;   // last change of the content, ns since 1970
  int64_t changed_ns = 0;    // last change of the content or the metadata, ns since 1970
};
// The entries of a folder ("." and ".." left out), from lstat: links are reported as files.
// 0, or the code of the failure (2 / 3 when the folder is missing). An entry that disappears during
// the listing is left out.
[[nodiscard]] uint32_t list_folder(const std::string& path, std::vector<folder_entry>& out);

// The host name (gethostname). 0 and the name, or the code of the failure.
[[nodiscard]] uint32_t host_name(std::string& name);

// The running kernel's version as major * 65536 + minor * 256 + patch (each part capped at 255),
// the build number this system reports; 0 when unknown.
[[nodiscard]] uint32_t kernel_version_code() noexcept;

}  // namespace qmo::sys
