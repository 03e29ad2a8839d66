/*
 * Keeps the log folder and an optional test clock in one process-wide state behind a mutex,
 * formats dated lines, and appends them to "<folder>/support.log". SupportLog formats printf-style
 * into a bounded buffer, and SupportLogWin32Error turns a system error code into text. Both end in
 * SupportLogText, which resolves the path, reads the clock and writes the whole line in one
 * append. When no folder is set, or the path is too long, every call returns 0 without writing.
 */
#include "support/support_log.h"

#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <mutex>

#include "lang/format.h"
#include "sys/core/errors.h"
#include "sys/files/file_io.h"
#include "sys/text/utf.h"

namespace qmo::support {

namespace {

struct log_state {
  std::mutex lock;
  std::u16string folder;
  std::function<int64_t()> clock;
};

log_state& state() {
  // Never destroyed: threads that outlive exit handlers may still log.
  static log_state* s = new log_state;
  return *s;
}

}  // namespace

void set_support_log_folder(const std::u16string& folder) {
  std::lock_guard<std::mutex> g(state().lock);
  state().folder = folder;
}

std::u16string support_log_folder() {
  std::lock_guard<std::mutex> g(state().lock);
  return state().folder;
}

// Length is measured in UTF-16 units before conversion. A path longer than kLogPathChars gives "",
// which SupportLogText treats as no log.
std::string support_log_path() {
  const std::u16string folder = support_log_folder();
  if (folder.empty()) return {};
  const std::u16string path = folder + u"/support.log";
  if (path.size() > kLogPathChars) return {};
  return sys::utf16_to_utf8(path);
}

void set_support_log_clock(std::function<int64_t()> clock) {
  std::lock_guard<std::mutex> g(state().lock);
  state().clock = std::move(clock);
}

std::string support_log_line(const sys::calendar_time* when, std::string_view message) {
  std::string line;
  if (when) {
    // The user's short-date form, from the locale the environment names: the thread and process
    // locales follow the product's interface language, which is not the user's choice of dates.
    const lang::fmt::date_format format = lang::fmt::user_date_format();
    // format.order picks the field order. 1 gives day, month, year; 2 gives year, month, day; any
    // other value gives month, day, year. Day and month are padded to two digits and the year to
    // four, joined by the locale's single separator character.
    const int first = format.order == 1 ? when->day : format.order == 2 ? when->year : when->month;
    const int second = format.order == 1 ? when->month : format.order == 2 ? when->month : when->day;
    const int third = format.order == 2 ? when->day : when->year;
    const std::string sep = sys::utf16_to_utf8(std::u16string(1, format.separator));
    char date[64];
    std::snprintf(date, sizeof date, format.order == 2 ? "%04d%s%02d%s%02d" : "%02d%s%02d%s%04d", first, sep.c_str(),
                  second, sep.c_str(), third);
    char time[32];
    std::snprintf(time, sizeof time, "%02d:%02d:%02d:%03d", when->hour, when->minute, when->second, when->millisecond);
    line.append(date).append(" ").append(time).append("  ");
  }
  line += '\t';
  // The message is cut to kLogMessageBytes bytes, which can split a multi-byte UTF-8 character at
  // the cut.
  line.append(message.substr(0, kLogMessageBytes));
  line += "\r\n";
  return line;
}

int SupportLogText(std::string_view message) {
  const std::string path = support_log_path();
  if (path.empty()) return 0;
  std::function<int64_t()> clock;
  {
    std::lock_guard<std::mutex> g(state().lock);
    // The clock is copied under the lock and called only after the lock is released, so a slow
    // test clock never blocks the setters.
    clock = state().clock;
  }
  sys::calendar_time when;
  // When the time cannot become a local calendar date, the line gets no date prefix and starts
  // with the tab.
  const bool dated = sys::local_calendar(clock ? clock() : sys::now_ns(), when);
  const std::string line = support_log_line(dated ? &when : nullptr, message);
  return sys::append_to_file(path, line) == 0 ? 1 : 0;
}

int SupportLog(const char* format, ...) {
  if (!format) return 0;
  char buffer[kLogMessageBytes + 1];
  va_list args;
  va_start(args, format);
  // vsnprintf cuts the text to fit kLogMessageBytes plus the terminator, and the cut text is still
  // logged. Only a negative n, a formatting failure, drops the line.
  const int n = std::vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  if (n < 0) return 0;
  return SupportLogText(buffer);
}

int SupportLogWin32Error(uint32_t code, std::u16string_view context) {
  // A code without message text logs an empty message. CR and LF inside the text become blanks, so
  // the entry stays on one line.
  std::string text = sys::win_error_message(code) ? sys::win_error_message(code) : "";
  for (char& c : text) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  return SupportLog("Win32 error: %s %s", text.c_str(), sys::utf16_to_utf8(context).c_str());
}

}  // namespace qmo::support
