/*
 * Looks up an environment variable, trying the exact name with getenv first and then any entry
 * whose name matches ignoring ASCII case.
 */
#include "sys/environment.h"

#include <unistd.h>

#include <cstdlib>

#include "sys/case_fold.h"

extern char** environ;

namespace qmo::sys {

std::optional<std::string> environment_value(std::string_view name) {
  if (name.empty() || name.find('=') != std::string_view::npos || name.find('\0') != std::string_view::npos)
    return std::nullopt;
  const std::string key(name);
  if (const char* v = std::getenv(key.c_str())) return std::string(v);
  // Case-insensitive matches are taken in environ order, so the first such entry wins.
  for (char** e = environ; e && *e; ++e) {
    const std::string_view entry(*e);
    const size_t eq = entry.find('=');
    if (eq != std::string_view::npos && equals_ascii_nocase(entry.substr(0, eq), name))
      return std::string(entry.substr(eq + 1));
  }
  return std::nullopt;
}

}  // namespace qmo::sys
