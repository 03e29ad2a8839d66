// Counters of this process and of the machine, for the process watcher: memory, processor times,
// threads, descriptors, the progress of one thread, the time the machine spent suspended, and how
// busy the disk that holds a file is.
//
// Everything is read from /proc (and /sys for the disk of a file). Every reader returns 0, or the
// Windows code of the failure (2 when the file or the thread is gone, 13 when a text cannot be
// read as the kernel writes it); none throws, except for allocation failure. The parse_* functions
// take the text of the /proc file, so that the rules can be checked on fixed texts.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

namespace qmo::sys {

// The memory counters the watcher compares. Linux commits memory lazily, so "private usage" is the
// private memory the process holds: resident private pages plus the pages swapped out
// (/proc/self/smaps_rollup: Private_Clean + Private_Dirty + Swap). The working set is the resident
// set (Rss). Bytes.
// On a machine without swap nothing is ever paged out, so private memory never exceeds the working
// set and a leak cannot be told by a small working set; `anonymous` (smaps_rollup's Anonymous: the
// process's anonymous pages, resident or swapped) and `swap_present` (SwapTotal of /proc/meminfo
// above 0) let the watcher use another measure there.
struct memory_counters {
  uint64_t private_usage = 0;
  uint64_t working_set = 0;
  uint64_t anonymous = 0;
  bool swap_present = true;
};
[[nodiscard]] uint32_t read_memory_counters(memory_counters& out);
// Fills every field but swap_present.
[[nodiscard]] uint32_t parse_smaps_rollup(std::string_view text, memory_counters& out) noexcept;
// Whether /proc/meminfo's text gives the machine any swap (SwapTotal above 0). True when the field
// cannot be read: the measure for machines with swap is then kept.
[[nodiscard]] bool swap_present_in(std::string_view meminfo) noexcept;

// Processor times in nanoseconds: this process's kernel and user time, and the machine's idle,
// kernel and user time summed over its processors. As on Windows the machine's kernel time
// includes its idle time, so kernel plus user is the elapsed time times the number of processors.
struct processor_times {
  uint64_t process_kernel = 0;
  uint64_t process_user = 0;
  uint64_t system_idle = 0;
  uint64_t system_kernel = 0;
  uint64_t system_user = 0;
};
[[nodiscard]] uint32_t read_processor_times(processor_times& out);
// The "cpu " line of /proc/stat (user nice system idle iowait irq softirq steal, in clock ticks):
// user and nice are user time, iowait counts as idle, the rest as kernel time.
[[nodiscard]] uint32_t parse_system_times(std::string_view proc_stat, uint64_t tick_ns, processor_times& out) noexcept;

// The live threads of this process, and its open descriptors (what Windows counts as handles).
[[nodiscard]] uint32_t count_threads(uint32_t& out);
[[nodiscard]] uint32_t count_descriptors(uint32_t& out);

// One thread of this process: when it started (clock ticks since boot, which tells a thread from a
// later one that reuses its id) and the processor time it has used (ns; from schedstat when the
// kernel keeps it, else user plus system time). 2 when the thread is gone.
struct thread_times {
  uint64_t start_ticks = 0;
  uint64_t cpu_ns = 0;
};
[[nodiscard]] uint32_t read_thread_times(int thread_id, thread_times& out);
// A /proc/<pid>/task/<tid>/stat line: start time (field 22), utime + stime (fields 14, 15) in ns.
[[nodiscard]] uint32_t parse_task_stat(std::string_view stat, uint64_t tick_ns, thread_times& out) noexcept;

// The time the machine has spent suspended since boot, in ms: the boot clock (which goes on during
// a suspend) minus the monotonic clock (which stops). It grows by the length of each suspend.
[[nodiscard]] uint64_t suspended_ms() noexcept;

// The whole disk that holds `path` ("sda" for a file on sda2), for disk_busy_ms. 2 when the file
// lives on no block device (a tmpfs, an overlay) or its disk cannot be told.
[[nodiscard]] uint32_t disk_of(const std::string& path, std::string& disk);
// The time (ms) the disk has spent doing I/O since boot (/proc/diskstats, field 13).
[[nodiscard]] uint32_t disk_busy_ms(const std::string& disk, uint64_t& out);
[[nodiscard]] uint32_t parse_diskstats(std::string_view text, std::string_view disk, uint64_t& out) noexcept;

}  // namespace qmo::sys
