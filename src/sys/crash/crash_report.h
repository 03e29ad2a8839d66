// The readable crash report: a short text beside a dump ("<dump name>.txt") that a person reads
// without a debugger. It names the cause (the dump's comment), the signal, its code and the fault
// address, the process, then the stack of the crashing thread and of every other thread, each frame
// with its module, function and, where debug information or symbols are found, file and line, and
// last the modules with their address ranges and build IDs.
//
// The report is made from the core file alone (elfutils' libdwfl opens the core, finds the modules
// named in it on disk and unwinds each thread from the registers of its status note), never from
// the process it describes: it is written after the dump, by the dumper program or the dumper
// service, never in a crash signal handler, and it does not hold the crashed process stopped.
//
// This code is not part of libpelbase_sys.so: it is a static library of its own, linked only by the
// programs that read dumps (vuDivo, the host), so that the suite's processes never load libdw.
//
// A core is outside input (a dump folder can be written by its user): the rendering runs in a child
// process with a time limit and the text has a size limit; a damaged or foreign file gives an error
// and no report.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

namespace qmo::sys {

struct crash_report_limits {
  unsigned seconds = 20;              // the whole rendering, in its child process
  size_t max_bytes = size_t{1} << 20; // of text; the report says where it was cut
  unsigned max_threads = 512;
  unsigned max_frames = 64;           // per thread
};

// Renders the report of the core open as `core_fd` (read only; its offset is not used) in this
// process, bounded in size and frames but not in time (write_crash_report adds the time limit).
// `name` is the dump's file name, for the title. 0; 193 when the file is no ELF core of this
// machine; 13 when libdwfl cannot read it; 8 out of memory.
[[nodiscard]] uint32_t render_crash_report(int core_fd, const std::string& name, const crash_report_limits& limits,
                                           std::string& out);

// Writes "<core_leaf>.txt" in the folder open as `folder_fd`, from the core `core_leaf` of that
// folder (opened without following links; it must be a regular file). The text is rendered in a
// forked child (killed when it overruns limits.seconds), written to a temporary file of the folder
// and given its name only when whole, never over an existing file. 0; 80 when the report exists
// already; 1460 when the time ran out; 2 when the core is gone; 193 / 13 as render_crash_report;
// else the code of the failed write. On failure nothing is left under the report's name.
// Not for signal handlers or threaded programs: it forks.
[[nodiscard]] uint32_t write_crash_report(int folder_fd, const std::string& core_leaf,
                                          const crash_report_limits& limits = {});

// The file name of the report of dump `dump_name`.
[[nodiscard]] inline std::string crash_report_name(const std::string& dump_name) { return dump_name + ".txt"; }

}  // namespace qmo::sys
