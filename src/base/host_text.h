// Texts that the library hands to its host: allocated with malloc, NUL-terminated, released by the
// host with free().
#pragma once
#include <string_view>

namespace qmo {

// A copy of `text`; null when memory runs out.
[[nodiscard]] char* host_text_or_null(std::string_view text) noexcept;
// A copy of `text`; std::bad_alloc when memory runs out.
[[nodiscard]] char* host_text(std::string_view text);

}  // namespace qmo
