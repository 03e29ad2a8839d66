/*
 * Tests the mapping from POSIX errno values to Windows-style error codes, the texts for those
 * codes, and the logging of an exception being handled. A table pairs errno values with codes and
 * checks that each mapped code has a message. An unknown errno maps to one fixed code and is
 * logged only once, however often it is seen. emit_current_exception logs the context, then the
 * exception text, at the given severity.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <stdexcept>
#include <string>

#include "common/log_capture.h"
#include "sys/core/errors.h"

namespace {

TEST(ErrnoMappingTest, MapsToTheWindowsCodesOfTheSameFailure) {
  struct Case {
    int err;
    uint32_t code;
  };
  const Case cases[] = {
      {0, 0},          {ENOENT, 2},   {ENOTDIR, 3},   {EMFILE, 4},    {EACCES, 5},     {EPERM, 5},
      {EBADF, 6},      {ENOMEM, 8},   {EEXIST, 183},  {EINVAL, 87},   {ENOSPC, 112},   {ENAMETOOLONG, 206},
      {ENOTEMPTY, 145}, {EBUSY, 170}, {ETIMEDOUT, 1460}, {EFBIG, 223}, {EROFS, 19},    {EAGAIN, 33},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    EXPECT_EQ(qmo::sys::win_error_from_errno(c.err), c.code);
    EXPECT_NE(qmo::sys::win_error_message(c.code), nullptr) << "every mapped code has a text";
  }
}

TEST(ErrnoMappingTest, UnknownErrnoIsInternalErrorReportedOnce) {
  qmo::test::LogCapture log;
  // EKEYEXPIRED stands for an errno with no entry in the mapping; it is mapped twice so that the
  // count below shows a single log line.
  EXPECT_EQ(qmo::sys::win_error_from_errno(EKEYEXPIRED), 1359u);
  EXPECT_EQ(qmo::sys::win_error_from_errno(EKEYEXPIRED), 1359u);
  int reports = 0;
  for (const auto& l : log.lines())
    if (l.text.find("errno " + std::to_string(EKEYEXPIRED)) != std::string::npos) ++reports;
  EXPECT_EQ(reports, 1);
}

TEST(DiagnosticsTest, ExceptionBeingHandledIsReportedWithItsContext) {
  qmo::test::LogCapture log;
  try {
    throw std::runtime_error("store is damaged");
  } catch (...) {
    // Called inside the catch block so that the exception currently being handled is the one
    // reported.
    qmo::sys::emit_current_exception(7, "base", "Reading the store");
  }
  try {
    throw 42;
  } catch (...) {
    qmo::sys::emit_current_exception(5, "base", "Cleaning up");
  }
  try {
    throw std::runtime_error(std::string(1000, 'x'));
  } catch (...) {
    qmo::sys::emit_current_exception(5, "base", "Long");
  }
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].severity, 7);
  EXPECT_EQ(lines[0].text, "Reading the store: store is damaged");
  // A thrown value that is not a std::exception has no message, so the fixed text takes its place
  // after the context.
  EXPECT_EQ(lines[1].text, "Cleaning up: unknown exception");
  // A 1000-character message comes out at 255 characters, so the logged line is cut to that
  // length.
  EXPECT_EQ(lines[2].text.size(), 255u);
}

TEST(ErrorTextTest, KnowsTheCodesThatCrossTheInterface) {
  for (uint32_t code : {2u, 3u, 5u, 8u, 13u, 18u, 21u, 31u, 87u, 120u, 122u, 160u, 223u, 1015u, 1223u, 1236u, 1247u,
                        1392u, 1460u}) {
    SCOPED_TRACE(code);
    EXPECT_NE(qmo::sys::win_error_message(code), nullptr);
  }
  // A code with no known text gives a null pointer rather than an empty string.
  EXPECT_EQ(qmo::sys::win_error_message(424242), nullptr);
}

}  // namespace
