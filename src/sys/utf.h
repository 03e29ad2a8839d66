// UTF-8 <-> UTF-16 conversion. Invalid sequences (bad bytes, lone surrogates) become U+FFFD, the way
// the Windows conversion with no flags replaces them; nothing is ever refused.
#pragma once
#include <string>
#include <string_view>

namespace qmo::sys {
[[nodiscard]] std::u16string utf8_to_utf16(std::string_view text);
[[nodiscard]] std::string utf16_to_utf8(std::u16string_view text);

// Length of a zero-terminated UTF-16 text.
[[nodiscard]] size_t u16_length(const char16_t* text) noexcept;
}  // namespace qmo::sys
