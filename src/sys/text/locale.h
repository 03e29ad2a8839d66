// Locales of the C runtime: the calling thread's, the process's, and what the terminal uses.
//
// Locale names are POSIX names ("de_DE.UTF-8"). A locale that is not installed on the machine is a
// failed change: the old locale stays in force and the call says so; nothing aborts.
#pragma once
#include <cstdint>
#include <string>

namespace qmo::sys {

// Makes `name` the calling thread's locale (all categories). False when it is not installed; the
// thread keeps its locale then. The locale object of the thread is released at thread exit.
bool set_thread_locale(const char* name) noexcept;
// Undoes the last successful set_thread_locale of the calling thread (one step; the locale before
// the first change is the process locale).
void restore_previous_thread_locale() noexcept;

// Sets the process locale for all categories; the runtime's resulting locale text, or nullptr when
// the locale is not installed (the process locale is then unchanged).
const char* set_process_locale(const char* name) noexcept;
// The runtime's text of the current process locale (what a later set_process_locale restores).
std::string process_locale();

// The code page of the terminal's character encoding, from the locale environment (LC_ALL,
// LC_CTYPE, LANG): 65001 for UTF-8, 28591..28605 for ISO-8859-n, 1250..1258 for CP125x, 20866 for
// KOI8-R, 20127 for the C and POSIX locales (ASCII).
uint32_t console_output_code_page() noexcept;

// The user's locale name from the environment without its encoding ("de_DE"), "" for C and POSIX.
std::string user_locale_name();

}  // namespace qmo::sys
