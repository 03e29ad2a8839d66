/*
 * Detects a tracer by reading the TracerPid field of /proc/self/status, and writes debugger output
 * to standard error only while one is attached.
 */
#include "sys/process/debugger.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace qmo::sys {

bool debugger_attached() noexcept {
  FILE* f = fopen("/proc/self/status", "re");
  if (!f) return false;
  char line[256];
  bool attached = false;
  while (fgets(line, sizeof line, f)) {
    if (strncmp(line, "TracerPid:", 10) == 0) {
      // atoi skips the tab after the colon; 0 means no tracer.
      attached = atoi(line + 10) != 0;
      break;
    }
  }
  fclose(f);
  return attached;
}

void debugger_output(std::string_view text) noexcept {
  if (!debugger_attached()) return;
  ssize_t ignored = write(STDERR_FILENO, text.data(), text.size());
  (void)ignored;
}

}  // namespace qmo::sys
