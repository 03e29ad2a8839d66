/*
 * Exercises the support log: support_log_line formats one line from a calendar time and a message,
 * and SupportLog, SupportLogWin32Error and SupportLogText append such lines to support.log in the
 * folder set by set_support_log_folder, taking the time from the clock set by
 * set_support_log_clock. The fixture points the folder at a fresh temporary root before each test
 * and resets both the folder and the clock afterwards, so no test carries its settings into the
 * next.
 */
#include "support/support_log.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "sys/text/locale.h"
#include "sys/text/utf.h"
#include "common/test_support.h"

namespace qmo::support {
namespace {

class SupportLogTest : public ::testing::Test {
 protected:
  void SetUp() override { set_support_log_folder(sys::utf8_to_utf16(root_.path())); }
  void TearDown() override {
    set_support_log_folder(u"");
    set_support_log_clock({});
  }
  std::string log() const { return test::read_file(root_.path() + "/support.log"); }
  test::TempRoot root_;
};

TEST_F(SupportLogTest, LineCarriesDateTimeTwoBlanksTabAndCrLf) {
  sys::calendar_time when{2026, 12, 13, 9, 5, 3, 7, 0};
  // The date is in the user's short-date form, from the locale the environment names, whatever
  // locale the interface language gave the thread.
  const char* saved = std::getenv("LC_ALL");
  // The value is copied now because the setenv calls below may invalidate the pointer getenv
  // returned.
  const std::string previous = saved ? saved : "";
  const struct {
    const char* locale;
    const char* thread_locale;
    const char* line;
  } rows[] = {{"C", "de_DE.UTF-8", "12/13/2026 09:05:03:007  \thello\r\n"},
              {"de_DE.UTF-8", "C", "13.12.2026 09:05:03:007  \thello\r\n"}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.locale);
    ASSERT_EQ(setenv("LC_ALL", r.locale, 1), 0);
    // Each row gives the thread the other row's locale, so a match proves the date follows LC_ALL
    // and not the thread.
    const bool changed = sys::set_thread_locale(r.thread_locale);
    EXPECT_EQ(support_log_line(&when, "hello"), r.line);
    // Only a locale that was actually set is undone.
    if (changed) sys::restore_previous_thread_locale();
  }
  if (saved) setenv("LC_ALL", previous.c_str(), 1); else unsetenv("LC_ALL");
  // Without a time the line has no date prefix: just the tab, the message and CR LF.
  EXPECT_EQ(support_log_line(nullptr, "x"), "\tx\r\n");
}

TEST_F(SupportLogTest, LinesAreAppendedWithTheInjectedClock) {
  sys::calendar_time when{};
  int64_t ns = 0;
  // A local time of 09:05:03.007 on some day, whatever the time zone.
  for (int64_t t = 0;; t += 3600) {
    ASSERT_TRUE(sys::local_calendar(t * 1000000000, when));
    if (when.hour == 9) {
      ns = (t + 5 * 60 + 3) * 1000000000 + 7000000;
      break;
    }
  }
  set_support_log_clock([ns] { return ns; });
  EXPECT_EQ(SupportLog("step %d of %s", 1, "run"), 1);
  EXPECT_EQ(SupportLogWin32Error(5, u"Context"), 1);
  const std::string text = log();
  const size_t first = text.find("09:05:03:007  \tstep 1 of run\r\n");
  EXPECT_NE(first, std::string::npos) << text;
  EXPECT_NE(text.find("\tWin32 error: "), std::string::npos);
  EXPECT_NE(text.find(" Context\r\n"), std::string::npos);
}

TEST_F(SupportLogTest, LongMessagesAreCutAndAMissingFolderDropsTheLine) {
  EXPECT_EQ(SupportLogText(std::string(5000, 'a')), 1);
  const std::string text = log();
  // Everything after the first tab is the cut message followed by CR LF, hence the two extra
  // bytes.
  EXPECT_EQ(text.size() - text.find('\t') - 1, kLogMessageBytes + 2);
  set_support_log_folder(sys::utf8_to_utf16(root_.path() + "/missing"));
  // A folder that does not exist makes the write fail, reported as 0 lines written.
  EXPECT_EQ(SupportLog("lost"), 0);
}

TEST_F(SupportLogTest, ConcurrentWritersAppendWholeLines) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 50; ++i) SupportLog("thread %d line %d %s", t, i, std::string(200, 'x').c_str());
    });
  }
  for (auto& th : threads) th.join();
  const std::string text = log();
  size_t lines = 0;
  for (size_t pos = 0; (pos = text.find("\r\n", pos)) != std::string::npos; pos += 2) ++lines;
  // Four threads times fifty lines each; a line torn by another writer would change this count.
  EXPECT_EQ(lines, 200u);
  EXPECT_EQ(text.find("x\t"), std::string::npos);
}

}  // namespace
}  // namespace qmo::support
