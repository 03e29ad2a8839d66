#include "sys/environment.h"

#include <unistd.h>

#include <cstdlib>

extern char** environ;

namespace qmo::sys {

namespace {
char fold(char c) noexcept { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
}  // namespace

std::optional<std::string> environment_value(std::string_view name) {
  if (name.empty() || name.find('=') != std::string_view::npos || name.find('\0') != std::string_view::npos)
    return std::nullopt;
  const std::string key(name);
  if (const char* v = std::getenv(key.c_str())) return std::string(v);
  for (char** e = environ; e && *e; ++e) {
    const std::string_view entry(*e);
    const size_t eq = entry.find('=');
    if (eq != name.size()) continue;
    bool same = true;
    for (size_t i = 0; i < eq && same; ++i) same = fold(entry[i]) == fold(name[i]);
    if (same) return std::string(entry.substr(eq + 1));
  }
  return std::nullopt;
}

}  // namespace qmo::sys
