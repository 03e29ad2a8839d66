#include "sys/sync/shared_objects.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/futex.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <new>

#include "sys/text/case_fold.h"
#include "sys/core/errors.h"
#include "sys/files/file_io.h"
#include "sys/files/machine_root.h"
#include "sys/files/shm_names.h"
#include "sys/core/win_codes.h"

namespace qmo::sys {

namespace {

constexpr uint32_t kMagic = 0x424F5351;  // "QSOB"
constexpr uint32_t kKindEvent = 1;
constexpr uint32_t kKindMutex = 2;
constexpr size_t kSegmentSize = 4096;
constexpr uint32_t kNotOwner = 288;

struct segment {
  uint32_t magic;
  uint32_t kind;
  uint32_t key_length;
  uint32_t reserved;
  alignas(64) std::atomic<uint32_t> word;
  alignas(64) pthread_mutex_t mutex;
  alignas(64) char key[kSegmentSize - 256];
};
static_assert(sizeof(segment) <= kSegmentSize);
static_assert(offsetof(segment, key) <= 256);
static_assert(std::atomic<uint32_t>::is_always_lock_free && sizeof(std::atomic<uint32_t>) == 4);

std::string fold_key(bool mutex, std::string_view name) {
  return (mutex ? "m:" : "e:") + ascii_folded(name);
}

// The canonical form of the machine root, so that "/tmp/r" and "/tmp//r/" name one root.
// Resolving costs a system call per path component, so the last answer is kept per thread for as
// long as the machine root text stays the same.
std::string canonical_root() {
  thread_local std::string last_root, last_canonical;
  std::string root = machine_root();
  if (root == last_root && !last_canonical.empty()) return last_canonical;
  last_root = root;
  if (char* real = realpath(root.c_str(), nullptr)) {
    root = real;
    free(real);
  }
  last_canonical = root;
  return root;
}

std::string path_for_key(const std::string& key) {
  const bool mutex = key[0] == 'm';
  return std::string(kShmFolder) + "/pelbase-" + hex64(fnv1a64(canonical_root())) + (mutex ? "-m-" : "-e-") +
         hash128_hex(key);
}

int futex_wake_all(std::atomic<uint32_t>* word) {
  return static_cast<int>(syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0));
}

}  // namespace

struct shared_object {
  uint32_t kind = 0;
  unique_fd fd;  // none for a process-local event
  segment* mem = nullptr;
  std::string path;  // the object file, for removal by its last holder
};

namespace {

void release(shared_object* o) noexcept {
  if (o->mem) munmap(o->mem, kSegmentSize);
  // The last holder removes the file, as the object dies with its last handle. An opener that found
  // the file meanwhile waits for our lock to go and then sees it unlinked, so it makes a fresh one.
  if (o->fd && !o->path.empty() && flock(o->fd.get(), LOCK_EX | LOCK_NB) == 0) {
    struct stat mine {}, named {};
    if (fstat(o->fd.get(), &mine) == 0 && stat(o->path.c_str(), &named) == 0 && named.st_ino == mine.st_ino &&
        named.st_dev == mine.st_dev)
      unlink(o->path.c_str());
  }
  delete o;
}

segment* map_segment(int fd) {
  void* p = mmap(nullptr, kSegmentSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  return p == MAP_FAILED ? nullptr : static_cast<segment*>(p);
}

uint32_t init_segment(segment* s, uint32_t kind, const std::string& key) {
  s->kind = kind;
  s->key_length = static_cast<uint32_t>(key.size());
  memcpy(s->key, key.data(), key.size());
  s->word.store(0, std::memory_order_relaxed);
  if (kind == kKindMutex) {
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
    pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    const int rc = pthread_mutex_init(&s->mutex, &attr);
    pthread_mutexattr_destroy(&attr);
    if (rc != 0) return win_error_from_errno(rc);
  }
  std::atomic_thread_fence(std::memory_order_release);
  s->magic = kMagic;
  return win::kSuccess;
}

enum class adopt { ok, stale, gone, failed };

// Takes a holder's lock on an existing object file. A file that nobody holds is stale: the caller
// then owns it exclusively and removes it.
adopt adopt_existing(int fd, const std::string& path, uint32_t& error) {
  if (flock(fd, LOCK_EX | LOCK_NB) == 0) return adopt::stale;
  if (errno != EWOULDBLOCK) {
    error = last_win_error();
    return adopt::failed;
  }
  while (flock(fd, LOCK_SH) != 0) {
    if (errno != EINTR) {
      error = last_win_error();
      return adopt::failed;
    }
  }
  // A cleaner may have removed the file while we waited for the lock.
  struct stat mine {}, named {};
  if (fstat(fd, &mine) != 0 || mine.st_nlink == 0 || stat(path.c_str(), &named) != 0 ||
      named.st_ino != mine.st_ino || named.st_dev != mine.st_dev)
    return adopt::gone;
  if (mine.st_size < static_cast<off_t>(kSegmentSize)) {
    error = win::kInvalidHandle;
    return adopt::failed;
  }
  return adopt::ok;
}

// Makes a complete object under a temporary name, then links it into place, so that nobody ever
// opens a half-made one. The creator's lock is taken before the link, so the new file is never stale.
uint32_t create_fresh(const std::string& path, uint32_t kind, const std::string& key, uint32_t mode,
                      shared_object& o, bool& raced) {
  // The exact mode: the umask must not take access away from other users.
  pending_file file;
  uint32_t rc = file.open(path, unwritable_file::replace, {.bits = mode & 0777, .exact = true});
  if (rc != win::kSuccess) return rc;
  segment* mem = nullptr;
  unique_fd fd;
  if (ftruncate(file.fd(), kSegmentSize) != 0 || flock(file.fd(), LOCK_SH) != 0 || !(mem = map_segment(file.fd()))) {
    rc = last_win_error();
  } else if ((rc = init_segment(mem, kind, key)) == win::kSuccess && (rc = file.commit_new(&fd)) == win::kAlreadyExists) {
    raced = true;
  }
  if (rc != win::kSuccess) {
    if (mem) munmap(mem, kSegmentSize);
    return rc;
  }
  o.fd = std::move(fd);
  o.mem = mem;
  return win::kSuccess;
}

uint32_t open_object(uint32_t kind, std::string_view name, bool create, uint32_t mode, shared_object** out,
                     bool* existed) {
  if (!out) return win::kInvalidParameter;
  *out = nullptr;
  if (name.empty()) return win::kInvalidParameter;
  const std::string key = fold_key(kind == kKindMutex, name);
  if (key.size() > sizeof(segment::key)) return win::kFilenameExcedRange;
  const std::string path = path_for_key(key);

  auto* o = new (std::nothrow) shared_object;
  if (!o) return win::kNotEnoughMemory;
  o->kind = kind;
  o->path = path;
  for (int attempt = 0; attempt < 64; ++attempt) {
    unique_fd fd(open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW));
    if (fd) {
      uint32_t error = win::kSuccess;
      switch (adopt_existing(fd.get(), path, error)) {
        case adopt::ok: {
          segment* mem = map_segment(fd.get());
          if (!mem) {
            error = last_win_error();
          } else if (mem->magic != kMagic || mem->kind != kind || mem->key_length != key.size() ||
                     memcmp(mem->key, key.data(), key.size()) != 0) {
            munmap(mem, kSegmentSize);
            error = win::kInvalidHandle;
          } else {
            o->fd = std::move(fd);
            o->mem = mem;
            if (existed) *existed = true;
            *out = o;
            return win::kSuccess;
          }
          delete o;
          return error;
        }
        case adopt::stale:
          unlink(path.c_str());
          if (!create) {
            delete o;
            return win::kFileNotFound;
          }
          continue;
        case adopt::gone:
          continue;
        case adopt::failed:
          delete o;
          return error;
      }
    }
    if (errno != ENOENT) {
      const uint32_t error = last_win_error();
      delete o;
      return error;
    }
    if (!create) {
      delete o;
      return win::kFileNotFound;
    }
    bool raced = false;
    const uint32_t rc = create_fresh(path, kind, key, mode, *o, raced);
    if (rc == win::kSuccess) {
      if (existed) *existed = false;
      *out = o;
      return win::kSuccess;
    }
    if (!raced) {
      delete o;
      return rc;
    }
  }
  delete o;
  return win::kBusy;
}

bool is_event(const shared_object* o) { return o && o->mem && o->kind == kKindEvent; }
bool is_mutex(const shared_object* o) { return o && o->mem && o->kind == kKindMutex; }

timespec deadline_after(int64_t timeout_ms, clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  ts.tv_sec += static_cast<time_t>(timeout_ms / 1000);
  ts.tv_nsec += static_cast<long>((timeout_ms % 1000) * 1000000);
  if (ts.tv_nsec >= 1000000000L) {
    ts.tv_sec += 1;
    ts.tv_nsec -= 1000000000L;
  }
  return ts;
}

bool deadline_passed(const timespec& deadline) {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec > deadline.tv_sec || (now.tv_sec == deadline.tv_sec && now.tv_nsec >= deadline.tv_nsec);
}

}  // namespace

std::string pair_object_name(uint32_t first, uint32_t second) {
  char buf[32];
  snprintf(buf, sizeof buf, "#id:%08x:%08x", first, second);
  return buf;
}

uint32_t create_shared_event(std::string_view name, uint32_t mode, shared_object** out, bool* existed) {
  return open_object(kKindEvent, name, true, mode, out, existed);
}

uint32_t open_shared_event(std::string_view name, shared_object** out) {
  return open_object(kKindEvent, name, false, 0, out, nullptr);
}

uint32_t create_shared_mutex(std::string_view name, uint32_t mode, shared_object** out, bool* existed) {
  return open_object(kKindMutex, name, true, mode, out, existed);
}

uint32_t create_local_event(shared_object** out) {
  if (!out) return win::kInvalidParameter;
  *out = nullptr;
  auto* o = new (std::nothrow) shared_object;
  if (!o) return win::kNotEnoughMemory;
  void* p = mmap(nullptr, kSegmentSize, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) {
    const uint32_t rc = last_win_error();
    delete o;
    return rc;
  }
  o->kind = kKindEvent;
  o->mem = static_cast<segment*>(p);
  (void)init_segment(o->mem, kKindEvent, "e:");
  *out = o;
  return win::kSuccess;
}

void close_shared(shared_object* object) noexcept {
  if (!object) return;
  if (is_mutex(object)) {
    // A recursive mutex may be held several times; EPERM ends the loop once this thread owns it no more.
    for (int i = 0; i < 1 << 20 && pthread_mutex_unlock(&object->mem->mutex) == 0; ++i) {
    }
  }
  release(object);
}

uint32_t set_event(shared_object* event) noexcept {
  if (!is_event(event)) return win::kInvalidHandle;
  uint32_t w = event->mem->word.load(std::memory_order_relaxed);
  do {
    if (w & 1u) return win::kSuccess;
  } while (!event->mem->word.compare_exchange_weak(w, (w + 2u) | 1u, std::memory_order_acq_rel));
  futex_wake_all(&event->mem->word);
  return win::kSuccess;
}

uint32_t reset_event(shared_object* event) noexcept {
  if (!is_event(event)) return win::kInvalidHandle;
  event->mem->word.fetch_and(~1u, std::memory_order_acq_rel);
  return win::kSuccess;
}

namespace {

// The number of waiters woken (negative when the wake failed).
int pulse_word(std::atomic<uint32_t>& word) noexcept {
  uint32_t w = word.load(std::memory_order_relaxed);
  while (!word.compare_exchange_weak(w, (w + 2u) & ~1u, std::memory_order_acq_rel)) {
  }
  return futex_wake_all(&word);
}

}  // namespace

uint32_t pulse_event(shared_object* event) noexcept {
  if (!is_event(event)) return win::kInvalidHandle;
  (void)pulse_word(event->mem->word);
  return win::kSuccess;
}

uint32_t event_word(const shared_object* event) noexcept {
  return is_event(event) ? event->mem->word.load(std::memory_order_acquire) : 0;
}

uint32_t reset_event_word(shared_object* event) noexcept {
  if (!is_event(event)) return 0;
  return event->mem->word.fetch_and(~1u, std::memory_order_acq_rel) & ~1u;
}

uint32_t wait_any(shared_object* const* events, const uint32_t* seen, size_t count, int64_t timeout_ms,
                  size_t* index) noexcept {
  if (!events || !index || count == 0 || count > kMaxWaitObjects) return win::kInvalidParameter;
  uint32_t expected[kMaxWaitObjects];
  for (size_t i = 0; i < count; ++i) {
    if (!is_event(events[i])) return win::kInvalidHandle;
    expected[i] = seen ? seen[i] : events[i]->mem->word.load(std::memory_order_acquire);
  }
  const bool limited = timeout_ms >= 0;
  const timespec deadline = limited ? deadline_after(timeout_ms, CLOCK_MONOTONIC) : timespec{};
  futex_waitv waiters[kMaxWaitObjects];
  for (;;) {
    for (size_t i = 0; i < count; ++i) {
      const uint32_t w = events[i]->mem->word.load(std::memory_order_acquire);
      if ((w & 1u) || w != expected[i]) {
        *index = i;
        return win::kSuccess;
      }
      waiters[i] = futex_waitv{};
      waiters[i].val = expected[i];
      waiters[i].uaddr = reinterpret_cast<uintptr_t>(&events[i]->mem->word);
      waiters[i].flags = FUTEX_32;
    }
    if (limited && deadline_passed(deadline)) return win::kTimeout;
    const long rc = syscall(SYS_futex_waitv, waiters, static_cast<unsigned>(count), 0u,
                            limited ? &deadline : nullptr, CLOCK_MONOTONIC);
    if (rc >= 0) continue;  // the scan above finds which one moved (a wake may be spurious)
    switch (errno) {
      case EAGAIN:
      case EINTR:
        continue;
      case ETIMEDOUT:
        return win::kTimeout;
      case ENOSYS: {
        // Kernels before 5.16: poll. Slower to notice, same result.
        const timespec pause{0, 1000000};
        nanosleep(&pause, nullptr);
        continue;
      }
      default:
        return last_win_error();
    }
  }
}

uint32_t lock_mutex(shared_object* mutex, int64_t timeout_ms, bool* abandoned) noexcept {
  if (abandoned) *abandoned = false;
  if (!is_mutex(mutex)) return win::kInvalidHandle;
  int rc;
  if (timeout_ms < 0) {
    rc = pthread_mutex_lock(&mutex->mem->mutex);
  } else {
    const timespec deadline = deadline_after(timeout_ms, CLOCK_MONOTONIC);
    rc = pthread_mutex_clocklock(&mutex->mem->mutex, CLOCK_MONOTONIC, &deadline);
  }
  if (rc == EOWNERDEAD) {
    // The owner died holding it: we own it now; mark it usable again and tell the caller.
    pthread_mutex_consistent(&mutex->mem->mutex);
    if (abandoned) *abandoned = true;
    return win::kSuccess;
  }
  if (rc == 0) return win::kSuccess;
  if (rc == ETIMEDOUT) return win::kTimeout;
  if (rc == ENOTRECOVERABLE) return win::kInvalidHandle;
  return win_error_from_errno(rc);
}

uint32_t unlock_mutex(shared_object* mutex) noexcept {
  if (!is_mutex(mutex)) return win::kInvalidHandle;
  const int rc = pthread_mutex_unlock(&mutex->mem->mutex);
  if (rc == 0) return win::kSuccess;
  return rc == EPERM ? kNotOwner : win_error_from_errno(rc);
}

namespace {

// Events that this process pulsed lately, kept mapped without a holder's lock. Opening and mapping an
// object for every pulse cost more than the pulse itself (and the unmapping flushes the TLB).
struct kept_event {
  std::string path;
  unique_fd fd;
  segment* mem = nullptr;
};
constexpr size_t kKeptEvents = 8;

struct kept_events {
  std::mutex lock;
  kept_event slots[kKeptEvents];
  size_t next_victim = 0;
};

// Never destroyed: senders may pulse while the process ends.
kept_events& the_kept_events() {
  static kept_events* kept = new kept_events;
  return *kept;
}

void forget(kept_event& k) noexcept {
  if (k.mem) munmap(k.mem, kSegmentSize);
  k = kept_event{};
}

// True while some process holds the object behind the kept file: a holder's shared lock makes our
// exclusive try fail. Without holders the object is gone (or about to be removed) as far as pulses go.
bool still_held(const kept_event& k) noexcept {
  if (flock(k.fd.get(), LOCK_EX | LOCK_NB) == 0) {
    flock(k.fd.get(), LOCK_UN);
    return false;
  }
  return errno == EWOULDBLOCK;
}

}  // namespace

uint32_t pulse_shared_event(std::string_view name) {
  if (name.empty()) return win::kInvalidParameter;
  const std::string key = fold_key(false, name);
  if (key.size() > sizeof(segment::key)) return win::kFilenameExcedRange;
  const std::string path = path_for_key(key);

  kept_events& kept = the_kept_events();
  std::lock_guard<std::mutex> guard(kept.lock);
  for (kept_event& k : kept.slots) {
    if (!k.fd || k.path != path) continue;
    // Pulsed before the holder probe: a waiter woken holds the object, which answers the probe without
    // its system call. Pulsing an object that nobody holds any more changes nothing: whoever makes
    // the name again makes a fresh object.
    if (pulse_word(k.mem->word) > 0 || still_held(k)) return win::kSuccess;
    forget(k);
    break;
  }

  shared_object* event = nullptr;
  if (const uint32_t rc = open_shared_event(name, &event); rc != win::kSuccess) return rc;
  const uint32_t rc = pulse_event(event);
  // Keep the mapping, but give up the holder's lock: this process must not keep the object alive.
  kept_event& slot = kept.slots[kept.next_victim];
  kept.next_victim = (kept.next_victim + 1) % kKeptEvents;
  forget(slot);
  if (flock(event->fd.get(), LOCK_UN) == 0) {
    slot.path = path;
    slot.fd = std::move(event->fd);
    slot.mem = event->mem;
    event->mem = nullptr;
    event->path.clear();
  }
  release(event);
  return rc;
}

std::string shared_object_path(bool mutex, std::string_view name) { return path_for_key(fold_key(mutex, name)); }

void remove_machine_root_objects() noexcept {
  try {
    const std::string prefix = "pelbase-" + hex64(fnv1a64(canonical_root())) + "-";
    DIR* dir = ::opendir(kShmFolder);
    if (!dir) return;
    while (dirent* e = ::readdir(dir)) {
      if (std::strncmp(e->d_name, prefix.c_str(), prefix.size()) == 0)
        ::unlinkat(::dirfd(dir), e->d_name, 0);
    }
    ::closedir(dir);
  } catch (...) {
    // A clean-up at the end of a machine root's life: what is left stays in /dev/shm, harmless.
    emit_current_exception(5, "base", "Removing the shared objects of the machine root");
  }
}

}  // namespace qmo::sys
