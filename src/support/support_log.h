// The support log: "support.log" in the support log folder, plain 8-bit text that every step of the
// support subsystem appends to and that travels in the support package.
//
// Line format: the local date in the user's short date form (order and separator of the locale the
// environment names, LC_ALL / LC_TIME / LANG; four-digit year), a blank, the local
// time "HH:MM:SS:mmm", two blanks and a tab, then the message and CR LF. When the date cannot be
// formatted the prefix is the tab alone. The file only grows here; each line is one append, so
// lines of concurrent writers (threads or processes) never mix. Nothing is reported to act on: a
// line that cannot be written is dropped.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "sys/sync/clock.h"

namespace qmo::support {

// Message bytes of one line at most (longer messages are cut), and the longest log path.
inline constexpr size_t kLogMessageBytes = 1023;
inline constexpr size_t kLogPathChars = 260;

// Sets the folder of the log (the data folder's "log"); empty: no log is written. Thread-safe.
void set_support_log_folder(const std::u16string& folder);
[[nodiscard]] std::u16string support_log_folder();
// The log file's path ("" when no folder is set or the path is longer than kLogPathChars).
[[nodiscard]] std::string support_log_path();

// printf-style; 8-bit (UTF-8) arguments only: "%s" for texts (wide texts are converted by the
// caller). 1 when the line was written, 0 when it was dropped.
int SupportLog(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Appends a finished message.
int SupportLogText(std::string_view message);

// "Win32 error: <message text of code> <context>", the message's line end turned into blanks.
int SupportLogWin32Error(uint32_t code, std::u16string_view context);

// The line written for `message` at local time `when` (exposed for tests of the format).
[[nodiscard]] std::string support_log_line(const sys::calendar_time* when, std::string_view message);

// Replaces the clock of the log for tests (ns since 1970); an empty function restores the system's.
void set_support_log_clock(std::function<int64_t()> clock);

}  // namespace qmo::support
