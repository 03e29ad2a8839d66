// Wildcard patterns of file masks: "*" matches any run of characters (also none), "?" exactly one,
// everything else itself, case-sensitively (names on Linux are). Linear in practice: a "*" retries
// from one remembered place only.
#pragma once
#include <string_view>

namespace qmo::sys {

[[nodiscard]] bool wildcard_match(std::string_view pattern, std::string_view text) noexcept;
[[nodiscard]] inline bool has_wildcard(std::string_view text) noexcept {
  return text.find_first_of("*?") != std::string_view::npos;
}

}  // namespace qmo::sys
