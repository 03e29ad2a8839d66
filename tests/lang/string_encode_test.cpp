/*
 * Tests strEncode and strDecode, which turn a text into Base64 of its UTF-16 units behind a
 * two-character marker and back. Both calls take the output's room in units through the capacity
 * pointer and return the units used or needed, counting the terminator. The tests pin that size
 * protocol, the codes for refused inputs and the malformed Base64 that decoding still accepts.
 */
#include <gtest/gtest.h>

#include <string>

#include "pelbase/protect.h"

namespace {

// On success the capacity comes back as the written length plus one for the terminator.
std::u16string encode(const std::u16string& text) {
  char16_t out[512];
  uint32_t cap = 512;
  EXPECT_EQ(strEncode(out, text.c_str(), &cap), 0);
  EXPECT_EQ(cap, std::u16string(out).size() + 1);
  return out;
}

TEST(StrEncodeTest, EncodesBehindTheMarkerAndRoundTrips) {
  struct Case {
    const char* name;
    std::u16string text;
    std::u16string encoded;
  };
  const Case cases[] = {
      {"one unit", u"A", u"b?QQA="},
      {"two units", u"AB", u"b?QQBCAA=="},
      {"three units", u"abc", u"b?YQBiAGMA"},
      {"non-ASCII and surrogates", u"\u00e9\U0001F600", u"b?6QA92ADe"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(encode(c.text), c.encoded);
    char16_t out[64];
    uint32_t cap = 64;
    ASSERT_EQ(strDecode(out, c.encoded.c_str(), &cap), 0);
    EXPECT_EQ(std::u16string(out), c.text);
    EXPECT_EQ(cap, c.text.size() + 1);
  }
  // 3000 units are 6000 bytes, 8000 Base64 characters and, with the marker and terminator, 8003
  // units, so 8192 units are enough; decoding back into big is possible because encoded holds a
  // copy.
  const std::u16string long_text(3000, u'\u20ac');
  char16_t big[8192];
  uint32_t cap = 8192;
  ASSERT_EQ(strEncode(big, long_text.c_str(), &cap), 0);
  const std::u16string encoded(big);
  cap = 8192;
  ASSERT_EQ(strDecode(big, encoded.c_str(), &cap), 0);
  EXPECT_EQ(std::u16string(big), long_text);
}

TEST(StrEncodeTest, SizeProtocol) {
  char16_t out[8];
  std::fill(std::begin(out), std::end(out), u'#');
  uint32_t cap = 6;
  // One unit is two bytes, four Base64 characters plus the two-character marker, so six units and
  // a terminator: capacity 6 is one short, and the call reports 7 and writes nothing.
  EXPECT_EQ(strEncode(out, u"A", &cap), 122);
  EXPECT_EQ(cap, 7u);
  EXPECT_EQ(out[0], u'#') << "left untouched on 122";
  EXPECT_EQ(strEncode(out, u"A", &cap), 0);
  EXPECT_EQ(std::u16string(out), u"b?QQA=");

  // Decoding needs the text's units plus the terminator, so 2 fits one unit and 1 fails with the
  // needed 2.
  cap = 2;
  EXPECT_EQ(strDecode(out, u"b?QQA=", &cap), 0) << "one unit and the terminator fit";
  cap = 1;
  out[0] = u'#';
  EXPECT_EQ(strDecode(out, u"b?QQA=", &cap), 122);
  EXPECT_EQ(cap, 2u);
  EXPECT_EQ(out[0], u'#');
}

TEST(StrEncodeTest, BadArgumentsAndBadTexts) {
  struct Case {
    const char* name;
    bool decode;
    const char16_t* text;
    uint32_t capacity;
    int32_t code;
  };
  const Case cases[] = {
      {"encode null text", false, nullptr, 16, 87},
      {"encode empty text", false, u"", 16, 87},
      {"encode capacity 2", false, u"A", 2, 87},
      {"decode null text", true, nullptr, 16, 87},
      {"decode empty text", true, u"", 16, 87},
      {"decode without marker", true, u"QQA=", 16, 1392},
      {"decode other marker", true, u"c?QQA=", 16, 1392},
      {"decode marker alone, one char", true, u"b", 16, 1392},
      {"decode wrong length", true, u"b?QQA", 16, 1392},
      {"decode wrong length 2", true, u"b?QQA=Q", 16, 1392},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Only out[0] starts as '#', so the check after the call shows whether the first unit was
    // emptied.
    char16_t out[16] = {u'#'};
    uint32_t cap = c.capacity;
    EXPECT_EQ(c.decode ? strDecode(out, c.text, &cap) : strEncode(out, c.text, &cap), c.code);
    // Unlike the 122 case, a refused argument or text sets the capacity to 0 and empties the
    // output.
    EXPECT_EQ(cap, 0u);
    EXPECT_EQ(out[0], 0) << "emptied on " << c.code;
  }
  uint32_t cap = 16;
  EXPECT_EQ(strEncode(nullptr, u"A", &cap), 87);
  EXPECT_EQ(strEncode(nullptr, u"A", nullptr), 87);
  EXPECT_EQ(strDecode(nullptr, u"b?QQA=", nullptr), 87);
}

TEST(StrDecodeTest, ForgivingBase64Rules) {
  struct Case {
    const char* name;
    std::u16string encoded;
    std::u16string text;
  };
  // The marker's case is ignored and the Base64 length must be a multiple of four, but bad
  // characters and inner padding read as zero bits and a trailing half unit is dropped.
  const Case cases[] = {
      {"upper-case marker", u"B?QQA=", u"A"},
      {"marker alone is the empty text", u"b?", u""},
      {"odd byte count ends after the last whole unit", u"b?QUI=", u"\u4241"},
      {"odd byte count drops the half unit", u"b?QUJD", u"\u4241"},
      {"characters outside the alphabet count as zero bits", u"b?QQ*=", u"A"},
      {"padding before the last group counts as zero bits", u"b?QQA=QQA=", u"A\u4100"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    char16_t out[16];
    uint32_t cap = 16;
    ASSERT_EQ(strDecode(out, c.encoded.c_str(), &cap), 0);
    EXPECT_EQ(std::u16string(out), c.text);
  }
}

}  // namespace
