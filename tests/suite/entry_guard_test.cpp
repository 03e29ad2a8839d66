/*
 * Checks qmo::suite::guarded, which runs a callable and turns whatever escapes it into a return
 * value: std::bad_alloc gives the second argument, and any other exception gives the third. Each
 * caught failure logs one line prefixed with the entry name. A success logs nothing, hence three
 * lines for four calls.
 */
#include <gtest/gtest.h>

#include <new>
#include <stdexcept>

#include "qmo/entry_guard.h"
#include "common/log_capture.h"

namespace {

TEST(SuiteEntryGuardTest, AnswersEachFailureWithItsValueAndReportsIt) {
  qmo::test::LogCapture log;
  EXPECT_EQ(qmo::suite::guarded<int>("entryOk", 8, 1359, [] { return 0; }), 0);
  EXPECT_EQ(qmo::suite::guarded<int>("entryNoMemory", 8, 1359, []() -> int { throw std::bad_alloc(); }), 8);
  EXPECT_EQ(qmo::suite::guarded<int>("entryBroken", 8, 1359, []() -> int { throw std::logic_error("bad state"); }),
            1359);
  EXPECT_EQ(qmo::suite::guarded<const char*>("entryOther", nullptr, "", []() -> const char* { throw 5; }),
            std::string_view(""));

  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].severity, 7);
  EXPECT_EQ(lines[0].text.rfind("entryNoMemory: ", 0), 0u);
  EXPECT_EQ(lines[1].text, "entryBroken: bad state");
  EXPECT_EQ(lines[2].text, "entryOther: unknown exception");
}

}  // namespace
