// Dumps of a running process as ELF core files, the form gdb opens ("gdb PROGRAM CORE"): one
// NT_PRSTATUS (each carrying the crash signal, as the kernel writes them), NT_FPREGSET and
// NT_X86_XSTATE per thread (the crashing thread first, so gdb starts there), the process's
// NT_PRPSINFO, NT_SIGINFO, NT_AUXV and NT_FILE as the kernel writes them, one PT_LOAD per dumped
// memory range, and the cause text in a note of its own (owner "PELBASE", type 0x50420001).
//
// One writer serves every caller: the dumper program, the in-process path (a child that the crashing
// process forks, which dumps its parent) and the dumper service. The writer stops every thread of the
// target with ptrace, reads its memory with process_vm_readv and lets it go again, so it never runs in
// the process it dumps. It allocates nothing from the heap (its working memory is mapped for the
// call), which is what lets a child forked from a crashing process, whose heap may be broken or
// locked, run it.
//
// x86-64 only; elsewhere every call answers 50 (not supported).
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

namespace qmo::sys {

// What the crash signal handler captured, in the crashing process's memory. Its address is the
// "exception information" of a dump: the dumper program gets it as --exception_ptr and reads it from
// the process. Plain bytes of fixed size, so that every reader agrees on the layout.
struct crash_context {
  static constexpr uint64_t kMagic = 0x31585443474C4550ull;  // "PELGCTX1"
  uint64_t magic = 0;
  int32_t thread_id = 0;    // the thread that took the signal
  int32_t signal = 0;       // 0 for a report made without a signal
  uint32_t code = 0;        // the Windows exception code standing for the signal (exception_code_of_signal)
  uint32_t has_registers = 0;
  uint64_t fault_address = 0;
  uint8_t siginfo[128] = {};
  // The general registers in the kernel's user_regs_struct order (27 words) and the FXSAVE area.
  uint64_t registers[27] = {};
  uint8_t fp_registers[512] = {};
  // The whole extended state (XSAVE, standard form: AVX and later registers) of the moment of the
  // crash, when the signal frame carried it and it fits; 0 bytes otherwise.
  uint32_t xstate_size = 0;
  uint32_t reserved = 0;
  alignas(64) uint8_t xstate[4096] = {};
};

// The Windows exception code that stands for a crash signal in logs and names: SIGSEGV 0xC0000005,
// SIGBUS 0xC0000006, SIGILL 0xC000001D, SIGFPE 0xC0000094 (0xC0000095 for an overflow), SIGTRAP
// 0x80000003, SIGABRT 0x40000015, SIGSYS 0xC000001C; 0 for other signals.
[[nodiscard]] uint32_t exception_code_of_signal(int signal, int si_code) noexcept;

// Fills `out` with the registers of the calling thread as they are in the caller, just after this
// call (for reports made without a signal), and the thread id; signal and code stay 0. A dump
// written while the caller has not returned shows the caller's stack.
void capture_current_context(crash_context& out) noexcept;

// Fills `out` in a signal handler from the handler's siginfo_t and ucontext_t (either may be null).
// Async-signal-safe.
void capture_signal_context(crash_context& out, int signal, const void* siginfo, const void* ucontext) noexcept;

struct core_request {
  int pid = 0;                          // the process to dump (not the calling one)
  const crash_context* crash = nullptr; // registers of the crashing thread, already in this process
  int crash_thread = 0;                 // the thread to list first when `crash` is null (0: none)
  bool full = false;                    // every readable mapping; else stacks, what registers point
                                        // into, module headers and module data
  bool handle_data = false;             // a note listing the open descriptors (owner "PELBASE", type 0x50420002)
  const char* comment = nullptr;        // the cause text (may be null)
  size_t comment_size = 0;
};

// Writes the core of request.pid into `fd` (a new, empty file open for writing) from offset 0. The
// target's threads are stopped for the time of the call and continue afterwards. 0, else: 50 not
// supported on this architecture, 87 bad request (own pid, no such process, or the process ended
// while it was dumped: a dump is whole or a failure), 5 the process may not be traced, 8 no memory
// for the writer's tables, 112 disk full, or the code of the failed write. A thread that does not
// stop within two seconds (one waiting for a vfork child, say) is listed without registers rather
// than waited for.
// Async-signal-safe in the sense needed by a forked child of a crashing process: no heap, no locks,
// no stdio.
[[nodiscard]] uint32_t write_core(const core_request& request, int fd) noexcept;

// Reads a crash_context from another process at `address` (process_vm_readv) and checks its magic.
// 0, 87 for a null address or a bad magic, else the code of the failed read.
[[nodiscard]] uint32_t read_crash_context(int pid, uint64_t address, crash_context& out) noexcept;

// The cause text of a core written here (the PELBASE note), for readers of dumps. 0 and the text
// (empty when the dump has none); 193 when the file is no ELF core; else the code of reading it.
[[nodiscard]] uint32_t read_core_comment(const std::string& path, std::string& out);

inline constexpr char kCoreNoteOwner[] = "PELBASE";
inline constexpr uint32_t kCoreNoteCause = 0x50420001;
inline constexpr uint32_t kCoreNoteHandles = 0x50420002;

}  // namespace qmo::sys
