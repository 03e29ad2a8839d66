/*
 * Small host queries: the host name, whether a path is a folder, and debugger output that goes to
 * standard error only while /proc/self/status shows a tracer.
 */
#include "sys/host.h"

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "sys/errors.h"

namespace qmo::sys {

uint32_t host_name(std::string& name) {
  char buf[HOST_NAME_MAX + 1] = {};
  // One byte is kept back and the buffer zeroed, so the name stays terminated even if gethostname
  // truncates it without one.
  if (gethostname(buf, sizeof buf - 1) != 0) return last_win_error();
  name = buf;
  return 0;
}

bool is_directory(const std::string& path) noexcept {
  struct stat st{};
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

namespace {
bool debugger_attached() noexcept {
  FILE* f = fopen("/proc/self/status", "re");
  if (!f) return false;
  char line[256];
  bool attached = false;
  while (fgets(line, sizeof line, f)) {
    if (strncmp(line, "TracerPid:", 10) == 0) {
      // atoi skips the blanks after the label; a tracer pid of 0 means none.
      attached = atoi(line + 10) != 0;
      break;
    }
  }
  fclose(f);
  return attached;
}
}  // namespace

void debugger_output(std::string_view text) noexcept {
  if (!debugger_attached()) return;
  ssize_t ignored = write(STDERR_FILENO, text.data(), text.size());
  (void)ignored;
}

}  // namespace qmo::sys
