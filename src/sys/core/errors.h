// The one place where errno becomes a Windows-style result code, and the texts of those codes.
#pragma once
#include <cstdint>

namespace qmo::sys {

// Maps an errno value to the Windows code of the same failure. An errno without a mapping gives
// 1359 (internal error) and is reported once through the diagnostic sink.
[[nodiscard]] uint32_t win_error_from_errno(int err) noexcept;

// win_error_from_errno(errno), for use right after a failed call.
[[nodiscard]] uint32_t last_win_error() noexcept;

// Our own short English sentence for a code ("The system cannot find the file specified."), or
// nullptr when the code has no text. The localized texts of the language modules take precedence
// where they exist; this table is the fallback that always works.
[[nodiscard]] const char* win_error_message(uint32_t code) noexcept;

// Diagnostics from the Linux layer (an unknown errno, a damaged store) go to one sink that the
// library installs once its logger exists; until then they are dropped. Severity numbers are the
// library's (5 warning, 7 error, 8 critical).
using diagnostic_sink = void (*)(int severity, const char* category, const char* text) noexcept;
void set_diagnostic_sink(diagnostic_sink sink) noexcept;
void emit_diagnostic(int severity, const char* category, const char* text) noexcept;
// Only inside a catch handler: emit_diagnostic of "<context>: <message of the exception being
// handled>" ("unknown exception" for one that is not a std::exception), cut to 255 bytes. For the
// places of the Linux layer that must not let a failure out (noexcept services, exit paths).
void emit_current_exception(int severity, const char* category, const char* context) noexcept;

}  // namespace qmo::sys
