// Case-insensitive comparison, one family of functions per folding rule.
//
// The library compares names under three rules, and which one a caller uses is part of its
// behaviour (a name that matches under one rule may not match under another):
//   ascii     A-Z fold to a-z, nothing else. For names that are ASCII by definition or that Windows
//             compares this way: environment variable names, hive names, resource types, file
//             extensions, placeholders, component and module names.
//   latin1    ascii, plus the Latin-1 capitals U+00C0..U+00DE except U+00D7 (the multiplication
//             sign). The section and key names of profile (INI) files.
//   registry  latin1, plus the Latin Extended-A, Greek and Cyrillic capitals. Key and value names of
//             the config store; its stored index depends on this rule, so it never changes.
// Every rule maps a capital to its small letter, one code unit to one code unit, without regard to
// the locale; comparisons fold both sides, so folded texts have the length of the original. Narrow
// (char) forms exist only for the ascii rule: the other rules are defined on UTF-16 code units.
// Orderings compare the folded code units as unsigned numbers, the shorter text first on equal
// prefixes.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>

namespace qmo::sys {

// --- ascii -------------------------------------------------------------------------------------
[[nodiscard]] constexpr char ascii_fold(char c) noexcept {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}
[[nodiscard]] constexpr char16_t ascii_fold(char16_t c) noexcept {
  return (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c - u'A' + u'a') : c;
}
[[nodiscard]] bool equals_ascii_nocase(std::string_view a, std::string_view b) noexcept;
[[nodiscard]] bool equals_ascii_nocase(std::u16string_view a, std::u16string_view b) noexcept;
[[nodiscard]] bool starts_with_ascii_nocase(std::string_view text, std::string_view prefix) noexcept;
[[nodiscard]] bool starts_with_ascii_nocase(std::u16string_view text, std::u16string_view prefix) noexcept;
[[nodiscard]] bool ends_with_ascii_nocase(std::string_view text, std::string_view suffix) noexcept;
[[nodiscard]] bool ends_with_ascii_nocase(std::u16string_view text, std::u16string_view suffix) noexcept;
// <0, 0 or >0 as a sorts before, with or after b.
[[nodiscard]] int compare_ascii_nocase(std::string_view a, std::string_view b) noexcept;
[[nodiscard]] std::string ascii_folded(std::string_view text);

// --- latin1 ------------------------------------------------------------------------------------
[[nodiscard]] constexpr char16_t latin1_fold(char16_t c) noexcept {
  if (c < 0x80) return ascii_fold(c);
  return (c >= 0xC0 && c <= 0xDE && c != 0xD7) ? static_cast<char16_t>(c + 0x20) : c;
}
[[nodiscard]] bool equals_latin1_nocase(std::u16string_view a, std::u16string_view b) noexcept;
// Appends the folded text to out (for keys of maps that hold folded names).
void append_latin1_folded(std::u16string& out, std::u16string_view text);

// --- registry ----------------------------------------------------------------------------------
[[nodiscard]] char16_t registry_fold(char16_t c) noexcept;
[[nodiscard]] bool equals_registry_nocase(std::u16string_view a, std::u16string_view b) noexcept;
[[nodiscard]] bool less_registry_nocase(std::u16string_view a, std::u16string_view b) noexcept;

}  // namespace qmo::sys
