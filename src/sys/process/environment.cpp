/*
 * Implements the environment calls on getenv, setenv and unsetenv. Lookups first use the exact
 * name and then scan environ for a name that differs only in ASCII case. Setting and removing use
 * the exact name after the same name checks.
 */
#include "sys/process/environment.h"

#include <unistd.h>

#include <cstdlib>

#include "sys/text/case_fold.h"
#include "sys/core/errors.h"

extern char** environ;

namespace qmo::sys {

std::optional<std::string> environment_value(std::string_view name) {
  // An empty name, or one holding "=" or a zero byte, could never match an entry, so it yields
  // nullopt.
  if (name.empty() || name.find('=') != std::string_view::npos || name.find('\0') != std::string_view::npos)
    return std::nullopt;
  const std::string key(name);
  if (const char* v = std::getenv(key.c_str())) return std::string(v);
  // Reached only when the exact name is unset. Example: "path" matches "PATH=/usr/bin" and returns
  // "/usr/bin"; the first match in environ's order wins.
  for (char** e = environ; e && *e; ++e) {
    const std::string_view entry(*e);
    const size_t eq = entry.find('=');
    if (eq != std::string_view::npos && equals_ascii_nocase(entry.substr(0, eq), name))
      return std::string(entry.substr(eq + 1));
  }
  return std::nullopt;
}

namespace {
bool valid_name(std::string_view name) {
  return !name.empty() && name.find('=') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}
}  // namespace

uint32_t set_environment_value(std::string_view name, std::string_view value) {
  // The strings are passed to setenv as C strings, so a zero byte inside either one is refused
  // with 87 before the call.
  if (!valid_name(name) || value.find('\0') != std::string_view::npos) return 87;
  return setenv(std::string(name).c_str(), std::string(value).c_str(), 1) == 0 ? 0 : last_win_error();
}

uint32_t remove_environment_value(std::string_view name) {
  if (!valid_name(name)) return 87;
  return unsetenv(std::string(name).c_str()) == 0 ? 0 : last_win_error();
}

}  // namespace qmo::sys
