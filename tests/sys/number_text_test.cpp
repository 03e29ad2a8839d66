/*
 * Checks parse_unsigned and parse_signed on narrow and UTF-16 text alike. A value comes back only
 * when the whole text is decimal, or hexadecimal after 0x or 0X, and lies inside the given bounds.
 * Anything else gives no value rather than a clamped or wrapped one: overflow, a sign the parser
 * does not take, blanks, exponents, separators or an embedded NUL.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "sys/text/number_text.h"
#include "sys/text/utf.h"

namespace {

using qmo::sys::parse_signed;
using qmo::sys::parse_unsigned;

TEST(NumberTextTest, UnsignedTakesOnlyTheWholeTextInRange) {
  struct Case {
    const char* text;
    uint64_t max;
    std::optional<uint64_t> value;
  };
  const uint64_t all = UINT64_MAX;
  const Case cases[] = {
      {"0", all, 0},
      {"42", all, 42},
      {"010", all, 10},  // not octal
      {"0x2A", all, 42},
      {"0XfF", all, 255},
      {"18446744073709551615", all, UINT64_MAX},
      {"0xFFFFFFFFFFFFFFFF", all, UINT64_MAX},
      {"18446744073709551616", all, std::nullopt},  // one past: refused, not clamped
      {"99999999999999999999", all, std::nullopt},
      {"0x10000000000000000", all, std::nullopt},
      {"4294967295", 0xFFFFFFFF, 0xFFFFFFFFu},
      {"4294967296", 0xFFFFFFFF, std::nullopt},
      {"-1", all, std::nullopt},  // no wrapping to all ones
      {"-0", all, std::nullopt},
      {" -5", all, std::nullopt},
      {" 5", all, std::nullopt},
      {"5 ", all, std::nullopt},
      {"+5", all, std::nullopt},
      {"", all, std::nullopt},
      {"0x", all, std::nullopt},
      {"12x", all, std::nullopt},
      {"0x1g", all, std::nullopt},
      {"1e3", all, std::nullopt},
      {"1,000", all, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Each case runs through both overloads, the UTF-16 one on the converted text, so the two
    // parsers must agree case by case.
    EXPECT_EQ(parse_unsigned(std::string_view(c.text), c.max), c.value);
    EXPECT_EQ(parse_unsigned(std::u16string_view(qmo::sys::utf8_to_utf16(c.text)), c.max), c.value);
  }
  // A length of two keeps the NUL inside the view, so a trailing NUL is refused rather than taken
  // as the end of the text.
  EXPECT_EQ(parse_unsigned(std::string_view("5\0", 2)), std::nullopt);
  EXPECT_EQ(parse_unsigned(std::u16string_view(u"\uFF15")), std::nullopt) << "a full-width digit is no digit";
}

TEST(NumberTextTest, SignedTakesOneMinusAndItsBounds) {
  struct Case {
    const char* text;
    int64_t min, max;
    std::optional<int64_t> value;
  };
  const int64_t lo = INT64_MIN, hi = INT64_MAX;
  // The single minus applies to hexadecimal too and may reach INT64_MIN exactly, while one past
  // either end is refused. Bounds narrower than 64 bits refuse values that would fit in 64 bits.
  const Case cases[] = {
      {"-5", lo, hi, -5},
      {"-0x10", lo, hi, -16},
      {"9223372036854775807", lo, hi, INT64_MAX},
      {"9223372036854775808", lo, hi, std::nullopt},
      {"-9223372036854775808", lo, hi, INT64_MIN},
      {"-9223372036854775809", lo, hi, std::nullopt},
      {"--5", lo, hi, std::nullopt},
      {"-", lo, hi, std::nullopt},
      {"- 5", lo, hi, std::nullopt},
      {"2147483648", INT32_MIN, INT32_MAX, std::nullopt},
      {"-2147483648", INT32_MIN, INT32_MAX, INT32_MIN},
      {"-1", 0, hi, std::nullopt},
      {"7", 1, 0, std::nullopt},  // an empty range takes nothing
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_signed(std::string_view(c.text), c.min, c.max), c.value);
    EXPECT_EQ(parse_signed(std::u16string_view(qmo::sys::utf8_to_utf16(c.text)), c.min, c.max), c.value);
  }
}

}  // namespace
