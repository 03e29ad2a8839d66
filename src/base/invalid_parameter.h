// The library's handler of invalid parameters. The library's own argument checks call it where the
// runtime of the original platform would have called its invalid-parameter handler; it returns
// normally, so the caller goes on to return its error code.
//
// The first report in a process asks the crash guard for a report dump (without a full dump); every
// report writes "Norve: Invalid parameter detected in function ... [File: ..., Line: ..., Expression:
// ...]" to the debugger output and the log.
#pragma once
#include <cstdint>

namespace qmo::base {

void invalid_parameter(const char16_t* expression, const char16_t* function, const char16_t* file,
                       uint32_t line, uintptr_t reserved = 0) noexcept;

// Number of reports so far in this process.
[[nodiscard]] int32_t invalid_parameter_count() noexcept;

}  // namespace qmo::base

// Checks an argument of an exported function; on failure reports it and returns `code`.
#define QMO_CHECK_ARG(condition, code)                                                             \
  do {                                                                                             \
    if (!(condition)) {                                                                            \
      ::qmo::base::invalid_parameter(u"" #condition, nullptr, nullptr, __LINE__);                  \
      return (code);                                                                               \
    }                                                                                              \
  } while (0)
