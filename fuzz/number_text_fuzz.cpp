// Feeds arbitrary bytes to the strict number reader. What it accepts must print back to the same
// value, stay within the bounds it was given, and be what the UTF-16 reader says of the same text.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "sys/text/number_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qmo::sys;
  if (size < 1) return 0;
  // The first byte picks the bounds, the rest is the text.
  const uint8_t pick = data[0];
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  const uint64_t max = pick & 1 ? 0xFFFFFFFFu : UINT64_MAX;
  const int64_t lo = pick & 2 ? INT32_MIN : INT64_MIN, hi = pick & 2 ? INT32_MAX : INT64_MAX;
  const std::u16string wide(text.begin(), text.end());  // bytes as code units: ASCII stays ASCII

  const auto u = parse_unsigned(text, max);
  if (u != parse_unsigned(std::u16string_view(wide), max)) __builtin_trap();
  if (u) {
    if (*u > max) __builtin_trap();
    char back[32];
    const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    snprintf(back, sizeof back, hex ? "%llx" : "%llu", static_cast<unsigned long long>(*u));
    // Equal up to leading zeros and the case of hex digits.
    std::string digits(text.substr(hex ? 2 : 0));
    for (char& c : digits) c = static_cast<char>(c >= 'A' && c <= 'F' ? c - 'A' + 'a' : c);
    const size_t first = digits.find_first_not_of('0');
    if ((first == std::string::npos ? std::string("0") : digits.substr(first)) != back) __builtin_trap();
  }

  const auto s = parse_signed(text, lo, hi);
  if (s != parse_signed(std::u16string_view(wide), lo, hi)) __builtin_trap();
  if (s && (*s < lo || *s > hi)) __builtin_trap();
  // An unsigned text is a signed one too, when in range.
  if (u && *u <= static_cast<uint64_t>(hi) && (!s || static_cast<uint64_t>(*s) != *u)) __builtin_trap();
  return 0;
}
