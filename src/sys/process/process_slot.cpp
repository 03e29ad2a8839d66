#include "sys/process/process_slot.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>

#include "sys/files/unique_fd.h"

#ifndef MAP_FIXED_NOREPLACE
#define MAP_FIXED_NOREPLACE 0x100000
#endif

#if defined(__SANITIZE_ADDRESS__)
#define QMO_LEAK_CHECKER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(leak_sanitizer)
#define QMO_LEAK_CHECKER 1
#endif
#endif
#ifdef QMO_LEAK_CHECKER
#include <sanitizer/lsan_interface.h>
#endif

namespace qmo::sys {

namespace {

// The page layout is shared by every module of every build that uses slots: change it only together
// with kLayoutVersion, and a module then treats slots of another layout as foreign.
constexpr char kMagic[16] = {'q', 'm', 'o', '-', 'p', 'r', 'o', 'c', 'e', 's', 's', '-', 's', 'l', 'o', 't'};
constexpr uint32_t kLayoutVersion = 1;

struct slot_image {
  char magic[16];
  uint32_t version;
  uint32_t name_size;
  uint64_t address;
  uint64_t check;
  char name[kProcessSlotMaxName + 1];
};

// Candidates are aligned for the largest page size in use (64 KiB on some arm64 systems).
constexpr uintptr_t kAlignment = uintptr_t{1} << 16;
constexpr std::size_t kHighCandidates = 6;

uint64_t fnv1a(std::string_view text) noexcept {
  uint64_t h = 0xcbf29ce484222325ull;
  for (unsigned char c : text) {
    h ^= c;
    h *= 0x100000001b3ull;
  }
  return h;
}

uint64_t mix(uint64_t x) noexcept {
  x += 0x9e3779b97f4a7c15ull;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
  return x ^ (x >> 31);
}

uint64_t check_value(std::string_view name, uint64_t address) noexcept {
  return mix(fnv1a(name) ^ mix(address) ^ kLayoutVersion);
}

// Copies memory that may be unmapped or unreadable. process_vm_readv on our own pid reports such
// memory as EFAULT instead of faulting; where it is filtered out (seccomp), a pipe does the same.
bool safe_read(uintptr_t address, void* out, std::size_t size) noexcept {
  iovec local{out, size};
  iovec remote{reinterpret_cast<void*>(address), size};
  ssize_t n = process_vm_readv(getpid(), &local, 1, &remote, 1, 0);
  if (n == static_cast<ssize_t>(size)) return true;
  if (n >= 0 || (errno != ENOSYS && errno != EPERM)) return false;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return false;
  const unique_fd read_end(fds[0]);
  const unique_fd write_end(fds[1]);
  return write(fds[1], reinterpret_cast<const void*>(address), size) == static_cast<ssize_t>(size) &&
         read(fds[0], out, size) == static_cast<ssize_t>(size);
}

// The address published by a slot of this name at `candidate`, or nullptr when the page there is
// anything else.
void* read_slot(uintptr_t candidate, std::string_view name) noexcept {
  slot_image image;
  if (!safe_read(candidate, &image, sizeof image)) return nullptr;
  // The kernel's copy is not an atomic load of ours; the fence pairs with the one before publishing.
  std::atomic_thread_fence(std::memory_order_acquire);
  if (std::memcmp(image.magic, kMagic, sizeof kMagic) != 0 || image.version != kLayoutVersion) return nullptr;
  if (image.name_size != name.size() || std::memcmp(image.name, name.data(), name.size()) != 0) return nullptr;
  if (image.address == 0 || image.check != check_value(name, image.address)) return nullptr;
  return reinterpret_cast<void*>(static_cast<uintptr_t>(image.address));
}

void check_name(std::string_view name) {
  if (name.empty() || name.size() > kProcessSlotMaxName)
    throw std::invalid_argument("process slot name must have 1 to 255 bytes");
}

[[noreturn]] void throw_errno(int err, const char* what) {
  throw std::system_error(err, std::system_category(), what);
}

}  // namespace

namespace detail {
std::array<uintptr_t, kProcessSlotCandidates> process_slot_candidates(std::string_view name) noexcept {
  // [2^45, 2^46) lies above the executable-independent areas that sanitizers reserve on x86-64 and
  // far from where the kernel places the stack, PIE images and ordinary mappings. [2^37, 2^38) serves
  // address spaces of 39 bits, where the upper window does not exist.
  constexpr uintptr_t kHighBase = uintptr_t{1} << 45;
  constexpr uintptr_t kLowBase = uintptr_t{1} << 37;
  std::array<uintptr_t, kProcessSlotCandidates> out{};
  uint64_t h = fnv1a(name);
  for (std::size_t i = 0; i < out.size(); ++i) {
    uint64_t x = mix(h + i * 0x632be59bd9b4e019ull);
    uintptr_t base = i < kHighCandidates ? kHighBase : kLowBase;
    uintptr_t slots = base / kAlignment;  // each window is as wide as its base
    out[i] = base + static_cast<uintptr_t>(x % slots) * kAlignment;
  }
  return out;
}
}  // namespace detail

void* process_slot_find(std::string_view name) noexcept {
  if (name.empty() || name.size() > kProcessSlotMaxName) return nullptr;
  for (uintptr_t candidate : detail::process_slot_candidates(name))
    if (void* found = read_slot(candidate, name)) return found;
  return nullptr;
}

void* process_slot_publish(std::string_view name, void* address) {
  check_name(name);
  if (!address) throw std::invalid_argument("process slot address must not be null");
  auto candidates = detail::process_slot_candidates(name);
  // Looking at every candidate first keeps a slot that sits behind a foreign mapping which has gone
  // since from being shadowed by a second slot at the freed address.
  for (uintptr_t candidate : candidates)
    if (void* found = read_slot(candidate, name)) return found;

  slot_image image{};
  std::memcpy(image.magic, kMagic, sizeof kMagic);
  image.version = kLayoutVersion;
  image.name_size = static_cast<uint32_t>(name.size());
  std::memcpy(image.name, name.data(), name.size());
  image.address = reinterpret_cast<uintptr_t>(address);
  image.check = check_value(name, image.address);

  long page = sysconf(_SC_PAGESIZE);
  if (page <= 0) page = 4096;
  unique_fd fd(memfd_create("qmo-process-slot", MFD_CLOEXEC));
  if (fd.get() < 0) throw_errno(errno, "cannot create the page of a process slot");
  if (ftruncate(fd.get(), page) != 0) throw_errno(errno, "cannot size the page of a process slot");
  if (pwrite(fd.get(), &image, sizeof image, 0) != static_cast<ssize_t>(sizeof image))
    throw_errno(errno ? errno : EIO, "cannot fill the page of a process slot");

  // Pairs with the fence in read_slot: everything behind `address` is visible to whoever finds it.
  std::atomic_thread_fence(std::memory_order_release);
  int last_error = EADDRINUSE;
  for (uintptr_t candidate : candidates) {
    void* want = reinterpret_cast<void*>(candidate);
    void* got = mmap(want, static_cast<std::size_t>(page), PROT_READ, MAP_PRIVATE | MAP_FIXED_NOREPLACE, fd.get(), 0);
    if (got == want) {
#ifdef QMO_LEAK_CHECKER
      // What a slot points to lives for the process even when every module that knew it is gone; the
      // leak checker does not scan anonymous mappings unless told to.
      __lsan_register_root_region(want, static_cast<std::size_t>(page));
#endif
      return address;
    }
    if (got != MAP_FAILED) {
      // Kernels before 4.17 take the flag as a mere hint and map elsewhere when the address is taken.
      munmap(got, static_cast<std::size_t>(page));
    } else if (errno != EEXIST) {
      // Out of range for this address space (ENOMEM) or refused; the next candidate may do.
      last_error = errno;
      continue;
    }
    if (void* found = read_slot(candidate, name)) return found;
  }
  throw_errno(last_error, "no address is free for a process slot");
}

}  // namespace qmo::sys
