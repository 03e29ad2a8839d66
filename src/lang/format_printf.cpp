/*
 * Expands printf-style UTF-16 templates in a single pass. Literal text is copied as it stands, and
 * each directive is parsed into a directive value holding flags, width, precision and integer
 * size. Arguments are consumed left to right through take, which yields null once they run out.
 * Numbers go to append_c_format, which rebuilds a narrow printf directive, formats it with
 * snprintf and widens the bytes. Texts and characters go to append_padded, which applies precision
 * and width itself, so UTF-16 text never passes through the C runtime.
 */
#include "lang/format_printf.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace qmo::lang {

namespace {

// Capping width and precision at 1024 keeps every snprintf result within the fixed buffer of
// append_c_format.
constexpr int kMaxField = 1024;

struct directive {
  std::string flags;
  int width = -1;
  int precision = -1;
  // Stays 32 unless a length prefix such as "ll" or "I64" sets 64.
  int bits = 32;  // integer size the template asks for
  char16_t conversion = 0;
};

void append_narrow(std::u16string& out, const char* text, int length) {
  // Each byte becomes one UTF-16 unit of the same value.
  for (int i = 0; i < length; ++i) out.push_back(static_cast<unsigned char>(text[i]));
}

// Formats one number through the C runtime; the template's flags, width and precision were checked
// above, so the narrow directive below is always well formed.
template <typename T>
void append_c_format(std::u16string& out, const directive& s, const char* length_modifier, char conversion, T value) {
  std::string f(1, '%');
  f += s.flags;
  if (s.width >= 0) f += std::to_string(s.width);
  if (s.precision >= 0) {
    f += '.';
    f += std::to_string(s.precision);
  }
  f += length_modifier;
  f += conversion;
  // Sized for a width of 1024 plus a precision of 1024, with room left for sign, prefix and
  // exponent.
  char buffer[kMaxField * 2 + 400];
  int n = std::snprintf(buffer, sizeof(buffer), f.c_str(), value);
  if (n < 0) return;
  // snprintf returns the length it wanted, so the count is clamped to the bytes actually written
  // before the terminator.
  append_narrow(out, buffer, std::min<int>(n, static_cast<int>(sizeof(buffer)) - 1));
}

void append_padded(std::u16string& out, const directive& s, std::u16string_view text) {
  // Precision and width count UTF-16 units.
  if (s.precision >= 0 && text.size() > static_cast<size_t>(s.precision)) text = text.substr(0, s.precision);
  // Width 5 with text "ab" gives a pad of 3: "   ab", or "ab   " when the '-' flag is set.
  const size_t pad = s.width > 0 && static_cast<size_t>(s.width) > text.size() ? s.width - text.size() : 0;
  const bool left = s.flags.find('-') != std::string::npos;
  if (!left) out.append(pad, u' ');
  out.append(text);
  if (left) out.append(pad, u' ');
}

}  // namespace

std::u16string format_text(std::u16string_view templ, std::initializer_list<format_arg> args) {
  std::u16string out;
  out.reserve(templ.size() + 16);
  const format_arg* next = args.begin();
  auto take = [&]() -> const format_arg* { return next != args.end() ? next++ : nullptr; };
  auto take_integer = [&]() -> uint64_t {
    const format_arg* a = take();
    // An argument of another kind yields 0 through integer(), just like a missing one.
    return a ? a->integer() : 0;
  };

  size_t i = 0;
  while (i < templ.size()) {
    const char16_t c = templ[i];
    if (c != u'%') {
      out.push_back(c);
      ++i;
      continue;
    }
    const size_t start = i++;
    if (i < templ.size() && templ[i] == u'%') {
      out.push_back(u'%');
      ++i;
      continue;
    }
    directive s;
    // Repeated flags are kept once, so "%--5d" keeps the flags "-".
    while (i < templ.size() && std::u16string_view(u"-+ #0").find(templ[i]) != std::u16string_view::npos) {
      if (s.flags.find(static_cast<char>(templ[i])) == std::string::npos) s.flags.push_back(static_cast<char>(templ[i]));
      ++i;
    }
    auto read_number = [&](int& field) {
      if (i < templ.size() && templ[i] == u'*') {
        // A '*' consumes the next argument as a signed 32-bit value.
        const auto v = static_cast<int32_t>(take_integer());
        if (v < 0) {
          if (&field == &s.width && s.flags.find('-') == std::string::npos) s.flags.push_back('-');
          // A negative '*' width means left-aligned with the magnitude capped at 1024, so -7 sets
          // '-' and width 7. A negative '*' precision means no precision (-1).
          field = &field == &s.width ? std::min(-static_cast<int64_t>(v), int64_t{kMaxField}) : -1;
        } else {
          field = std::min(v, kMaxField);
        }
        ++i;
        return;
      }
      if (i < templ.size() && templ[i] >= u'0' && templ[i] <= u'9') {
        int64_t v = 0;
        while (i < templ.size() && templ[i] >= u'0' && templ[i] <= u'9') {
          // Each step saturates at 1024, so "99999" gives 1024 and cannot overflow.
          v = std::min<int64_t>(v * 10 + (templ[i] - u'0'), kMaxField);
          ++i;
        }
        field = static_cast<int>(v);
      }
    };
    read_number(s.width);
    if (i < templ.size() && templ[i] == u'.') {
      ++i;
      // A lone '.' means precision 0, so "%.s" prints an empty text.
      s.precision = 0;
      read_number(s.precision);
    }
    bool narrow_text = false;
    while (i < templ.size()) {
      const std::u16string_view rest = templ.substr(i);
      // Prefixes are read in a loop and the last size-setting one wins. "l" and "w" change
      // nothing, and "h" is only noted.
      if (rest.starts_with(u"I64") || rest.starts_with(u"ll")) {
        s.bits = 64;
        i += rest[0] == u'I' ? 3 : 2;
      } else if (rest.starts_with(u"I32")) {
        s.bits = 32;
        i += 3;
      } else if (rest[0] == u'I' || rest[0] == u'j' || rest[0] == u'z' || rest[0] == u't') {
        s.bits = 64;
        ++i;
      } else if (rest[0] == u'l' || rest[0] == u'w') {
        ++i;
      } else if (rest[0] == u'h') {
        narrow_text = true;
        ++i;
      } else {
        break;
      }
    }
    (void)narrow_text;  // texts are always UTF-16 here, whatever the template's size prefix says
    // A template that ends inside a directive copies the directive verbatim, so "50%" stays "50%".
    if (i >= templ.size()) {
      out.append(templ.substr(start));
      break;
    }
    s.conversion = templ[i++];
    switch (s.conversion) {
      case u'd':
      case u'i': {
        const uint64_t v = take_integer();
        if (s.bits == 64)
          append_c_format(out, s, "ll", 'd', static_cast<long long>(v));
        else
          append_c_format(out, s, "", 'd', static_cast<int>(static_cast<int32_t>(static_cast<uint32_t>(v))));
        break;
      }
      case u'u':
      case u'x':
      case u'X':
      case u'o': {
        const uint64_t v = take_integer();
        const char conv = static_cast<char>(s.conversion);
        if (s.bits == 64)
          append_c_format(out, s, "ll", conv, static_cast<unsigned long long>(v));
        else
          append_c_format(out, s, "", conv, static_cast<unsigned>(static_cast<uint32_t>(v)));
        break;
      }
      case u'c':
      case u'C': {
        const char16_t ch = static_cast<char16_t>(take_integer());
        // Characters use only flags and width; any precision is dropped.
        append_padded(out, directive{s.flags, s.width, -1, 32, 0}, std::u16string_view(&ch, 1));
        break;
      }
      case u's':
      case u'S': {
        const format_arg* a = take();
        append_padded(out, s, a ? a->text() : std::u16string_view());
        break;
      }
      case u'f':
      case u'F':
      case u'e':
      case u'E':
      case u'g':
      case u'G':
      case u'a':
      case u'A': {
        const format_arg* a = take();
        double v = 0.0;
        // An integer argument is converted as a signed 64-bit value; a text argument prints as 0.
        if (a) v = a->type() == format_arg::kind::integer ? static_cast<double>(static_cast<int64_t>(a->integer())) : a->real();
        append_c_format(out, s, "", static_cast<char>(s.conversion), v);
        break;
      }
      default:
        // The directive is copied as written; arguments already consumed by '*' stay consumed.
        out.append(templ.substr(start, i - start));
        break;
    }
  }
  return out;
}

}  // namespace qmo::lang
