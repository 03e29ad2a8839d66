// The crash report's reader on arbitrary bytes given as a core file: it answers 0, "bad format",
// "invalid data" or "out of memory", keeps to its size limit, and reads nothing outside the file.
// The bytes go into a memory file, since the reader takes a descriptor.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "sys/crash/crash_report.h"

// libdw 0.188 loses 16 bytes when it gives up unwinding some damaged stacks; in the product the
// reader runs in a child process that ends after one report, so that is no leak of ours.
extern "C" const char* __lsan_default_suppressions() { return "leak:libdw.so\n"; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const int fd = memfd_create("core", MFD_CLOEXEC);
  if (fd < 0) return 0;
  if (write(fd, data, size) != static_cast<ssize_t>(size)) {
    close(fd);
    return 0;
  }
  qmo::sys::crash_report_limits limits;
  limits.max_bytes = 64 * 1024;
  limits.max_frames = 16;
  limits.max_threads = 16;
  std::string text;
  const uint32_t rc = qmo::sys::render_crash_report(fd, "fuzz", limits, text);
  close(fd);
  if (rc != 0 && rc != 8 && rc != 13 && rc != 193) std::abort();
  if (text.size() > limits.max_bytes) std::abort();
  return 0;
}
