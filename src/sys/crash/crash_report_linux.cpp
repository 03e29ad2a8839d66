// The readable crash report. See crash_report.h for the contract.
#include "sys/crash/crash_report.h"

#include <cxxabi.h>
#include <elf.h>
#include <elfutils/libdwfl.h>
#include <errno.h>
#include <fcntl.h>
#include <gelf.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <vector>

#include "sys/core/errors.h"
#include "sys/core/win_codes.h"
#include "sys/crash/core_dump.h"
#include "sys/files/file_io.h"
#include "sys/files/unique_fd.h"
#include "sys/modules/module_file.h"

namespace qmo::sys {

namespace {

uint64_t monotonic_ms() noexcept {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  // Whole seconds become milliseconds and nanoseconds are truncated to milliseconds: tv_sec 5 and
  // tv_nsec 250000000 give 5250. The monotonic clock does not move when the wall clock is set, so
  // deadlines built on it stay correct.
  return static_cast<uint64_t>(t.tv_sec) * 1000u + static_cast<uint64_t>(t.tv_nsec) / 1000000u;
}

// What the notes of the core say about the crash (the kernel's layouts of x86-64).
struct core_facts {
  int pid = 0;
  std::string program;  // pr_fname
  std::string command;  // pr_psargs
  int crash_thread = 0; // the first status note's thread: the writer puts the crashing thread first
  int signal = 0;
  int code = 0;
  uint64_t address = 0;
  // Once an NT_SIGINFO note is seen, its signal wins over pr_cursig in either note order: seen
  // first, it blocks the later status note from setting the signal; seen later, it overwrites it.
  bool has_siginfo = false;
  std::string cause;
  std::vector<int> threads;  // every status note's thread, in order
};

template <typename T>
T load(std::string_view desc, size_t at) noexcept {
  // The value is copied only when all sizeof(T) bytes lie inside desc, so a short note reads as
  // zero and never past its end; memcpy also allows unaligned offsets.
  T v{};
  if (at + sizeof v <= desc.size()) memcpy(&v, desc.data() + at, sizeof v);
  return v;
}

// Returns at most `size` bytes starting at `at`, cut at the first NUL, or empty when `at` is past
// the end. Example: a 50-byte desc with at 40 and size 16 gives up to 10 bytes.
std::string bounded_text(std::string_view desc, size_t at, size_t size) {
  if (at >= desc.size()) return {};
  std::string_view s = desc.substr(at, std::min(size, desc.size() - at));
  s = s.substr(0, std::min(s.find('\0'), s.size()));
  return std::string(s);
}

uint32_t read_core_facts(std::string_view bytes, core_facts& out) {
  // Every note goes through one callback; the size checks keep each fixed offset read inside the
  // note.
  const uint32_t rc = for_each_file_note(bytes, [&](const file_note& n) {
    const bool kernel = n.owner == "CORE" || n.owner == "LINUX";
    if (kernel && n.type == NT_PRSTATUS && n.desc.size() >= 36) {
      const int tid = load<int32_t>(n.desc, 32);  // pr_pid
      if (out.threads.empty()) {
        out.crash_thread = tid;
        if (!out.has_siginfo) out.signal = load<int16_t>(n.desc, 12);  // pr_cursig
      }
      // The list is capped at 65536 entries, so the thread count in the report stops there.
      if (out.threads.size() < 65536) out.threads.push_back(tid);
    } else if (kernel && n.type == NT_SIGINFO && n.desc.size() >= 24) {
      out.has_siginfo = true;
      out.signal = load<int32_t>(n.desc, 0);
      out.code = load<int32_t>(n.desc, 8);
      out.address = load<uint64_t>(n.desc, 16);
    } else if (kernel && n.type == NT_PRPSINFO && n.desc.size() >= 136) {
      out.pid = load<int32_t>(n.desc, 24);
      out.program = bounded_text(n.desc, 40, 16);
      out.command = bounded_text(n.desc, 56, 80);
    } else if (n.owner == std::string_view(kCoreNoteOwner) && n.type == kCoreNoteCause) {
      out.cause.assign(n.desc.substr(0, std::min<size_t>(n.desc.size(), 16384)));
    }
    // Returning true keeps the walk going over every note.
    return true;
  });
  // A walk result of 1812 is reported as success, like 0; any other code is passed up.
  return rc == 1812 ? 0 : rc;
}

const char* code_text(int signal, int code) noexcept {
  // Sender codes such as SI_USER mean the same for every signal, so they are checked before the
  // per-signal fault codes. An unknown pair gives "", which the caller uses to leave out the
  // parentheses.
  switch (code) {
    case SI_USER: return "sent by kill";
    case SI_TKILL: return "sent by tkill or raise";
    case SI_QUEUE: return "sent by sigqueue";
    case SI_KERNEL: return "sent by the kernel";
    default: break;
  }
  if (signal == SIGSEGV) {
    if (code == SEGV_MAPERR) return "address not mapped";
    if (code == SEGV_ACCERR) return "access not allowed";
  }
  if (signal == SIGBUS) {
    if (code == BUS_ADRALN) return "misaligned address";
    if (code == BUS_ADRERR) return "address beyond the object";
    if (code == BUS_OBJERR) return "hardware error";
  }
  if (signal == SIGFPE) {
    if (code == FPE_INTDIV) return "integer division by zero";
    if (code == FPE_INTOVF) return "integer overflow";
    if (code == FPE_FLTDIV) return "floating-point division by zero";
  }
  if (signal == SIGILL) {
    if (code == ILL_ILLOPN) return "illegal operand";
    if (code == ILL_ILLOPC) return "illegal opcode";
    if (code == ILL_PRVOPC) return "privileged opcode";
  }
  if (signal == SIGTRAP && code == TRAP_BRKPT) return "breakpoint";
  return "";
}

// Text of bounded size: once the limit is reached, nothing more is added but the note that says so.
class report_text {
 public:
  // 128 bytes below the limit are kept back for the closing note, so the note still fits; a limit
  // of 128 or less is used as it is.
  report_text(std::string& out, size_t limit) : out_(out), limit_(limit > 128 ? limit - 128 : limit) {}
  void add(const char* format, ...) __attribute__((format(printf, 2, 3))) {
    if (full_) return;
    char line[1024];
    va_list args;
    va_start(args, format);
    const int n = vsnprintf(line, sizeof line, format, args);
    va_end(args);
    if (n <= 0) return;
    // vsnprintf returns the length it wanted, so a line longer than 1023 characters is cut to what
    // fit in the buffer.
    put(std::string_view(line, std::min(static_cast<size_t>(n), sizeof line - 1)));
  }
  void put(std::string_view s) {
    if (full_) return;
    // Example: limit_ 100, 90 bytes already written, and s = "abc\ndefghijk\n". Then fits holds
    // the first 10 bytes, its last newline is at 3, so "abc\n" is appended and then the note.
    // After that, every add and put does nothing.
    if (out_.size() + s.size() > limit_) {
      // Whole lines as far as they fit, then the note.
      const std::string_view fits = s.substr(0, limit_ > out_.size() ? limit_ - out_.size() : 0);
      const size_t end = fits.rfind('\n');
      if (end != std::string_view::npos) out_.append(fits.substr(0, end + 1));
      full_ = true;
      out_ += "\n[The report is cut here: it reached its size limit.]\n";
      return;
    }
    out_.append(s);
  }
  [[nodiscard]] bool full() const noexcept { return full_; }

 private:
  std::string& out_;
  size_t limit_;
  bool full_ = false;
};

std::string demangled(const char* name) {
  if (!name) return {};
  // name[1] is read only after name[0] is known not to be NUL. Only names that begin with "_Z" go
  // to the demangler, whose buffer is freed by the unique_ptr. A failed demangle falls back to the
  // raw name; both results are cut to 400 characters.
  if (name[0] == '_' && name[1] == 'Z') {
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> d(abi::__cxa_demangle(name, nullptr, nullptr, &status), free);
    if (status == 0 && d) return std::string(d.get()).substr(0, 400);
  }
  return std::string(name).substr(0, 400);
}

const char* base_name(const char* path) noexcept {
  // A module without a name is shown as "?".
  if (!path) return "?";
  const char* slash = strrchr(path, '/');
  return slash ? slash + 1 : path;
}

// One walk_state is shared through the void* argument by on_thread, which sets text and resets
// frames for each thread, and by on_frame, which writes into that text.
struct walk_state {
  Dwfl* dwfl = nullptr;
  report_text* text = nullptr;  // the stack of the thread being walked
  const crash_report_limits* limits = nullptr;
  int crash_thread = 0;
  const char* crash_label = "";
  unsigned threads = 0;
  unsigned frames = 0;
  bool more_threads = false;
  // Each thread's part of the report, the crashing thread's apart: it comes first.
  std::string crash_stack;
  std::vector<std::string> stacks;
  // The bytes of all the stacks kept so far. It is checked before each thread starts, so the last
  // thread may take the total past max_bytes.
  size_t collected = 0;
};

int on_frame(Dwfl_Frame* frame, void* arg) {
  auto& w = *static_cast<walk_state*>(arg);
  // A cut report or the frame limit stops this thread's unwinding only; on_thread still keeps what
  // was written.
  if (w.text->full()) return DWARF_CB_ABORT;
  if (w.frames >= w.limits->max_frames) {
    w.text->add("    ... (more frames are not shown)\n");
    return DWARF_CB_ABORT;
  }
  Dwarf_Addr pc = 0;
  bool activation = false;
  if (!dwfl_frame_pc(frame, &pc, &activation)) return DWARF_CB_ABORT;
  // A return address points after the call: look up the call itself.
  const Dwarf_Addr at = activation || pc == 0 ? pc : pc - 1;
  std::string where;
  Dwfl_Module* module = dwfl_addrmodule(w.dwfl, at);
  const char* module_name = nullptr;
  if (module) {
    module_name = dwfl_module_info(module, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    GElf_Off offset = 0;
    GElf_Sym symbol;
    const char* name = dwfl_module_addrinfo(module, at, &offset, &symbol, nullptr, nullptr, nullptr);
    if (name) {
      char off[32];
      // The 1 taken off for the lookup is added back, so the offset is that of the pc shown.
      // Example: pc 0x1005 in a symbol at 0x1000 is looked up at 0x1004, whose offset 4 is printed
      // as +0x5.
      snprintf(off, sizeof off, "+0x%" PRIx64, static_cast<uint64_t>(offset + (at != pc ? 1 : 0)));
      where = demangled(name) + off;
    } else {
      where = "??";
    }
    if (Dwfl_Line* line = dwfl_module_getsrc(module, at)) {
      int number = 0;
      if (const char* file = dwfl_lineinfo(line, nullptr, &number, nullptr, nullptr, nullptr); file) {
        where += " (";
        where += std::string(file).substr(0, 400);
        where += ":" + std::to_string(number) + ")";
      }
    }
  } else {
    where = "??";
  }
  w.text->add("    #%-2u 0x%016" PRIx64 " %s [%s]\n", w.frames, static_cast<uint64_t>(pc), where.c_str(),
              base_name(module_name));
  ++w.frames;
  return DWARF_CB_OK;
}

// The end of what the unwinder could follow; said once, after the frames it found.
void say_unwinding_stopped(walk_state& w) {
  // dwfl_errmsg(-1) gives the message of the last libdwfl error, which is why this has to run
  // right after the failed walk.
  const char* why = dwfl_errmsg(-1);
  if (w.frames == 0) w.text->add("    (no stack: %s)\n", why ? why : "unknown");
  else w.text->add("    (the unwinder stopped here: %s)\n", why ? why : "unknown");
}

int on_thread(Dwfl_Thread* thread, void* arg) {
  auto& w = *static_cast<walk_state*>(arg);
  const pid_t tid = dwfl_thread_tid(thread);
  // Reaching the thread cap or the byte cap marks the report as incomplete and aborts
  // dwfl_getthreads.
  if (w.threads >= w.limits->max_threads || w.collected > w.limits->max_bytes) {
    w.more_threads = true;
    return DWARF_CB_ABORT;
  }
  ++w.threads;
  w.frames = 0;
  std::string stack;
  // Each thread has its own bounded text, so a deep stack is cut on its own without silencing
  // later threads. w.text points at this local only while the frames are walked.
  report_text text(stack, w.limits->max_bytes);
  w.text = &text;
  if (tid == w.crash_thread) text.add("\nThread %d (%s):\n", static_cast<int>(tid), w.crash_label);
  else text.add("\nThread %d:\n", static_cast<int>(tid));
  if (dwfl_thread_getframes(thread, on_frame, arg) == -1) say_unwinding_stopped(w);
  w.text = nullptr;
  w.collected += stack.size();
  // The stack that matches the first status note's thread is kept apart, so the report can put it
  // first whatever the dump order is.
  if (tid == w.crash_thread) w.crash_stack = std::move(stack);
  else w.stacks.push_back(std::move(stack));
  return DWARF_CB_OK;
}

struct module_row {
  uint64_t start = 0, end = 0;
  std::string name, file, build_id;
};

int on_module(Dwfl_Module* module, void**, const char* name, Dwarf_Addr start, void* arg) {
  auto& rows = *static_cast<std::vector<module_row>*>(arg);
  // At most 4096 modules are listed; the callback returns abort once the list holds that many.
  if (rows.size() >= 4096) return DWARF_CB_ABORT;
  module_row row;
  Dwarf_Addr low = 0, high = 0;
  const char* main_file = nullptr;
  dwfl_module_info(module, nullptr, &low, &high, nullptr, nullptr, &main_file, nullptr);
  row.start = start;
  row.end = high;
  row.name = std::string(name ? name : "?").substr(0, 400);
  row.file = main_file ? std::string(main_file).substr(0, 400) : std::string();
  const unsigned char* bits = nullptr;
  GElf_Addr vaddr = 0;
  const int size = dwfl_module_build_id(module, &bits, &vaddr);
  // A module without a build id gives a non-positive size, so the loop does not run and the row
  // prints "(none)". At most 64 bytes are shown, as two hex digits each.
  for (int i = 0; i < size && i < 64; ++i) {
    char hex[3];
    snprintf(hex, sizeof hex, "%02x", bits[i]);
    row.build_id += hex;
  }
  rows.push_back(std::move(row));
  return DWARF_CB_OK;
}

// libdwfl's handles, released together.
struct dwfl_session {
  Elf* elf = nullptr;
  Dwfl* dwfl = nullptr;
  ~dwfl_session() {
    // The Dwfl session was built from the Elf handle, so it is ended first.
    if (dwfl) dwfl_end(dwfl);
    if (elf) elf_end(elf);
  }
};

char* g_debuginfo_path = nullptr;
// Files are found by build id and debug information by libdwfl's standard search; a null debuginfo
// path keeps libdwfl's default search path.
const Dwfl_Callbacks kCallbacks = {dwfl_build_id_find_elf, dwfl_standard_find_debuginfo, dwfl_offline_section_address,
                                   &g_debuginfo_path};

class mapped_core {
 public:
  ~mapped_core() {
    if (data_) munmap(data_, size_);
  }
  // Non-regular files and files shorter than an ELF64 header are refused, so the caller can copy
  // the header without checking the size again. When the mapping fails, size_ is reset and the
  // destructor has nothing to unmap.
  uint32_t map(int fd) {
    struct stat st;
    if (fstat(fd, &st) != 0) return last_win_error();
    if (!S_ISREG(st.st_mode)) return win::kInvalidData;
    if (static_cast<uint64_t>(st.st_size) < sizeof(Elf64_Ehdr)) return win::kBadExeFormat;
    size_ = static_cast<size_t>(st.st_size);
    void* p = mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd, 0);
    if (p == MAP_FAILED) {
      size_ = 0;
      return last_win_error();
    }
    data_ = p;
    return 0;
  }
  [[nodiscard]] std::string_view bytes() const noexcept { return {static_cast<const char*>(data_), size_}; }

 private:
  void* data_ = nullptr;
  size_t size_ = 0;
};

}  // namespace

uint32_t render_crash_report(int core_fd, const std::string& name, const crash_report_limits& limits,
                             std::string& out) {
  out.clear();
  mapped_core core;
  if (const uint32_t rc = core.map(core_fd); rc != 0) return rc;
  Elf64_Ehdr eh;
  memcpy(&eh, core.bytes().data(), sizeof eh);
  // Only little-endian x86-64 cores are accepted, because the note offsets read above are those of
  // that layout.
  if (memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != ELFCLASS64 ||
      eh.e_ident[EI_DATA] != ELFDATA2LSB || eh.e_type != ET_CORE || eh.e_machine != EM_X86_64)
    return win::kBadExeFormat;
  core_facts facts;
  if (const uint32_t rc = read_core_facts(core.bytes(), facts); rc != 0) return rc;

  report_text text(out, limits.max_bytes);
  // The text opens with the facts of the notes; the libdwfl stacks and modules come after, so a
  // libdwfl failure still leaves this heading.
  text.add("Crash report of %s\n\n", name.c_str());
  text.add("Process: %d (%s)\n", facts.pid, facts.program.c_str());
  if (!facts.command.empty()) text.add("Command line: %s\n", facts.command.c_str());
  if (!facts.cause.empty()) {
    // The cause is the writer's comment, perhaps several lines: each line indented under the title.
    text.put("Cause: ");
    std::string_view rest = facts.cause;
    while (!rest.empty()) {
      // The cause is split at each "\n", and a trailing "\r" is dropped. "a\r\nb" becomes "Cause:
      // a", then "b" on the next line under seven spaces, aligned with the text after the title.
      const size_t end = std::min(rest.find('\n'), rest.size());
      std::string_view line = rest.substr(0, end);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      text.put(line);
      text.put("\n");
      rest.remove_prefix(std::min(end + 1, rest.size()));
      if (!rest.empty()) text.put("       ");
    }
  }
  if (facts.signal > 0) {
    const char* abbreviation = sigabbrev_np(facts.signal);
    text.add("Signal: SIG%s (%d), code %d%s%s%s\n", abbreviation ? abbreviation : "?", facts.signal, facts.code,
             *code_text(facts.signal, facts.code) ? " (" : "", code_text(facts.signal, facts.code),
             *code_text(facts.signal, facts.code) ? ")" : "");
    // A zero code is not printed.
    if (const uint32_t exception = exception_code_of_signal(facts.signal, facts.code); exception)
      text.add("Exception code: 0x%08X\n", exception);
    // The fault address is printed only for the four fault signals.
    if (facts.signal == SIGSEGV || facts.signal == SIGBUS || facts.signal == SIGILL || facts.signal == SIGFPE)
      text.add("Fault address: 0x%016" PRIx64 "\n", facts.address);
  } else {
    text.add("Signal: none (the dump was asked for; the process did not crash)\n");
  }
  // A dump made on request has no crashing thread: the thread it lists first is the one asked for.
  const char* first_label = facts.signal > 0 ? "crashed" : "first in the dump";
  text.add("%s thread: %d\nThreads: %zu\n", facts.signal > 0 ? "Crashing" : "First", facts.crash_thread,
           facts.threads.size());

  // libelf needs its version set before elf_begin.
  elf_version(EV_CURRENT);
  dwfl_session s;
  s.elf = elf_begin(core_fd, ELF_C_READ_MMAP, nullptr);
  if (!s.elf) return win::kInvalidData;
  s.dwfl = dwfl_begin(&kCallbacks);
  if (!s.dwfl) return win::kNotEnoughMemory;
  dwfl_report_begin(s.dwfl);
  // When the modules cannot be reported, the text so far is kept and the function still returns 0.
  const int modules = dwfl_core_file_report(s.dwfl, s.elf, nullptr);
  dwfl_report_end(s.dwfl, nullptr, nullptr);
  if (modules < 0) {
    text.add("\nThe modules of the process could not be found: %s\n", dwfl_errmsg(-1));
    return 0;
  }

  walk_state w;
  w.dwfl = s.dwfl;
  w.limits = &limits;
  w.crash_thread = facts.crash_thread;
  w.crash_label = first_label;
  // Attaching makes the core's threads available for unwinding. When it fails, the report says so
  // and still lists the modules.
  if (dwfl_core_file_attach(s.dwfl, s.elf) < 0) {
    text.add("\nThe stacks cannot be unwound: %s\n", dwfl_errmsg(-1));
  } else {
    // One walk over the threads in the order of the dump; the crashing thread's stack comes first.
    (void)dwfl_getthreads(s.dwfl, on_thread, &w);
    text.put(w.crash_stack);
    for (const auto& stack : w.stacks) text.put(stack);
    if (w.more_threads) text.add("\n... (more threads are not shown)\n");
  }

  std::vector<module_row> rows;
  (void)dwfl_getmodules(s.dwfl, on_module, &rows, 0);
  // The modules are listed by start address.
  std::sort(rows.begin(), rows.end(), [](const module_row& a, const module_row& b) { return a.start < b.start; });
  text.add("\nModules:\n");
  for (const auto& r : rows) {
    // The file is printed after a space only when it differs from the module name.
    text.add("  0x%016" PRIx64 "-0x%016" PRIx64 " %s build-id %s%s%s\n", r.start, r.end, r.name.c_str(),
             r.build_id.empty() ? "(none)" : r.build_id.c_str(), r.file.empty() || r.file == r.name ? "" : " ",
             r.file == r.name ? "" : r.file.c_str());
  }
  return 0;
}

namespace {

// Waits at most until `deadline_ms` for the child to end; false when it did not.
bool wait_with_deadline(int child, uint64_t deadline_ms, int& status) {
  // When pidfd_open fails, the loop falls back to 10 ms sleeps; otherwise poll wakes as soon as
  // the child ends, in waits of at most a second.
  const unique_fd pidfd(static_cast<int>(syscall(SYS_pidfd_open, child, 0)));
  while (true) {
    const int got = static_cast<int>(waitpid(child, &status, WNOHANG));
    if (got == child) return true;
    // Any error other than EINTR, such as no child, counts as not ended.
    if (got < 0 && errno != EINTR) return false;
    const uint64_t now = monotonic_ms();
    if (now >= deadline_ms) return false;
    // Example: 2500 ms left with a pidfd gives a 1000 ms wait; with 4 ms left it gives 4.
    const int wait_ms = static_cast<int>(std::min<uint64_t>(deadline_ms - now, pidfd ? 1000u : 10u));
    if (pidfd) {
      pollfd p{pidfd.get(), POLLIN, 0};
      (void)poll(&p, 1, wait_ms);
    } else {
      const timespec pause{0, static_cast<long>(wait_ms) * 1000000L};
      nanosleep(&pause, nullptr);
    }
  }
}

}  // namespace

uint32_t write_crash_report(int folder_fd, const std::string& core_leaf, const crash_report_limits& limits) {
  // Only a plain leaf name inside the folder is accepted.
  if (core_leaf.empty() || core_leaf.find('/') != std::string::npos || core_leaf == "." || core_leaf == "..")
    return win::kInvalidName;
  // O_NOFOLLOW refuses a symbolic link as the leaf, and O_NONBLOCK keeps the open of a FIFO from
  // blocking before the regular-file check.
  const unique_fd core(openat(folder_fd, core_leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!core) return errno == ENOENT ? win::kFileNotFound : last_win_error();
  struct stat st;
  if (fstat(core.get(), &st) != 0) return last_win_error();
  if (!S_ISREG(st.st_mode)) return win::kInvalidData;
  const std::string report = crash_report_name(core_leaf);
  struct stat existing;
  // Any existing entry with the report's name, a link included, stops the call before anything is
  // created.
  if (fstatat(folder_fd, report.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0) return win::kFileExists;
  pending_file out;
  if (const uint32_t rc = out.open_in(folder_fd, report, unwritable_file::refuse, {0600, true}); rc != 0) return rc;

  int result[2];
  // The child returns its 4-byte result code through this pipe. The parent closes its write end,
  // so a child that dies without writing gives a short read.
  if (pipe2(result, O_CLOEXEC) != 0) return last_win_error();
  unique_fd result_read(result[0]), result_write(result[1]);
  // The deadline is taken before the fork, so the time spent forking counts against it.
  const uint64_t deadline = monotonic_ms() + uint64_t{limits.seconds} * 1000u;
  const int child = fork();
  if (child < 0) return last_win_error();
  if (child == 0) {
    // The rendering: a damaged core may make the reader slow or large; it ends with this child.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    signal(SIGALRM, SIG_DFL);
    alarm(limits.seconds + 1);
    // Symbols come from this machine only: no debug-information server is asked.
    unsetenv("DEBUGINFOD_URLS");
    // File writes are capped at max_bytes plus 4096. SIGXFSZ is ignored, so an oversized write
    // fails with an error instead of killing the child.
    const rlimit size{static_cast<rlim_t>(limits.max_bytes) + 4096, static_cast<rlim_t>(limits.max_bytes) + 4096};
    setrlimit(RLIMIT_FSIZE, &size);
    signal(SIGXFSZ, SIG_IGN);
    std::string text;
    uint32_t rc = render_crash_report(core.get(), core_leaf, limits, text);
    if (rc == 0) rc = write_all(out.fd(), text);
    (void)!write(result_write.get(), &rc, sizeof rc);
    // _exit skips the atexit handlers and static destructors the child inherited. The result has
    // already gone through the pipe.
    _exit(0);
  }
  result_write.reset();
  int status = 0;
  if (!wait_with_deadline(child, deadline, status)) {
    // After a timeout the child is killed and reaped, so no zombie is left, and the pending report
    // is dropped.
    kill(child, SIGKILL);
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    out.abandon();
    return win::kTimeout;
  }
  uint32_t rc = win::kInvalidData;
  // A missing or short result is treated as invalid data.
  if (read(result_read.get(), &rc, sizeof rc) != static_cast<ssize_t>(sizeof rc)) rc = win::kInvalidData;
  if (rc != 0) {
    out.abandon();
    return rc;
  }
  rc = out.commit_new();
  // A report that appeared since the check is reported as kFileExists, the same as the check
  // before the fork.
  return rc == win::kAlreadyExists ? win::kFileExists : rc;
}

}  // namespace qmo::sys
