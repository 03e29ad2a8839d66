#include "sys/files/change_counter.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <mutex>

#include "sys/core/errors.h"
#include "sys/files/machine_root.h"
#include "sys/files/unique_fd.h"

namespace qmo::sys {

namespace {
constexpr size_t kCounterSlots = 1024;
}  // namespace

file_stamp stamp_of(const std::string& path) noexcept {
  struct stat st {};
  file_stamp s;
  if (::stat(path.c_str(), &st) != 0) return s;
  s.exists = true;
  s.size = static_cast<uint64_t>(st.st_size);
  s.inode = static_cast<uint64_t>(st.st_ino);
  s.mtime_ns = static_cast<uint64_t>(st.st_mtim.tv_sec) * 1000000000ull + static_cast<uint64_t>(st.st_mtim.tv_nsec);
  return s;
}

namespace {
// One table per machine root, so that sandboxes never see each other's writes.
void counter_table_name(const std::string& root, char (&name)[64]) noexcept {
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : root) h = (h ^ c) * 1099511628211ull;
  snprintf(name, sizeof name, "/pelbase-chg-%016llx", static_cast<unsigned long long>(h));
}

std::atomic<uint64_t>* map_counters(const std::string& root) noexcept {
  char name[64];
  counter_table_name(root, name);
  unique_fd fd(::shm_open(name, O_RDWR | O_CREAT | O_CLOEXEC, 0666));
  if (!fd) return nullptr;
  (void)::fchmod(fd.get(), 0666);
  size_t size = kCounterSlots * sizeof(uint64_t);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 ||
      (static_cast<size_t>(st.st_size) < size && ::ftruncate(fd.get(), static_cast<off_t>(size)) != 0)) {
    return nullptr;
  }
  void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
  if (p == MAP_FAILED) return nullptr;
  return static_cast<std::atomic<uint64_t>*>(p);
}

// Mapped tables, never unmapped (readers may hold a slot pointer). Fixed static storage rather than
// the heap: a module carrying this code may be unloaded while its tables stay in use elsewhere.
struct counter_table {
  char root[1024];
  std::atomic<uint64_t>* slots;
};
constexpr size_t kMaxTables = 32;
}  // namespace

namespace {
// The shared slot of `key`, or nullptr (with `slot` set) when this process has no shared table.
std::atomic<uint64_t>* find_shared_counter(std::string_view key, size_t& slot) noexcept {
  static std::mutex lock;
  static counter_table tables[kMaxTables];
  static size_t table_count = 0;
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : key) h = (h ^ c) * 1099511628211ull;
  slot = static_cast<size_t>(h % kCounterSlots);
  try {
    std::string root = machine_root();
    if (root.size() >= sizeof(tables[0].root)) return nullptr;
    std::lock_guard<std::mutex> guard(lock);
    for (size_t i = 0; i < table_count; ++i)
      if (root == tables[i].root) return tables[i].slots ? &tables[i].slots[slot] : nullptr;
    if (table_count == kMaxTables) return nullptr;
    counter_table& t = tables[table_count++];
    std::memcpy(t.root, root.c_str(), root.size() + 1);
    t.slots = map_counters(root);
    if (t.slots) return &t.slots[slot];
  } catch (...) {
    // Only allocation can fail here; a process-local counter still serves this process's readers.
    emit_diagnostic(5, "base", "the shared change counters are unavailable; using process-local ones");
  }
  return nullptr;
}
}  // namespace

std::atomic<uint64_t>* change_counter(std::string_view key) noexcept {
  static std::atomic<uint64_t> local[kCounterSlots];
  size_t slot = 0;
  std::atomic<uint64_t>* shared = find_shared_counter(key, slot);
  return shared ? shared : &local[slot];
}

std::atomic<uint64_t>* shared_change_counter(std::string_view key) noexcept {
  size_t slot = 0;
  return find_shared_counter(key, slot);
}

void remove_change_counters(const std::string& root) noexcept {
  char name[64];
  counter_table_name(root, name);
  ::shm_unlink(name);
}

}  // namespace qmo::sys
