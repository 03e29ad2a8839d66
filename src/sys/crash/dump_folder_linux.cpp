#include "sys/crash/dump_folder.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

namespace qmo::sys {

namespace {

bool is_dump_name(const char* name) noexcept {
  const size_t n = strlen(name);
  if (n < 4 || memcmp(name, "unp", 3) != 0) return false;
  return (n > 5 && memcmp(name + n - 5, ".mdmp", 5) == 0) || (n > 4 && memcmp(name + n - 4, ".dmp", 4) == 0);
}

// A dump still being written under a temporary name ("<dump>.XXXXXX.tmp" of the dumper program,
// "<dump>.partial" of the in-process writer and the service).
bool is_temporary_dump_name(const char* name) noexcept {
  const size_t n = strlen(name);
  if (n < 4 || memcmp(name, "unp", 3) != 0 || !strstr(name, "dmp")) return false;
  return (n > 4 && memcmp(name + n - 4, ".tmp", 4) == 0) || (n > 8 && memcmp(name + n - 8, ".partial", 8) == 0);
}

// Removes temporary dumps that nobody has written to for a minute: their writer was killed. The
// number removed.
uint32_t sweep_abandoned_dumps(int dir) noexcept {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  uint32_t removed = 0;
  char buf[16384];
  long n;
  lseek(dir, 0, SEEK_SET);
  while ((n = syscall(SYS_getdents64, dir, buf, sizeof buf)) > 0) {
    for (long off = 0; off < n;) {
      auto* d = reinterpret_cast<struct dirent64*>(buf + off);
      off += d->d_reclen;
      if (!is_temporary_dump_name(d->d_name)) continue;
      struct stat st;
      if (fstatat(dir, d->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
      if (st.st_mtim.tv_sec + 60 < now.tv_sec && unlinkat(dir, d->d_name, 0) == 0) ++removed;
    }
  }
  lseek(dir, 0, SEEK_SET);
  return removed;
}

}  // namespace

bool take_dump_slot(const char* folder, const char* program, uint32_t per_hour, uint64_t now_seconds) noexcept {
  if (per_hour == 0) return true;
  if (per_hour > kMaxDumpRate) per_hour = kMaxDumpRate;
  // ".dumprate-" and the program's name, without any "/" it could carry.
  char leaf[256] = ".dumprate-";
  size_t at = strlen(leaf);
  for (const char* p = program; p && *p && at + 1 < sizeof leaf; ++p) leaf[at++] = (*p == '/') ? '_' : *p;
  leaf[at] = 0;
  const int dir = open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return true;
  const int fd = openat(dir, leaf, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  close(dir);
  if (fd < 0) return true;
  while (flock(fd, LOCK_EX) != 0 && errno == EINTR) {
  }
  uint64_t times[kMaxDumpRate] = {};
  const ssize_t got = pread(fd, times, sizeof times, 0);
  const size_t count = got > 0 ? static_cast<size_t>(got) / sizeof(uint64_t) : 0;
  // Keep the dumps of the last hour, oldest first.
  uint64_t kept[kMaxDumpRate] = {};
  size_t n = 0;
  for (size_t i = 0; i < count; ++i)
    if (times[i] + 3600 > now_seconds && times[i] <= now_seconds) kept[n++] = times[i];
  const bool allowed = n < per_hour;
  if (allowed) {
    if (n == kMaxDumpRate) {
      memmove(kept, kept + 1, (n - 1) * sizeof kept[0]);
      --n;
    }
    kept[n++] = now_seconds;
  }
  if (ftruncate(fd, 0) == 0) (void)!pwrite(fd, kept, n * sizeof kept[0], 0);
  close(fd);  // releases the lock
  return allowed;
}

uint32_t enforce_dump_cap(const char* folder, uint64_t cap_bytes, const char* keep) noexcept {
  uint32_t removed = 0;
  if (const int dir = open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
    removed += sweep_abandoned_dumps(dir);
    close(dir);
  }
  if (cap_bytes == 0) return removed;
  // Each round finds the total and the oldest dump in one pass over the folder, removes that dump
  // and looks again; folders hold few dumps, and no list has to be kept.
  for (int round = 0; round < 10000; ++round) {
    const int dir = open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return removed;
    char buf[16384];
    uint64_t total = 0;
    char oldest[256] = {};
    int64_t oldest_time = INT64_MAX;
    long n;
    while ((n = syscall(SYS_getdents64, dir, buf, sizeof buf)) > 0) {
      for (long off = 0; off < n;) {
        auto* d = reinterpret_cast<struct dirent64*>(buf + off);
        off += d->d_reclen;
        const bool temporary = is_temporary_dump_name(d->d_name);
        if (!temporary && !is_dump_name(d->d_name)) continue;
        struct stat st;
        if (fstatat(dir, d->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
        total += static_cast<uint64_t>(st.st_blocks) * 512 < static_cast<uint64_t>(st.st_size)
                     ? static_cast<uint64_t>(st.st_blocks) * 512
                     : static_cast<uint64_t>(st.st_size);
        // A dump being written counts, but is not the complete dump to remove.
        if (temporary || (keep && strcmp(keep, d->d_name) == 0)) continue;
        const int64_t t = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
        if (t < oldest_time && strlen(d->d_name) < sizeof oldest) {
          oldest_time = t;
          strcpy(oldest, d->d_name);
        }
      }
    }
    const bool remove = total > cap_bytes && oldest[0];
    if (remove && unlinkat(dir, oldest, 0) == 0) {
      ++removed;
      // Its readable report goes with it.
      const size_t n = strlen(oldest);
      if (n + 5 <= sizeof oldest) {
        memcpy(oldest + n, ".txt", 5);
        (void)unlinkat(dir, oldest, 0);
      }
    }
    close(dir);
    if (!remove) break;
  }
  return removed;
}

}  // namespace qmo::sys
