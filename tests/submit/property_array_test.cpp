/*
 * Round-trips submit property arrays through a flat byte buffer. basSubmitPropertyArrayToString
 * serializes an array, basStringToSubmitPropertyArraySized parses one back
 * (basStringToSubmitPropertyArray takes the size through its reserved argument), and
 * basFreeSubmitBuffer frees either result. As the size sum shows, the buffer is a 4-byte count
 * followed by entries of a 14-byte header and the value as UTF-16 with terminator. A null value
 * has no value bytes. Damaged buffers must be refused with 1392 and nothing returned, and null
 * arguments with 87.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "pelbase/submit.h"

namespace {

// Copies at most 7 units of the tag; the rest of p stays zero.
PB_SUBMIT_PROPERTY prop(const char16_t* tag, const char16_t* value) {
  PB_SUBMIT_PROPERTY p{};
  for (size_t i = 0; i < 7 && tag[i]; ++i) p.tag[i] = tag[i];
  p.value = value;
  return p;
}

TEST(PropertyArrayTest, RoundTripKeepsTagsValuesNullsAndEmpties) {
  const PB_SUBMIT_PROPERTY in[] = {prop(u"NOTE", u"K\u00E4se"), prop(u"NULL", nullptr), prop(u"EMPT", u""),
                                   prop(u"LONGTAG", u"cut")};
  uint8_t* bytes = nullptr;
  uint32_t size = 0;
  ASSERT_EQ(basSubmitPropertyArrayToString(in, 4, &bytes, &size), 0);
  // 4 + (14 + 2*5) + 14 + (14 + 2) + (14 + 2*4)
  EXPECT_EQ(size, 4u + 24u + 14u + 16u + 22u);

  PB_SUBMIT_PROPERTY* out = nullptr;
  uint32_t count = 0;
  ASSERT_EQ(basStringToSubmitPropertyArraySized(bytes, size, &out, &count), 0);
  ASSERT_EQ(count, 4u);
  EXPECT_EQ(std::u16string(out[0].tag), u"NOTE");
  EXPECT_EQ(std::u16string(out[0].value), u"K\u00E4se");
  // Null and empty values stay distinct: null comes back null, and "" comes back as an empty
  // string.
  EXPECT_EQ(out[1].value, nullptr);
  ASSERT_NE(out[2].value, nullptr);
  EXPECT_EQ(std::u16string(out[2].value), u"");
  // Tags are cut to 4 characters.
  EXPECT_EQ(std::u16string(out[3].tag), u"LONG");
  basFreeSubmitBuffer(out);

  // The reserved argument as the byte size reads the same.
  ASSERT_EQ(basStringToSubmitPropertyArray(bytes, size, &out, &count), 0);
  EXPECT_EQ(count, 4u);
  basFreeSubmitBuffer(out);
  basFreeSubmitBuffer(bytes);
}

TEST(PropertyArrayTest, RefusesWhatDoesNotFitWithNothingAllocated) {
  const PB_SUBMIT_PROPERTY in[] = {prop(u"AAAA", u"value"), prop(u"BBBB", u"x")};
  uint8_t* bytes = nullptr;
  uint32_t size = 0;
  ASSERT_EQ(basSubmitPropertyArrayToString(in, 2, &bytes, &size), 0);
  // Bytes of a valid two-entry buffer that the cases below damage.
  const std::vector<uint8_t> good(bytes, bytes + size);
  basFreeSubmitBuffer(bytes);

  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
  };
  // A copy of good with a 32-bit value written at byte offset at; offset 0 is the count, and 4 +
  // 10 is the first entry's length field.
  auto with = [&](size_t at, uint32_t v) {
    std::vector<uint8_t> b = good;
    std::memcpy(b.data() + at, &v, 4);
    return b;
  };
  std::vector<uint8_t> unterminated = good;
  unterminated[4 + 14 + 10] = 'z';  // the terminator of the first value ("value": 5 characters)
  unterminated[4 + 14 + 11] = 0;
  const Case cases[] = {
      {"shorter than the count", {1, 0}},
      {"count beyond the size", with(0, 1000)},
      {"huge count", with(0, 0xFFFFFFFFu)},
      {"length beyond the end", with(4 + 10, 1000)},
      {"huge length", with(4 + 10, 0x80000000u)},
      {"truncated entry", std::vector<uint8_t>(good.begin(), good.end() - 3)},
      {"value without terminator", unterminated},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Sentinels: a refused parse must leave both outputs untouched.
    PB_SUBMIT_PROPERTY* out = reinterpret_cast<PB_SUBMIT_PROPERTY*>(0x1);
    uint32_t count = 77;
    EXPECT_EQ(basStringToSubmitPropertyArraySized(c.bytes.data(), c.bytes.size(), &out, &count), 1392);
    EXPECT_EQ(out, reinterpret_cast<PB_SUBMIT_PROPERTY*>(0x1)) << "nothing returned";
    EXPECT_EQ(count, 77u);
  }
}

TEST(PropertyArrayTest, NullArgumentsAre87) {
  uint8_t* bytes = nullptr;
  uint32_t size = 0;
  PB_SUBMIT_PROPERTY* out = nullptr;
  uint32_t count = 0;
  const uint8_t data[4] = {};
  EXPECT_EQ(basSubmitPropertyArrayToString(nullptr, 1, &bytes, &size), 87);
  EXPECT_EQ(basSubmitPropertyArrayToString(nullptr, 0, &bytes, &size), 87);
  EXPECT_EQ(basSubmitPropertyArrayToString(nullptr, 0, nullptr, &size), 87);
  EXPECT_EQ(basStringToSubmitPropertyArray(nullptr, 0, &out, &count), 87);
  EXPECT_EQ(basStringToSubmitPropertyArraySized(data, 4, nullptr, &count), 87);
  // Four zero bytes are a count of 0 and parse, yet the returned array must still be freed.
  ASSERT_EQ(basStringToSubmitPropertyArraySized(data, 4, &out, &count), 0);
  EXPECT_EQ(count, 0u);
  basFreeSubmitBuffer(out);
}

}  // namespace
