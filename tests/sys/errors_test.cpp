#include <gtest/gtest.h>

#include <cerrno>

#include "common/log_capture.h"
#include "sys/errors.h"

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
  EXPECT_EQ(qmo::sys::win_error_from_errno(EKEYEXPIRED), 1359u);
  EXPECT_EQ(qmo::sys::win_error_from_errno(EKEYEXPIRED), 1359u);
  int reports = 0;
  for (const auto& l : log.lines())
    if (l.text.find("errno " + std::to_string(EKEYEXPIRED)) != std::string::npos) ++reports;
  EXPECT_EQ(reports, 1);
}

TEST(ErrorTextTest, KnowsTheCodesThatCrossTheInterface) {
  for (uint32_t code : {2u, 3u, 5u, 8u, 13u, 18u, 21u, 31u, 87u, 120u, 122u, 160u, 223u, 1015u, 1223u, 1236u, 1247u,
                        1392u, 1460u}) {
    SCOPED_TRACE(code);
    EXPECT_NE(qmo::sys::win_error_message(code), nullptr);
  }
  EXPECT_EQ(qmo::sys::win_error_message(424242), nullptr);
}

}  // namespace
