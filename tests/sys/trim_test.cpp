/*
 * Checks that trim removes only characters of the given set, from both ends, keeping inner and
 * unlisted ones such as a leading newline. trim_front and trim_back each take a set of their own,
 * for char16_t text and string views alike.
 */
#include <gtest/gtest.h>

#include <string>

#include "sys/text/trim.h"

namespace {

TEST(TrimTest, RemovesOnlyTheNamedBlanksAtTheEnds) {
  struct Case {
    const char* text;
    const char* trimmed;
  };
  const Case cases[] = {
      {" \tkey = v \r\v\f", "key = v"}, {"x", "x"}, {"", ""}, {" \t\r ", ""}, {"a\nb ", "a\nb"}, {"\n a", "\n a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(qmo::sys::trim(c.text, qmo::sys::kLineBlanks), c.trimmed);
  }
  // Another set, and the two ends with sets of their own.
  EXPECT_EQ(qmo::sys::trim(u"\t\"a b\" \r", qmo::sys::kSpaceTab), u"\"a b\" \r");
  EXPECT_EQ(qmo::sys::trim_back(qmo::sys::trim_front(u"\uFEFF x \r \r", u" \uFEFF"), u" \r"), u"x");
  EXPECT_EQ(qmo::sys::trim_front(std::string_view("  "), " "), "");
}

}  // namespace
