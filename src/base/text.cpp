#include "base/text.h"

#include <cstring>

#include "base/exceptions.h"
#include "sys/utf.h"

namespace qmo {

std::u16string to_wide(const char* text, ptrdiff_t length) {
  if (!text) {
    if (length == -1 || length == 0) return {};
    throw exceptions::fatal("to_wide<char> invalid arguments");
  }
  const size_t n = length < 0 ? std::strlen(text) : static_cast<size_t>(length);
  return sys::utf8_to_utf16(std::string_view(text, n));
}

std::u16string to_wide(std::string_view text) { return sys::utf8_to_utf16(text); }

std::string to_narrow(const char16_t* text, ptrdiff_t length) {
  if (!text) {
    if (length == -1 || length == 0) return {};
    throw exceptions::fatal("to_narrow<wchar_t> invalid arguments");
  }
  const size_t n = length < 0 ? sys::u16_length(text) : static_cast<size_t>(length);
  return sys::utf16_to_utf8(std::u16string_view(text, n));
}

std::string to_narrow(const std::u16string& text) noexcept {
  try {
    return sys::utf16_to_utf8(text);
  } catch (...) {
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
  const bool classic = loc == std::locale::classic();
  const auto& ct = std::use_facet<std::ctype<char>>(loc);
  const size_t n = ln < rn ? ln : rn;
  for (size_t i = 0; i < n; ++i) {
    char a = left[i], b = right[i];
    if (classic) {
      if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
      if (b >= 'A' && b <= 'Z') b = static_cast<char>(b - 'A' + 'a');
    } else {
      a = ct.tolower(a);
      b = ct.tolower(b);
    }
    if (a != b) return static_cast<unsigned char>(a) < static_cast<unsigned char>(b) ? -1 : 1;
  }
  if (ln == rn) return 0;
  return ln < rn ? -1 : 1;
}

namespace {
template <typename C>
C fold(C c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<C>(c - 'A' + 'a') : c;
}
template <typename S>
bool equal_impl(S left, S right) noexcept {
  if (left.size() != right.size()) return false;
  for (size_t i = 0; i < left.size(); ++i)
    if (fold(left[i]) != fold(right[i])) return false;
  return true;
}
}  // namespace

bool equal(std::u16string_view left, std::u16string_view right) noexcept { return equal_impl(left, right); }
bool equal(std::string_view left, std::string_view right) noexcept { return equal_impl(left, right); }

}  // namespace nocase
}  // namespace qmo
