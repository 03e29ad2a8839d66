/*
 * Runs hand-made byte sequences through the strict UTF-8 to UTF-16 conversion and both
 * well-formedness checks. Valid text, including a real U+FFFD and an embedded NUL, must be
 * accepted. Overlong forms, encoded surrogates, values past U+10FFFF, the lead byte F5, truncated
 * sequences and stray continuation bytes must be refused by both the strict conversion and
 * is_well_formed_utf8. UTF-16 is well formed only when each high surrogate is directly followed by
 * a low one.
 */
#include <gtest/gtest.h>

#include <string>

#include "sys/text/utf.h"

namespace {

TEST(StrictUtfTest, RefusesWhatThePlainConversionWouldReplace) {
  struct Case {
    const char* name;
    std::string utf8;
    bool well_formed;
  };
  const Case cases[] = {
      {"ascii", "Norve", true},
      {"two, three and four bytes", "K\xC3\xA4se \xE2\x82\xAC \xF0\x9F\x98\x80", true},
      {"a real U+FFFD", "a\xEF\xBF\xBDz", true},
      {"NUL", std::string("a\0b", 3), true},
      {"empty", "", true},
      {"lone continuation byte", "a\x80z", false},
      {"truncated sequence", "a\xE2\x82", false},
      {"overlong two bytes", "\xC0\xAF", false},
      {"overlong three bytes", "\xE0\x80\xAF", false},
      {"encoded surrogate", "\xED\xA0\x80", false},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80", false},
      {"lead byte F5", "\xF5\x80\x80\x80", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto strict = qmo::sys::utf8_to_utf16_strict(c.utf8);
    EXPECT_EQ(strict.has_value(), c.well_formed);
    EXPECT_EQ(qmo::sys::is_well_formed_utf8(c.utf8), c.well_formed);
    if (strict) {
      // For well-formed input both conversions must agree, so strictness only adds refusal.
      EXPECT_EQ(*strict, qmo::sys::utf8_to_utf16(c.utf8));
    }
  }
}

TEST(StrictUtfTest, Utf16NeedsEveryHighSurrogatePaired) {
  struct Case {
    const char* name;
    std::u16string text;
    bool well_formed;
  };
  const Case cases[] = {
      {"plain", u"a\u00E9\uFFFD", true},
      {"pair", u"x\xD83D\xDE00y", true},
      {"lone high at the end", u"x\xD83D", false},
      {"lone high before a letter", u"\xD83Dx", false},
      {"lone low", u"x\xDE00", false},
      {"pair reversed", u"\xDE00\xD83D", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(qmo::sys::is_well_formed_utf16(c.text), c.well_formed);
  }
}

}  // namespace
