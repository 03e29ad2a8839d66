// Text conversions between UTF-8 and UTF-16, and the locale-aware case-insensitive compare. Equality
// and ordering under a fixed folding rule are in sys/text/case_fold.h.
#pragma once
#include <locale>
#include <string>
#include <string_view>

namespace qmo {

// UTF-8 text (length in bytes, or -1 for a zero-terminated text) to UTF-16. Invalid sequences are
// replaced, never refused. A null text with length -1 or 0 gives an empty string; a null text with
// any other length throws fatal "to_wide<char> invalid arguments".
[[nodiscard]] std::u16string to_wide(const char* text, ptrdiff_t length = -1);
[[nodiscard]] std::u16string to_wide(std::string_view text);

// UTF-16 text to UTF-8, with the same rules ("to_narrow<wchar_t> invalid arguments").
[[nodiscard]] std::string to_narrow(const char16_t* text, ptrdiff_t length = -1);
// Never throws for a string object: a conversion that yields nothing gives an empty string.
[[nodiscard]] std::string to_narrow(const std::u16string& text) noexcept;
[[nodiscard]] std::string to_narrow(std::u16string_view text);

namespace nocase {
// Compares two narrow texts without regard to case (lengths -1 for zero-terminated texts). Case is
// folded through the locale, or by the ascii rule of sys/text/case_fold.h when the locale is the
// classic one. On equal common prefixes the shorter text sorts first. A null text throws fatal(87).
[[nodiscard]] int compare(const char* left, const char* right, ptrdiff_t left_length = -1,
                          ptrdiff_t right_length = -1, const std::locale& loc = std::locale::classic());
}  // namespace nocase

}  // namespace qmo
