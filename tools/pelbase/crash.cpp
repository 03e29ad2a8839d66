// pelbase dump, crash: dumps of a process through vuDivo, and crashes under the crash guard.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "cli.h"
#include "pelbase/internal/host_interface.h"
#include "pelbase/pelbase.h"
#include "qmoCmnBS/qmoCmnBS.h"
#include "sys/crash/core_dump.h"
#include "sys/crash/crash_report.h"
#include "sys/modules/dynamic_library.h"
#include "sys/files/file_io.h"
#include "sys/process/process_spawn.h"
#include "sys/process/thread.h"

namespace pelbase_cli {

namespace {

const char* const kDumpHelp =
    "Usage: pelbase dump PID [--full] [--comment TEXT] [OUT]\n\n"
    "Writes a dump of process PID (an ELF core file; read it with 'gdb PROGRAM OUT') through the\n"
    "dumper program vuDivo beside pelbase. Without --full the dump holds the stacks of every thread,\n"
    "the memory their registers point into and the modules' data; with --full every readable\n"
    "mapping. TEXT is stored in the dump as its cause. OUT defaults to core.PID in the current folder.\n"
    "Beside the dump vuDivo writes its readable report, OUT.txt (every thread's stack with functions,\n"
    "files and lines, and the modules with their build IDs); the first thread's stack is printed.\n";

const char* const kCrashHelp =
    "Usage: pelbase crash segv|abort|fpe\n"
    "       pelbase crash later MS\n\n"
    "Initialises the library, which installs the crash guard with the installation's log folder as\n"
    "dump folder, and crashes: segv writes through a null pointer (the crash guard's CrashNow), abort\n"
    "calls abort(), fpe divides by zero, later MS crashes a thread of the crash guard after MS\n"
    "milliseconds (CrashLater). The process ends with the signal; the dump is in the log folder.\n";

// Looks for vuDivo in the folder that holds the running pelbase executable, not on the search
// path; if that executable's path cannot be found, the command fails with code 6.
std::string dumper_program() {
  std::string exe;
  if (qmo::sys::dl::executable_path(exe) != 0) fail(6, "cannot find the folder of pelbase");
  return qmo::sys::parent_folder(exe) + "/vuDivo";
}

// Whether process `pid` has ended: gone, or a zombie whose parent has not collected it yet. A zombie
// has no memory and no threads left to dump, which vuDivo reports as a refused access.
bool process_ended(const std::string& pid) {
  // If /proc/PID/stat cannot be read (at most 4096 bytes), the process counts as ended.
  std::string stat;
  if (qmo::sys::read_whole_file("/proc/" + pid + "/stat", stat, 4096) != 0) return true;
  // The command name sits in parentheses and may itself contain ')' or spaces, so the last ')' is
  // searched for; the state letter comes one space after it. In "42 (a) b) S 1", end points at the
  // second ')' and stat[end + 2] is 'S'. A line too short to hold a state also counts as ended.
  const size_t end = stat.rfind(')');
  return end == std::string::npos || end + 2 >= stat.size() || stat[end + 2] == 'Z' || stat[end + 2] == 'X';
}

int run_dump(const args& in) {
  args a = in;
  const bool full = take_flag(a, "--full");
  std::string comment;
  take_option(a, "--comment", comment);
  if (a.empty() || a.size() > 2) usage_error("PID and an optional OUT are needed");
  // number_argument has already checked the range up to 0x7fffffff; this only rejects 0, which is
  // no process.
  if (number_argument(a[0], 0x7fffffff, "PID") == 0) fail(87, "'" + a[0] + "' is no process id");
  const std::string out = a.size() == 2 ? a[1] : "core." + a[0];
  // The same sentence serves both the check made before vuDivo runs and the one made after it
  // fails.
  const std::string ended = "process " + a[0] + " has ended (it is gone, or a zombie that its parent has not collected): there is nothing to dump";
  // Checking first turns vuDivo's bare refused access into this explanation.
  if (process_ended(a[0])) fail_explained(87, ended);
  int status = 0;
  // The target process id is also given as the thread id, with no exception pointer. A non-zero
  // status here means vuDivo itself failed.
  const uint32_t rc = qmo::sys::run_process({dumper_program(), "--pid", a[0], "--exception_ptr", "0", "--thread_id", a[0],
                                             "--dump_level", full ? "1" : "0", "--handle_data", "1", "--dump_file", out,
                                             "--comment", comment},
                                            true, &status);
  // rc reports starting vuDivo; status, checked below, reports how vuDivo ended.
  if (rc != 0) fail(rc, "starting vuDivo");
  // The process may have ended while it was being dumped. The explained failure then keeps
  // vuDivo's status as its code.
  if (status != 0 && process_ended(a[0])) fail_explained(static_cast<uint32_t>(status), ended);
  if (status != 0) fail(static_cast<uint32_t>(status), "vuDivo could not dump process " + a[0]);
  // The result of read_core_comment is ignored: if no comment can be read, cause stays empty and
  // no Cause line is printed.
  std::string cause;
  (void)qmo::sys::read_core_comment(out, cause);
  printf("Dump written: %s\n", out.c_str());
  if (!cause.empty()) printf("Cause: %s\n", cause.c_str());
  // vuDivo wrote the readable report beside the dump: its first stack is the one to show here.
  std::string report;
  // The report is read only up to 4 MiB. Without a report, only the dump line(s) are printed.
  if (qmo::sys::read_whole_file(qmo::sys::crash_report_name(out), report, size_t{4} << 20) == 0) {
    printf("Report: %s\n", qmo::sys::crash_report_name(out).c_str());
    // Searching for "\nThread " finds the first thread header at the start of a line. The block
    // printed runs from there to the next blank line, or to the end of the report.
    const size_t start = report.find("\nThread ");
    if (start != std::string::npos) {
      // In "X\nThread 1\nf\n\nThread 2", start is 1 and end is 12, so "Thread 1\nf" is printed.
      const size_t end = report.find("\n\n", start + 1);
      printf("%s\n", report.substr(start + 1, end == std::string::npos ? std::string::npos : end - start - 1).c_str());
    }
  }
  return 0;
}

// noinline and the volatile operands keep the division at run time so that it traps with SIGFPE.
// Without no_sanitize("undefined"), UBSan would report the division instead of letting it trap.
__attribute__((noinline, no_sanitize("undefined"))) void divide_by_zero() {
  volatile int zero = 0;
  volatile int one = 1;
  volatile int result = one / zero;
  (void)result;
}

// All arguments are checked before the library is initialised, so bad usage never installs the
// crash guard.
int run_crash(const args& a) {
  if (a.empty()) usage_error("segv, abort, fpe or later MS is needed");
  const std::string how = a[0];
  int32_t delay = 0;
  if (how == "later") {
    if (a.size() != 2) usage_error("later needs MS");
    // The cap of 0x7fffffff makes the cast to int32_t lossless.
    delay = static_cast<int32_t>(number_argument(a[1], 0x7fffffff, "MS"));
  } else if (a.size() != 1 || (how != "segv" && how != "abort" && how != "fpe")) {
    usage_error("unknown crash '" + how + "'");
  }
  // Initialising the library is what installs the crash guard, so this must come before any of the
  // crashes.
  if (int32_t rc = basInitLibraryExt(0); rc != 0) fail_init(rc);
  printf("Crash guard installed; dumps go to %s\n", to_utf8(fsGetNorveLogPath()).c_str());
  // stdout is flushed because buffered output would be lost when the signal ends the process.
  fflush(stdout);
  if (how == "segv") pbhCrashNow();
  if (how == "abort") abort();
  if (how == "fpe") divide_by_zero();
  if (how == "later") {
    if (int32_t rc = pbhCrashLater(delay); rc != 0) fail(static_cast<uint32_t>(rc), "starting the crashing thread");
    // The main thread outlives the crashing thread's delay by a minute; if it wakes, nothing
    // crashed and the command falls through to the failure.
    qmo::sys::sleep_ms(static_cast<uint32_t>(delay) + 60000);
  }
  // Reached only when none of the crashes above ended the process.
  fail(1359, "the process did not crash");
}

const bool registered_dump = register_command({"dump", "write a dump of a process with vuDivo", kDumpHelp, run_dump});
const bool registered_crash = register_command({"crash", "crash under the crash guard", kCrashHelp, run_crash});

}  // namespace

}  // namespace pelbase_cli
