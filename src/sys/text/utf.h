// UTF-8 <-> UTF-16 conversion.
//
// The plain conversions replace invalid sequences (bad bytes, lone surrogates) with U+FFFD, the way
// the Windows conversion with no flags replaces them; they never refuse anything. The strict forms
// are for stored formats and names, where a replaced character would silently become another text:
// they refuse what is not well formed instead. U+0000 is well formed in both encodings.
#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace qmo::sys {
[[nodiscard]] std::u16string utf8_to_utf16(std::string_view text);
[[nodiscard]] std::string utf16_to_utf8(std::u16string_view text);

// The UTF-16 form of well-formed UTF-8; nullopt for a bad or truncated sequence, an overlong form,
// an encoded surrogate or a value above U+10FFFF.
[[nodiscard]] std::optional<std::u16string> utf8_to_utf16_strict(std::string_view text);
[[nodiscard]] bool is_well_formed_utf8(std::string_view text) noexcept;
// Whether every high surrogate is followed by a low one and no low surrogate stands alone.
[[nodiscard]] bool is_well_formed_utf16(std::u16string_view text) noexcept;

// The UTF-16 form of Windows-1252 text (the "ANSI" code page of Western installations), as the
// Windows conversion gives it: every byte is one character; the five bytes that code page leaves
// unassigned (81, 8D, 8F, 90, 9D) stand for the control characters of the same number.
[[nodiscard]] std::u16string windows1252_to_utf16(std::string_view text);

// Length of a zero-terminated UTF-16 text.
[[nodiscard]] size_t u16_length(const char16_t* text) noexcept;
}  // namespace qmo::sys
