// The event log entry point: message templates and the debug rule.
#include <string>

#include <gtest/gtest.h>

#include "common/log_capture.h"
#include "common/test_support.h"
#include "notify/log_event.h"
#include "pelbase/notify.h"

namespace {

// Each row formats its template with inserts "C" and "denied", so "%2/%1/%2" becomes
// "denied/C/denied"; the longest row shows 2047 characters still fit.
TEST(LogEventTest, FormatsSystemMessageTemplates) {
  struct {
    const char* name;
    std::u16string message;
    uint32_t code;
    // Expected output, compared only when code is 0.
    std::u16string text;
  } cases[] = {
      {"both inserts", u"Scan of %1 failed: %2", 0, u"Scan of C failed: denied"},
      {"inserts reused and swapped", u"%2/%1/%2", 0, u"denied/C/denied"},
      {"escapes", u"100%% done%.%n%!%t% x", 0, u"100% done.\n!\t x"},
      {"%0 ends the text", u"kept%0dropped", 0, u"kept"},
      {"string forms", u"[%1!s!][%2!5ls!][%1!-3S!][%2!.2s!]", 0, u"[C][denied][C  ][de]"},
      {"third insert", u"%3", 87, u""},
      {"insert 12", u"%12", 87, u""},
      {"number form", u"%1!d!", 87, u""},
      {"unterminated form", u"%1!s", 87, u""},
      {"trailing percent", u"50%", 87, u""},
      {"too long", std::u16string(2048, u'a'), 122, u""},
      {"longest", std::u16string(2047, u'a'), 0, std::u16string(2047, u'a')},
      {"too long by insert", u"%2" + std::u16string(2042, u'a'), 122, u""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::u16string out;
    EXPECT_EQ(qmo::notify::format_message(c.message, u"C", u"denied", out), c.code);
    // Failing rows leave their expected text empty, so the output is checked only on success.
    if (c.code == 0) {
      EXPECT_EQ(out, c.text);
    }
  }
}

TEST(LogEventTest, WritesToTheLogAndSuppressesDebugEvents) {
  // TempRoot is created before any call, so basLogEvent2 reads no stored DebugLogging setting.
  qmo::test::TempRoot root;
  qmo::test::LogCapture log;
  // The last argument 7 makes this a debug event, which returns 42016 and writes nothing.
  EXPECT_EQ(basLogEvent2(u"debug %1", u"detail", nullptr, 0, 0, 7), 42016) << "DebugLogging is off by default";
  EXPECT_FALSE(log.contains("base", "debug detail"));

  // The null second insert counts as empty, so %2 becomes "" and the line logs at severity 0.
  EXPECT_EQ(basLogEvent2(u"Submission of %1 failed (%2)", u"x.exe", nullptr, 0, 0, 1), 0);
  bool found = false;
  for (const auto& l : log.lines())
    if (l.category == "base" && l.severity == 0 && l.text == "Submission of x.exe failed ()") found = true;
  EXPECT_TRUE(found) << "a null insert counts as empty";

  EXPECT_EQ(basLogEvent2(nullptr, nullptr, nullptr, 0, 0, 1), 87);
  // With only one insert given, "%3" has nothing to fill it and returns 87, as a null template
  // does.
  EXPECT_EQ(basLogEvent2(u"%3", nullptr, nullptr, 0, 0, 1), 87);
}

}  // namespace
