// The ELF core writer. See core_dump.h for the contract.
//
// Everything here must work in a child forked from a crashing process: no malloc (the working
// memory is one anonymous mapping per call, carved up by hand), no stdio, no locale, no C++
// exceptions, only system calls and plain loops over fixed buffers.
#include "sys/crash/core_dump.h"

#include <dirent.h>
#include <elf.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/procfs.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>

#include "sys/modules/module_file.h"
#include "sys/files/file_io.h"

namespace qmo::sys {

uint32_t exception_code_of_signal(int signal, int si_code) noexcept {
  switch (signal) {
    case SIGSEGV: return 0xC0000005u;
    case SIGBUS: return 0xC0000006u;
    case SIGILL: return 0xC000001Du;
    case SIGFPE: return si_code == FPE_INTOVF ? 0xC0000095u : 0xC0000094u;
    case SIGTRAP: return 0x80000003u;
    case SIGABRT: return 0x40000015u;
    case SIGSYS: return 0xC000001Cu;
    default: return 0;
  }
}

#if defined(__x86_64__)

static_assert(sizeof(user_regs_struct) == sizeof(crash_context::registers));
static_assert(sizeof(user_fpregs_struct) == sizeof(crash_context::fp_registers));
static_assert(sizeof(siginfo_t) == sizeof(crash_context::siginfo));

namespace {

constexpr size_t kPage = 4096;
constexpr uint64_t kPageMask = ~static_cast<uint64_t>(kPage - 1);
// The writer's working memory: reserved, touched only as far as it is used.
constexpr size_t kArenaSize = size_t{256} << 20;
constexpr size_t kMaxThreads = 8192;
constexpr size_t kMaxMappings = 70000;  // above the kernel's default vm.max_map_count
constexpr size_t kMaxRanges = 200000;
constexpr size_t kCopyBuffer = size_t{4} << 20;

uint32_t code_of(int err) noexcept {
  switch (err) {
    case ENOSPC: case EDQUOT: return 112;
    case EPERM: case EACCES: return 5;
    case ESRCH: case EINVAL: return 87;
    case ENOMEM: return 8;
    case EFBIG: return 223;
    default: return 29;  // write fault
  }
}

// Bump allocator over one mapping.
struct arena {
  char* base = nullptr;
  size_t used = 0;
  bool open() noexcept {
    void* p = mmap(nullptr, kArenaSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) return false;
    base = static_cast<char*>(p);
    return true;
  }
  ~arena() {
    if (base) munmap(base, kArenaSize);
  }
  template <typename T>
  T* take(size_t count) noexcept {
    const size_t align = alignof(T) < 8 ? 8 : alignof(T);
    size_t at = (used + align - 1) & ~(align - 1);
    if (count > (kArenaSize - at) / sizeof(T)) return nullptr;
    used = at + count * sizeof(T);
    return reinterpret_cast<T*>(base + at);
  }
};

// Reads a small /proc file completely into the buffer; the size read, or -1.
ssize_t read_proc_file(const char* path, char* buf, size_t cap) noexcept {
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  size_t got = 0;
  while (got < cap) {
    const ssize_t n = read(fd, buf + got, cap - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  close(fd);
  return static_cast<ssize_t>(got);
}

// "/proc/<pid>/<leaf>" into buf.
void proc_path(char* buf, size_t cap, int pid, const char* leaf) noexcept {
  char digits[16];
  int n = 0;
  unsigned v = static_cast<unsigned>(pid);
  do {
    digits[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v && n < 15);
  size_t at = 0;
  const char* head = "/proc/";
  while (*head && at + 1 < cap) buf[at++] = *head++;
  while (n && at + 1 < cap) buf[at++] = digits[--n];
  if (at + 1 < cap) buf[at++] = '/';
  while (*leaf && at + 1 < cap) buf[at++] = *leaf++;
  buf[at] = 0;
}

bool parse_hex(const char*& p, const char* end, uint64_t& out) noexcept {
  out = 0;
  const char* start = p;
  while (p < end) {
    const char c = *p;
    unsigned d;
    if (c >= '0' && c <= '9') d = static_cast<unsigned>(c - '0');
    else if (c >= 'a' && c <= 'f') d = static_cast<unsigned>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F') d = static_cast<unsigned>(c - 'A' + 10);
    else break;
    out = out * 16 + d;
    ++p;
  }
  return p != start;
}

bool parse_dec(const char*& p, const char* end, int64_t& out) noexcept {
  out = 0;
  bool neg = false;
  if (p < end && *p == '-') {
    neg = true;
    ++p;
  }
  const char* start = p;
  while (p < end && *p >= '0' && *p <= '9') out = out * 10 + (*p++ - '0');
  if (neg) out = -out;
  return p != start;
}

struct mapping {
  uint64_t start, end, offset;
  uint32_t flags;      // PF_R | PF_W | PF_X
  bool dont_dump;      // VmFlags "dd", "io", or a special area the process cannot read
  bool file_backed;    // a path that starts with '/'
  bool written;        // private pages that differ from the file ("Anonymous" above 0)
  const char* path;    // in the arena, or nullptr
  uint32_t path_size;
};

struct range {
  uint64_t start, end;
  uint32_t flags;
};

constexpr size_t kXstateMax = sizeof(crash_context::xstate);
constexpr uint32_t kNoteXstate = 0x202;  // NT_X86_XSTATE

struct thread_state {
  int tid;
  bool attached;
  bool stopped;
  bool have_regs;
  bool have_fp;
  user_regs_struct regs;
  user_fpregs_struct fp;
  uint32_t xstate_size;  // 0: none
  alignas(64) uint8_t xstate[kXstateMax];
};

// The extended state as readers of cores expect it. ptrace and signal frames give XSAVE's standard
// form, whose component offsets are the processor's (CPUID leaf 0xD). Readers that predate the
// kernel's NT_X86_XSAVE_LAYOUT note (gdb 13, for one) assume the offsets of the first processors
// with AVX-512 and size the state from XCR0 alone: on a processor that packs its components
// closer (no MPX area before the AVX-512 state) they find the note too small and the registers in
// the wrong places. So the state is written in those fixed offsets whenever every enabled component
// has one, and a layout note says where each component is, for the readers that look for it.
constexpr uint32_t kNoteXsaveLayout = 0x205;  // NT_X86_XSAVE_LAYOUT
struct fixed_component {
  uint32_t feature, offset, size;
};
constexpr fixed_component kFixedLayout[] = {
    {2, 576, 256}, {3, 960, 64}, {4, 1024, 64}, {5, 1088, 64}, {6, 1152, 512}, {7, 1664, 1024}, {9, 2688, 8},
};
struct xsave_component {
  uint32_t type, size, offset, flags;  // struct x86_xfeat_component
};

struct xsave_layout {
  bool known = false;      // the processor's offsets could be read
  bool convert = false;    // every enabled component has a fixed offset
  uint64_t features = 0;   // XCR0
  uint32_t fixed_size = 0; // the state's size in the fixed offsets
  uint32_t count = 0;
  xsave_component source[16] = {};  // the processor's offsets
  xsave_component target[16] = {};  // those written
};

void read_xsave_layout(uint64_t features, xsave_layout& out) noexcept {
  out = xsave_layout{};
  out.features = features;
  out.convert = true;
  uint32_t a = 0, b = 0, c = 0, d = 0;
  __asm__ volatile("cpuid" : "=a"(a), "=b"(b), "=c"(c), "=d"(d) : "a"(0u), "c"(0u));
  if (a < 0xD) return;
  for (uint32_t f = 2; f < 64; ++f) {
    if (!(features & (uint64_t{1} << f))) continue;
    __asm__ volatile("cpuid" : "=a"(a), "=b"(b), "=c"(c), "=d"(d) : "a"(0xDu), "c"(f));
    if (a == 0 || out.count == 16) continue;
    const fixed_component* fixed = nullptr;
    for (const auto& k : kFixedLayout)
      if (k.feature == f && k.size == a) fixed = &k;
    if (!fixed) out.convert = false;
    out.source[out.count] = {f, a, b, 0};
    out.target[out.count] = {f, a, fixed ? fixed->offset : b, 0};
    if (fixed && fixed->offset + fixed->size > out.fixed_size) out.fixed_size = fixed->offset + fixed->size;
    ++out.count;
  }
  if (out.fixed_size < 576) out.fixed_size = 576;
  out.known = true;
}

// Moves the components of one thread's state into the fixed offsets; the new size, or `size` when
// the state stays as it is.
uint32_t to_fixed_layout(const xsave_layout& layout, uint8_t* state, uint32_t size) noexcept {
  if (!layout.known || !layout.convert || size < 576 || layout.fixed_size > kXstateMax) return size;
  alignas(64) uint8_t out[kXstateMax];
  memset(out, 0, layout.fixed_size);
  memcpy(out, state, 576);  // the legacy area and the header
  for (uint32_t i = 0; i < layout.count; ++i) {
    const xsave_component& from = layout.source[i];
    const xsave_component& to = layout.target[i];
    if (from.offset + from.size <= size && to.offset + to.size <= layout.fixed_size)
      memcpy(out + to.offset, state + from.offset, from.size);
  }
  memcpy(state, out, layout.fixed_size);
  return layout.fixed_size;
}

uint64_t monotonic_ms() noexcept {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<uint64_t>(t.tv_sec) * 1000u + static_cast<uint64_t>(t.tv_nsec) / 1000000u;
}

// Waits for the stop that PTRACE_INTERRUPT asked for, at most two seconds: a thread that waits
// for a vfork child stops only when the child has gone, which may be never.
bool wait_for_stop(int tid) noexcept {
  const uint64_t deadline = monotonic_ms() + 2000;
  long pause_ns = 20000;
  while (true) {
    int status = 0;
    const int r = waitpid(tid, &status, __WALL | WNOHANG);
    if (r == tid) return WIFSTOPPED(status);
    if (r < 0 && errno != EINTR) return false;
    if (monotonic_ms() >= deadline) return false;
    timespec pause{0, pause_ns};
    nanosleep(&pause, nullptr);
    if (pause_ns < 5000000) pause_ns *= 2;
  }
}

// Streams /proc/<pid>/smaps line by line through a fixed buffer and fills the mapping table.
// smaps rather than maps: its VmFlags carry "dd" (MADV_DONTDUMP, which the sanitizers put on their
// terabytes of shadow) and "io", which the kernel's own dumper honours.
size_t read_mappings(int pid, arena& mem, mapping* maps, size_t cap) noexcept {
  char path[64];
  proc_path(path, sizeof path, pid, "smaps");
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char* buf = mem.take<char>(65536);
  if (!buf) {
    close(fd);
    return 0;
  }
  size_t count = 0;
  size_t fill = 0;
  bool eof = false;
  while (true) {
    if (!eof && fill < 65536) {
      const ssize_t n = read(fd, buf + fill, 65536 - fill);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) eof = true;
      else fill += static_cast<size_t>(n);
    }
    char* nl = static_cast<char*>(memchr(buf, '\n', fill));
    if (!nl) {
      if (eof || fill == 65536) break;  // a line longer than the buffer ends the listing
      continue;
    }
    const char* p = buf;
    const char* e = nl;
    const bool header = (*p >= '0' && *p <= '9') || (*p >= 'a' && *p <= 'f');
    if (header && count < cap) {
      mapping& m = maps[count];
      m = mapping{};
      if (parse_hex(p, e, m.start) && p < e && *p == '-' && (++p, parse_hex(p, e, m.end)) && p + 5 < e) {
        ++p;
        if (p[0] == 'r') m.flags |= PF_R;
        if (p[1] == 'w') m.flags |= PF_W;
        if (p[2] == 'x') m.flags |= PF_X;
        p += 5;
        while (p < e && *p == ' ') ++p;
        parse_hex(p, e, m.offset);
        // device, inode
        for (int field = 0; field < 2; ++field) {
          while (p < e && *p == ' ') ++p;
          while (p < e && *p != ' ') ++p;
        }
        while (p < e && *p == ' ') ++p;
        const size_t plen = static_cast<size_t>(e - p);
        if (plen) {
          char* copy = mem.take<char>(plen + 1);
          if (copy) {
            memcpy(copy, p, plen);
            copy[plen] = 0;
            m.path = copy;
            m.path_size = static_cast<uint32_t>(plen);
          }
        }
        m.file_backed = plen && p[0] == '/';
        // The kernel's special areas: [vvar] cannot be read through process_vm_readv, [vsyscall]
        // lies outside the user address range.
        if (plen && p[0] == '[' && (memcmp(p, "[vvar", 5) == 0 || memcmp(p, "[vsyscall]", 10) == 0)) m.dont_dump = true;
        ++count;
      }
    } else if (!header && count > 0 && e - p > 10 && memcmp(p, "Anonymous:", 10) == 0) {
      const char* q = p + 10;
      while (q < e && *q == ' ') ++q;
      int64_t kb = 0;
      maps[count - 1].written = parse_dec(q, e, kb) && kb > 0;
    } else if (!header && count > 0 && e - p > 8 && memcmp(p, "VmFlags:", 8) == 0) {
      for (const char* q = p + 8; q + 1 < e; ++q) {
        if (q[-1] == ' ' && ((q[0] == 'd' && q[1] == 'd') || (q[0] == 'i' && q[1] == 'o')) &&
            (q + 2 == e || q[2] == ' '))
          maps[count - 1].dont_dump = true;
      }
    }
    const size_t consumed = static_cast<size_t>(nl + 1 - buf);
    memmove(buf, nl + 1, fill - consumed);
    fill -= consumed;
  }
  close(fd);
  return count;
}

// Stops every thread of the process (PTRACE_SEIZE + PTRACE_INTERRUPT), looking at the task list
// again until no new thread shows up.
uint32_t attach_threads(int pid, arena& mem, thread_state* threads, size_t& count) noexcept {
  char path[64];
  proc_path(path, sizeof path, pid, "task");
  char* dents = mem.take<char>(32768);
  if (!dents) return 8;
  count = 0;
  for (int round = 0; round < 64; ++round) {
    const int dir = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return count ? 0 : 87;
    bool found_new = false;
    while (true) {
      const long n = syscall(SYS_getdents64, dir, dents, 32768);
      if (n <= 0) break;
      for (long off = 0; off < n;) {
        auto* d = reinterpret_cast<struct dirent64*>(dents + off);
        off += d->d_reclen;
        const char* name = d->d_name;
        const char* end = name + strlen(name);
        int64_t tid = 0;
        if (!parse_dec(name, end, tid) || name != end || tid <= 0) continue;
        bool known = false;
        for (size_t i = 0; i < count && !known; ++i) known = threads[i].tid == tid;
        if (known || count >= kMaxThreads) continue;
        found_new = true;
        thread_state& t = threads[count];
        t = thread_state{};
        t.tid = static_cast<int>(tid);
        if (ptrace(PTRACE_SEIZE, t.tid, nullptr, nullptr) != 0) {
          if (errno == EPERM || errno == EACCES) {
            close(dir);
            return 5;
          }
          continue;  // ended meanwhile
        }
        t.attached = true;
        ++count;
        if (ptrace(PTRACE_INTERRUPT, t.tid, nullptr, nullptr) != 0) continue;
        t.stopped = wait_for_stop(t.tid);
      }
    }
    close(dir);
    if (!found_new) break;
  }
  return count ? 0 : 87;
}

void detach_threads(thread_state* threads, size_t count) noexcept {
  for (size_t i = 0; i < count; ++i)
    if (threads[i].attached) ptrace(PTRACE_DETACH, threads[i].tid, nullptr, nullptr);
}

void read_registers(thread_state& t) noexcept {
  if (!t.stopped) return;
  iovec io{&t.regs, sizeof t.regs};
  t.have_regs = ptrace(PTRACE_GETREGSET, t.tid, reinterpret_cast<void*>(NT_PRSTATUS), &io) == 0;
  iovec fio{&t.fp, sizeof t.fp};
  t.have_fp = ptrace(PTRACE_GETREGSET, t.tid, reinterpret_cast<void*>(NT_PRFPREG), &fio) == 0;
  iovec xio{t.xstate, sizeof t.xstate};
  t.xstate_size = ptrace(PTRACE_GETREGSET, t.tid, reinterpret_cast<void*>(kNoteXstate), &xio) == 0
                      ? static_cast<uint32_t>(xio.iov_len)
                      : 0;
}

// Notes are built into one arena buffer.
struct note_writer {
  char* base;
  size_t cap;
  size_t used = 0;
  bool overflow = false;
  void add(const char* owner, uint32_t type, const void* desc, size_t size) noexcept {
    const size_t owner_size = strlen(owner) + 1;
    const size_t need = sizeof(Elf64_Nhdr) + ((owner_size + 3) & ~size_t{3}) + ((size + 3) & ~size_t{3});
    if (used + need > cap) {
      overflow = true;
      return;
    }
    Elf64_Nhdr h{static_cast<Elf64_Word>(owner_size), static_cast<Elf64_Word>(size), type};
    memcpy(base + used, &h, sizeof h);
    size_t at = used + sizeof h;
    memset(base + at, 0, need - sizeof h);
    memcpy(base + at, owner, owner_size);
    at += (owner_size + 3) & ~size_t{3};
    if (size) memcpy(base + at, desc, size);
    used += need;
  }
};

uint32_t pwrite_all(int fd, const void* data, size_t size, uint64_t offset) noexcept {
  const char* p = static_cast<const char*>(data);
  while (size) {
    const ssize_t n = pwrite(fd, p, size, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return code_of(errno);
    if (n == 0) return 112;
    p += n;
    size -= static_cast<size_t>(n);
    offset += static_cast<uint64_t>(n);
  }
  return 0;
}

// Copies [start, end) of the target into the file at `offset`. What cannot be read (a page of a
// truncated file mapping, a guard page) stays a hole of zeros, as in the kernel's cores.
uint32_t copy_range(int pid, uint64_t start, uint64_t end, int fd, uint64_t offset, char* buf) noexcept {
  while (start < end) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(end - start, kCopyBuffer));
    iovec local{buf, want};
    iovec remote{reinterpret_cast<void*>(start), want};
    ssize_t got = process_vm_readv(pid, &local, 1, &remote, 1, 0);
    // The process ended: what is left would be zeros, and a dump of zeros is no dump.
    if (got < 0 && errno == ESRCH) return 87;
    if (got <= 0) {
      // Skip the page that failed and go on with the next one.
      const uint64_t next = (start & kPageMask) + kPage;
      offset += next - start;
      start = next;
      continue;
    }
    if (uint32_t rc = pwrite_all(fd, buf, static_cast<size_t>(got), offset); rc != 0) return rc;
    start += static_cast<uint64_t>(got);
    offset += static_cast<uint64_t>(got);
  }
  return 0;
}

// The index of the first mapping (they are sorted) that ends above `address`.
size_t first_ending_above(const mapping* maps, size_t count, uint64_t address) noexcept {
  size_t lo = 0, hi = count;
  while (lo < hi) {
    const size_t mid = (lo + hi) / 2;
    if (maps[mid].end <= address) lo = mid + 1;
    else hi = mid;
  }
  return lo;
}

const mapping* mapping_of(const mapping* maps, size_t count, uint64_t address) noexcept {
  const size_t i = first_ending_above(maps, count, address);
  return i < count && maps[i].start <= address && address < maps[i].end ? &maps[i] : nullptr;
}

// The writable anonymous mapping that starts just above `address` (within 1 MiB, the span of a
// guard gap), or nullptr: where a stack pointer that ran past its stack came from.
const mapping* stack_above(const mapping* maps, size_t count, uint64_t address) noexcept {
  for (size_t lo = first_ending_above(maps, count, address); lo < count && maps[lo].start <= address + (uint64_t{1} << 20); ++lo) {
    const mapping& m = maps[lo];
    if (m.start > address && !m.dont_dump && !m.file_backed && (m.flags & PF_R) && (m.flags & PF_W)) return &m;
  }
  return nullptr;
}

void add_range(range* ranges, size_t& count, const mapping& m, uint64_t start, uint64_t end) noexcept {
  start = std::max(start & kPageMask, m.start);
  end = std::min((end + kPage - 1) & kPageMask, m.end);
  if (start >= end || count >= kMaxRanges) return;
  ranges[count++] = range{start, end, m.flags};
}

// A small dump: what gdb needs for every thread's stack and for the modules' list, and the memory
// around what the registers point to.
void choose_small_ranges(const mapping* maps, size_t map_count, const thread_state* threads, size_t thread_count,
                         range* ranges, size_t& count) noexcept {
  for (size_t i = 0; i < map_count; ++i) {
    const mapping& m = maps[i];
    if (m.dont_dump || !(m.flags & PF_R)) continue;
    // Module headers (gdb finds build ids and program headers there) and the pages of modules
    // that were written (data, the relocated dynamic section that leads to the loader's list of
    // modules, the GOT), as the kernel keeps them: small and needed to name the frames.
    if (m.file_backed && m.offset == 0) add_range(ranges, count, m, m.start, m.start + kPage);
    if (m.file_backed && m.written) add_range(ranges, count, m, m.start, m.end);
    // The loader keeps its early allocations (the module list among them) in small anonymous
    // mappings; heaps and thread stacks are large and are taken only where registers point.
    if (!m.path && (m.flags & PF_W) && m.end - m.start <= (uint64_t{256} << 10))
      add_range(ranges, count, m, m.start, m.end);
  }
  for (size_t t = 0; t < thread_count; ++t) {
    if (!threads[t].have_regs) continue;
    const user_regs_struct& r = threads[t].regs;
    // The stack from just below the stack pointer (the red zone) to the top of its mapping, at most
    // 8 MiB.
    if (const mapping* m = mapping_of(maps, map_count, r.rsp); m && !m->dont_dump && (m->flags & PF_R)) {
      const uint64_t from = r.rsp > 4096 ? r.rsp - 4096 : 0;
      add_range(ranges, count, *m, from, std::min<uint64_t>(m->end, from + (uint64_t{8} << 20)));
    } else if (const mapping* above = stack_above(maps, map_count, r.rsp)) {
      // A stack that overflowed: the pointer has left its mapping for the guard gap below it. The
      // deepest frames are at the bottom of the mapping, the nearest one above the pointer.
      add_range(ranges, count, *above, above->start, std::min<uint64_t>(above->end, above->start + (uint64_t{8} << 20)));
    }
    const uint64_t values[] = {r.rip, r.rax, r.rbx, r.rcx, r.rdx, r.rsi, r.rdi, r.rbp, r.r8,
                               r.r9,  r.r10, r.r11, r.r12, r.r13, r.r14, r.r15, r.fs_base};
    for (uint64_t v : values) {
      const mapping* m = mapping_of(maps, map_count, v);
      if (!m || m->dont_dump || !(m->flags & PF_R)) continue;
      add_range(ranges, count, *m, v > kPage ? v - kPage : 0, v + 2 * kPage);
    }
  }
}

bool read_remote(int pid, uint64_t address, void* out, size_t size) noexcept {
  iovec local{out, size};
  iovec remote{reinterpret_cast<void*>(address), size};
  return process_vm_readv(pid, &local, 1, &remote, 1, 0) == static_cast<ssize_t>(size);
}

void add_around(const mapping* maps, size_t map_count, range* ranges, size_t& count, uint64_t address,
                uint64_t size) noexcept {
  if (const mapping* m = mapping_of(maps, map_count, address); m && !m->dont_dump && (m->flags & PF_R))
    add_range(ranges, count, *m, address, address + size);
}

// The loader's list of modules, which gdb follows to find the shared objects: from the program's
// headers (AT_PHDR) to its dynamic section, DT_DEBUG, the r_debug record and each link_map entry
// with its name. Where the loader allocated these depends on the process; following the list finds
// them wherever they are.
void add_loader_ranges(int pid, const char* auxv, size_t auxv_size, const mapping* maps, size_t map_count,
                       range* ranges, size_t& count) noexcept {
  uint64_t phdr = 0, phnum = 0;
  for (size_t at = 0; at + 16 <= auxv_size; at += 16) {
    uint64_t kv[2];
    memcpy(kv, auxv + at, sizeof kv);
    if (kv[0] == AT_PHDR) phdr = kv[1];
    if (kv[0] == AT_PHNUM) phnum = kv[1];
  }
  if (!phdr || !phnum || phnum > 256) return;
  Elf64_Phdr headers[256];
  if (!read_remote(pid, phdr, headers, phnum * sizeof(Elf64_Phdr))) return;
  uint64_t bias = 0, dynamic = 0;
  for (size_t i = 0; i < phnum; ++i)
    if (headers[i].p_type == PT_PHDR) bias = phdr - headers[i].p_vaddr;
  for (size_t i = 0; i < phnum; ++i)
    if (headers[i].p_type == PT_DYNAMIC) dynamic = headers[i].p_vaddr + bias;
  if (!dynamic) return;
  add_around(maps, map_count, ranges, count, dynamic, kPage);
  uint64_t r_debug = 0;
  for (size_t i = 0; i < 1024 && !r_debug; ++i) {
    Elf64_Dyn d;
    if (!read_remote(pid, dynamic + i * sizeof d, &d, sizeof d) || d.d_tag == DT_NULL) break;
    if (d.d_tag == DT_DEBUG) r_debug = d.d_un.d_ptr;
  }
  if (!r_debug) return;
  add_around(maps, map_count, ranges, count, r_debug, 64);
  uint64_t entry = 0;
  if (!read_remote(pid, r_debug + 8, &entry, sizeof entry)) return;
  for (size_t n = 0; entry && n < 4096; ++n) {
    uint64_t node[5];  // l_addr, l_name, l_ld, l_next, l_prev
    if (!read_remote(pid, entry, node, sizeof node)) break;
    add_around(maps, map_count, ranges, count, entry, sizeof node);
    if (node[1]) add_around(maps, map_count, ranges, count, node[1], 512);
    if (node[2]) add_around(maps, map_count, ranges, count, node[2], kPage);
    entry = node[3];
  }
}

// Sorts the ranges and merges overlapping or touching ones.
size_t merge_ranges(range* ranges, size_t count) noexcept {
  std::sort(ranges, ranges + count, [](const range& a, const range& b) { return a.start < b.start; });
  size_t out = 0;
  for (size_t i = 0; i < count; ++i) {
    if (out && ranges[i].start <= ranges[out - 1].end && ranges[i].flags == ranges[out - 1].flags) {
      ranges[out - 1].end = std::max(ranges[out - 1].end, ranges[i].end);
    } else {
      ranges[out++] = ranges[i];
    }
  }
  return out;
}

void copy_text(char* dst, size_t cap, const char* src, size_t size) noexcept {
  const size_t n = std::min(cap - 1, size);
  memcpy(dst, src, n);
  dst[n] = 0;
}

// pid, ppid, pgrp, session from /proc/<pid>/stat ("pid (comm) state ppid pgrp session ...").
void read_stat(int pid, int& ppid, int& pgrp, int& sid, char& state) noexcept {
  char path[64], buf[1024];
  proc_path(path, sizeof path, pid, "stat");
  ppid = pgrp = sid = 0;
  state = 'R';
  const ssize_t n = read_proc_file(path, buf, sizeof buf - 1);
  if (n <= 0) return;
  const char* end = buf + n;
  const char* p = buf + n;
  while (p > buf && p[-1] != ')') --p;  // the command name may hold blanks and parentheses
  if (p == buf) return;
  while (p < end && *p == ' ') ++p;
  if (p < end) state = *p++;
  int64_t v = 0;
  while (p < end && *p == ' ') ++p;
  if (parse_dec(p, end, v)) ppid = static_cast<int>(v);
  while (p < end && *p == ' ') ++p;
  if (parse_dec(p, end, v)) pgrp = static_cast<int>(v);
  while (p < end && *p == ' ') ++p;
  if (parse_dec(p, end, v)) sid = static_cast<int>(v);
}

void fill_prstatus(elf_prstatus& st, const thread_state& t, int signal, int pid, int ppid, int pgrp, int sid) noexcept {
  memset(&st, 0, sizeof st);
  st.pr_info.si_signo = signal;
  st.pr_cursig = static_cast<short>(signal);
  st.pr_pid = t.tid;
  st.pr_ppid = ppid;
  st.pr_pgrp = pgrp;
  st.pr_sid = sid;
  (void)pid;
  memcpy(&st.pr_reg, &t.regs, sizeof t.regs);
  st.pr_fpvalid = t.have_fp ? 1 : 0;
}

// The descriptor list: "<fd> <target>\n" for each open descriptor.
void add_handle_note(int pid, arena& mem, note_writer& notes) noexcept {
  char path[64];
  proc_path(path, sizeof path, pid, "fd");
  const int dir = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return;
  const size_t cap = 256 << 10;
  char* text = mem.take<char>(cap);
  char* dents = mem.take<char>(16384);
  size_t used = 0;
  if (text && dents) {
    long n;
    while ((n = syscall(SYS_getdents64, dir, dents, 16384)) > 0) {
      for (long off = 0; off < n;) {
        auto* d = reinterpret_cast<struct dirent64*>(dents + off);
        off += d->d_reclen;
        if (d->d_name[0] == '.') continue;
        const size_t name_len = strlen(d->d_name);
        if (used + name_len + 2 + 512 > cap) break;
        memcpy(text + used, d->d_name, name_len);
        used += name_len;
        text[used++] = ' ';
        const ssize_t l = readlinkat(dir, d->d_name, text + used, 510);
        if (l > 0) used += static_cast<size_t>(l);
        text[used++] = '\n';
      }
    }
    notes.add(kCoreNoteOwner, kCoreNoteHandles, text, used);
  }
  close(dir);
}

uint32_t write_core_impl(const core_request& req, int fd, arena& mem) noexcept {
  if (req.pid <= 0 || req.pid == getpid()) return 87;
  thread_state* threads = mem.take<thread_state>(kMaxThreads);
  mapping* maps = mem.take<mapping>(kMaxMappings);
  range* ranges = mem.take<range>(kMaxRanges);
  char* copy_buffer = mem.take<char>(kCopyBuffer);
  if (!threads || !maps || !ranges || !copy_buffer) return 8;

  size_t thread_count = 0;
  uint32_t rc = attach_threads(req.pid, mem, threads, thread_count);
  if (rc != 0) {
    detach_threads(threads, thread_count);
    return rc;
  }
  for (size_t i = 0; i < thread_count; ++i) read_registers(threads[i]);

  // The crashing thread goes first, with the registers of the moment of the crash rather than
  // those of the handler that waits for this dump.
  const int first_tid = req.crash ? req.crash->thread_id : req.crash_thread;
  for (size_t i = 1; i < thread_count; ++i) {
    if (threads[i].tid == first_tid) {
      thread_state tmp = threads[0];
      threads[0] = threads[i];
      threads[i] = tmp;
      break;
    }
  }
  int signal = 0;
  if (req.crash && thread_count && threads[0].tid == req.crash->thread_id && req.crash->has_registers) {
    user_regs_struct crash_regs;
    memcpy(&crash_regs, req.crash->registers, sizeof crash_regs);
    user_regs_struct& r = threads[0].regs;
    // The segment registers and bases are the thread's own; the rest is the moment of the crash.
    crash_regs.cs = r.cs ? r.cs : crash_regs.cs;
    crash_regs.ss = r.ss ? r.ss : crash_regs.ss;
    crash_regs.fs_base = r.fs_base;
    crash_regs.gs_base = r.gs_base;
    crash_regs.ds = r.ds;
    crash_regs.es = r.es;
    crash_regs.fs = r.fs;
    crash_regs.gs = r.gs;
    r = crash_regs;
    threads[0].have_regs = true;
    memcpy(&threads[0].fp, req.crash->fp_registers, sizeof threads[0].fp);
    threads[0].have_fp = true;
    // The extended state of the moment of the crash, or none: the handler's own would be wrong.
    // A signal frame keeps its own bookkeeping in the software bytes (offset 464), where the
    // kernel's dumps and ptrace keep the enabled features (XCR0) that readers size the state by:
    // those are taken from the thread's own state, or from the frame's feature mask.
    uint8_t software[48] = {};
    const bool have_software = threads[0].xstate_size >= 512;
    if (have_software) memcpy(software, threads[0].xstate + 464, sizeof software);
    threads[0].xstate_size = req.crash->xstate_size <= kXstateMax ? req.crash->xstate_size : 0;
    if (threads[0].xstate_size) {
      memcpy(threads[0].xstate, req.crash->xstate, threads[0].xstate_size);
      if (!have_software) memcpy(software, req.crash->xstate + 464 + 8, 8);
      memcpy(threads[0].xstate + 464, software, sizeof software);
    }
    signal = req.crash->signal;
  }

  const size_t map_count = read_mappings(req.pid, mem, maps, kMaxMappings);
  char* auxv = mem.take<char>(8192);
  ssize_t auxv_size = -1;
  {
    char path[64];
    proc_path(path, sizeof path, req.pid, "auxv");
    if (auxv) auxv_size = read_proc_file(path, auxv, 8192);
  }
  size_t range_count = 0;
  if (req.full) {
    for (size_t i = 0; i < map_count; ++i)
      if (!maps[i].dont_dump && (maps[i].flags & PF_R)) add_range(ranges, range_count, maps[i], maps[i].start, maps[i].end);
  } else {
    choose_small_ranges(maps, map_count, threads, thread_count, ranges, range_count);
    if (auxv_size > 0)
      add_loader_ranges(req.pid, auxv, static_cast<size_t>(auxv_size), maps, map_count, ranges, range_count);
  }
  range_count = merge_ranges(ranges, range_count);

  // Notes.
  note_writer notes{mem.take<char>(size_t{48} << 20), size_t{48} << 20};
  if (!notes.base) {
    detach_threads(threads, thread_count);
    return 8;
  }
  int ppid, pgrp, sid;
  char state;
  read_stat(req.pid, ppid, pgrp, sid, state);
  xsave_layout layout;
  bool layout_read = false;
  for (size_t i = 0; i < thread_count; ++i) {
    thread_state& t = threads[i];
    if (!t.have_regs) continue;
    elf_prstatus st;
    fill_prstatus(st, t, signal, req.pid, ppid, pgrp, sid);
    notes.add("CORE", NT_PRSTATUS, &st, sizeof st);
    if (i == 0) {
      elf_prpsinfo ps;
      memset(&ps, 0, sizeof ps);
      ps.pr_state = 0;
      ps.pr_sname = state;
      ps.pr_pid = req.pid;
      ps.pr_ppid = ppid;
      ps.pr_pgrp = pgrp;
      ps.pr_sid = sid;
      char path[64], buf[256];
      proc_path(path, sizeof path, req.pid, "comm");
      ssize_t n = read_proc_file(path, buf, sizeof buf);
      if (n > 0) copy_text(ps.pr_fname, sizeof ps.pr_fname, buf, static_cast<size_t>(buf[n - 1] == '\n' ? n - 1 : n));
      proc_path(path, sizeof path, req.pid, "cmdline");
      n = read_proc_file(path, buf, sizeof buf);
      if (n > 0) {
        for (ssize_t k = 0; k < n; ++k)
          if (buf[k] == 0) buf[k] = ' ';
        while (n > 0 && buf[n - 1] == ' ') --n;
        copy_text(ps.pr_psargs, sizeof ps.pr_psargs, buf, static_cast<size_t>(n));
      }
      notes.add("CORE", NT_PRPSINFO, &ps, sizeof ps);
      if (req.crash && signal) notes.add("CORE", 0x53494749 /* NT_SIGINFO */, req.crash->siginfo, sizeof req.crash->siginfo);
      if (auxv_size > 0) notes.add("CORE", NT_AUXV, auxv, static_cast<size_t>(auxv_size));
      // NT_FILE: count, page size, (start, end, offset in pages) each, then the names.
      size_t files = 0, names = 0;
      for (size_t k = 0; k < map_count; ++k)
        if (maps[k].file_backed) {
          ++files;
          names += maps[k].path_size + 1;
        }
      const size_t file_size = 16 + files * 24 + names;
      if (char* file_note = mem.take<char>(file_size)) {
        uint64_t* words = reinterpret_cast<uint64_t*>(file_note);
        words[0] = files;
        words[1] = kPage;
        size_t w = 2;
        char* name_at = file_note + 16 + files * 24;
        for (size_t k = 0; k < map_count; ++k) {
          if (!maps[k].file_backed) continue;
          words[w++] = maps[k].start;
          words[w++] = maps[k].end;
          words[w++] = maps[k].offset / kPage;
          memcpy(name_at, maps[k].path, maps[k].path_size);
          name_at[maps[k].path_size] = 0;
          name_at += maps[k].path_size + 1;
        }
        notes.add("CORE", 0x46494c45 /* NT_FILE */, file_note, file_size);
      }
    }
    if (t.have_fp) notes.add("CORE", NT_FPREGSET, &t.fp, sizeof t.fp);
    if (t.xstate_size >= 512 && !layout_read) {
      uint64_t features = 0;
      memcpy(&features, t.xstate + 464, sizeof features);  // XCR0, where ptrace puts it
      read_xsave_layout(features, layout);
      layout_read = true;
    }
    if (t.xstate_size) {
      t.xstate_size = to_fixed_layout(layout, t.xstate, t.xstate_size);
      notes.add("LINUX", kNoteXstate, t.xstate, t.xstate_size);
    }
  }
  if (layout.known && layout.count)
    notes.add("LINUX", kNoteXsaveLayout, layout.convert ? layout.target : layout.source,
              layout.count * sizeof(xsave_component));
  if (req.comment && req.comment_size) notes.add(kCoreNoteOwner, kCoreNoteCause, req.comment, req.comment_size);
  if (req.handle_data) add_handle_note(req.pid, mem, notes);

  // Layout: ELF header, program headers (the notes, then one PT_LOAD per range), the notes, then
  // the memory, page aligned.
  const size_t phnum = 1 + range_count;
  Elf64_Phdr* ph = mem.take<Elf64_Phdr>(phnum);
  if (!ph || notes.overflow) {
    detach_threads(threads, thread_count);
    return 8;
  }
  Elf64_Ehdr eh;
  memset(&eh, 0, sizeof eh);
  memcpy(eh.e_ident, ELFMAG, SELFMAG);
  eh.e_ident[EI_CLASS] = ELFCLASS64;
  eh.e_ident[EI_DATA] = ELFDATA2LSB;
  eh.e_ident[EI_VERSION] = EV_CURRENT;
  eh.e_ident[EI_OSABI] = ELFOSABI_NONE;
  eh.e_type = ET_CORE;
  eh.e_machine = EM_X86_64;
  eh.e_version = EV_CURRENT;
  eh.e_phoff = sizeof eh;
  eh.e_ehsize = sizeof eh;
  eh.e_phentsize = sizeof(Elf64_Phdr);
  // More than 65535 program headers go through section 0's sh_info (PN_XNUM); rare enough that
  // the last ranges are dropped instead.
  const size_t phnum_written = std::min<size_t>(phnum, 65534);
  eh.e_phnum = static_cast<Elf64_Half>(phnum_written);
  const uint64_t notes_offset = sizeof eh + phnum_written * sizeof(Elf64_Phdr);
  memset(ph, 0, phnum * sizeof(Elf64_Phdr));
  ph[0].p_type = PT_NOTE;
  ph[0].p_offset = notes_offset;
  ph[0].p_filesz = notes.used;
  ph[0].p_align = 4;
  uint64_t data_offset = (notes_offset + notes.used + kPage - 1) & kPageMask;
  for (size_t i = 1; i < phnum_written; ++i) {
    const range& r = ranges[i - 1];
    ph[i].p_type = PT_LOAD;
    ph[i].p_flags = r.flags;
    ph[i].p_offset = data_offset;
    ph[i].p_vaddr = r.start;
    ph[i].p_filesz = ph[i].p_memsz = r.end - r.start;
    ph[i].p_align = kPage;
    data_offset += r.end - r.start;
  }
  rc = pwrite_all(fd, &eh, sizeof eh, 0);
  if (rc == 0) rc = pwrite_all(fd, ph, phnum_written * sizeof(Elf64_Phdr), sizeof eh);
  if (rc == 0) rc = pwrite_all(fd, notes.base, notes.used, notes_offset);
  for (size_t i = 1; rc == 0 && i < phnum_written; ++i)
    rc = copy_range(req.pid, ph[i].p_vaddr, ph[i].p_vaddr + ph[i].p_filesz, fd, ph[i].p_offset, copy_buffer);
  detach_threads(threads, thread_count);
  // Ranges that could not be read end in holes; the file still has its full length.
  if (rc == 0 && ftruncate(fd, static_cast<off_t>(data_offset)) != 0) rc = code_of(errno);
  return rc;
}

}  // namespace

namespace {
// The general registers of a ucontext in the kernel's user_regs_struct order.
void registers_from(const ucontext_t& uc, crash_context& out) noexcept {
  user_regs_struct r;
  memset(&r, 0, sizeof r);
  const greg_t* g = uc.uc_mcontext.gregs;
  r.r8 = static_cast<uint64_t>(g[REG_R8]);
  r.r9 = static_cast<uint64_t>(g[REG_R9]);
  r.r10 = static_cast<uint64_t>(g[REG_R10]);
  r.r11 = static_cast<uint64_t>(g[REG_R11]);
  r.r12 = static_cast<uint64_t>(g[REG_R12]);
  r.r13 = static_cast<uint64_t>(g[REG_R13]);
  r.r14 = static_cast<uint64_t>(g[REG_R14]);
  r.r15 = static_cast<uint64_t>(g[REG_R15]);
  r.rdi = static_cast<uint64_t>(g[REG_RDI]);
  r.rsi = static_cast<uint64_t>(g[REG_RSI]);
  r.rbp = static_cast<uint64_t>(g[REG_RBP]);
  r.rbx = static_cast<uint64_t>(g[REG_RBX]);
  r.rdx = static_cast<uint64_t>(g[REG_RDX]);
  r.rax = static_cast<uint64_t>(g[REG_RAX]);
  r.rcx = static_cast<uint64_t>(g[REG_RCX]);
  r.rsp = static_cast<uint64_t>(g[REG_RSP]);
  r.rip = static_cast<uint64_t>(g[REG_RIP]);
  r.eflags = static_cast<uint64_t>(g[REG_EFL]);
  r.cs = static_cast<uint64_t>(g[REG_CSGSFS]) & 0xffff;
  r.orig_rax = static_cast<uint64_t>(-1);
  memcpy(out.registers, &r, sizeof r);
  if (uc.uc_mcontext.fpregs) memcpy(out.fp_registers, uc.uc_mcontext.fpregs, sizeof out.fp_registers);
  out.has_registers = 1;
}

// The extended state that the kernel saved in a signal frame. Such a frame says so in the software
// bytes of its FXSAVE area (offset 464): the magic, the extended size, the features and the size of
// the state, which is laid out as XSAVE's standard form from the start of the area.
void xstate_from_signal_frame(const ucontext_t& uc, crash_context& out) noexcept {
  const char* area = reinterpret_cast<const char*>(uc.uc_mcontext.fpregs);
  if (!area) return;
  uint32_t magic = 0, size = 0;
  memcpy(&magic, area + 464, sizeof magic);
  memcpy(&size, area + 464 + 16, sizeof size);
  if (magic != 0x46505853u /* FP_XSTATE_MAGIC1 */ || size <= 512 || size > sizeof out.xstate) return;
  memcpy(out.xstate, area, size);
  out.xstate_size = size;
}
}  // namespace

void capture_signal_context(crash_context& out, int signal, const void* info, const void* ucontext) noexcept {
  memset(static_cast<void*>(&out), 0, sizeof out);
  out.magic = crash_context::kMagic;
  out.thread_id = static_cast<int32_t>(syscall(SYS_gettid));
  out.signal = signal;
  const auto* si = static_cast<const siginfo_t*>(info);
  if (si) {
    memcpy(out.siginfo, si, sizeof out.siginfo);
    out.fault_address = reinterpret_cast<uint64_t>(si->si_addr);
  }
  out.code = exception_code_of_signal(signal, si ? si->si_code : 0);
  if (ucontext) {
    registers_from(*static_cast<const ucontext_t*>(ucontext), out);
    xstate_from_signal_frame(*static_cast<const ucontext_t*>(ucontext), out);
  }
}

// The registers describe the caller's frame as it stands after this function returns (the return
// address, the caller's stack and frame pointers): that frame stays intact while the caller writes
// the dump, where this function's own frame is soon overwritten.
__attribute__((noinline)) void capture_current_context(crash_context& out) noexcept {
  memset(static_cast<void*>(&out), 0, sizeof out);
  out.magic = crash_context::kMagic;
  out.thread_id = static_cast<int32_t>(syscall(SYS_gettid));
  ucontext_t uc;
  if (getcontext(&uc) != 0) return;
  registers_from(uc, out);
  user_regs_struct r;
  memcpy(&r, out.registers, sizeof r);
  auto* const frame = static_cast<uint64_t*>(__builtin_frame_address(0));
  r.rip = reinterpret_cast<uint64_t>(__builtin_return_address(0));
  r.rbp = frame[0];
  r.rsp = reinterpret_cast<uint64_t>(frame + 2);
  memcpy(out.registers, &r, sizeof r);
}

uint32_t write_core(const core_request& request, int fd) noexcept {
  arena mem;
  if (!mem.open()) return 8;
  return write_core_impl(request, fd, mem);
}

uint32_t read_crash_context(int pid, uint64_t address, crash_context& out) noexcept {
  if (address == 0) return 87;
  iovec local{&out, sizeof out};
  iovec remote{reinterpret_cast<void*>(address), sizeof out};
  const ssize_t n = process_vm_readv(pid, &local, 1, &remote, 1, 0);
  if (n < 0) return code_of(errno);
  if (static_cast<size_t>(n) != sizeof out || out.magic != crash_context::kMagic) return 87;
  return 0;
}

#else

void capture_current_context(crash_context& out) noexcept {
  out = crash_context{};
  out.magic = crash_context::kMagic;
}
void capture_signal_context(crash_context& out, int signal, const void*, const void*) noexcept {
  out = crash_context{};
  out.magic = crash_context::kMagic;
  out.signal = signal;
  out.code = exception_code_of_signal(signal, 0);
}
uint32_t write_core(const core_request&, int) noexcept { return 50; }
uint32_t read_crash_context(int, uint64_t, crash_context&) noexcept { return 50; }

#endif

uint32_t read_core_comment(const std::string& path, std::string& out) {
  out.clear();
  mapped_file file;
  if (uint32_t rc = file.open(path); rc != 0) return rc;
  const std::string_view bytes = file.bytes();
  if (bytes.size() < sizeof(Elf64_Ehdr) || reinterpret_cast<const Elf64_Ehdr*>(bytes.data())->e_type != ET_CORE)
    return 193;
  const uint32_t rc = for_each_file_note(bytes, [&](const file_note& n) {
    if (n.type == kCoreNoteCause && n.owner == std::string_view(kCoreNoteOwner)) {
      out.assign(n.desc);
      return false;
    }
    return true;
  });
  return rc == 1812 ? 0 : rc;
}

}  // namespace qmo::sys
