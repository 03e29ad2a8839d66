// The two ways a process dumps itself: by starting the dumper program, or by a child of its own that
// writes the core (the in-process way). Both are safe inside a crash signal handler: every text
// lives in fixed buffers prepared by the caller, nothing is allocated, no lock is taken.
//
// Either way the dumping process must be allowed to trace this one: where the system restricts
// tracing to ancestors (Yama), this process names the child as its tracer (PR_SET_PTRACER) for the
// time of the dump and then puts back `resident_tracer` (see set_resident_tracer).
#pragma once
#include <cstddef>
#include <cstdint>

#include "sys/crash/core_dump.h"

namespace qmo::sys {

// The dumper program's command line, in fixed buffers:
//   program --pid P --exception_ptr X --thread_id T --dump_level L --handle_data H --dump_file F --comment C
// The caller fills program, dump_file and comment; format_dumper_numbers fills the numbers at the
// time of the dump.
struct dumper_command {
  static constexpr size_t kPathCapacity = 4096;
  static constexpr size_t kCommentCapacity = 2048 * 4 + 1;  // 2048 characters in UTF-8
  char program[kPathCapacity] = {};
  char dump_file[kPathCapacity] = {};
  char comment[kCommentCapacity] = {};
  char pid[24] = {};
  char exception_ptr[24] = {};
  char thread_id[24] = {};
  char dump_level[4] = {};
  char handle_data[4] = {};
  const char* argv[20] = {};
};

// Fills the numbers and the argument vector: this process's id, the address of `context` in it
// ("0x" and 16 hex digits; zeros when null), the calling thread's id, 1 or 0.
void format_dumper_numbers(dumper_command& command, const crash_context* context, bool full, bool handle_data) noexcept;

struct dumper_outcome {
  uint32_t start_error = 0;  // 0 when the program ran; else why it could not be started
  bool exit_known = false;   // false: started, but its exit code could not be read
  uint32_t exit_code = 0;
};

// Starts the dumper program (argv prepared by format_dumper_numbers) and waits for it without a
// limit. The child inherits nothing but standard input, output and error.
[[nodiscard]] dumper_outcome run_dumper(const dumper_command& command) noexcept;

// Writes the core of this process into `path` from a forked child: first as "<path>.partial" (mode
// 0600), renamed to `path` when complete, never over an existing file (80). 0; 5 the file could not
// be created; 6 the writer failed (nothing is left behind); 8 no child could be made.
[[nodiscard]] uint32_t dump_in_process(const char* path, const crash_context* context, bool full, bool handle_data,
                                       const char* comment, size_t comment_size) noexcept;

// The tracer this process keeps outside dumps (the dumper service once it has accepted the
// process; 0 for none). Applied at once.
void set_resident_tracer(int pid) noexcept;

// The current time as a Windows file time (100 ns since 1601), read without locks.
[[nodiscard]] uint64_t now_file_time() noexcept;

// Decimal and hexadecimal formatting into fixed buffers; the number of characters written (the text
// is terminated).
size_t format_unsigned(char* out, size_t capacity, uint64_t value) noexcept;

}  // namespace qmo::sys
