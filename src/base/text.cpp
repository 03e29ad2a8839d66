/*
 * Converts text between UTF-8 and UTF-16 through the sys conversion routines, and compares narrow
 * texts without regard to case. The overloads that take a pointer measure the text themselves when
 * the length is negative. They treat a null pointer as empty only when the length is -1 or 0, and
 * throw fatal otherwise. The noexcept string overload turns a failed conversion into an empty
 * string after a debugger message. The compare uses the ascii routine for the classic locale and
 * the locale's ctype facet for any other locale.
 */
#include "base/text.h"

#include <cstring>

#include "base/exceptions.h"
#include "sys/text/case_fold.h"
#include "sys/process/debugger.h"
#include "sys/text/utf.h"

namespace qmo {

std::u16string to_wide(const char* text, ptrdiff_t length) {
  if (!text) {
    // A null pointer is empty text only when it claims no characters; a null pointer with a real
    // length would be read, so it is refused.
    if (length == -1 || length == 0) return {};
    throw exceptions::fatal("to_wide<char> invalid arguments");
  }
  // Any negative length measures the text with strlen, not just -1; only a null pointer is limited
  // to -1 or 0.
  const size_t n = length < 0 ? std::strlen(text) : static_cast<size_t>(length);
  return sys::utf8_to_utf16(std::string_view(text, n));
}

std::u16string to_wide(std::string_view text) { return sys::utf8_to_utf16(text); }

std::string to_narrow(const char16_t* text, ptrdiff_t length) {
  if (!text) {
    if (length == -1 || length == 0) return {};
    throw exceptions::fatal("to_narrow<wchar_t> invalid arguments");
  }
  // Same measuring rule as to_wide, counting UTF-16 units up to the terminator.
  const size_t n = length < 0 ? sys::u16_length(text) : static_cast<size_t>(length);
  return sys::utf16_to_utf8(std::u16string_view(text, n));
}

std::string to_narrow(const std::u16string& text) noexcept {
  try {
    return sys::utf16_to_utf8(text);
  } catch (...) {
    // Only an allocation can fail here. The log itself converts with this function, so the failure
    // goes where reporting needs no memory and cannot come back here.
    sys::debugger_output("to_narrow: out of memory; an empty text stands in for the converted one");
    return {};
  }
}

std::string to_narrow(std::u16string_view text) { return sys::utf16_to_utf8(text); }

namespace nocase {

int compare(const char* left, const char* right, ptrdiff_t left_length, ptrdiff_t right_length,
            const std::locale& loc) {
  if (!left) throw exceptions::fatal(87, "nocase::compare left nullparam");
  if (!right) throw exceptions::fatal(87, "nocase::compare right nullparam");
  const size_t ln = left_length < 0 ? std::strlen(left) : static_cast<size_t>(left_length);
  const size_t rn = right_length < 0 ? std::strlen(right) : static_cast<size_t>(right_length);
  // The classic locale takes the ascii path, so the facet lookup and per-character folding below
  // run only for other locales.
  if (loc == std::locale::classic()) return sys::compare_ascii_nocase({left, ln}, {right, rn});
  const auto& ct = std::use_facet<std::ctype<char>>(loc);
  const size_t n = ln < rn ? ln : rn;
  for (size_t i = 0; i < n; ++i) {
    const char a = ct.tolower(left[i]), b = ct.tolower(right[i]);
    // The folded bytes are compared as unsigned, so characters above 0x7F sort after ascii ones.
    // Example: "abc" against "ABD" folds to 'c' and 'd' at index 2 and gives -1.
    if (a != b) return static_cast<unsigned char>(a) < static_cast<unsigned char>(b) ? -1 : 1;
  }
  if (ln == rn) return 0;
  // Example: "ab" against "AB c" has an equal common prefix of 2, so the shorter left text gives
  // -1.
  return ln < rn ? -1 : 1;
}

}  // namespace nocase
}  // namespace qmo
