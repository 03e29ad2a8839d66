/*
 * Tests for the boundary guards, which turn a body's result or exception into a return code, a
 * fallback value or an empty optional. They also cover the log lines the guards write, the
 * exported-call epoch they advance, and the expected type and exception classes they use. The
 * guard tests run a table of bodies that return or throw, and check each case both through the
 * guard and through the catch-side helper, so the two paths give the same answer. LogCapture
 * collects the log lines written during a test, so their severity, category and text can be
 * checked.
 */
#include <gtest/gtest.h>

#include <functional>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/boundary.h"
#include "base/exceptions.h"
#include "base/expected.h"
#include "base/log.h"
#include "common/log_capture.h"

namespace {

using qmo::test::LogCapture;

// An error or fatal keeps its own code (5, 87, 4317), an error built without a code gives -1, and
// every other throw, whether a standard exception, a WrongIfcVersion or a plain int, gives 31.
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
    // Code-returning internals that catch for themselves answer exactly what the guard would.
    int32_t code = 0;
    // Runs the same body outside the guard and maps the exception inside catch(...), so a change
    // to either mapping shows up as a mismatch in the same case.
    try {
      code = c.body();
    } catch (...) {
      code = qmo::boundary::code_of_current_exception("test");
    }
    EXPECT_EQ(code, c.expected);
  }
}

// The reporter runs only when the body throws. A fatal with code 0 comes back as -1, so a caller
// never sees 0, the code for success, together with a report.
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
          // A null text is stored as empty, so the thrown-int case expects an empty message
          // whether the guard passes null or "".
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

// guard_value gives the body's value or, on any throw, the fallback: nullptr after bad_alloc, true
// after a fatal. guard_void swallows the throw.
TEST(BoundaryTest, ValueAndVoidFormsGiveTheFallbackAndLogTheFunction) {
  LogCapture log;
  int target = 7;
  EXPECT_EQ(qmo::boundary::guard_value<int*>("basPointer", nullptr, [&] { return &target; }), &target);
  EXPECT_EQ(qmo::boundary::guard_value<int*>("basPointer", nullptr, []() -> int* { throw std::bad_alloc(); }), nullptr);
  EXPECT_TRUE(qmo::boundary::guard_value("basBool", false, [] { return true; }));
  EXPECT_TRUE(qmo::boundary::guard_value("basBool", true, []() -> bool { throw qmo::exceptions::fatal(5, "x"); }));

  bool ran = false;
  qmo::boundary::guard_void("basVoid", [&] { ran = true; });
  EXPECT_TRUE(ran);
  qmo::boundary::guard_void("basVoidThrows", [] { throw 42; });

  const auto lines = log.lines();
  // One line for each failing call (the bad_alloc, the fatal and the thrown int), none for the
  // successes, all at severity 7.
  ASSERT_EQ(lines.size(), 3u);
  for (const auto& line : lines) EXPECT_EQ(line.severity, 7);
  EXPECT_NE(lines[0].text.find("basPointer"), std::string::npos);
  EXPECT_NE(lines[1].text.find("basBool"), std::string::npos);
  // A coded exception's text gets its code appended as "(code N)", here 5 from the fatal.
  EXPECT_NE(lines[1].text.find("(code 5)"), std::string::npos);
  EXPECT_EQ(lines[2].text, "basVoidThrows: unknown exception");
}

// Each guard, guard_value and guard_void call adds one to the epoch, failing or not: three calls
// move it from before to before + 3. tolerate leaves it unchanged.
TEST(BoundaryTest, EveryGuardedCallMovesTheEpoch) {
  const uint64_t before = qmo::boundary::exported_call_epoch();
  (void)qmo::boundary::guard("a", [] { return 0; });
  (void)qmo::boundary::guard_value("b", 0, [] { return 1; });
  qmo::boundary::guard_void("c", [] {});
  EXPECT_EQ(qmo::boundary::exported_call_epoch(), before + 3);
  // A tolerated step is no exported call.
  (void)qmo::boundary::tolerate("d", [] { return 1; });
  EXPECT_EQ(qmo::boundary::exported_call_epoch(), before + 3);
}

// tolerate wraps a value body in an optional and reports a void body's outcome as a bool. Failures
// are logged at severity 5, under "base" unless a category is passed as the third argument.
TEST(BoundaryTest, ToleratedStepGivesNothingAndLogsAWarning) {
  LogCapture log;
  EXPECT_EQ(qmo::boundary::tolerate("reading a", [] { return 3; }), std::optional<int>(3));
  EXPECT_EQ(qmo::boundary::tolerate("reading b", []() -> int { throw std::runtime_error("no module"); }), std::nullopt);
  EXPECT_TRUE(qmo::boundary::tolerate("step c", [] {}));
  EXPECT_FALSE(qmo::boundary::tolerate("step d", [] { throw qmo::exceptions::error(1114, "not loaded"); }, "settings"));

  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].severity, 5);
  EXPECT_EQ(lines[0].category, "base");
  EXPECT_EQ(lines[0].text, "reading b: no module");
  EXPECT_EQ(lines[1].category, "settings");
  // The code suffix appears only for a coded exception: the runtime_error line ends at its
  // message.
  EXPECT_EQ(lines[1].text, "step d: not loaded (code 1114)");
}

// expected converts to true when it holds a value. unexpected(206) stores the code 206, and
// value_or then returns the fallback.
TEST(ExpectedTest, HoldsAValueOrTheCodeOfItsFailure) {
  const qmo::expected<std::string> value = std::string("path");
  ASSERT_TRUE(value);
  EXPECT_EQ(*value, "path");
  EXPECT_EQ(value->size(), 4u);
  EXPECT_EQ(value.value_or("other"), "path");

  const qmo::expected<std::string> failure = qmo::unexpected(206);
  ASSERT_FALSE(failure);
  EXPECT_EQ(failure.code(), 206u);
  EXPECT_EQ(failure.value_or("other"), "other");
}

// A guarded error is logged once, under "base" at severity 7, with both the function name and the
// message in the text.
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
  // The %ls argument is a UTF-16 string that ends up UTF-8 encoded in what(); the code passed in
  // is kept as given.
  qmo::exceptions::fatal f(-1, "root data path '%ls' is invalid", u"/x/\u00E4");
  EXPECT_STREQ(f.what(), "root data path '/x/\xC3\xA4' is invalid");
  EXPECT_EQ(f.code(), -1);
  EXPECT_NE(f.origin(), nullptr);

  // A default-constructed fatal has a fixed code and message of its own.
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

// throw_nested throws the new error as one that is also a std::nested_exception holding the caught
// error. rethrow_nested then brings back the cause with its code 5.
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
