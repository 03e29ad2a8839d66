/*
 * Builds the library's exception objects: each public constructor of error and fatal passes its
 * message, its code (-1 when none is given) and the address its own call returns to into the
 * common base. Wide messages are narrowed first, and one-argument formats go through a small
 * substitution routine instead of printf. Every fatal made through a public constructor is
 * reported to a hook that the crash guard may set at any time; the hook pointer is atomic, so
 * setting it while a fatal is being built is not a data race.
 */
#include "base/exceptions.h"

#include "base/text.h"

#include <atomic>

namespace qmo::exceptions {

namespace detail {
base::base(int32_t code, std::string message, with_origin origin) noexcept
    : message_(std::move(message)), code_(code), origin_(origin.address) {}

namespace {
// Copies the format and replaces only the first %s or %ls with the argument; a later one stays as
// text, "%%" gives one percent sign and any other '%' is kept. Example: "a %s b %s" with "x" gives
// "a x b %s". A null format gives an empty string.
std::string expand(const char* format, std::string_view argument) {
  std::string out;
  if (!format) return out;
  bool used = false;
  for (const char* p = format; *p; ++p) {
    if (*p != '%') {
      out.push_back(*p);
      continue;
    }
    if (p[1] == '%') {
      out.push_back('%');
      ++p;
    } else if (!used && p[1] == 'l' && p[2] == 's') {
      out.append(argument);
      used = true;
      p += 2;
    } else if (!used && p[1] == 's') {
      out.append(argument);
      used = true;
      p += 1;
    } else {
      out.push_back('%');
    }
  }
  return out;
}
}  // namespace

// Narrows the UTF-16 argument so that both overloads share one expansion routine.
std::string format_one(const char* format, std::u16string_view argument) {
  return expand(format, qmo::to_narrow(argument));
}
std::string format_one(const char* format, std::string_view argument) { return expand(format, argument); }
}  // namespace detail

// Inside a constructor, __builtin_return_address(0) is the point in the calling code just after
// the constructor call, so origin points at the throw site and not into this file.
#define QMO_ORIGIN detail::with_origin{__builtin_return_address(0)}

error::error(std::string message) : base(-1, std::move(message), QMO_ORIGIN) {}
error::error(int32_t code, std::string message) : base(code, std::move(message), QMO_ORIGIN) {}
error::error(std::u16string_view message) : base(-1, to_narrow(message), QMO_ORIGIN) {}
error::error(int32_t code, std::u16string_view message) : base(code, to_narrow(message), QMO_ORIGIN) {}
error::error(int32_t code, const char* format, std::u16string_view argument)
    : base(code, detail::format_one(format, argument), QMO_ORIGIN) {}

namespace {
std::atomic<detail::fatal_hook> g_fatal_hook{nullptr};
// The hook is loaded once, so the pointer that is tested is the same one that is called.
void fatal_made(const fatal& f) noexcept {
  if (auto hook = g_fatal_hook.load()) hook(f);
}
}  // namespace

void detail::set_fatal_hook(fatal_hook hook) noexcept { g_fatal_hook.store(hook); }

// The public constructors make a fatal itself; types derived from it use the protected one, which
// does not call the hook.
fatal::fatal() : base(static_cast<int32_t>(0xC0000005u), "Singleton already destroyed", QMO_ORIGIN) { fatal_made(*this); }
fatal::fatal(std::string message) : base(-1, std::move(message), QMO_ORIGIN) { fatal_made(*this); }
fatal::fatal(int32_t code, std::string message) : base(code, std::move(message), QMO_ORIGIN) { fatal_made(*this); }
fatal::fatal(std::u16string_view message) : base(-1, to_narrow(message), QMO_ORIGIN) { fatal_made(*this); }
fatal::fatal(int32_t code, std::u16string_view message) : base(code, to_narrow(message), QMO_ORIGIN) {
  fatal_made(*this);
}
fatal::fatal(int32_t code, const char* format, std::u16string_view argument)
    : base(code, detail::format_one(format, argument), QMO_ORIGIN) {
  fatal_made(*this);
}

// Uses error's protected constructor so it can pass its own origin; the narrow format fills in the
// module name through "%s".
delay_load_failed::delay_load_failed(int32_t code, std::string_view module_name)
    : error(code, detail::format_one("Could not delay load dll: %s", module_name), QMO_ORIGIN) {}

// std::throw_with_nested throws a type derived from both a copy of e and std::nested_exception,
// which captures the current exception; if nothing is in flight, the nested part holds null.
void throw_nested(const error& e) { std::throw_with_nested(e); }

}  // namespace qmo::exceptions
