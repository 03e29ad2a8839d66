/*
 * Implements the three case-insensitive rules by passing each rule's fold of one code unit to two
 * shared templates, one for equality and one for three-way ordering. The prefix, suffix and
 * ordering functions all rest on those. registry_fold builds on latin1_fold, which builds on
 * ascii_fold.
 */
#include "sys/text/case_fold.h"

#include <type_traits>

namespace qmo::sys {

namespace {

template <typename View, typename F>
bool equal_by(View a, View b, F fold) noexcept {
  // Every fold maps one unit to one unit, so texts of different lengths are never equal.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (fold(a[i]) != fold(b[i])) return false;
  return true;
}

template <typename View, typename F>
int compare_by(View a, View b, F fold) noexcept {
  const size_t n = a.size() < b.size() ? a.size() : b.size();
  for (size_t i = 0; i < n; ++i) {
    using unit = std::make_unsigned_t<typename View::value_type>;
    // The unsigned cast puts narrow bytes 0x80 and above after ASCII. With a signed char, byte
    // 0xE9 would compare as -23 against 'a' (97) instead of 233.
    const auto x = static_cast<unit>(fold(a[i])), y = static_cast<unit>(fold(b[i]));
    if (x != y) return x < y ? -1 : 1;
  }
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

// Lambdas wrap the overloaded fold functions so that each can be passed as a template argument.
constexpr auto kAscii8 = [](char c) noexcept { return ascii_fold(c); };
constexpr auto kAscii16 = [](char16_t c) noexcept { return ascii_fold(c); };
constexpr auto kLatin1 = [](char16_t c) noexcept { return latin1_fold(c); };
constexpr auto kRegistry = [](char16_t c) noexcept { return registry_fold(c); };

}  // namespace

bool equals_ascii_nocase(std::string_view a, std::string_view b) noexcept { return equal_by(a, b, kAscii8); }
bool equals_ascii_nocase(std::u16string_view a, std::u16string_view b) noexcept { return equal_by(a, b, kAscii16); }

bool starts_with_ascii_nocase(std::string_view text, std::string_view prefix) noexcept {
  // The size test keeps substr's start within the text.
  return text.size() >= prefix.size() && equals_ascii_nocase(text.substr(0, prefix.size()), prefix);
}
bool starts_with_ascii_nocase(std::u16string_view text, std::u16string_view prefix) noexcept {
  return text.size() >= prefix.size() && equals_ascii_nocase(text.substr(0, prefix.size()), prefix);
}
bool ends_with_ascii_nocase(std::string_view text, std::string_view suffix) noexcept {
  // Without the size test, text.size() - suffix.size() would wrap around for a longer suffix.
  return text.size() >= suffix.size() && equals_ascii_nocase(text.substr(text.size() - suffix.size()), suffix);
}
bool ends_with_ascii_nocase(std::u16string_view text, std::u16string_view suffix) noexcept {
  return text.size() >= suffix.size() && equals_ascii_nocase(text.substr(text.size() - suffix.size()), suffix);
}

int compare_ascii_nocase(std::string_view a, std::string_view b) noexcept { return compare_by(a, b, kAscii8); }

std::string ascii_folded(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_fold(c);
  return out;
}

bool equals_latin1_nocase(std::u16string_view a, std::u16string_view b) noexcept { return equal_by(a, b, kLatin1); }

void append_latin1_folded(std::u16string& out, std::u16string_view text) {
  out.reserve(out.size() + text.size());
  for (char16_t c : text) out.push_back(latin1_fold(c));
}

char16_t registry_fold(char16_t c) noexcept {
  if (c < 0x100) return latin1_fold(c);
  // Latin Extended-A pairs capitals and small letters as even/odd code points, except in the two
  // runs where the pairs start on an odd one, and a few letters that have no partner of one unit.
  if (c <= 0x17F) {
    // 0x178 folds outside the block, to 0xFF.
    if (c == 0x178) return 0xFF;
    if (c == 0x130 || c == 0x131 || c == 0x138 || c == 0x149 || c == 0x17F) return c;
    // In these runs the odd code point folds up (0x139 to 0x13A, 0x17D to 0x17E); elsewhere in the
    // block the even one does (0x100 to 0x101).
    if ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E)) return (c & 1) ? static_cast<char16_t>(c + 1) : c;
    return (c & 1) ? c : static_cast<char16_t>(c + 1);
  }
  if (c >= 0x386 && c <= 0x3AB) {
    // 0x391..0x3AB fold 32 higher (0x391 to 0x3B1). 0x3A2 stays unchanged, and so do 0x387, 0x38B,
    // 0x38D and 0x390 below it.
    if (c >= 0x391 && c != 0x3A2) return static_cast<char16_t>(c + 32);
    if (c == 0x386) return 0x3AC;
    if (c >= 0x388 && c <= 0x38A) return static_cast<char16_t>(c + 37);
    if (c == 0x38C) return 0x3CC;
    if (c == 0x38E || c == 0x38F) return static_cast<char16_t>(c + 63);
    return c;
  }
  if (c == 0x3C2) return 0x3C3;  // final sigma upper-cases to the same letter as sigma
  // 0x400..0x40F fold 80 higher (0x400 to 0x450); 0x410..0x42F fold 32 higher (0x410 to 0x430).
  if (c >= 0x400 && c <= 0x40F) return static_cast<char16_t>(c + 80);
  if (c >= 0x410 && c <= 0x42F) return static_cast<char16_t>(c + 32);
  if ((c >= 0x460 && c <= 0x481) || (c >= 0x48A && c <= 0x4BF) || (c >= 0x4D0 && c <= 0x4FF))
    return (c & 1) ? c : static_cast<char16_t>(c + 1);
  // Here the odd code point folds (0x4C1 to 0x4C2), and 0x4C0 pairs with 0x4CF past the run.
  if (c >= 0x4C1 && c <= 0x4CE) return (c & 1) ? static_cast<char16_t>(c + 1) : c;
  if (c == 0x4C0) return 0x4CF;
  return c;
}

bool equals_registry_nocase(std::u16string_view a, std::u16string_view b) noexcept {
  return equal_by(a, b, kRegistry);
}

bool less_registry_nocase(std::u16string_view a, std::u16string_view b) noexcept {
  // Both sides are folded, so names equal under equals_registry_nocase are never ordered apart.
  return compare_by(a, b, kRegistry) < 0;
}

}  // namespace qmo::sys
