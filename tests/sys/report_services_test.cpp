// Services of the Linux layer that the support report uses: Base64, wildcards, appending to logs,
// captured program runs, folder sizes, LZMA-alone resources and calendar times.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "common/test_support.h"
#include "sys/text/base64.h"
#include "sys/sync/clock.h"
#include "sys/files/file_io.h"
#include "sys/files/folder_listing.h"
#include "sys/archive/lzma_alone.h"
#include "sys/process/process_spawn.h"
#include "sys/text/wildcard.h"

namespace qmo::sys {
namespace {

TEST(Base64Test, StrictDecodingRefusesWhatLenientDecodingForgives) {
  struct Case {
    std::u16string text;
    bool strict_ok;
    std::vector<uint8_t> bytes;
  } cases[] = {{u"AQID", true, {1, 2, 3}},  {u"AQIDBA==", true, {1, 2, 3, 4}}, {u"AQIDBAU=", true, {1, 2, 3, 4, 5}},
               {u"", true, {}},             {u"AQI*", false, {}},             {u"AQIDB", false, {}},
               {u"A===", false, {}},        {u"AQ=D", false, {}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text.begin(), c.text.end()));
    const auto strict = base64_decode_strict(c.text);
    EXPECT_EQ(strict.has_value(), c.strict_ok);
    if (strict) EXPECT_EQ(*strict, c.bytes);
  }
  EXPECT_EQ(base64_encode(std::vector<uint8_t>{1, 2, 3, 4}), u"AQIDBA==");
  EXPECT_EQ(base64_decode_lenient(u"AQI*"), (std::vector<uint8_t>{1, 2, 0}));
}

// The pattern must cover the whole text, so "*.log" fails on "a.log.1". A star may match nothing,
// "?" needs exactly one character, and "*.LOG" against "a.log" shows that case matters.
TEST(WildcardTest, StarsAndQuestionMarks) {
  struct Case {
    const char* pattern;
    const char* text;
    bool match;
  } cases[] = {{"*.log", "a.log", true},  {"*.log", "a.log.1", false}, {"a?c", "abc", true}, {"a?c", "ac", false},
               {"*", "", true},           {"*a*b", "xxaxxb", true},    {"*.LOG", "a.log", false},
               {"/var/*/x*", "/var/lib/x1", true}};
  for (const auto& c : cases) EXPECT_EQ(wildcard_match(c.pattern, c.text), c.match) << c.pattern << " " << c.text;
}

TEST(AppendToFileTest, AppendsAndRefusesALinkInTheLastPlace) {
  test::TempRoot root;
  const std::string path = root.path() + "/log.txt";
  ASSERT_EQ(append_to_file(path, "a\n"), 0u);
  ASSERT_EQ(append_to_file(path, "b\n"), 0u);
  EXPECT_EQ(test::read_file(path), "a\nb\n");
  ASSERT_EQ(symlink(path.c_str(), (root.path() + "/link.txt").c_str()), 0);
  // The link points at the real log, so following it would have appended "c\n" there. The final
  // read shows that neither refusal touched the file.
  EXPECT_EQ(append_to_file(root.path() + "/link.txt", "c\n"), 1921u);
  EXPECT_EQ(append_to_file(root.path() + "/missing/log.txt", "c\n"), 3u);
  EXPECT_EQ(test::read_file(path), "a\nb\n");
}

// max_output counts bytes: "1\n" through "5\n" fill exactly ten, the rest is dropped, and the
// shell's exit status 3 is still kept. Failing to start comes back as the call's own result: 3 for
// a program that is not there, 87 for no arguments.
TEST(RunCapturedTest, OutputIsBoundedAndTheExitStatusKept) {
  capture_options o;
  o.max_output = 10;
  capture_result r;
  ASSERT_EQ(run_captured({"sh", "-c", "seq 1 100000; echo err >&2; exit 3"}, o, r), 0u);
  EXPECT_EQ(r.output, "1\n2\n3\n4\n5\n");
  EXPECT_TRUE(r.truncated);
  EXPECT_EQ(r.exit_status, 3);
  EXPECT_EQ(run_captured({"/nonexistent/program"}, o, r), 3u);
  EXPECT_EQ(run_captured({}, o, r), 87u);
}

// Elapsed time is bounded well below the 30 s sleep, so passing means the child was killed rather
// than waited for. 128 + 9 is the shell-style status of a process ended by signal 9.
TEST(RunCapturedTest, TimeOutAndCancelKillTheGroup) {
  capture_options o;
  o.timeout_ms = 200;
  capture_result r;
  auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(run_captured({"sleep", "30"}, o, r), 0u);
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.exit_status, 128 + 9);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));

  std::atomic<bool> cancel{false};
  // A negative timeout lifts the time limit, leaving the flag the thread sets after 100 ms as the
  // only way to stop the child.
  o.timeout_ms = -1;
  o.cancel = &cancel;
  std::thread t([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    cancel = true;
  });
  start = std::chrono::steady_clock::now();
  ASSERT_EQ(run_captured({"sleep", "30"}, o, r), 0u);
  t.join();
  EXPECT_TRUE(r.cancelled);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

// Only the two regular files count, 10 + 5 = 15 bytes in 2 files, one of them in a subfolder; the
// link to /etc/passwd is not counted. Removing the link itself succeeds, remove_file on a folder
// gives 5, and remove_folder on a non-empty folder gives 145.
TEST(FolderSizeTest, CountsRegularFilesBelowAndNotLinks) {
  test::TempRoot root;
  root.write_file("/d/a", std::string(10, 'a'));
  root.write_file("/d/s/b", std::string(5, 'b'));
  ASSERT_EQ(symlink("/etc/passwd", (root.path() + "/d/l").c_str()), 0);
  uint64_t bytes = 0, files = 0;
  ASSERT_EQ(folder_size(root.path() + "/d", bytes, &files), 0u);
  EXPECT_EQ(bytes, 15u);
  EXPECT_EQ(files, 2u);
  EXPECT_EQ(folder_size(root.path() + "/none", bytes), 2u);
  EXPECT_EQ(remove_file(root.path() + "/d/l"), 0u);
  EXPECT_EQ(remove_file(root.path() + "/d/s"), 5u);
  EXPECT_EQ(remove_folder(root.path() + "/d/s"), 145u);
}

TEST(LzmaAloneTest, RoundTripAndLimits) {
  const std::string data(100000, 'x');
  const std::string packed = encode_lzma_alone(data);
  std::string out;
  EXPECT_EQ(decode_lzma_alone(packed, out, 1 << 20), lzma_result::ok);
  EXPECT_EQ(out, data);
  // Exceeding the output limit counts as damage. Twelve bytes end inside the format's 13-byte
  // header, and dropping the last four bytes leaves a stream that ends early.
  EXPECT_EQ(decode_lzma_alone(packed, out, 1000), lzma_result::damaged);
  EXPECT_EQ(decode_lzma_alone(packed.substr(0, 12), out, 1 << 20), lzma_result::short_header);
  EXPECT_EQ(decode_lzma_alone(packed.substr(0, packed.size() - 4), out, 1 << 20), lzma_result::truncated);
  // out held the full data after the first decode, so its emptiness shows that a failing decode
  // clears it.
  EXPECT_TRUE(out.empty());
}

TEST(CalendarTest, UtcFieldsOfAKnownTime) {
  calendar_time t;
  // The extra 7000000 ns beyond the whole seconds become millisecond 7.
  ASSERT_TRUE(utc_calendar(int64_t{1700000000} * 1000000000 + 7000000, t));
  EXPECT_EQ(t.year, 2023);
  EXPECT_EQ(t.month, 11);
  EXPECT_EQ(t.day, 14);
  EXPECT_EQ(t.hour, 22);
  EXPECT_EQ(t.minute, 13);
  EXPECT_EQ(t.second, 20);
  EXPECT_EQ(t.millisecond, 7);
}

}  // namespace
}  // namespace qmo::sys
