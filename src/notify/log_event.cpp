// basLogEvent2: the event log entry point.
//
// On Linux the entry goes to the suite's log only (category "base", severity 0), not to syslog: the
// suite's log is where its support tools collect from, and a second copy in the system journal would
// let a chatty component flood a log that the administrator owns.
#include <string>

#include "base/boundary.h"
#include "base/settings_access.h"
#include "base/text.h"
#include "notify/log_event.h"
#include "pelbase/notify.h"
#include "sys/core/win_codes.h"

namespace win = qmo::sys::win;

namespace qmo::notify {

namespace {

constexpr uint32_t kSuppressed = 42016;
constexpr uint32_t kDebugEventType = 7;

bool is_digit(char16_t c) { return c >= u'0' && c <= u'9'; }

// Without the settings module the setting has its default: no debug entries.
bool debug_logging_enabled() {
  return boundary::tolerate("Reading the debug logging setting", [] {
           return settings::read_int(
               settings::NorvePropertyPath(settings::predefined_store::settings, u"Common", u"DebugLogging"), 0);
         }).value_or(0) != 0;
}

// Applies a "!...!" form to an insert: [-][width][.precision][h|l|w]s or S. Only text forms exist
// here, since both inserts are texts.
uint32_t apply_form(std::u16string_view form, std::u16string_view insert, std::u16string& out) {
  size_t i = 0;
  const bool left = i < form.size() && form[i] == u'-';
  if (left) ++i;
  size_t width = 0;
  while (i < form.size() && is_digit(form[i]) && width < 10000) width = width * 10 + (form[i++] - u'0');
  size_t precision = std::u16string_view::npos;
  if (i < form.size() && form[i] == u'.') {
    ++i;
    precision = 0;
    while (i < form.size() && is_digit(form[i]) && precision < 10000) precision = precision * 10 + (form[i++] - u'0');
  }
  if (i < form.size() && (form[i] == u'h' || form[i] == u'l' || form[i] == u'w')) ++i;
  if (i + 1 != form.size() || (form[i] != u's' && form[i] != u'S')) return win::kInvalidParameter;
  if (width >= 10000 || (precision != std::u16string_view::npos && precision >= 10000)) return win::kInvalidParameter;
  const std::u16string_view text = insert.substr(0, precision);
  const size_t pad = width > text.size() ? width - text.size() : 0;
  if (!left) out.append(pad, u' ');
  out.append(text);
  if (left) out.append(pad, u' ');
  return win::kSuccess;
}

}  // namespace

uint32_t format_message(std::u16string_view message, std::u16string_view first, std::u16string_view second,
                        std::u16string& out) {
  out.clear();
  for (size_t i = 0; i < message.size(); ++i) {
    const char16_t c = message[i];
    if (c != u'%') {
      out.push_back(c);
    } else if (++i >= message.size()) {
      return win::kInvalidParameter;
    } else if (message[i] == u'0') {
      break;
    } else if (is_digit(message[i])) {
      size_t number = message[i] - u'0';
      if (i + 1 < message.size() && is_digit(message[i + 1])) number = number * 10 + (message[++i] - u'0');
      // Only two inserts exist; the original would read past its argument array here.
      if (number != 1 && number != 2) return win::kInvalidParameter;
      const std::u16string_view insert = number == 1 ? first : second;
      if (i + 1 < message.size() && message[i + 1] == u'!') {
        const size_t end = message.find(u'!', i + 2);
        if (end == std::u16string_view::npos) return win::kInvalidParameter;
        if (const uint32_t rc = apply_form(message.substr(i + 2, end - i - 2), insert, out); rc != win::kSuccess)
          return rc;
        i = end;
      } else {
        out.append(insert);
      }
    } else {
      switch (message[i]) {
        case u'n': out.push_back(u'\n'); break;
        case u'r': out.push_back(u'\r'); break;
        case u't': out.push_back(u'\t'); break;
        default: out.push_back(message[i]); break;  // "%%", "%.", "%!", "% " and any other character
      }
    }
    if (out.size() > kMaxEventText) return win::kInsufficientBuffer;
  }
  return out.size() > kMaxEventText ? win::kInsufficientBuffer : win::kSuccess;
}

}  // namespace qmo::notify

using namespace qmo;

PB_API int32_t basLogEvent2(const char16_t* message, const char16_t* first, const char16_t* second, uint32_t,
                            uint32_t, uint32_t event_type) noexcept {
  return boundary::guard("basLogEvent2", [&]() -> uint32_t {
    if (event_type == notify::kDebugEventType && !notify::debug_logging_enabled()) return notify::kSuppressed;
    if (!message) return win::kInvalidParameter;
    std::u16string text;
    const uint32_t rc = notify::format_message(message, first ? std::u16string_view(first) : std::u16string_view(),
                                               second ? std::u16string_view(second) : std::u16string_view(), text);
    if (rc != win::kSuccess) return rc;
    log::write(log::verbose, log::kCategoryBase, text);
    return win::kSuccess;
  });
}
