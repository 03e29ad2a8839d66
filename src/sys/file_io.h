// Whole-file reads, atomic file replacement, advisory lock files and cross-process change counters:
// the file services of the INI facility and the settings store.
#pragma once
#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

namespace qmo::sys {

// Reads the whole file into `out`. 0, 2 missing, 3 folder missing, 223 larger than `max_size`, or
// the system error.
[[nodiscard]] uint32_t read_whole_file(const std::string& path, std::string& out, size_t max_size);

// Replaces `path` with `bytes` atomically: a temporary file in the same folder ("<name>.tmp-XXXXXX"),
// written, flushed, given the mode of the file it replaces (0644 for a new file, less the umask), renamed
// over `path`, then the folder is flushed. A reader sees the old or the new content, never a part; on
// failure the temporary file is removed and `path` is untouched. 0 or the system error.
[[nodiscard]] uint32_t replace_file_atomically(const std::string& path, std::string_view bytes);

// An exclusive advisory lock on a lock file (created when missing, never removed: removing it would
// let two processes lock two different files of one name). Blocks until the lock is held.
// Returns the descriptor (>= 0) or the negated system error code.
[[nodiscard]] int lock_file_acquire(const std::string& lock_path) noexcept;
void lock_file_release(int handle) noexcept;

// Identity of a file's current content as the file system sees it.
struct file_stamp {
  uint64_t mtime_ns = 0;
  uint64_t size = 0;
  uint64_t inode = 0;
  bool exists = false;
  friend bool operator==(const file_stamp&, const file_stamp&) = default;
};
[[nodiscard]] file_stamp stamp_of(const std::string& path) noexcept;

// A counter shared by every process of the current machine root, one per `key` (keys may share a
// counter: a collision only makes a reader look again). Writers bump it after changing what `key`
// names; readers compare it with the value they saw last. The counters live in shared memory named
// after the machine root (mode 0666); when shared memory cannot be had, a process-local counter
// stands in and nullptr is never returned.
[[nodiscard]] std::atomic<uint64_t>* change_counter(std::string_view key) noexcept;

// Removes the shared counter table of a machine root (the system keeps it until then). For
// sandboxes that are thrown away; a process still using the root keeps its mapping.
void remove_change_counters(const std::string& root) noexcept;

}  // namespace qmo::sys
