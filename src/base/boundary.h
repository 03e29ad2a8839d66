// Where exceptions stop.
//
// The exported interface: no exception ever leaves an exported function. Every one of them runs its
// whole body inside one of the guards:
//
//   PB_API int32_t basSomething(...) noexcept { return qmo::boundary::guard("basSomething", [&] { ...; return 0; }); }
//   PB_API void* basMakeThing(...) noexcept { return qmo::boundary::guard_value<void*>("basMakeThing", nullptr, [&] { ... }); }
//   PB_API void basDoThing(...) noexcept { qmo::boundary::guard_void("basDoThing", [&] { ... }); }
//
// guard turns what the body throws into the result: the code of a library exception (-1 when it was
// built without one), 31 for any other std::exception, and 31 for anything else. guard_value and
// guard_void apply the same rule to functions whose result is not a code (a pointer, a bool, a count)
// or that have none: on failure the fallback value is returned, or nothing. The failure is logged at
// severity 7 in the given category (default "base") with the function's name. These are the only
// places that catch for the interface.
//
// Inside the library, two smaller forms stop exceptions where a caller can carry on without the
// step: tolerate() for a step whose failure has a fallback, and code_of_current_exception() for a
// code-returning function that must clean up before it answers. Both log what they stop.
#pragma once
#include <cstdint>
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

#include "base/exceptions.h"
#include "base/log.h"

namespace qmo::boundary {

inline constexpr int32_t kUnexpectedException = 31;

namespace detail {
// Exported calls begun on this thread.
extern thread_local uint64_t t_exported_calls;
// Whether this thread has been made ready for crashes (see enter).
extern thread_local bool t_crash_ready;
void prepare_thread_for_crashes() noexcept;

// The start of every exported call. A thread the program started itself has no alternate signal
// stack, so an overflow of its stack could not be handled: once the crash guard is installed, the
// first exported call of each thread gives the thread one.
inline void enter() noexcept {
  ++t_exported_calls;
  if (!t_crash_ready) prepare_thread_for_crashes();
}
}  // namespace detail

// Changes with every exported call of this thread: what is cached for longer than one call (the
// settings files that other programs may rewrite) is looked at again once per call.
inline uint64_t exported_call_epoch() noexcept { return detail::t_exported_calls; }

// Only inside a catch handler: the message (what()) of the exception being handled, or nullptr for
// one that is no std::exception. The text lives as long as that handler.
const char* message_of_current_exception() noexcept;

// Only inside a catch handler: the code that guard would return for the exception being handled
// (the library exception's code, 31 for anything else), after logging it at severity 7 in `category`
// with the text `what` (a function name or a short description of the step).
int32_t code_of_current_exception(const char* what, const char* category = log::kCategoryBase) noexcept;

template <typename Body>
int32_t guard(const char* function, Body&& body, const char* category = log::kCategoryBase) noexcept {
  detail::enter();
  try {
    return static_cast<int32_t>(body());
  } catch (...) {
    return code_of_current_exception(function, category);
  }
}

template <typename R, typename Body>
R guard_value(const char* function, R fallback, Body&& body, const char* category = log::kCategoryBase) noexcept {
  detail::enter();
  try {
    return body();
  } catch (...) {
    (void)code_of_current_exception(function, category);
    return fallback;
  }
}

template <typename Body>
void guard_void(const char* function, Body&& body, const char* category = log::kCategoryBase) noexcept {
  detail::enter();
  try {
    body();
  } catch (...) {
    (void)code_of_current_exception(function, category);
  }
}

// For a step inside the library whose failure its caller can live with (a setting that then takes
// its default, a fact that is then left out): runs the body and gives its result, or nullopt when it
// threw. A body without a result gives true when it ran to its end. What was thrown is logged at
// severity 5 (warning) in `category` as "<what>: <message>". Not for exported functions (see guard)
// and not for broken invariants, which must reach the guard.
template <typename Body>
auto tolerate(const char* what, Body&& body, const char* category = log::kCategoryBase) noexcept {
  using R = std::invoke_result_t<Body&>;
  if constexpr (std::is_void_v<R>) {
    try {
      body();
      return true;
    } catch (...) {
      log::write_current_exception(log::warning, category, what);
      return false;
    }
  } else {
    try {
      return std::optional<R>(body());
    } catch (...) {
      log::write_current_exception(log::warning, category, what);
      return std::optional<R>();
    }
  }
}

// The guard's rule, for exports that hand the reason of a failure to their caller: on failure,
// report(message) is called with the exception's message (nullptr when it has none) before the code
// is returned, and the code is never 0 (a failure that carried the code 0 returns -1, so that it
// cannot pass for success). `report` must not throw.
template <typename Report, typename Body>
int32_t guard_reporting(const char* function, Report&& report, Body&& body,
                        const char* category = log::kCategoryBase) noexcept {
  detail::enter();
  try {
    return static_cast<int32_t>(body());
  } catch (...) {
    report(message_of_current_exception());
    const int32_t code = code_of_current_exception(function, category);
    return code != 0 ? code : -1;
  }
}

}  // namespace qmo::boundary
