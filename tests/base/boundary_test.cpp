#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/boundary.h"
#include "base/exceptions.h"
#include "base/log.h"
#include "common/log_capture.h"

namespace {

using qmo::test::LogCapture;

TEST(BoundaryTest, TurnsExceptionsIntoCodes) {
  struct Case {
    const char* name;
    std::function<int32_t()> body;
    int32_t expected;
  };
  const Case cases[] = {
      {"success", [] { return 0; }, 0},
      {"error with code", []() -> int32_t { throw qmo::exceptions::error(5, "denied"); }, 5},
      {"error without code", []() -> int32_t { throw qmo::exceptions::error("no code"); }, -1},
      {"fatal", []() -> int32_t { throw qmo::exceptions::fatal(87, "bad"); }, 87},
      {"property error", []() -> int32_t { throw qmo::exceptions::property_error(4317, "Path is not valid"); }, 4317},
      {"standard exception", []() -> int32_t { throw std::runtime_error("x"); }, 31},
      {"wrong interface version", []() -> int32_t { throw qmo::WrongIfcVersion("v"); }, 31},
      {"not an exception", []() -> int32_t { throw 42; }, 31},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(qmo::boundary::guard("test", c.body), c.expected);
  }
}

TEST(BoundaryTest, ReportingGuardHandsOutTheMessageAndNeverPassesAFailureForSuccess) {
  struct Case {
    const char* name;
    std::function<int32_t()> body;
    int32_t expected;
    const char* message;  // nullptr: no report
  };
  const Case cases[] = {
      {"success", [] { return 0; }, 0, nullptr},
      {"error with code", []() -> int32_t { throw qmo::exceptions::error(5, "denied"); }, 5, "denied"},
      {"error without code", []() -> int32_t { throw qmo::exceptions::error("no code"); }, -1, "no code"},
      {"failure with code 0", []() -> int32_t { throw qmo::exceptions::fatal(0, "no brand"); }, -1, "no brand"},
      {"standard exception", []() -> int32_t { throw std::runtime_error("x"); }, 31, "x"},
      {"not an exception", []() -> int32_t { throw 42; }, 31, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bool reported = false;
    std::string message;
    const int32_t rc = qmo::boundary::guard_reporting(
        "test",
        [&](const char* text) noexcept {
          reported = true;
          message = text ? text : "";
        },
        c.body);
    EXPECT_EQ(rc, c.expected);
    EXPECT_EQ(reported, c.message != nullptr);
    if (c.message) {
      EXPECT_EQ(message, c.message);
    }
  }
}

TEST(BoundaryTest, LogsTheFailureAtSeverity7) {
  LogCapture log;
  EXPECT_EQ(qmo::boundary::guard("basSomething", []() -> int32_t { throw qmo::exceptions::error(2, "gone"); }), 2);
  auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].severity, 7);
  EXPECT_EQ(lines[0].category, "base");
  EXPECT_NE(lines[0].text.find("basSomething"), std::string::npos);
  EXPECT_NE(lines[0].text.find("gone"), std::string::npos);
}

TEST(ExceptionsTest, FormatsWideArgumentsAndKeepsCodes) {
  qmo::exceptions::fatal f(-1, "root data path '%ls' is invalid", u"/x/\u00E4");
  EXPECT_STREQ(f.what(), "root data path '/x/\xC3\xA4' is invalid");
  EXPECT_EQ(f.code(), -1);
  EXPECT_NE(f.origin(), nullptr);

  qmo::exceptions::fatal singleton;
  EXPECT_EQ(static_cast<uint32_t>(singleton.code()), 0xC0000005u);
  EXPECT_STREQ(singleton.what(), "Singleton already destroyed");

  qmo::exceptions::delay_load_failed d(126, "log.so");
  EXPECT_STREQ(d.what(), "Could not delay load dll: log.so");
  EXPECT_EQ(d.code(), 126);

  EXPECT_STREQ(qmo::mi::load_dll_imports_failed().what(), "Could not load dll imports");
  EXPECT_STREQ(qmo::lifetime::object_creation_error().what(), "Object creation failed");
  EXPECT_STREQ(qmo::lifetime::object_already_destroyed().what(), "Object was already destroyed");
  EXPECT_STREQ(qmo::exceptions::error(u"wide \u00FC").what(), "wide \xC3\xBC");
}

TEST(ExceptionsTest, NestedErrorCarriesItsCause) {
  try {
    try {
      throw qmo::exceptions::error(5, "Unable to open current thread token!");
    } catch (...) {
      qmo::exceptions::throw_nested(qmo::exceptions::error("RunningUnderServiceAccount"));
    }
  } catch (const qmo::exceptions::error& e) {
    EXPECT_STREQ(e.what(), "RunningUnderServiceAccount");
    auto* nested = dynamic_cast<const std::nested_exception*>(&e);
    ASSERT_NE(nested, nullptr);
    try {
      nested->rethrow_nested();
    } catch (const qmo::exceptions::error& cause) {
      EXPECT_EQ(cause.code(), 5);
    }
  }
}

}  // namespace
