// The boundary rule of the exported interface: no exception ever leaves an exported function.
//
//   PB_API int32_t basSomething(...) { return qmo::boundary::guard("basSomething", [&] { ...; return 0; }); }
//
// guard runs the body and turns what it throws into the result: the code of a library exception
// (-1 when it was built without one), 31 for any other std::exception, and 31 for anything else. The
// failure is logged at severity 7 under "base" with the function's name. This is the only place that
// catches for the interface.
#pragma once
#include <cstdint>
#include <exception>
#include <type_traits>

#include "base/exceptions.h"
#include "base/log.h"

namespace qmo::boundary {

inline constexpr int32_t kUnexpectedException = 31;

namespace detail {
int32_t code_of_current_exception(const char* function, const char* category) noexcept;
// The message (what()) of the exception being handled, or nullptr for one that is no std::exception.
// Only inside a handler; the text lives as long as that handler.
const char* message_of_current_exception() noexcept;
// Exported calls begun on this thread.
extern thread_local uint64_t t_exported_calls;
}  // namespace detail

// Changes with every exported call of this thread: what is cached for longer than one call (the
// settings files that other programs may rewrite) is looked at again once per call.
inline uint64_t exported_call_epoch() noexcept { return detail::t_exported_calls; }

template <typename Body>
int32_t guard(const char* function, Body&& body, const char* category = log::kCategoryBase) noexcept {
  ++detail::t_exported_calls;
  try {
    return static_cast<int32_t>(body());
  } catch (...) {
    return detail::code_of_current_exception(function, category);
  }
}

// Same rule for functions whose result is not a code: on failure the fallback value is returned.
template <typename R, typename Body>
R guard_value(const char* function, R fallback, Body&& body, const char* category = log::kCategoryBase) noexcept {
  ++detail::t_exported_calls;
  try {
    return body();
  } catch (...) {
    (void)detail::code_of_current_exception(function, category);
    return fallback;
  }
}

// Same rule, for functions that hand the reason of a failure to their caller: on failure,
// report(message) is called with the exception's message (nullptr when it has none) before the code
// is returned, and the code is never 0 (a failure that carried the code 0 returns -1, so that it
// cannot pass for success). `report` must not throw.
template <typename Report, typename Body>
int32_t guard_reporting(const char* function, Report&& report, Body&& body,
                        const char* category = log::kCategoryBase) noexcept {
  ++detail::t_exported_calls;
  try {
    return static_cast<int32_t>(body());
  } catch (...) {
    report(detail::message_of_current_exception());
    const int32_t code = detail::code_of_current_exception(function, category);
    return code != 0 ? code : -1;
  }
}

}  // namespace qmo::boundary
