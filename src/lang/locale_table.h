// What each Windows language identifier means on this system: its English language name (the
// runtime's locale name of the language), its POSIX locale, and the console facts of its code page.
// 1909 is no locale of its own: callers replace it by 1033 first (locale_language).
#pragma once
#include <cstdint>

namespace qmo::lang {

inline constexpr uint16_t kDefaultLanguage = 1033;
inline constexpr uint16_t kLanguageWithoutLocale = 1909;

struct language_info {
  uint16_t id;
  const char16_t* name;  // "English", "German", ...; "cht" for 1028 and "chs" for 2052
  const char* posix;     // "en_US.UTF-8"
};

// 1909 -> 1033; every other identifier unchanged.
constexpr uint16_t locale_language(uint16_t id) noexcept { return id == kLanguageWithoutLocale ? kDefaultLanguage : id; }

// The row of a (locale) identifier, or nullptr for an identifier the table does not know.
const language_info* find_language(uint16_t id) noexcept;
// The row of a POSIX locale name ("de_DE", "de_DE.UTF-8"), or nullptr.
const language_info* find_language_by_posix(const char* name) noexcept;

// The console code page of a language, or 0 when the console's own code page applies.
uint32_t console_code_page(uint16_t id) noexcept;
bool console_localized(uint16_t id) noexcept;
bool right_to_left(uint16_t id) noexcept;

}  // namespace qmo::lang
