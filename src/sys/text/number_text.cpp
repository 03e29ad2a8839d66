#include "sys/text/number_text.h"

#include <string>

namespace qmo::sys {

namespace {

int digit_value(char32_t c, unsigned base) noexcept {
  int d = -1;
  if (c >= '0' && c <= '9') d = static_cast<int>(c - '0');
  else if (c >= 'a' && c <= 'f') d = static_cast<int>(c - 'a' + 10);
  else if (c >= 'A' && c <= 'F') d = static_cast<int>(c - 'A' + 10);
  return d >= 0 && static_cast<unsigned>(d) < base ? d : -1;
}

// The magnitude of the digits, with their base prefix; nullopt when anything else is in the text
// or the value passes `limit`.
template <typename C>
std::optional<uint64_t> magnitude(std::basic_string_view<C> text, uint64_t limit) noexcept {
  unsigned base = 10;
  if (text.size() > 2 && text[0] == C('0') && (text[1] == C('x') || text[1] == C('X'))) {
    base = 16;
    text.remove_prefix(2);
  }
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (const C c : text) {
    const int d = digit_value(static_cast<char32_t>(c), base);
    if (d < 0) return std::nullopt;
    // Checked before the multiplication, so that no value wraps on its way to the limit.
    if (value > (limit - static_cast<uint64_t>(d)) / base) return std::nullopt;
    value = value * base + static_cast<uint64_t>(d);
  }
  return value;
}

template <typename C>
std::optional<int64_t> signed_value(std::basic_string_view<C> text, int64_t min, int64_t max) noexcept {
  if (min > max) return std::nullopt;
  const bool negative = !text.empty() && text[0] == C('-');
  if (negative) text.remove_prefix(1);
  // The magnitude of the most negative value is one more than the largest positive one.
  const uint64_t limit = negative ? uint64_t{1} << 63 : static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  const std::optional<uint64_t> m = magnitude(text, limit);
  if (!m) return std::nullopt;
  const int64_t value = negative ? static_cast<int64_t>(0 - *m) : static_cast<int64_t>(*m);
  if (value < min || value > max) return std::nullopt;
  return value;
}

}  // namespace

std::optional<uint64_t> parse_unsigned(std::string_view text, uint64_t max) noexcept { return magnitude(text, max); }

std::optional<int64_t> parse_signed(std::string_view text, int64_t min, int64_t max) noexcept {
  return signed_value(text, min, max);
}

std::optional<uint64_t> parse_unsigned(std::u16string_view text, uint64_t max) noexcept { return magnitude(text, max); }

std::optional<int64_t> parse_signed(std::u16string_view text, int64_t min, int64_t max) noexcept {
  return signed_value(text, min, max);
}

}  // namespace qmo::sys
