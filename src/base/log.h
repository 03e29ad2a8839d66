// Access to the process logger.
//
// Every message goes to the log module's logger with a category and a severity passed on unchanged
// (0 verbose, 2 progress, 4 notable success, 5 warning, 7 error, 8 critical). The logger is asked for
// at each call; when no logger is available the message is dropped: logging never fails anything.
#pragma once
#include <exception>
#include <string>
#include <string_view>

namespace qmo::log {

inline constexpr const char* kCategoryInit = "base_init";
inline constexpr const char* kCategoryBase = "base";

enum severity : int {
  verbose = 0,
  progress = 2,
  success = 4,
  warning = 5,
  error = 7,
  critical = 8,
};

// Where messages go. The log module installs its sink when it loads; tests install their own.
// The sink receives UTF-8 text; for write_exception, the exception's message and code are appended
// by the caller side below, so a sink sees one line per message.
using sink_fn = void (*)(void* context, int severity, const char* category, std::string_view text);
struct sink {
  sink_fn fn = nullptr;
  void* context = nullptr;
};
// Installs a sink and returns the previous one. Thread-safe.
sink set_sink(sink s) noexcept;

// Whether a logger is available right now (callers skip building expensive texts otherwise).
[[nodiscard]] bool available() noexcept;

void write(int severity, const char* category, std::string_view text) noexcept;
void write(int severity, const char* category, std::u16string_view text) noexcept;
// Writes the text followed by the exception's message and, for the library's own exceptions, its code.
void write_exception(int severity, const char* category, const std::exception& e, std::string_view text) noexcept;
// Only inside a catch handler: write_exception of the exception being handled, or the text and
// "unknown exception" for one that is not a std::exception.
void write_current_exception(int severity, const char* category, std::string_view text) noexcept;

// Writes out what the process logger holds in its buffer (lines below severity 7 are buffered).
// Not async-signal-safe: a crash handler calls it only under its watchdog.
void flush() noexcept;

// The trace line of initialisation: category "base_init", severity 2.
void trace(std::string_view text) noexcept;

}  // namespace qmo::log
