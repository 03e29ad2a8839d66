/*
 * Implements whole-file reads, replacement through a temporary file renamed over the target,
 * blocking lock files, file stamps and per-key change counters. Each counter is one of 1024 slots
 * chosen by hashing the key, in a shared-memory table mapped once per machine root and recorded in
 * fixed static storage; a process-local array stands in when no table is available.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <mutex>

#include "sys/durable_files.h"
#include "sys/errors.h"
#include "sys/file_io.h"
#include "sys/machine_root.h"

namespace qmo::sys {

namespace {

constexpr size_t kCounterSlots = 1024;
}  // namespace


uint32_t read_whole_file(const std::string& path, std::string& out, size_t max_size) {
  out.clear();
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return last_win_error();
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    uint32_t rc = last_win_error();
    ::close(fd);
    return rc;
  }
  if (S_ISDIR(st.st_mode)) {
    ::close(fd);
    return 5;
  }
  if (static_cast<uint64_t>(st.st_size) > max_size) {
    ::close(fd);
    return 223;
  }
  out.resize(static_cast<size_t>(st.st_size));
  size_t got = 0;
  // The size may change under us (a writer that does not rename): read until end of file.
  for (;;) {
    // Grows in 4096-byte steps up to max_size + 1, one byte past the limit. E.g. max_size 10, stat
    // size 8, file now 12 bytes: read 8, grow to 11, read 3, stop when full; 11 > 10 gives 223.
    if (got == out.size()) {
      if (out.size() >= max_size + 1) break;
      out.resize(std::min(max_size + 1, out.size() + 4096));
    }
    ssize_t n = ::read(fd, out.data() + got, out.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      uint32_t rc = last_win_error();
      ::close(fd);
      out.clear();
      return rc;
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  out.resize(got);
  if (got > max_size) {
    out.clear();
    return 223;
  }
  return 0;
}

uint32_t replace_file_atomically(const std::string& path, std::string_view bytes) {
  std::string temp = path + ".tmp-XXXXXX";
  int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return last_win_error();
  mode_t mode = 0644;
  struct stat st {};
  // A replacement keeps the permission bits of the file it replaces.
  if (::stat(path.c_str(), &st) == 0) {
    mode = st.st_mode & 07777;
  } else {
    // The umask can only be read by setting it, so it is set to 0 and restored at once.
    mode_t mask = ::umask(0);
    ::umask(mask);
    mode &= ~mask;
  }
  uint32_t rc = 0;
  // mkostemp creates the file owner-only, so the mode is set here; flushing before the rename
  // keeps the name off unflushed content.
  if ((rc = write_all(fd, bytes)) == 0 && (::fchmod(fd, mode) != 0 || ::fsync(fd) != 0)) rc = last_win_error();
  // A failing close can report a delayed write error, so it counts even when nothing failed
  // before.
  if (::close(fd) != 0 && rc == 0) rc = last_win_error();
  if (rc == 0 && ::rename(temp.c_str(), path.c_str()) != 0) rc = last_win_error();
  if (rc != 0) {
    ::unlink(temp.c_str());
    return rc;
  }
  (void)sync_folder(parent_folder(path));
  // The folder flush above is not checked: the rename has already taken effect.
  return 0;
}

int lock_file_acquire(const std::string& lock_path) noexcept {
  // Mode 0666 lets other users' processes open and lock the same file; flock waits for the lock,
  // retrying after signals.
  int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return -static_cast<int>(last_win_error());
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    int rc = -static_cast<int>(last_win_error());
    ::close(fd);
    return rc;
  }
  return fd;
}

void lock_file_release(int handle) noexcept {
  if (handle >= 0) ::close(handle);
}

file_stamp stamp_of(const std::string& path) noexcept {
  struct stat st {};
  file_stamp s;
  if (::stat(path.c_str(), &st) != 0) return s;
  s.exists = true;
  s.size = static_cast<uint64_t>(st.st_size);
  s.inode = static_cast<uint64_t>(st.st_ino);
  // Size and inode join the nanosecond mtime, so a write or a rename of another file over the path
  // changes the stamp.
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
  int fd = ::shm_open(name, O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return nullptr;
  ::fchmod(fd, 0666);
  size_t size = kCounterSlots * sizeof(uint64_t);
  struct stat st {};
  // A full-size table keeps its counts; a smaller one is extended, and ftruncate zero-fills the
  // new bytes.
  if (::fstat(fd, &st) != 0 || (static_cast<size_t>(st.st_size) < size && ::ftruncate(fd, static_cast<off_t>(size)) != 0)) {
    ::close(fd);
    return nullptr;
  }
  void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  ::close(fd);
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

std::atomic<uint64_t>* change_counter(std::string_view key) noexcept {
  static std::mutex lock;
  static counter_table tables[kMaxTables];
  static size_t table_count = 0;
  static std::atomic<uint64_t> local[kCounterSlots];
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : key) h = (h ^ c) * 1099511628211ull;
  size_t slot = static_cast<size_t>(h % kCounterSlots);
  try {
    std::string root = machine_root();
    // A root too long for the fixed buffer with its terminator is never recorded and uses the
    // local counters.
    if (root.size() >= sizeof(tables[0].root)) return &local[slot];
    std::lock_guard<std::mutex> guard(lock);
    for (size_t i = 0; i < table_count; ++i)
      if (root == tables[i].root) return tables[i].slots ? &tables[i].slots[slot] : &local[slot];
    // Beyond 32 distinct roots, new roots get local counters.
    if (table_count == kMaxTables) return &local[slot];
    counter_table& t = tables[table_count++];
    std::memcpy(t.root, root.c_str(), root.size() + 1);
    t.slots = map_counters(root);
    if (t.slots) return &t.slots[slot];
  } catch (...) {
    // A counter of this process only still tells this process's readers of its own changes.
    emit_current_exception(5, "base", "Mapping the change counters of the machine root");
  }
  return &local[slot];
}

}  // namespace qmo::sys

namespace qmo::sys {

void remove_change_counters(const std::string& root) noexcept {
  char name[64];
  counter_table_name(root, name);
  ::shm_unlink(name);
}

}  // namespace qmo::sys
