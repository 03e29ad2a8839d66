/*
 * Checks GUID text formatting: the sixteen bytes print in array order, grouped 8-4-4-4-12, either
 * lower case and bare or upper case in braces. Random GUIDs must carry the version and variant
 * marks.
 */
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "sys/text/guid_text.h"

namespace {

using qmo::sys::guid_form;

TEST(GuidTextTest, BytesShowInTextOrderInBothForms) {
  const qmo::sys::guid_bytes g = {0x0f, 0x1e, 0x2d, 0x3c, 0x4b, 0x5a, 0x69, 0x78,
                                  0x87, 0x96, 0xa5, 0xb4, 0xc3, 0xd2, 0xe1, 0xf0};
  EXPECT_EQ(qmo::sys::guid_text(g, guid_form::bare_lower), "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0");
  EXPECT_EQ(qmo::sys::guid_text(g, guid_form::braced_upper), "{0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0}");
}

TEST(GuidTextTest, RandomGuidsCarryVersionAndVariant) {
  struct Case {
    uint8_t fill;
    const char* text;
  };
  // The all-zero and all-one fills bound the marking: byte 6 gets high nibble 4 and byte 8 top
  // bits 10, so 0x00 becomes 0x80 and 0xFF becomes 0xBF.
  const Case cases[] = {{0x00, "00000000-0000-4000-8000-000000000000"}, {0xFF, "ffffffff-ffff-4fff-bfff-ffffffffffff"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    qmo::sys::guid_bytes g;
    g.fill(c.fill);
    qmo::sys::mark_random_guid(g);
    EXPECT_EQ(qmo::sys::guid_text(g, guid_form::bare_lower), c.text);
  }
  std::string a, b;
  ASSERT_EQ(qmo::sys::random_guid_text(guid_form::braced_upper, a), 0u);
  ASSERT_EQ(qmo::sys::random_guid_text(guid_form::braced_upper, b), 0u);
  // The two draws must differ, and the pattern demands the 4 and one of 8, 9, A or B in the marked
  // places.
  EXPECT_NE(a, b);
  EXPECT_TRUE(std::regex_match(a, std::regex("\\{[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}\\}")))
      << a;
}

}  // namespace
