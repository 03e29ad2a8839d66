#include <langinfo.h>
#include <locale.h>

#include <ctime>

#include "lang/format.h"
#include "lang/format_printf.h"
#include "sys/text/utf.h"

namespace qmo::lang::fmt {

date_format parse_date_format(std::string_view f) {
  // Positions of the day, month and year fields, and the literal text in the two gaps between them.
  int day = -1, month = -1, year = -1, field = 0;
  std::string gaps[2];
  auto see = [&](char kind) {
    int& slot = kind == 'd' ? day : kind == 'm' ? month : year;
    if (slot < 0) slot = field;
    ++field;
  };
  // The gap being collected: after the first field and after the second, none before or after.
  auto gap = [&]() -> std::string* { return field == 1 || field == 2 ? &gaps[field - 1] : nullptr; };
  for (size_t i = 0; i < f.size(); ++i) {
    if (f[i] != '%') {
      if (std::string* g = gap()) g->push_back(f[i]);
      continue;
    }
    ++i;
    // glibc's padding flags and the alternative-numerals modifiers.
    while (i < f.size() && (f[i] == '-' || f[i] == '_' || f[i] == '0' || f[i] == '^' || f[i] == '#' || f[i] == 'E' ||
                            f[i] == 'O'))
      ++i;
    if (i >= f.size()) break;
    switch (f[i]) {
      case 'd':
      case 'e':
        see('d');
        break;
      case 'm':
        see('m');
        break;
      case 'y':
      case 'Y':
      case 'C':
      case 'G':
      case 'g':
        see('y');
        break;
      case 'D':  // %m/%d/%y
        for (char kind : {'m', 'd', 'y'}) {
          see(kind);
          if (std::string* g = gap(); g && field < 3) g->assign(1, '/');
        }
        break;
      case 'F':  // %Y-%m-%d
        for (char kind : {'y', 'm', 'd'}) {
          see(kind);
          if (std::string* g = gap(); g && field < 3) g->assign(1, '-');
        }
        break;
      case '%':
        if (std::string* g = gap()) g->push_back('%');
        break;
      default:
        break;
    }
  }
  date_format result;
  if (day < 0 || month < 0 || year < 0) return result;
  if (year < month && year < day)
    result.order = 2;
  else if (day < month)
    result.order = 1;
  // The separator of a numeric date stands in both gaps. Formats that write the parts with marks
  // of their own ("%Y<year>%m<month>%d<day>" of the East Asian locales) have none: their short date
  // is numeric with "/".
  const std::u16string separator = qmo::sys::utf8_to_utf16(gaps[0]);
  if (separator.size() == 1 && gaps[0] == gaps[1]) result.separator = separator[0];
  return result;
}

date_format user_date_format() {
  // The user's own locale, as the environment names it for dates (LC_ALL, LC_TIME, LANG): the
  // thread and process locales follow the product's interface language, which is not the user's
  // choice of date format.
  locale_t user = newlocale(LC_TIME_MASK, "", static_cast<locale_t>(0));
  if (user == static_cast<locale_t>(0)) return {};
  const char* f = nl_langinfo_l(D_FMT, user);
  const date_format result = parse_date_format(f ? f : "");
  freelocale(user);
  return result;
}

std::u16string date_text(int64_t time_stamp, uint32_t flags, const date_format& format) {
  const auto t = static_cast<std::time_t>(time_stamp);
  std::tm tm{};
  if (localtime_r(&t, &tm) == nullptr) return {};
  const auto day = static_cast<uint32_t>(tm.tm_mday);
  const auto month = static_cast<uint32_t>(tm.tm_mon + 1);
  const int64_t full_year = static_cast<int64_t>(tm.tm_year) + 1900;
  const bool two_digits = (flags & PB_VPS_TWO_DIGIT_YEAR) != 0;
  const auto year = static_cast<uint32_t>(two_digits ? ((full_year % 100) + 100) % 100 : full_year);
  const std::u16string sep(1, format.separator);
  std::u16string text;
  if (flags & PB_VPS_NO_YEAR) {
    text = format.order == 1 ? format_text(u"%02u%s%02u", {day, sep, month}) : format_text(u"%02u%s%02u", {month, sep, day});
  } else if (format.order == 1) {
    text = format_text(two_digits ? u"%02u%s%02u%s%02u" : u"%02u%s%02u%s%04u", {day, sep, month, sep, year});
  } else if (format.order == 2) {
    text = format_text(two_digits ? u"%02u%s%02u%s%02u" : u"%04u%s%02u%s%02u", {year, sep, month, sep, day});
  } else {
    text = format_text(two_digits ? u"%02u%s%02u%s%02u" : u"%02u%s%02u%s%04u", {month, sep, day, sep, year});
  }
  constexpr size_t kMaxDate = 260;
  if (text.size() > kMaxDate) text.resize(kMaxDate);
  return text;
}

}  // namespace qmo::lang::fmt
