/*
 * Checks the UTF-8 and UTF-16 conversions of qmo::to_wide and qmo::to_narrow, and the
 * case-insensitive ordering of qmo::nocase::compare. Valid text must convert both ways unchanged,
 * and invalid input must become U+FFFD. A null pointer given together with characters to read must
 * throw qmo::exceptions::fatal, and so must a null argument to compare.
 */
#include <gtest/gtest.h>

#include <locale>

#include "base/exceptions.h"
#include "base/text.h"

namespace {

TEST(TextConversionTest, RoundTripsAndReplacesInvalidSequences) {
  struct Case {
    const char* name;
    std::string utf8;
    std::u16string utf16;
  };
  // Each case must convert both ways exactly. The embedded-zero case passes explicit lengths, so
  // neither conversion may stop at a zero character.
  const Case cases[] = {
      {"ascii", "Norve", u"Norve"},
      {"two-byte", "K\xC3\xA4se", u"K\u00E4se"},
      {"three-byte", "\xE2\x82\xAC 5", u"\u20AC 5"},
      {"surrogate pair", "\xF0\x9F\x98\x80", u"\U0001F600"},
      {"empty", "", u""},
      {"embedded zero", std::string("a\0b", 3), std::u16string(u"a\0b", 3)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(qmo::to_wide(c.utf8.data(), static_cast<ptrdiff_t>(c.utf8.size())), c.utf16);
    EXPECT_EQ(qmo::to_narrow(c.utf16.data(), static_cast<ptrdiff_t>(c.utf16.size())), c.utf8);
  }

  // These malformed sequences give one U+FFFD per rejected byte, with one exception: the truncated
  // sequence "\xE2\x82" at the end of the input gives a single replacement.
  const Case invalid[] = {
      {"lone continuation byte", "a\x80z", u"a\uFFFDz"},
      {"truncated sequence", "a\xE2\x82", u"a\uFFFD"},
      {"overlong slash", "\xC0\xAF", u"\uFFFD\uFFFD"},
      {"encoded surrogate", "\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},
  };
  for (const auto& c : invalid) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(qmo::to_wide(c.utf8), c.utf16);
  }
  // A lone high surrogate D800 becomes the UTF-8 form of U+FFFD, the bytes EF BF BD, and the text
  // around it is kept.
  EXPECT_EQ(qmo::to_narrow(std::u16string(u"x\xD800y")), "x\xEF\xBF\xBDy");
}

TEST(TextConversionTest, NullTextIsEmptyOnlyWithoutLength) {
  // A length of -1 together with a null pointer yields empty text instead of an error.
  EXPECT_EQ(qmo::to_wide(nullptr, -1), u"");
  EXPECT_EQ(qmo::to_narrow(static_cast<const char16_t*>(nullptr), -1), "");
  // Only a non-zero length claims characters that are not there.
  EXPECT_EQ(qmo::to_wide(nullptr, 0), u"");
  EXPECT_EQ(qmo::to_narrow(static_cast<const char16_t*>(nullptr), 0), "");
  // The exception's message names the char instantiation of to_wide.
  try {
    (void)qmo::to_wide(nullptr, 5);
    FAIL() << "no exception";
  } catch (const qmo::exceptions::fatal& e) {
    EXPECT_STREQ(e.what(), "to_wide<char> invalid arguments");
  }
  EXPECT_THROW((void)qmo::to_narrow(static_cast<const char16_t*>(nullptr), 5), qmo::exceptions::fatal);
}

TEST(NocaseCompareTest, OrdersWithoutCaseAndShorterFirst) {
  struct Case {
    const char* left;
    const char* right;
    int expected;
  };
  // Case is ignored and these results are -1, 0 or 1. A prefix orders before the longer string, so
  // "ab" comes before "ABC", and "a" comes after "".
  const Case cases[] = {
      {"Norve", "nORVE", 0}, {"abc", "abd", -1}, {"ABD", "abc", 1}, {"ab", "ABC", -1}, {"", "", 0}, {"a", "", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.left) + " vs " + c.right);
    EXPECT_EQ(qmo::nocase::compare(c.left, c.right), c.expected);
  }
  // The two lengths limit the comparison to the first three characters, so the differing fourth
  // characters do not count.
  EXPECT_EQ(qmo::nocase::compare("abcX", "ABCY", 3, 3), 0);
}

TEST(NocaseCompareTest, NullArgumentsAreFatal87) {
  try {
    (void)qmo::nocase::compare(nullptr, "x");
    FAIL();
  } catch (const qmo::exceptions::fatal& e) {
    // Both null cases throw fatal with code 87, and the message names which side was null.
    EXPECT_EQ(e.code(), 87);
    EXPECT_STREQ(e.what(), "nocase::compare left nullparam");
  }
  try {
    (void)qmo::nocase::compare("x", nullptr);
    FAIL();
  } catch (const qmo::exceptions::fatal& e) {
    EXPECT_STREQ(e.what(), "nocase::compare right nullparam");
  }
}

}  // namespace
