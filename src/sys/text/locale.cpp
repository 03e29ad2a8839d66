#include "sys/text/locale.h"

#include <clocale>
#include <cstdlib>
#include <cstring>
#include <locale.h>

#include "sys/text/case_fold.h"
#include "sys/core/errors.h"

namespace qmo::sys {

namespace {
// A thread's own locale object must live while the thread uses it and be freed when it is replaced
// or the thread ends; the holder does both.
struct thread_locale_holder {
  locale_t current = static_cast<locale_t>(0);   // null: the process locale
  locale_t previous = static_cast<locale_t>(0);  // kept so that one change can be undone exactly
  ~thread_locale_holder() {
    uselocale(LC_GLOBAL_LOCALE);
    if (current) freelocale(current);
    if (previous) freelocale(previous);
  }
};
thread_local thread_locale_holder t_locale;

std::string locale_environment() {
  for (const char* var : {"LC_ALL", "LC_CTYPE", "LANG"}) {
    const char* v = std::getenv(var);
    if (v && *v) return v;
  }
  return {};
}

std::string lower_alnum(const std::string& s) {
  std::string out;
  for (char c : s) {
    c = ascii_fold(c);
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) out += c;
  }
  return out;
}
}  // namespace

bool set_thread_locale(const char* name) noexcept {
  if (!name) return false;
  locale_t loc = newlocale(LC_ALL_MASK, name, static_cast<locale_t>(0));
  if (!loc) return false;
  uselocale(loc);
  if (t_locale.previous) freelocale(t_locale.previous);
  t_locale.previous = t_locale.current;
  t_locale.current = loc;
  return true;
}

void restore_previous_thread_locale() noexcept {
  uselocale(t_locale.previous ? t_locale.previous : LC_GLOBAL_LOCALE);
  if (t_locale.current) freelocale(t_locale.current);
  t_locale.current = t_locale.previous;
  t_locale.previous = static_cast<locale_t>(0);
}

const char* set_process_locale(const char* name) noexcept { return name ? std::setlocale(LC_ALL, name) : nullptr; }

std::string process_locale() {
  const char* now = std::setlocale(LC_ALL, nullptr);
  return now ? now : "C";
}

uint32_t console_output_code_page() noexcept {
  try {
    const std::string env = locale_environment();
    const size_t dot = env.find('.');
    if (dot == std::string::npos) {
      // A name without an encoding: C and POSIX are ASCII; Debian's other bare names are UTF-8.
      if (env.empty() || env == "C" || env == "POSIX") return 20127;
      return 65001;
    }
    std::string codeset = lower_alnum(env.substr(dot + 1, env.find('@') == std::string::npos ? std::string::npos
                                                                                              : env.find('@') - dot - 1));
    if (codeset == "utf8") return 65001;
    if (codeset == "koi8r") return 20866;
    if (codeset == "ascii" || codeset == "ansix341968") return 20127;
    if (codeset.rfind("iso8859", 0) == 0) {
      const int n = std::atoi(codeset.c_str() + 7);
      if (n >= 1 && n <= 15) return 28590u + static_cast<uint32_t>(n);
    }
    if (codeset.rfind("cp125", 0) == 0 && codeset.size() == 6) return 1250u + static_cast<uint32_t>(codeset[5] - '0');
    return 65001;
  } catch (...) {
    // Only the locale text could fail (allocation); the code page of this system's usual locale serves.
    emit_current_exception(5, "base", "Reading the console code page");
    return 65001;
  }
}

std::string user_locale_name() {
  std::string env = locale_environment();
  env = env.substr(0, env.find_first_of(".@"));
  if (env == "C" || env == "POSIX") return {};
  return env;
}

}  // namespace qmo::sys
