/*
 * Checks the case-insensitive name comparisons of qmo::sys: three equality rules over UTF-16 names
 * (ASCII, Latin-1 and the registry rule), an ASCII-only rule for narrow strings, an ordering that
 * folds to small letters, prefix and suffix tests, and folded copies. A single table runs every
 * rule on the same pair, so each row shows exactly which rules take the two names as equal. In
 * every row the registry rule accepts whatever the Latin-1 rule accepts, and the Latin-1 rule
 * accepts whatever the ASCII rule accepts.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "sys/text/case_fold.h"

namespace {

using qmo::sys::equals_ascii_nocase;
using qmo::sys::equals_latin1_nocase;
using qmo::sys::equals_registry_nocase;

// Where the three rules part: each row says which rules take the two names for the same name.
TEST(CaseFoldTest, TheRulesDifferWhereTheirNamesSay) {
  // One row holds the two names and, for each rule, whether that rule should call them equal.
  struct Case {
    const char* name;
    std::u16string a, b;
    bool ascii, latin1, registry;
  };
  const Case cases[] = {
      {"ASCII letters", u"ProductId", u"PRODUCTID", true, true, true},
      {"ASCII non-letters stay", u"a_[", u"A_{", false, false, false},
      {"Latin-1 capital", u"\u00C9t\u00E9", u"\u00E9T\u00C9", false, true, true},
      {"multiplication and division signs", u"\u00D7", u"\u00F7", false, false, false},
      {"y with diaeresis (capital outside Latin-1)", u"\u0178", u"\u00FF", false, false, true},
      {"Latin Extended-A even/odd pair", u"\u0100", u"\u0101", false, false, true},
      {"Latin Extended-A odd/even pair", u"\u0139", u"\u013A", false, false, true},
      {"dotted capital I has no partner", u"\u0130", u"i", false, false, false},
      {"Greek with tonos", u"\u0386", u"\u03AC", false, false, true},
      {"final sigma meets sigma", u"\u03A3", u"\u03C2", false, false, true},
      {"Cyrillic", u"\u0416\u0401", u"\u0436\u0451", false, false, true},
      {"Kelvin sign is not K", u"\u212A", u"k", false, false, false},
      {"lengths differ", u"ab", u"AB ", false, false, false},
  };
  // SCOPED_TRACE puts the row name into any failure message, because one loop checks every row.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(equals_ascii_nocase(c.a, c.b), c.ascii);
    EXPECT_EQ(equals_latin1_nocase(c.a, c.b), c.latin1);
    EXPECT_EQ(equals_registry_nocase(c.a, c.b), c.registry);
    // The registry rule is checked in both argument orders, so equality must hold whichever name
    // comes first, for pairs such as capital sigma and final sigma.
    EXPECT_EQ(equals_registry_nocase(c.b, c.a), c.registry);
  }
  // Narrow texts fold ASCII only: the bytes of UTF-8 letters are compared as they are.
  EXPECT_TRUE(equals_ascii_nocase(std::string_view("Global\\Ev"), std::string_view("gLOBAL\\eV")));
  // The two byte pairs differ only in a byte above 0x7F, which ASCII folding leaves as it is, so
  // the texts stay unequal.
  EXPECT_FALSE(equals_ascii_nocase(std::string_view("\xC3\x89"), std::string_view("\xC3\xA9")));
}

TEST(CaseFoldTest, OrderIsByFoldedSmallLetters) {
  // Folding to small letters puts '_' (0x5F) before letters; folding to capitals would not.
  EXPECT_LT(qmo::sys::compare_ascii_nocase("_x", "Ax"), 0);
  EXPECT_EQ(qmo::sys::compare_ascii_nocase("Norve", "nORVE"), 0);
  // A proper prefix orders first: "ab" folds equal to the start of "abc" and is shorter.
  EXPECT_LT(qmo::sys::compare_ascii_nocase("ab", "ABC"), 0);
  // After folding, 'd' against 'c' decides the order, whatever the case of the letters.
  EXPECT_GT(qmo::sys::compare_ascii_nocase("ABD", "abc"), 0);
  EXPECT_GT(qmo::sys::compare_ascii_nocase("\xE9", "z"), 0);  // bytes compare unsigned

  std::vector<std::u16string> names = {u"\u00C9cole", u"zeta", u"Alpha", u"_x", u"\u0416", u"ALPHA2", u"\u00E9a"};
  std::sort(names.begin(), names.end(), qmo::sys::less_registry_nocase);
  const std::vector<std::u16string> expected = {u"_x", u"Alpha", u"ALPHA2", u"zeta", u"\u00E9a", u"\u00C9cole", u"\u0416"};
  EXPECT_EQ(names, expected);
}

TEST(CaseFoldTest, AffixesAndFoldedCopies) {
  EXPECT_TRUE(qmo::sys::starts_with_ascii_nocase(u"*boot1", u"*BOOT"));
  // A text shorter than the prefix never starts with it.
  EXPECT_FALSE(qmo::sys::starts_with_ascii_nocase(u"*BOO", u"*BOOT"));
  EXPECT_TRUE(qmo::sys::ends_with_ascii_nocase(std::string_view("lib/QMO.DLL"), std::string_view(".dll")));
  // Likewise, a suffix longer than the text never ends it.
  EXPECT_FALSE(qmo::sys::ends_with_ascii_nocase(std::string_view("dll"), std::string_view(".dll")));
  // Only ASCII letters are lowered; the two high bytes come through unchanged.
  EXPECT_EQ(qmo::sys::ascii_folded("Global\\\xC3\x89v"), "global\\\xC3\x89v");
  std::u16string key = u"s\1";
  qmo::sys::append_latin1_folded(key, u"K\u00C4Y\u0100");
  EXPECT_EQ(key, u"s\1k\u00E4y\u0100");
}

}  // namespace
