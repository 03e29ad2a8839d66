/*
 * Turns result codes into display texts and sorts them into classes. error_string chooses the
 * source by code: engine codes are formatted by a library loaded for the call, suite codes name a
 * string id in the given module, and other codes take a system message from a language module or
 * an English fallback. When none of these gives text, the module's template for the id (or a
 * built-in English one) is expanded by format_code_template, which applies printf-style directives
 * by hand with the code as its only argument. error_type and hresult_to_code are fixed mappings.
 */
#include "lang/error_strings.h"

#include <algorithm>
#include <cstring>

#include "lang/language_state.h"
#include "qmoCmnBS/qmoCmnBS.h"
#include "sys/core/errors.h"
#include "sys/modules/dynamic_library.h"
#include "sys/text/utf.h"

namespace qmo::lang {

namespace {
// Copies at most capacity - 1 characters and always terminates, so capacity must be at least 1.
void put(char16_t* buffer, uint32_t capacity, std::u16string_view text) {
  const size_t n = std::min<size_t>(text.size(), capacity - 1);
  std::memcpy(buffer, text.data(), n * sizeof(char16_t));
  buffer[n] = 0;
}

// Keeps only the first line: "a\r\nb" and "a\nb" both become "a".
void cut_at_line_end(std::u16string& text) {
  const size_t cr = text.find(u'\r');
  if (cr != std::u16string::npos) text.resize(cr);
  const size_t lf = text.find(u'\n');
  if (lf != std::u16string::npos) text.resize(lf);
}

// The engine's formatter writes into a buffer whose size it is not told; it gets one far larger
// than any line it writes, and its text is cut to the caller's capacity afterwards.
constexpr size_t kEngineBufferChars = 8192;

// Loads the library from the program folder, resolves three entry points, and formats only inside
// a started session; false when any step fails or the text is empty. The library is closed on
// every path once opened.
bool engine_text(uint32_t code, std::u16string& text) {
  const char16_t* program = fsGetNorveProgramPath();
  if (!program) return false;
  const std::string path = sys::utf16_to_utf8(join_path(program, u"Zorm4h.so"));
  uint32_t rc = 0;
  void* module = sys::dl::open(path, rc);
  if (!module) return false;
  using start_fn = int32_t (*)(const char16_t*, uint32_t, uint64_t*);
  using format_fn = void (*)(uint32_t, uint32_t, char16_t*);
  using stop_fn = void (*)();
  auto start = reinterpret_cast<start_fn>(sys::dl::symbol(module, "ZormStart"));
  auto format = reinterpret_cast<format_fn>(sys::dl::symbol(module, "ZormFormatError"));
  auto stop = reinterpret_cast<stop_fn>(sys::dl::symbol(module, "ZormStop"));
  bool found = false;
  if (start && format && stop) {
    uint64_t session = 0;
    if (start(u"localhost", 0, &session) == 0) {
      std::u16string buffer(kEngineBufferChars, u'\0');
      format(code, 0, buffer.data());
      // Forces a terminator in the last slot, so c_str() stays inside the buffer even if the
      // formatter filled it.
      buffer.back() = 0;
      text.assign(buffer.c_str());
      cut_at_line_end(text);
      found = !text.empty();
      stop();
    }
  }
  sys::dl::close(module);
  return found;
}

// The system message of a code in a language: the language module's text, else our English one.
bool system_message(uint32_t code, uint16_t language, std::u16string& text) {
  uint32_t lookup = code;
  if ((code & 0xFFFF0000u) == 0x80070000u) lookup = code & 0xFFFFu;  // Win32 facility
  // Codes at or above the base have no table entry and go straight to the English text; 0x80070005
  // is looked up as 5, id 1000005.
  if (lookup < kSystemMessageBase) {
    const uint32_t id = kSystemMessageBase + lookup;
    // Language 0 or the current language reads from the module already loaded; any other language
    // loads that language's Base.so, reads the id and frees the module again.
    if (language == 0 || language == current_language()) {
      if (load_string(id, text) && !text.empty()) return true;
    } else {
      uint32_t rc = 0;
      module_handle other = load_module_from(create_language_path(language), u"Base.so", false, &rc);
      const bool found = other && load_string(other, id, text) && !text.empty();
      if (other) (void)free_module(other);
      if (found) return true;
    }
  }
  if (const char* english = sys::win_error_message(code)) {
    text = sys::utf8_to_utf16(english);
    return true;
  }
  return false;
}

// Formats one number by hand: directive "08" with 'X' and 0x1F gives "0000001F".
void append_number(std::u16string& out, std::string_view directive, char conversion, uint32_t value) {
  // directive holds the flags, width and precision as written; they are applied here by hand so that a
  // template from a module can never reach a variadic printf.
  bool left = false, plus = false, space = false, alt = false, zero = false;
  size_t i = 0;
  for (; i < directive.size() && std::strchr("-+ #0", directive[i]); ++i) {
    switch (directive[i]) {
      case '-': left = true; break;
      case '+': plus = true; break;
      case ' ': space = true; break;
      case '#': alt = true; break;
      case '0': zero = true; break;
    }
  }
  size_t width = 0;
  // Width and precision are capped at 512, so a long run of digits can neither overflow nor build
  // huge padding.
  for (; i < directive.size() && directive[i] >= '0' && directive[i] <= '9'; ++i) width = std::min<size_t>(width * 10 + size_t(directive[i] - '0'), 512);
  bool has_precision = false;
  size_t precision = 0;
  if (i < directive.size() && directive[i] == '.') {
    has_precision = true;
    for (++i; i < directive.size() && directive[i] >= '0' && directive[i] <= '9'; ++i)
      precision = std::min<size_t>(precision * 10 + size_t(directive[i] - '0'), 512);
  }
  std::string digits, prefix;
  if (conversion == 'c') {
    digits.clear();
  } else if (conversion == 'd' || conversion == 'i') {
    // d and i reinterpret the code as signed; widening to 64 bits lets the most negative value be
    // negated: 0x80000000 gives "-2147483648".
    const int32_t v = static_cast<int32_t>(value);
    const int64_t wide = v;
    digits = std::to_string(wide < 0 ? -wide : wide);
    const char sign = v < 0 ? '-' : plus ? '+' : space ? ' ' : '\0';
    if (sign) prefix.push_back(sign);
  } else {
    // u, and any conversion not named here, prints in base 10.
    const unsigned base = conversion == 'o' ? 8 : (conversion == 'x' || conversion == 'X') ? 16 : 10;
    const char* set = conversion == 'X' ? "0123456789ABCDEF" : "0123456789abcdef";
    uint32_t v = value;
    do {
      digits.insert(digits.begin(), set[v % base]);
      v /= base;
    } while (v);
    // As in printf, "#" adds 0x only to a nonzero hex value, and gives octal a leading zero unless
    // it already has one.
    if (alt && value != 0 && base == 16) prefix = conversion == 'X' ? "0X" : "0x";
    if (alt && base == 8 && digits[0] != '0') digits.insert(digits.begin(), '0');
  }
  if (has_precision) {
    // A precision of 0 prints nothing for the value 0, so "%.0u" of 0 leaves only the width
    // padding.
    if (precision == 0 && value == 0 && conversion != 'c') digits.clear();
    while (digits.size() < precision) digits.insert(digits.begin(), '0');
  }
  std::u16string body;
  if (conversion == 'c') {
    // %c prints the code as one character only when it is a nonzero scalar value outside the
    // surrogate range; 0x1F600 becomes the pair D83D DE00.
    if (value != 0 && value < 0x110000 && (value < 0xD800 || value > 0xDFFF)) {
      const char32_t cp = value;
      if (cp < 0x10000) {
        body += static_cast<char16_t>(cp);
      } else {
        body += static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10));
        body += static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF));
      }
    }
  } else {
    const size_t len = prefix.size() + digits.size();
    // Zeros go between the sign or prefix and the digits, and are ignored with "-" or a precision:
    // "%#010x" of 0xFF gives "0x000000ff".
    if (zero && !left && !has_precision && width > len) digits.insert(0, width - len, '0');
    body = sys::utf8_to_utf16(prefix + digits);
  }
  // Space padding to the width, after the text with "-", before it otherwise.
  if (body.size() < width) {
    if (left)
      body.append(width - body.size(), u' ');
    else
      body.insert(0, width - body.size(), u' ');
  }
  out += body;
}
}  // namespace

// Only ASCII flag, width and precision characters enter the directive; length modifiers are
// skipped without effect, since the argument is always the 32-bit code.
std::u16string format_code_template(std::u16string_view t, uint32_t code) {
  std::u16string out;
  size_t i = 0;
  while (i < t.size()) {
    if (t[i] != u'%') {
      out += t[i++];
      continue;
    }
    if (i + 1 < t.size() && t[i + 1] == u'%') {
      out += u'%';
      i += 2;
      continue;
    }
    // %[flags][width][.precision][length]conversion
    size_t j = i + 1;
    std::string directive;
    while (j < t.size() && t[j] < 0x80 && std::strchr("-+ #0123456789.", static_cast<char>(t[j]))) directive += static_cast<char>(t[j++]);
    while (j < t.size() && (t[j] == u'l' || t[j] == u'h' || t[j] == u'w' || t[j] == u'I' || t[j] == u'L')) ++j;
    // A directive that runs to the template's end is copied as it stands, from its percent sign.
    if (j >= t.size()) {
      out.append(t.substr(i));
      break;
    }
    const char16_t c = t[j];
    if (c == u'd' || c == u'i' || c == u'u' || c == u'x' || c == u'X' || c == u'o' || c == u'c' || c == u'C') {
      // Every numeric conversion shows the same code, and C is treated as c.
      append_number(out, directive, c == u'C' ? 'c' : static_cast<char>(c), code);
    } else if (c == u's' || c == u'S') {
      // no text argument exists
    } else {
      // An unknown conversion is copied with its percent sign and directive: "%5q" stays "%5q".
      out.append(t.substr(i, j + 1 - i));
    }
    i = j + 1;
  }
  return out;
}

bool is_engine_code(uint32_t code) noexcept {
  return (code >= 0x80046100u && code <= 0x80046400u) || code == 0x80004004u || code == 0x8007000Eu ||
         code == 0x80070057u || code == 0x80070005u;
}

// 42005 gives 31005, 0x7FFF0003 gives 30003, 0x7FFF1002 gives 30102 and 0x7FFF4001 gives 30401.
uint32_t suite_string_id(uint32_t code) noexcept {
  if (code >= 42000 && code <= 42999) return code - 11000;
  if (code >= 0x7FFF0000u && code <= 0x7FFF0FFFu) return 30000 + (code - 0x7FFF0000u);
  if (code >= 0x7FFF1000u && code <= 0x7FFF3FFFu) return 30100 + (code - 0x7FFF1000u);
  if (code >= 0x7FFF4000u && code <= 0x7FFF5FFFu) return 30400 + (code - 0x7FFF4000u);
  return 0;
}

uint32_t error_string(uint32_t code, char16_t* buffer, uint32_t capacity, module_handle module, uint16_t language) {
  // The buffer is emptied first, so it holds a terminated text on every return; codes matched by
  // no source keep the generic id.
  buffer[0] = 0;
  uint32_t id = kGenericErrorId;
  std::u16string text;
  if (is_engine_code(code)) {
    // When the engine gives no text, the code falls through to the generic template.
    if (engine_text(code, text)) {
      put(buffer, capacity, text);
      return static_cast<uint32_t>(std::char_traits<char16_t>::length(buffer));
    }
  } else if (uint32_t suite = suite_string_id(code)) {
    id = suite;
  } else if (system_message(code, language, text)) {
    // Cut to the caller's buffer first, then clean up what is there, as the system's formatter
    // would have filled the buffer.
    if (text.size() > capacity - 1) text.resize(capacity - 1);
    cut_at_line_end(text);
    // A trailing period is dropped; the length returned is the cut text's, which put then writes
    // in full.
    if (!text.empty() && text.back() == u'.') text.pop_back();
    put(buffer, capacity, text);
    return static_cast<uint32_t>(text.size());
  }
  char16_t templ[kTemplateChars];
  // The template is read no longer than the caller's buffer; when the module gives nothing, the
  // built-in one is used, so 0x1234 shows "Error 0x00001234".
  const size_t bound = std::min<size_t>(kTemplateChars, capacity);
  if (copy_string(module, id, templ, bound) == 0) std::memcpy(templ, u"Error 0x%08X", sizeof(u"Error 0x%08X"));
  put(buffer, capacity, format_code_template(templ, code));
  return static_cast<uint32_t>(std::char_traits<char16_t>::length(buffer));
}

// Fixed classes for listed codes; 42120 to 42148 are class 0 and every other code class 1.
int32_t error_type(uint32_t code) noexcept {
  switch (code) {
    case 2: case 5: case 32: case 1921: case 42051: case 42053: case 42054: case 42056: case 42057: case 42103:
      return 0;
    case 42003: case 42100: case 42101: case 42102:
      return 2;
    case 0: case 42016:
      return 3;
    case 42019:
      return 4;
    default:
      return code >= 42120 && code <= 42148 ? 0 : 1;
  }
}

uint32_t hresult_to_code(int32_t result) noexcept {
  // Unlisted results all map to 42000; 0 and 42003 pass through unchanged.
  switch (static_cast<uint32_t>(result)) {
    case 0: return 0;
    case 42003: return 42003;
    case 0x00040EC6u: return 259;
    case 0x80030002u: return 2;
    case 0x80030005u: return 5;
    case 0x80030008u: case 0x8007000Eu: return 8;
    case 0x80030020u: case 0x80030021u: return 32;
    case 0x80030050u: return 80;
    default: return 42000;
  }
}

}  // namespace qmo::lang
