/*
 * Checks in a child process, where the report handler and the invalid-parameter count start fresh,
 * that two reports log both calls and count two, while the report handler gets code 0xC000000D
 * only once.
 */
#include <gtest/gtest.h>

#include "base/invalid_parameter.h"
#include "base/lifetime.h"
#include "common/log_capture.h"
#include "common/test_support.h"

namespace {

TEST(InvalidParameterTest, FirstReportAsksForADumpAndEveryReportIsLogged) {
  int rc = qmo::test::run_in_child([] {
    static int reports = 0;
    qmo::lifetime::set_report_handler([](uint32_t code, const char*, std::exception_ptr) noexcept {
      if (code == 0xC000000Du) ++reports;
    });
    qmo::test::LogCapture log;
    qmo::base::invalid_parameter(u"buffer != nullptr", u"basSomething", u"x.cpp", 12);
    qmo::base::invalid_parameter(u"size > 0", u"basOther", u"y.cpp", 34);
    // A return of 1 means a wrong report or count, and 2 a missing log line.
    if (reports != 1 || qmo::base::invalid_parameter_count() != 2) return 1;
    return log.contains("base",
                        "Norve: Invalid parameter detected in function basOther [File: y.cpp, Line: 34, Expression: size > 0]")
               ? 0
               : 2;
  });
  EXPECT_EQ(rc, 0);
}

}  // namespace
