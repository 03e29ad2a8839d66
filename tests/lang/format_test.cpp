// Formatting of versions, labels, byte counts, system names, friendly names, and elision to a width.
// Most tests run against a small string table of their own (fmt::scoped_string_source), so that the
// rules for present and missing texts show without a language module.
#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "base/text.h"
#include "common/test_support.h"
#include "lang/format.h"
#include "lang/format_measure.h"
#include "lang/format_printf.h"
#include "lang/format_strings.h"
#include "pelbase/format.h"

namespace {

using qmo::to_narrow;
using qmo::to_wide;
namespace fmt = qmo::lang::fmt;

// The test's string table: the base module's texts, a second module, the unit-label cache, and
// counters that show what was asked for.
struct table_state {
  // Texts the base module answers, keyed by string id. FormatTest fills it with kEnglish, and
  // single tests erase or add ids to show what happens when a text is missing or replaced.
  std::map<uint32_t, std::u16string> base;
  // Texts of the second module. table_load_from reads them only when the module handle equals
  // other_module().
  std::map<uint32_t, std::u16string> other;
  // When false, table_open returns null without counting. SystemNamesFollowTheTables uses this to
  // get a system name built from numbers alone.
  bool base_module_loadable = true;
  // Unit-label slots read by table_cached and written by table_store. An empty slot counts as a
  // miss, so clearing a slot forces the label to be loaded from the table again.
  std::u16string cache[5];
  // Counts every table_load call, hit or miss, but not table_load_from calls. The byte-count test
  // compares it before and after a call to show that a cached label was used.
  int loads = 0;
  // Together with closed, lets the system-name test check that every module table_open handed out
  // was closed again.
  int opened = 0;
  int closed = 0;
};
// The callbacks are plain functions with no context argument, so they reach the fixture's table
// through this global. FormatTest sets it in make_source and clears it in its destructor, so only
// tests built on FormatTest may reach these callbacks.
table_state* state = nullptr;

// The address of this constant serves as a handle no other module has. The const_cast only
// produces a void*; nothing is written through it.
constexpr int kOtherModule = 7;
void* other_module() { return const_cast<int*>(&kOtherModule); }
// Its address is the handle table_open gives for the base module.
int kBaseModule = 0;

// Looks the id up in base only. On a miss it returns false and leaves text as it was.
bool table_load(uint32_t id, std::u16string& text) {
  ++state->loads;
  auto it = state->base.find(id);
  if (it == state->base.end()) return false;
  text = it->second;
  return true;
}
// Any handle other than other_module(), null included, reads the base texts. This is why a null
// module in the detection test finds no 6224 and fails.
bool table_load_from(void* module, uint32_t id, std::u16string& text) {
  const auto& t = module == other_module() ? state->other : state->base;
  auto it = t.find(id);
  if (it == t.end()) return false;
  text = it->second;
  return true;
}
void* table_open() {
  if (!state->base_module_loadable) return nullptr;
  ++state->opened;
  return &kBaseModule;
}
void table_close(void*) { ++state->closed; }
// Copies slot i into label and reports a hit only for a non-empty label.
bool table_cached(size_t i, std::u16string& label) {
  label = state->cache[i];
  return !label.empty();
}
void table_store(size_t i, const std::u16string& label) { state->cache[i] = label; }

// Ids 50–70 feed the system names, 150–153 the scan-target names, 11 and 200–209 the task names,
// and 4106 and 4306 the shield names. Templates such as "NT %d.%d %s" are expanded by the code
// under test.
const std::map<uint32_t, std::u16string> kEnglish = {
    {11, u"Custom scan"},
    {50, u"NT %d.%d %s"},
    {51, u"W2K %s (%s)"},
    {52, u"C95"},
    {53, u"C95 SP1"},
    {54, u"C95 OSR2"},
    {55, u"C98"},
    {56, u"C98 SE"},
    {57, u"Other"},
    {58, u"n/a"},
    {59, u"CMe"},
    {60, u"XP %s (%s)"},
    {61, u"Vista %s (%s)"},
    {62, u"Seven %s (%s)"},
    {63, u"Eight %s (%s)"},
    {64, u"Eight.1 %s (%s)"},
    {65, u"Ten %s (%s)"},
    {68, u"Workstation"},
    {69, u"Server"},
    {70, u"2003 %s (%s)"},
    {150, u"MBR of disk %d"},
    {151, u"Boot sector of %s"},
    {153, u"Process %u (%s) %llX/%llX"},
    {200, u"Screen saver scan"},
    {201, u"Full scan"},
    {202, u"Quick scan"},
    {209, u"Startup scan"},
    {4106, u"Web Guard"},
    {4306, u"Sensitive Data Guard"},
};

class FormatTest : public ::testing::Test {
 protected:
  // table_ is declared before source_, so it is already constructed when make_source writes to it.
  // Swapping the two declarations would fill a table that does not exist yet.
  FormatTest() : source_(make_source()) {}
  // Clears the global so that no later test reaches the table of a fixture that is gone.
  ~FormatTest() override { state = nullptr; }

  // Fills the base texts and points the global at this fixture's table before handing out the
  // callbacks. The returned set is held by source_ for the whole test.
  fmt::string_source make_source() {
    table_.base = kEnglish;
    state = &table_;
    return fmt::string_source{table_load, table_load_from, table_open, table_close, table_cached, table_store};
  }

  table_state table_;
  fmt::scoped_string_source source_;
};

// to_narrow yields UTF-8, as the expected "K\xC3\xA4se" strings show. This wrapper lets tests
// compare a terminated char16_t buffer with a plain string.
std::string narrow(const char16_t* text) { return to_narrow(std::u16string(text)); }

// Runs `fill` with every capacity from 1 to `max` on a buffer guarded on both sides, and checks that
// nothing is written outside the capacity and the output is terminated inside it.
template <typename Fill>
void expect_bounded(size_t max, Fill fill) {
  for (size_t capacity = 1; capacity <= max; ++capacity) {
    SCOPED_TRACE("capacity " + std::to_string(capacity));
    // Layout: four guard units, the writable area, then four more guard units. For capacity 3 the
    // vector has 11 units, fill may write indices 4–6, and indices 0–3 and 7–10 must stay '#'.
    std::vector<char16_t> buffer(capacity + 8, u'#');
    fill(buffer.data() + 4, capacity);
    for (size_t i = 0; i < 4; ++i) ASSERT_EQ(buffer[i], u'#');
    for (size_t i = 4 + capacity; i < buffer.size(); ++i) ASSERT_EQ(buffer[i], u'#');
    bool terminated = false;
    // Passes if a terminator appears anywhere among the first capacity units, not necessarily at
    // the end.
    for (size_t i = 0; i < capacity; ++i) terminated = terminated || buffer[4 + i] == 0;
    ASSERT_TRUE(terminated);
  }
}

TEST(FormatPrintfTest, ExpandsTemplatesAndNeverFailsOnBadOnes) {
  struct Case {
    const char* name;
    std::u16string templ;
    std::vector<qmo::lang::format_arg> args;
    std::string expected;
  };
  // ä narrows to the two bytes C3 A4. So "%.2s" giving "K\xC3\xA4" shows that precision counts
  // UTF-16 units, not output bytes.
  const std::u16string name = u"K\u00E4se";
  // Plain %x and %lu take 32 bits, so 0x1FFFFFFFF prints ffffffff and 0x100000005 prints 5; ll and
  // I64 take all 64 bits. A missing or wrongly typed argument prints as 0, an empty text or
  // 0.000000 rather than failing. An unknown conversion is copied literally. A width of 99999 is
  // capped so the output is 1024 characters.
  const Case cases[] = {
      {"integers", u"%d %u %x %X %o", {int32_t{-5}, uint32_t{7}, uint32_t{255}, uint32_t{255}, uint32_t{8}}, "-5 7 ff FF 10"},
      {"64-bit sizes", u"%llx %I64X %lld", {uint64_t{0x1234567890}, uint64_t{0xABCDEF012345}, int64_t{-1}}, "1234567890 ABCDEF012345 -1"},
      {"32-bit size cuts", u"%x %lu", {uint64_t{0x1FFFFFFFF}, uint64_t{0x100000005}}, "ffffffff 5"},
      {"width and zero fill", u"[%06x] [%5d] [%-4u]", {uint32_t{0xab}, int32_t{42}, uint32_t{7}}, "[0000ab] [   42] [7   ]"},
      {"wide texts", u"%s|%ls|%S|%.2s|%5s", {name, name, name, name, u"ab"}, "K\xC3\xA4se|K\xC3\xA4se|K\xC3\xA4se|K\xC3\xA4|   ab"},
      {"star width", u"[%*d]", {int32_t{4}, int32_t{7}}, "[   7]"},
      {"real", u"%1.1f", {1.5}, "1.5"},
      {"percent and char", u"100%% %c", {uint32_t{'x'}}, "100% x"},
      {"missing arguments", u"%d %s %f", {}, "0  0.000000"},
      {"wrong kinds", u"%d %s", {u"text", int32_t{3}}, "0 "},
      {"unknown conversion", u"%k %", {}, "%k %"},
      {"huge width capped", u"%99999d", {int32_t{1}}, std::string(1023, ' ') + "1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::u16string out;
    // format_text takes a braced list, so each argument count is spelt out. The default branch
    // passes exactly five arguments, which only the "integers" case has.
    switch (c.args.size()) {
      case 0: out = qmo::lang::format_text(c.templ, {}); break;
      case 1: out = qmo::lang::format_text(c.templ, {c.args[0]}); break;
      case 2: out = qmo::lang::format_text(c.templ, {c.args[0], c.args[1]}); break;
      case 3: out = qmo::lang::format_text(c.templ, {c.args[0], c.args[1], c.args[2]}); break;
      case 4: out = qmo::lang::format_text(c.templ, {c.args[0], c.args[1], c.args[2], c.args[3]}); break;
      default: out = qmo::lang::format_text(c.templ, {c.args[0], c.args[1], c.args[2], c.args[3], c.args[4]}); break;
    }
    EXPECT_EQ(to_narrow(out), c.expected);
  }
}

TEST_F(FormatTest, VersionToStringAndBack) {
  char16_t out[64];
  struct Case {
    uint32_t high, low;
    const char* expected;
  };
  // high and low each hold two 16-bit parts: 0x00010002 and 0x00030004 give 1.2.3.4. An all-zero
  // version prints text 58 instead of numbers.
  const Case cases[] = {
      {0x00010002, 0x00030004, "1.2.3.4"},
      {0xFFFFFFFF, 0xFFFFFFFF, "65535.65535.65535.65535"},
      {0, 1, "0.0.0.1"},
      {0, 0, "n/a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    // The return value is the length written, without the terminator.
    EXPECT_EQ(basVersion2String(out, 64, c.high, c.low), static_cast<int32_t>(strlen(c.expected)));
    EXPECT_EQ(narrow(out), c.expected);
  }
  // Without text 58 the zero version produces an empty string of length 0.
  table_.base.erase(58);
  EXPECT_EQ(basVersion2String(out, 64, 0, 0), 0);
  EXPECT_EQ(narrow(out), "");
  EXPECT_EQ(basVersion2String(out, 4, 0x00010002, 0x00030004), 3);
  EXPECT_EQ(narrow(out), "1.2");
  // A null buffer and a zero capacity both return 87.
  EXPECT_EQ(basVersion2String(nullptr, 4, 1, 1), 87);
  EXPECT_EQ(basVersion2String(out, 0, 1, 1), 87);
}

TEST(FormatVersionTest, ParsesFourPartVersions) {
  struct Case {
    const char16_t* text;
    bool ok;
    uint32_t high, low;
  };
  // Anything after the fourth part is ignored. A part above 65535, an empty part, a non-digit, a
  // leading space or fewer than four parts fail. On failure the parts read before the bad one stay
  // set: "1.2.3" leaves high 0x00010002 and low 0x00030000.
  const Case cases[] = {
      {u"1.2.3.4", true, 0x00010002, 0x00030004},
      {u"65535.65535.65535.65535", true, 0xFFFFFFFF, 0xFFFFFFFF},
      {u"1.2.3.4.5", true, 0x00010002, 0x00030004},
      {u"1.2.3.4.x", true, 0x00010002, 0x00030004},
      {u"65536.0.0.0", false, 0, 0},
      {u"1.2.3", false, 0x00010002, 0x00030000},
      {u"1..2.3.4", false, 0x00010000, 0},
      {u"1.2.3..4", false, 0x00010002, 0x00030000},
      {u"1.2.3.", false, 0x00010002, 0x00030000},
      {u"1.2a.3.4", false, 0x00010000, 0},
      {u"4294967297.0.0.0", false, 0, 0},  // would wrap to 1 in 32 bits
      {u"1.2.3.4294967297", false, 0x00010002, 0x00030000},
      {u"", false, 0, 0},
      {u" 1.2.3.4", false, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(to_narrow(c.text));
    // Starting from 99 shows that both outputs are written on every call, failing ones included.
    uint32_t high = 99, low = 99;
    EXPECT_EQ(basString2Version(c.text, &high, &low), c.ok);
    EXPECT_EQ(high, c.high);
    EXPECT_EQ(low, c.low);
  }
  // A null text fails and still sets high to 0. The low output may be null.
  uint32_t high = 5;
  EXPECT_FALSE(basString2Version(nullptr, &high, nullptr));
  EXPECT_EQ(high, 0u);
}

TEST(FormatVersionTest, ReadsDefinitionVersionsAsHexPairs) {
  struct Case {
    const char16_t* text;
    uint32_t first, second;
  };
  // Each side is read as hex with an optional 0x prefix and leading spaces. A missing or
  // unreadable side becomes 0, and a second side wider than 32 bits becomes 0xffffffff. The call
  // returns true for every case here, the empty text included.
  const Case cases[] = {
      {u"1a2b3c-4d", 0x1a2b3c, 0x4d},
      {u"0x10-0X20", 0x10, 0x20},
      {u"  ff- 7", 0xff, 7},
      {u"ff", 0xff, 0},
      {u"ff 7", 0xff, 0},
      {u"zz-7", 0, 0},
      {u"12-", 0x12, 0},
      {u"1-ffffffffff", 1, 0xffffffff},
      {u"", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(to_narrow(c.text));
    uint32_t first = 9, second = 9;
    // The sentinel 9 in both outputs shows that they are overwritten even for text that cannot be
    // read.
    EXPECT_TRUE(basVPSString2Version(c.text, &first, &second));
    EXPECT_EQ(first, c.first);
    EXPECT_EQ(second, c.second);
  }
}

TEST(FormatDateTest, ReadsOrderAndSeparatorFromDateFormats) {
  struct Case {
    const char* format;
    int order;
    char16_t separator;
  };
  // order is 0 for month-day-year, 1 for day-month-year and 2 for year-month-day. The separator
  // falls back to '/' when the gaps differ, are longer than one character, are marks, or when a
  // numeric month or day is missing; a format with no numeric month also falls back to order 0.
  const Case cases[] = {
      {"%m/%d/%y", 0, u'/'},   // C, en_US
      {"%d.%m.%Y", 1, u'.'},   // de_DE
      {"%d/%m/%Y", 1, u'/'},   // en_GB
      {"%Y-%m-%d", 2, u'-'},   // sv_SE
      {"%F", 2, u'-'},
      {"%D", 0, u'/'},
      {"%e.%-m.%Y", 1, u'.'},
      {"%Y. %m. %d.", 2, u'/'},  // separator of two characters
      {"%Y\xE5\xB9\xB4%m\xE6\x9C\x88%d\xE6\x97\xA5", 2, u'/'},  // zh_CN, ja_JP: marks, no separator
      {"%Y\xE5\xB9\xB4%m\xE6\x9C\x88", 0, u'/'},                    // no day
      {"%d.%m/%Y", 1, u'/'},                                            // two different gaps
      {"%d-%m-%Y extra", 1, u'-'},
      {"%d %B %Y", 0, u'/'},  // no numeric month
      {"", 0, u'/'},
      {"%H:%M", 0, u'/'},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.format);
    const auto f = fmt::parse_date_format(c.format);
    EXPECT_EQ(f.order, c.order);
    EXPECT_EQ(f.separator, c.separator);
  }
}

// Sets TZ for one scope and calls tzset so that time conversion sees the change at once. The
// destructor restores the old value, or unsets TZ if it was unset, and calls tzset again.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* tz) {
    // The comma operator makes both assignments happen only when TZ was already set.
    if (const char* old = getenv("TZ")) old_ = old, had_ = true;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~ScopedTimeZone() {
    had_ ? setenv("TZ", old_.c_str(), 1) : unsetenv("TZ");
    tzset();
  }

 private:
  std::string old_;
  bool had_ = false;
};

// A null value unsets the variable for the scope. Only the name pointer is kept, so the name must
// outlive the object; string literals do.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = getenv(name)) old_ = old, had_ = true;
    value ? setenv(name, value, 1) : unsetenv(name);
  }
  ~ScopedEnv() { had_ ? setenv(name_, old_.c_str(), 1) : unsetenv(name_); }

 private:
  const char* name_;
  std::string old_;
  bool had_ = false;
};

// newlocale fails for a locale that is not installed. A locale it does create is freed at once,
// since only its existence matters.
bool locale_installed(const char* name) {
  locale_t l = newlocale(LC_ALL_MASK, name, static_cast<locale_t>(0));
  if (l) freelocale(l);
  return l != static_cast<locale_t>(0);
}

// The date of a label is written in the user's locale (the environment), whatever locale the
// interface language gave the calling thread; locales that write year, month and day marks give a
// numeric date with "/".
TEST(FormatDateTest, LabelDateFollowsTheUsersLocaleNotTheInterfaceLanguage) {
  // UTC fixes the calendar date of the stamp whatever the machine's own zone is.
  ScopedTimeZone utc("UTC");
  const int64_t stamp = 1699920000 + 3600;  // 2023-11-14 01:00 UTC
  struct Case {
    const char* user;    // the user's locale (LC_ALL of the environment)
    const char* thread;  // the interface language's locale on the calling thread
    const char* expected;
  };
  const Case cases[] = {
      {"de_DE.UTF-8", "en_US.UTF-8", "14.11.2023"}, {"en_US.UTF-8", "de_DE.UTF-8", "11/14/2023"},
      {"zh_CN.UTF-8", "zh_CN.UTF-8", "2023/11/14"}, {"zh_TW.UTF-8", "zh_TW.UTF-8", "2023/11/14"},
      {"ja_JP.UTF-8", "ja_JP.UTF-8", "2023/11/14"}, {"ja_JP.UTF-8", "de_DE.UTF-8", "2023/11/14"},
      {"C", "de_DE.UTF-8", "11/14/2023"},
  };
  int ran = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.user) + " on a " + c.thread + " thread");
    // Each case needs both locales, so cases are skipped one by one rather than failing.
    if (!locale_installed(c.user) || !locale_installed(c.thread)) {
      std::printf("skipped: %s or %s is not installed\n", c.user, c.thread);
      continue;
    }
    ++ran;
    // The user's locale comes from LC_ALL in the environment, while uselocale below sets the
    // thread's locale. The expected dates follow the first: a de_DE user on an en_US thread gets
    // "14.11.2023".
    ScopedEnv all("LC_ALL", c.user);
    locale_t thread = newlocale(LC_ALL_MASK, c.thread, static_cast<locale_t>(0));
    locale_t previous = uselocale(thread);
    char16_t out[64];
    const int32_t n = basVPS2Label(0x1a2b, 0x4d, stamp, out, 64, PB_VPS_DATE_ONLY);
    // The thread goes back to its previous locale before the new one is freed, since freeing a
    // locale still in use on the thread is undefined.
    uselocale(previous);
    freelocale(thread);
    EXPECT_EQ(narrow(out), c.expected);
    EXPECT_EQ(n, static_cast<int32_t>(strlen(c.expected)));
  }
  {
    // A locale that is not installed leaves the default: month first with '/'.
    ScopedEnv all("LC_ALL", "xx_NOWHERE.UTF-8");
    const auto f = fmt::user_date_format();
    EXPECT_EQ(f.order, 0) << "a locale that is not installed cannot be read";
    EXPECT_EQ(f.separator, u'/');
  }
  // The test is skipped only when no case ran, so a partly installed machine still checks what it
  // can.
  if (ran == 0) GTEST_SKIP() << "none of the locales is installed (scripts/deps.sh generates them)";
}

TEST_F(FormatTest, DefinitionLabelsFollowFlagsAndDateOrder) {
  ScopedTimeZone utc("UTC");
  const int64_t stamp = 1709251200 + 3600;  // 2024-03-01 01:00 UTC
  const fmt::date_format us{0, u'/'}, de{1, u'.'}, iso{2, u'-'};
  struct Case {
    const char* name;
    uint32_t first, second;
    uint32_t flags;
    fmt::date_format format;
    const char* expected;
  };
  // first prints as at least six zero-padded hex digits (0x1a2b becomes 001a2b) and second as
  // plain hex. PB_VPS_NO_DATE overrides PB_VPS_DATE_ONLY. PB_VPS_NO_YEAR turns year-first into
  // month-first ("03-01"), and an unknown order such as 7 falls back to month first. A 0,0 pair
  // gives text 58.
  const Case cases[] = {
      {"label", 0x1a2b, 0x4d, 0, us, "001a2b-4d, 03/01/2024"},
      {"day first", 0x1a2b, 0x4d, 0, de, "001a2b-4d, 01.03.2024"},
      {"year first", 0x1a2b, 0x4d, 0, iso, "001a2b-4d, 2024-03-01"},
      {"two-digit year", 0x1a2b, 0x4d, PB_VPS_TWO_DIGIT_YEAR, iso, "001a2b-4d, 24-03-01"},
      {"date only", 0x1a2b, 0x4d, PB_VPS_DATE_ONLY, de, "01.03.2024"},
      {"no date wins", 0x1a2b, 0x4d, PB_VPS_NO_DATE | PB_VPS_DATE_ONLY, de, "001a2b-4d"},
      {"no year, month first", 1, 2, PB_VPS_NO_YEAR | PB_VPS_DATE_ONLY, iso, "03-01"},
      {"no year, day first", 1, 2, PB_VPS_NO_YEAR | PB_VPS_DATE_ONLY, de, "01.03"},
      {"unknown order", 1, 2, PB_VPS_DATE_ONLY, {7, u'/'}, "03/01/2024"},
      {"missing", 0, 0, 0, us, "n/a"},
      {"wide numbers", 0x12345678, 0xffffffff, PB_VPS_NO_DATE, us, "12345678-ffffffff"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    char16_t out[300];
    EXPECT_EQ(fmt::vps_label(c.first, c.second, stamp, out, 300, c.flags, c.format), strlen(c.expected));
    EXPECT_EQ(narrow(out), c.expected);
  }
  char16_t out[300];
  // A time the C library cannot convert leaves the date empty.
  fmt::vps_label(1, 2, INT64_MAX, out, 300, 0, us);
  // INT64_MAX cannot be converted to a calendar time, so the ", " stays and the date after it is
  // empty.
  EXPECT_EQ(narrow(out), "000001-2, ");
  expect_bounded(30, [&](char16_t* buffer, size_t capacity) {
    fmt::vps_label(0x1a2b, 0x4d, stamp, buffer, capacity, 0, de);
  });
}

TEST_F(FormatTest, ByteCountsPickTheUnitAndUseTheLabels) {
  struct Case {
    int64_t value;
    const char* expected;
  };
  // Values up to 1024 stay in bytes and the next value switches to KB: 1025/1024 prints as 1.0. TB
  // is the largest unit, so 5<<50 is 5120 TB and INT64_MAX, nearly 2^63 bytes, is 2^23 = 8388608
  // TB. Negative values stay in bytes.
  const Case cases[] = {
      {0, "0.0 B"},
      {1024, "1024.0 B"},
      {1025, "1.0 KB"},
      {1536, "1.5 KB"},
      {int64_t{5} << 50, "5120.0 TB"},
      {int64_t{3} << 30, "3.0 GB"},
      {-5000, "-5000.0 B"},
      {INT64_MAX, "8388608.0 TB"},
  };
  char16_t out[64];
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(basFormatNumber(c.value, out, 64), static_cast<int32_t>(strlen(c.expected)));
    EXPECT_EQ(narrow(out), c.expected);
  }
  // Labels come from the table once and are served from the cache afterwards.
  table_.base[121] = u"KiB-long-label-over-fifteen";
  // Slot 1 holds the label for values in the kilobyte range, filled by the earlier calls. Clearing
  // it makes the next call read id 121 from the table.
  table_.cache[1].clear();
  basFormatNumber(2048, out, 64);
  EXPECT_EQ(narrow(out), "2.0 KiB-long-label-");
  // An unchanged load count after formatting 4096 shows that the second label came from the cache.
  const int loads = table_.loads;
  basFormatNumber(4096, out, 64);
  EXPECT_EQ(table_.loads, loads);
  expect_bounded(12, [](char16_t* b, size_t cap) { basFormatNumber(123456789, b, static_cast<uint32_t>(cap)); });
}

// Unlike the label dates, the decimal point follows the calling thread's locale set by uselocale.
TEST_F(FormatTest, ByteCountsUseTheLocaleDecimalPoint) {
  locale_t german = newlocale(LC_ALL_MASK, "de_DE.UTF-8", nullptr);
  // GTEST_SKIP returns from the test, so a null locale is never passed to uselocale.
  if (german == nullptr) GTEST_SKIP() << "de_DE.UTF-8 is not installed";
  locale_t previous = uselocale(german);
  char16_t out[32];
  basFormatNumber(1536, out, 32);
  uselocale(previous);
  freelocale(german);
  EXPECT_EQ(narrow(out), "1,5 KB");
}

TEST(FormatSubstitutionTest, ReplacesUntilDoneOrOutOfRoom) {
  struct Case {
    const char* name;
    std::u16string text;
    uint32_t capacity;
    std::u16string pattern, replacement;
    std::string expected;
    ptrdiff_t left_at;  // -1: everything replaced
  };
  // Replacement repeats until no occurrence is left or the next one would not fit with its
  // terminator. The result points at the first occurrence left, or is null. "aab" becomes "ab" and
  // then "b". In "out of room", "a<>b-c" fills 6 of 7 units, so the second "-" stays at index 4.
  // Replacing "x" with "xx" in 8 units stops at seven x's with the occurrence at 0. A replacement
  // equal to the pattern, or an empty pattern, ends at once.
  const Case cases[] = {
      {"every occurrence", u"a-b-c", 32, u"-", u"+", "a+b+c", -1},
      {"grows", u"a-b", 32, u"-", u"<+>", "a<+>b", -1},
      {"shrinks", u"a<->b<->c", 32, u"<->", u"", "abc", -1},
      {"absent", u"abc", 32, u"x", u"y", "abc", -1},
      {"created occurrence replaced", u"aab", 32, u"ab", u"b", "b", -1},
      {"out of room", u"a-b-c", 7, u"-", u"<>", "a<>b-c", 4},
      {"exact fit refused", u"ab", 3, u"b", u"cd", "ab", 1},
      {"replacement holds the pattern", u"x", 8, u"x", u"xx", "xxxxxxx", 0},
      {"equal replacement ends", u"a-b", 8, u"-", u"-", "a-b", -1},
      {"empty pattern ends", u"abc", 8, u"", u"z", "abc", -1},
      {"same length rewrite", u"aaab", 16, u"ab", u"ba", "baaa", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Filling with '#' makes a missing terminator show up in the narrowed result.
    std::vector<char16_t> buffer(c.capacity, u'#');
    std::copy(c.text.begin(), c.text.end(), buffer.begin());
    buffer[c.text.size()] = 0;
    char16_t* left = basChangeSubStr(buffer.data(), c.capacity, c.pattern.c_str(), c.replacement.c_str());
    EXPECT_EQ(narrow(buffer.data()), c.expected);
    EXPECT_EQ(left ? left - buffer.data() : -1, c.left_at);
  }
  // A text without a terminator is cut to fit before anything else.
  char16_t raw[4] = {u'a', u'b', u'c', u'd'};
  EXPECT_EQ(basChangeSubStr(raw, 4, u"b", u"B"), nullptr);
  EXPECT_EQ(narrow(raw), "aBc");
  // The pattern may lie inside the text itself.
  char16_t self[16] = u"abab";
  EXPECT_EQ(basChangeSubStr(self, 16, self + 2, u"x"), nullptr);
  EXPECT_EQ(narrow(self), "xx");
  EXPECT_EQ(basChangeSubStr(nullptr, 4, u"a", u"b"), nullptr);
}

TEST(FormatPathTest, JoinsFolderAndName) {
  struct Case {
    const char* name;
    std::u16string folder, file;
    uint32_t capacity;
    std::string expected;
    uint32_t result;
  };
  // The result is the index where the name starts in the joined text: 9 for "/opt/app/", 8 for
  // "C:\dir\/", 0 for an empty folder. It keeps that value even when the name is cut or the folder
  // itself does not fit and the output is left empty. Only '/' counts as a separator, so a
  // trailing backslash still gets a '/'.
  const Case cases[] = {
      {"join", u"/opt/app", u"file.txt", 64, "/opt/app/file.txt", 9},
      {"folder with separator", u"/opt/app/", u"file.txt", 64, "/opt/app/file.txt", 9},
      {"empty folder", u"", u"file.txt", 64, "file.txt", 0},
      {"name cut", u"/opt", u"file.txt", 9, "/opt/fil", 5},
      {"only the separator fits", u"/opt", u"x", 6, "/opt/", 5},
      {"folder does not fit", u"/opt/app", u"x", 9, "", 9},
      {"backslash is no separator here", u"C:\\dir\\", u"f", 32, "C:\\dir\\/f", 8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<char16_t> out(c.capacity, u'#');
    EXPECT_EQ(basCreatePath(c.folder.c_str(), c.file.c_str(), out.data(), c.capacity), c.result);
    EXPECT_EQ(narrow(out.data()), c.expected);
  }
  // Folder and output may be the same buffer.
  char16_t same[32] = u"/var/lib";
  EXPECT_EQ(basCreatePath(same, u"state", same, 32), 9u);
  EXPECT_EQ(narrow(same), "/var/lib/state");
  // A null folder returns the capacity, 32.
  EXPECT_EQ(basCreatePath(nullptr, u"x", same, 32), 32u);
}

TEST_F(FormatTest, FriendlyNamesOfScanTargets) {
  struct Case {
    const char* name;
    std::u16string target;
    std::string expected;
  };
  // "*mbr" plus a digit uses text 150 and "*BOOT" text 151, with prefixes matched regardless of
  // case. "*PROCESS:" takes a hex id printed in decimal (1a4 is 420), a name ("?" when missing or
  // empty), two hex numbers printed as given (0 when missing) and an optional bracketed suffix.
  // Other starred targets stay as they are, and plain paths lose doubled slashes and "./".
  const Case cases[] = {
      {"master boot record", u"*mbr3", "MBR of disk 3"},
      {"boot sector", u"*BOOTC:", "Boot sector of C:"},
      {"process", u"*PROCESS:1a4\\app.exe\\7FF000\\1000", "Process 420 (app.exe) 7FF000/1000"},
      {"process with suffix", u"*Process:10\\a\\1\\2\\heap", "Process 16 (a) 1/2 (heap)"},
      {"process without name", u"*PROCESS:10", "Process 16 (?) 0/0"},
      {"process, empty name", u"*PROCESS:10\\\\5", "Process 16 (?) 5/0"},
      {"unknown special target", u"*SOMETHING", "*SOMETHING"},
      {"mbr without digit", u"*MBRx", "*MBRx"},
      {"plain path cleaned up", u"/home//user/./file.txt", "/home/user/file.txt"},
      {"empty", u"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    char16_t out[128];
    // The return value is the length written.
    EXPECT_EQ(basCreateFriendFileName(nullptr, c.target.c_str(), out, 128), static_cast<int32_t>(c.expected.size()));
    EXPECT_EQ(narrow(out), c.expected);
  }
  // A suffix is added only when it fits with its brackets.
  char16_t out[128];
  // "Process 1 (a) 1/2 (heap)" is 24 characters and needs 25 units with its terminator, so with 24
  // the " (heap)" suffix is dropped.
  basCreateFriendFileName(nullptr, u"*PROCESS:1\\a\\1\\2\\heap", out, 24);
  EXPECT_EQ(narrow(out), "Process 1 (a) 1/2");
  // A missing text makes the target a plain path.
  table_.base.erase(151);
  basCreateFriendFileName(nullptr, u"*BOOTC:", out, 128);
  EXPECT_EQ(narrow(out), "*BOOTC:");
  // A 400-character process name makes every capacity up to 40 cut inside the name.
  const std::u16string long_name = u"*PROCESS:1\\" + std::u16string(400, u'n') + u"\\1\\2";
  expect_bounded(40, [&](char16_t* b, size_t cap) {
    basCreateFriendFileName(nullptr, long_name.c_str(), b, static_cast<uint32_t>(cap));
  });
  expect_bounded(20, [&](char16_t* b, size_t cap) {
    basCreateFriendFileName(nullptr, u"/a//b/c.txt", b, static_cast<uint32_t>(cap));
  });
}

TEST_F(FormatTest, DetectionDescriptionsFromTheGivenModule) {
  table_.other = {{6224, u"Malware"}, {6225, u"Heuristic"}, {6226, u"Malware or PUP"}, {6227, u"PUP"},
                  {6228, u"in archive"}, {6229, u"in memory"}, {6230, u"in boot record"}};
  struct Case {
    uint8_t flags, flags2;
    const char* expected;
  };
  // Flag 0x01 gives Malware, 0x08 gives PUP, and both give the combined text 6226. Bit 0x08 of
  // flags2 gives Heuristic whatever the first flags say. 0x04 adds "in archive". flags2 0x02 adds
  // "in memory" unless flags has 0x20, which gives "in boot record" instead. Each part ends with a
  // space, and no flags give an empty text.
  const Case cases[] = {
      {0x01, 0, "Malware "},
      {0x08, 0, "PUP "},
      {0x09, 0, "Malware or PUP "},
      {0x00, 0x08, "Heuristic "},
      {0x01, 0x08, "Heuristic "},
      {0x05, 0, "Malware in archive "},
      {0x21, 0x02, "Malware in boot record "},
      {0x00, 0x02, "in memory "},
      {0x00, 0x00, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    char16_t out[64];
    EXPECT_TRUE(basCreateVirusDescription(other_module(), out, 64, c.flags, c.flags2));
    EXPECT_EQ(narrow(out), c.expected);
  }
  char16_t out[64];
  // Parts that do not fit are left out whole.
  EXPECT_TRUE(basCreateVirusDescription(other_module(), out, 10, 0x05, 0));
  EXPECT_EQ(narrow(out), "Malware ");
  EXPECT_TRUE(basCreateVirusDescription(other_module(), out, 9, 0x05, 0));
  EXPECT_EQ(narrow(out), "");
  // The base module's texts are not used, and a missing text is a failure.
  table_.other.erase(6228);
  // A missing 6228 fails the whole description. A null module reads the base texts, which have no
  // 6224, so it fails too.
  EXPECT_FALSE(basCreateVirusDescription(other_module(), out, 64, 0x05, 0));
  EXPECT_FALSE(basCreateVirusDescription(nullptr, out, 64, 0x01, 0));
}

TEST_F(FormatTest, FriendlyTaskAndComponentNames) {
  struct Task {
    std::u16string name;
    std::string expected;
  };
  // Starred names are matched regardless of case: "*SSaver" is 200, "*quick" 202, "*SIMPLE" 201
  // and "*Splash" 209. Other starred names become text 11, and a "*whs" prefix becomes "WHS".
  // Names without a star are left alone.
  const Task tasks[] = {
      {u"*SSaver", "Screen saver scan"}, {u"*quick", "Quick scan"},   {u"*SIMPLE", "Full scan"},
      {u"*Splash", "Startup scan"},      {u"*Other", "Custom scan"},   {u"*whs-anything", "WHS"},
      {u"My scan", "My scan"},           {u"", ""},
  };
  for (const auto& t : tasks) {
    SCOPED_TRACE(to_narrow(t.name));
    char16_t name[64] = {};
    std::copy(t.name.begin(), t.name.end(), name);
    basFriendlyTaskName(name, 64);
    EXPECT_EQ(narrow(name), t.expected);
  }
  char16_t small[6] = u"*Quic";
  // The unmatched "*Quic" becomes text 11, cut to the five characters that 6 units allow.
  basFriendlyTaskName(small, 6);  // "*Quic" is some other task
  EXPECT_EQ(narrow(small), "Custo");
  // With an empty table the name is left as it was. The next assignment restores the texts for the
  // shield checks.
  table_.base.clear();  // without texts the name stays
  char16_t kept[16] = u"*Quick";
  basFriendlyTaskName(kept, 16);
  EXPECT_EQ(narrow(kept), "*Quick");
  table_.base = kEnglish;

  // "junk" shows that the output is overwritten even when the name is unknown.
  char16_t out[32] = u"junk";
  // The return value is the text id. Names are matched with case: "webshield" returns 0 with an
  // empty output. "Firewall" returns 4111 even with no buffer, and gives an empty output because
  // the table has no 4111.
  EXPECT_EQ(basFriendlyShieldName(u"WebShield", out, 32), 4106u);
  EXPECT_EQ(narrow(out), "Web Guard");
  EXPECT_EQ(basFriendlyShieldName(u"SensitiveDataScanShield", out, 5), 4306u);
  EXPECT_EQ(narrow(out), "Sens");
  EXPECT_EQ(basFriendlyShieldName(u"webshield", out, 32), 0u);
  EXPECT_EQ(narrow(out), "");
  EXPECT_EQ(basFriendlyShieldName(u"Firewall", nullptr, 0), 4111u);
  EXPECT_EQ(basFriendlyShieldName(u"Firewall", out, 32), 4111u);  // no text in the table
  EXPECT_EQ(narrow(out), "");
}

// Value-initialisation zeroes every field, so the service pack is copied up to 127 units and stays
// terminated. The default size of 284 is the full record; the cases also use 276 and 20.
pb_os_version_info record(uint32_t major, uint32_t minor, uint32_t build, uint32_t platform,
                          const char16_t* sp = u"", uint8_t product_type = 1, uint32_t size = 284) {
  pb_os_version_info r{};
  r.size = size;
  r.major = major;
  r.minor = minor;
  r.build = build;
  r.platform = platform;
  for (size_t i = 0; sp[i] && i < 127; ++i) r.service_pack[i] = sp[i];
  r.product_type = product_type;
  return r;
}

TEST_F(FormatTest, SystemNamesFollowTheTables) {
  struct Case {
    const char* name;
    pb_os_version_info rec;
    std::string expected;
  };
  // Platform 2 picks a text from major and minor, platform 1 picks one from minor and build, and
  // other platforms give text 57. With size 276, product_type is not read and 0x80 in platform
  // picks the server text instead, so product type 2 leaves the middle empty. With size 20 the
  // service pack is dropped as well. A size of 0 on another platform, or version 0.0, gives text
  // 58. 0x100 in platform adds " 64-bit".
  const Case cases[] = {
      {"NT 4", record(4, 0, 1381, 2, u"Service Pack 6"), "NT 4.0 Service Pack 6"},
      {"2000", record(5, 0, 2195, 2, u"Service Pack 4"), "W2K Workstation (Service Pack 4)"},
      {"XP without service pack", record(5, 1, 2600, 2), "XP Workstation"},
      {"XP 64-bit", record(5, 2, 3790, 2 | 0x100), "Windows XP 64-bit"},
      {"5.2 64-bit server", record(5, 2, 3790, 2 | 0x100 | 0x80, u"SP2", 3, 276), "2003 Server (SP2) 64-bit"},
      {"5.2 server record", record(5, 2, 3790, 2, u"SP2", 3), "2003 Server (SP2)"},
      {"Vista server", record(6, 0, 6002, 2, u"SP2", 2), "Vista Server (SP2)"},
      {"Seven", record(6, 1, 7601, 2, u"SP1"), "Seven Workstation (SP1)"},
      {"Eight", record(6, 2, 9200, 2), "Eight Workstation"},
      {"Eight.1 64-bit", record(6, 3, 9600, 2 | 0x100), "Eight.1 Workstation 64-bit"},
      {"6.4", record(6, 4, 9800, 2), "Ten Workstation"},
      {"Ten", record(10, 0, 19045, 2 | 0x100), "Ten Workstation 64-bit"},
      {"short record, server bit", record(6, 1, 7601, 2 | 0x80, u"SP1", 1, 276), "Seven Server (SP1)"},
      {"short record", record(6, 1, 7601, 2, u"SP1", 2, 276), "Seven  (SP1)"},
      {"shorter record has no service pack", record(6, 1, 7601, 2, u"SP1", 2, 20), "Seven "},
      {"consumer 95", record(4, 0, 950, 1), "C95"},
      {"consumer 95 SP1", record(4, 0, 0x04000000 | 1111, 1), "C95 SP1"},
      {"consumer 95 OSR2", record(4, 0, 1212, 1), "C95 OSR2"},
      {"consumer 98", record(4, 10, 1998, 1), "C98"},
      {"consumer 98 SE", record(4, 10, 2222, 1), "C98 SE"},
      {"consumer Me", record(4, 90, 3000, 1), "CMe"},
      {"other platform", record(3, 1, 0, 3), "Other"},
      {"other platform, no size", record(3, 1, 0, 3, u"", 1, 0), "n/a"},
      {"version 0.0", record(0, 0, 0, 2), "n/a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    char16_t out[128];
    // Every case returns 0, whichever name it produced.
    EXPECT_EQ(basCreateOSString(&c.rec, out, 128), 0u);
    EXPECT_EQ(narrow(out), c.expected);
  }
  EXPECT_EQ(table_.opened, table_.closed);
  // " 64-bit" is added only when it fits with room to spare.
  char16_t out[128];
  const auto ten = record(10, 0, 1, 2 | 0x100);
  // (decided on "Ten Workstation ()", before the empty brackets go)
  basCreateOSString(&ten, out, 27);
  EXPECT_EQ(narrow(out), "Ten Workstation 64-bit");
  basCreateOSString(&ten, out, 26);
  EXPECT_EQ(narrow(out), "Ten Workstation");
  expect_bounded(30, [&](char16_t* b, size_t cap) { basCreateOSString(&ten, b, static_cast<uint32_t>(cap)); });
  // Without a language module the name is built from the numbers.
  table_.base_module_loadable = false;
  const auto seven = record(6, 1, 7601, 2, u"SP1");
  basCreateOSString(&seven, out, 128);
  EXPECT_EQ(narrow(out), "Windows 6.1 (SP1)");
}

TEST(FormatSystemTest, DescribesTheRunningSystem) {
  struct Case {
    const char* name;
    const char* content;
    const char* expected;
  };
  // NAME and VERSION are joined with a space. Double or single quotes are removed, backslash
  // escapes are undone and a trailing CR is dropped. Without NAME the result is "Linux".
  const Case cases[] = {
      {"quoted", "PRETTY_NAME=\"x\"\nNAME=\"Debian GNU/Linux\"\nVERSION=\"12 (bookworm)\"\n", "Debian GNU/Linux 12 (bookworm)"},
      {"plain", "NAME=Arch\nID=arch\n", "Arch"},
      {"single quotes and escapes", "NAME='A \"B\"'\nVERSION=\"1 \\\"x\\\"\"\r\n", "A \"B\" 1 \"x\""},
      {"no name", "ID=x\n", "Linux"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(to_narrow(fmt::describe_os_release(c.content)), c.expected);
  }
  std::string content = qmo::test::read_file("/etc/os-release");
  // Falls back to the second os-release location when the first is absent or empty, so the
  // expected text is built the same way the library builds it.
  if (content.empty()) content = qmo::test::read_file("/usr/lib/os-release");
  char16_t out[256];
  ASSERT_EQ(basCreateOSString(nullptr, out, 256), 0u);
  // A null record describes the running system and, as the expected text shows, always ends with "
  // 64-bit" here.
  EXPECT_EQ(narrow(out), to_narrow(fmt::describe_os_release(content)) + " 64-bit");
  // A null output buffer returns 87.
  EXPECT_EQ(basCreateOSString(nullptr, nullptr, 256), 87u);
}

// Widths are one pixel per character, so a maximum width is a maximum length.
std::string fit_path(const char16_t* path, int32_t width, int* result = nullptr) {
  // Width 1 per character turns the pixel width into a character count. The context is freed
  // before returning, whatever the result.
  pb_measure_context* fixed = basCreateFixedMeasureContext(1);
  std::u16string buffer(path);
  // The path is rewritten in place inside the std::u16string. The result is 0 when it already fit
  // and 1 otherwise, even when nothing could be removed.
  const int r = basDoFitFileName(fixed, buffer.data(), width);
  basFreeMeasureContext(fixed);
  if (result) *result = r;
  return narrow(buffer.c_str());
}

std::string fit_url(const char16_t* url, int32_t width, int* result = nullptr) {
  pb_measure_context* fixed = basCreateFixedMeasureContext(1);
  std::u16string buffer(url);
  const int r = basDoFitURL(fixed, buffer.data(), width);
  basFreeMeasureContext(fixed);
  if (result) *result = r;
  return narrow(buffer.c_str());
}

TEST(FormatFitTest, PathsLoseTheirMiddleFolders) {
  struct Case {
    const char* name;
    const char16_t* path;
    int32_t width;
    std::string expected;
    int result;
  };
  // Folders are replaced from the one next to the name outward, and the part before the first
  // separator and the name always stay. A "|>" archive separator counts like a folder separator.
  // In "dots shortened", "x/.../f" would be 7 characters, longer than the 5 of the input, so the
  // dots are cut to one to keep it from growing.
  const Case cases[] = {
      {"fits", u"C:\\a\\b\\c\\file.txt", 17, "C:\\a\\b\\c\\file.txt", 0},
      {"one folder", u"C:\\aaaa\\bbbb\\cccc\\file.txt", 25, "C:\\aaaa\\bbbb\\...\\file.txt", 1},
      {"two folders", u"C:\\aaaa\\bbbb\\cccc\\file.txt", 20, "C:\\aaaa\\...\\file.txt", 1},
      {"down to the first separator", u"C:\\aa\\bb\\cc\\file.txt", 5, "C:\\...\\file.txt", 1},
      {"single separator stays", u"C:\\file.txt", 3, "C:\\file.txt", 1},
      {"no separator", u"file.txt", 3, "file.txt", 1},
      {"forward slashes", u"/home/user/docs/report.pdf", 20, "/home/.../report.pdf", 1},
      {"archive member", u"/d/archive.zip|>inner|>deep.txt", 29, "/d/archive.zip|>...|>deep.txt", 1},
      // Short folders make the elided text longer: its dots are shortened so it never grows.
      {"dots shortened", u"x/a/f", 1, "x/./f", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int result = -1;
    EXPECT_EQ(fit_path(c.path, c.width, &result), c.expected);
    EXPECT_EQ(result, c.result);
  }
  // Every step of the elision is measured; a long path is worked on in 519 characters.
  const std::u16string deep = u"/" + std::u16string(600, u'x') + u"/y/z/file";
  // The first folder alone is 600 characters. The test checks only that fitting such a path never
  // makes it longer.
  const std::string fitted = fit_path(deep.c_str(), 10);
  EXPECT_LE(fitted.size(), deep.size());
}

TEST(FormatFitTest, AddressesLoseSegmentsThenPathThenLabels) {
  struct Case {
    const char* name;
    const char16_t* url;
    int32_t width;
    std::string expected;
  };
  // Path segments go first, nearest the page first, then the whole path becomes "...", then the
  // path is dropped, then host labels are cut from the end. A page without a short extension is
  // dropped along with its folders, while a "|>" archive member is kept. Extra slashes after "://"
  // are removed. Text without "://" is treated as a host.
  const Case cases[] = {
      {"one segment", u"s://h/aaaa/bbbb/cccc/page.html", 29, "s://h/aaaa/bbbb/.../page.html"},
      {"two segments", u"s://h/aaaa/bbbb/cccc/page.html", 24, "s://h/aaaa/.../page.html"},
      {"all segments", u"s://h/aaaa/bbbb/cccc/page.html", 19, "s://h/.../page.html"},
      {"the path", u"s://h/aaaa/bbbb/cccc/page.html", 9, "s://h/..."},
      {"the host", u"s://h/aaaa/bbbb/cccc/page.html", 5, "s://h"},
      {"no short extension drops the tail", u"s://h/aaaa/bbbb/cccc/longpage", 20, "s://h/aaaa/bbbb/..."},
      {"archive member kept", u"s://h/aaaa/bbbb/x.zip|>[a]", 22, "s://h/aaaa/...|>[a]"},
      {"labels dropped", u"s://host.example.org/aaaaaa/b.html", 19, "s://host.example..."},
      {"down to the first label", u"s://host.example.org/aaaaaa/b.html", 10, "s://host..."},
      {"extra slashes removed", u"s:///C:/dir/x.txt", 16, "s://C:/.../x.txt"},
      {"no host end", u"host.example.org", 10, "host..."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int result = -1;
    EXPECT_EQ(fit_url(c.url, c.width, &result), c.expected);
    // Every case here needed elision, so each returns 1.
    EXPECT_EQ(result, 1);
  }
  int result = -1;
  EXPECT_EQ(fit_url(u"s://h/p", 7, &result), "s://h/p");
  EXPECT_EQ(result, 0);
}

TEST(FormatMeasureTest, FontWidthsComeFromTheFont) {
  // A null path asks for the default font. The test is skipped when that font cannot be loaded.
  pb_measure_context* font = basCreateFontMeasureContext(nullptr, 16);
  if (font == nullptr) GTEST_SKIP() << "the default font is not installed";
  const int64_t narrow_width = basMeasureText(font, u"iiii");
  const int64_t wide_width = basMeasureText(font, u"WWWW");
  EXPECT_GT(narrow_width, 0);
  EXPECT_GT(wide_width, narrow_width * 2);
  EXPECT_EQ(basMeasureText(font, u""), 0);
  // Widths add up across a split, so measuring pieces separately gives the same total as measuring
  // the whole.
  EXPECT_EQ(basMeasureText(font, u"ab") + basMeasureText(font, u"cd") , basMeasureText(font, u"abcd"));
  const char16_t odd[] = {0xD83D, 0xDE00, 0x00E4, 0xD800, 0};  // a pair, an accent, a lone surrogate
  EXPECT_GT(basMeasureText(font, odd), 0);
  // A real font elides to its own widths.
  std::u16string path = u"/home/user/Documents/Reports/2024/quarterly.pdf";
  // One pixel less than the path's own width forces elision. Removing the "2024" folder is enough
  // to fit.
  EXPECT_EQ(basDoFitFileName(font, path.data(), static_cast<int32_t>(basMeasureText(font, path.c_str()) - 1)), 1);
  EXPECT_EQ(narrow(path.c_str()), "/home/user/Documents/Reports/.../quarterly.pdf");
  basFreeMeasureContext(font);

  EXPECT_EQ(basCreateFontMeasureContext("/nonexistent/font.ttf", 12), nullptr);
  pb_measure_context* fixed = basCreateFixedMeasureContext(7);
  // At 7 per character, "ab" plus one surrogate pair measures 21: the pair counts as one
  // character.
  EXPECT_EQ(basMeasureText(fixed, u"ab\U0001F600"), 21);
  // A null context gives -1 from measuring and 87 from the fit functions, as does a null text.
  // Freeing a null context is accepted.
  EXPECT_EQ(basMeasureText(nullptr, u"x"), -1);
  EXPECT_EQ(basDoFitURL(fixed, nullptr, 1), 87);
  EXPECT_EQ(basDoFitFileName(nullptr, path.data(), 1), 87);
  basFreeMeasureContext(fixed);
  basFreeMeasureContext(nullptr);
}

}  // namespace
