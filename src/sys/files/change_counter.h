// Cheap ways to tell that a file or a stored item changed, for readers that cache what they parsed.
#pragma once
#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

namespace qmo::sys {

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

// The same counter, but only when it is really shared with the other processes of the machine root;
// nullptr otherwise. For readers that may only cache while every writer's bump reaches them.
[[nodiscard]] std::atomic<uint64_t>* shared_change_counter(std::string_view key) noexcept;

// Removes the shared counter table of a machine root (the system keeps it until then). For
// sandboxes that are thrown away; a process still using the root keeps its mapping.
void remove_change_counters(const std::string& root) noexcept;

}  // namespace qmo::sys
