#include "lang/format.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "lang/format_printf.h"
#include "lang/format_strings.h"
#include "qmoCmnBS/qmoCmnBS.h"
#include "sys/text/case_fold.h"

namespace qmo::lang::fmt {

namespace {

bool is_digit(char16_t c) noexcept { return c >= u'0' && c <= u'9'; }

int hex_value(char16_t c) noexcept {
  if (c >= u'0' && c <= u'9') return c - u'0';
  if (c >= u'a' && c <= u'f') return c - u'a' + 10;
  if (c >= u'A' && c <= u'F') return c - u'A' + 10;
  return -1;
}

bool is_space(char16_t c) noexcept { return c == u' ' || (c >= u'\t' && c <= u'\r'); }

// Reads a hexadecimal number the way "%x" of scanf does: leading white space, a sign, an optional
// "0x". Values wrap at the width of T. False (nothing consumed) when no digit follows.
template <typename T>
bool scan_hex(std::u16string_view text, size_t& pos, T& value) noexcept {
  size_t i = pos;
  while (i < text.size() && is_space(text[i])) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == u'+' || text[i] == u'-')) negative = text[i++] == u'-';
  if (i + 2 < text.size() && text[i] == u'0' && (text[i + 1] == u'x' || text[i + 1] == u'X') &&
      hex_value(text[i + 2]) >= 0)
    i += 2;
  if (i >= text.size() || hex_value(text[i]) < 0) return false;
  T v = 0;
  while (i < text.size() && hex_value(text[i]) >= 0) v = static_cast<T>(v * 16 + static_cast<T>(hex_value(text[i++])));
  value = negative ? static_cast<T>(T{0} - v) : v;
  pos = i;
  return true;
}

// Length of an in-place text, cutting it at capacity - 1 when it has no terminator inside.
size_t bounded_length(char16_t* text, size_t capacity) noexcept {
  size_t n = 0;
  while (n < capacity && text[n] != 0) ++n;
  if (n == capacity) {
    n = capacity - 1;
    text[n] = 0;
  }
  return n;
}

std::u16string load_or_empty(uint32_t id) {
  std::u16string text;
  if (!load(id, text)) text.clear();
  return text;
}

}  // namespace

size_t put(char16_t* out, size_t capacity, std::u16string_view text) noexcept {
  if (capacity == 0) return 0;
  const size_t n = std::min(text.size(), capacity - 1);
  std::memmove(out, text.data(), n * sizeof(char16_t));
  out[n] = 0;
  return n;
}

size_t version_to_string(char16_t* out, size_t capacity, uint32_t high, uint32_t low) {
  if (high == 0 && low == 0) return put(out, capacity, load_or_empty(kMissingValueText));
  return put(out, capacity,
             format_text(u"%u.%u.%u.%u", {high >> 16, high & 0xFFFFu, low >> 16, low & 0xFFFFu}));
}

bool string_to_version(std::u16string_view text, uint32_t& high, uint32_t& low) noexcept {
  high = 0;
  low = 0;
  size_t pos = 0;
  // Each part stops at its first non-digit: a longer run of digits could only overflow into a
  // value that looks valid again.
  auto read_part = [&](uint32_t& value) {
    const size_t start = pos;
    value = 0;
    while (pos < text.size() && text[pos] != u'.') {
      if (!is_digit(text[pos])) return false;
      value = value * 10 + (text[pos] - u'0');
      if (value > 0xFFFF) return false;
      ++pos;
    }
    return pos > start;
  };
  for (int part = 0; part < 3; ++part) {
    uint32_t v = 0;
    if (!read_part(v)) return false;
    if (part == 0) high = v << 16;
    if (part == 1) high += v;
    if (part == 2) low = v << 16;
    if (pos < text.size() && text[pos] == u'.') ++pos;
  }
  if (pos < text.size() && text[pos] == u'.') return false;
  uint32_t v = 0;
  if (!read_part(v)) return false;
  low += v;
  return true;
}

void vps_string_to_version(std::u16string_view text, uint32_t& first, uint32_t& second) noexcept {
  first = 0;
  second = 0;
  size_t pos = 0;
  if (!scan_hex(text, pos, first)) return;
  if (pos >= text.size() || text[pos] != u'-') return;
  ++pos;
  (void)scan_hex(text, pos, second);
}

size_t vps_label(uint32_t first, uint32_t second, int64_t time_stamp, char16_t* out, size_t capacity, uint32_t flags,
                 const date_format& format) {
  if (first == 0 && second == 0) return put(out, capacity, load_or_empty(kMissingValueText));
  if (flags & PB_VPS_NO_DATE) return put(out, capacity, format_text(u"%06x-%x", {first, second}));
  const std::u16string date = date_text(time_stamp, flags, format);
  if (flags & PB_VPS_DATE_ONLY) return put(out, capacity, date);
  return put(out, capacity, format_text(u"%06x-%x, %s", {first, second, date}));
}

size_t format_number(int64_t value, char16_t* out, size_t capacity) {
  double number = static_cast<double>(value);
  unsigned unit = 0;
  while (number > 1024.0 && unit < 4) {
    number /= 1024.0;
    ++unit;
  }
  const auto shown = static_cast<float>(number);
  return put(out, capacity, format_text(u"%1.1f %s", {static_cast<double>(shown), unit_label(unit)}));
}

char16_t* change_substr(char16_t* text, size_t capacity, std::u16string_view pattern_in,
                        std::u16string_view replacement_in) {
  size_t length = bounded_length(text, capacity);
  // The pattern or the replacement may lie inside the text that is being rewritten.
  const std::u16string pattern(pattern_in);
  const std::u16string replacement(replacement_in);
  // An empty pattern matches everywhere and a replacement equal to the pattern changes nothing;
  // either would restart at the same place for ever.
  if (pattern.empty() || pattern == replacement) return nullptr;
  const size_t m = pattern.size();
  const size_t r = replacement.size();
  // A rewrite of equal length neither grows nor shrinks the text, so the capacity cannot end it;
  // this bound (far above any sequence seen in practice) guarantees that it ends.
  uint64_t same_length_budget = 4 * (static_cast<uint64_t>(length) + 1) * (static_cast<uint64_t>(length) + 1);
  size_t from = 0;
  for (;;) {
    const std::u16string_view view(text, length);
    const size_t at = view.find(pattern, from);
    if (at == std::u16string_view::npos) return nullptr;
    const size_t new_length = length + r - m;
    if (new_length >= capacity) return text + at;
    if (r == m && same_length_budget-- == 0) return text + at;
    std::memmove(text + at + r, text + at + m, (length - at - m + 1) * sizeof(char16_t));
    std::memcpy(text + at, replacement.data(), r * sizeof(char16_t));
    length = new_length;
    // Nothing before `at` matched, and the text there did not change: only an occurrence that
    // reaches into the replacement can be new. This is the same as searching from the start.
    from = at >= m - 1 ? at - (m - 1) : 0;
  }
}

size_t create_path(std::u16string_view folder_in, std::u16string_view name_in, char16_t* out, size_t capacity) {
  // Copies first: the output may be the folder's (or the name's) own buffer.
  const std::u16string folder(folder_in);
  const std::u16string name(name_in);
  if (folder.size() + 1 >= capacity) {
    if (capacity > 0) out[0] = 0;
    return capacity;
  }
  size_t part = put(out, capacity, folder);
  if (part > 0 && folder.back() != u'/') {
    out[part++] = u'/';
    out[part] = 0;
  }
  const size_t n = std::min(name.size(), capacity - part - 1);
  std::memcpy(out + part, name.data(), n * sizeof(char16_t));
  out[part + n] = 0;
  return part;
}

namespace {

// "*PROCESS<sep><pid>\<name>\<number>\<number>\<suffix>", every part after the id optional.
bool process_target_name(std::u16string_view target, char16_t* out, size_t capacity, size_t& written) {
  std::u16string templ;
  if (!load(153, templ)) return false;
  std::u16string_view rest = target.substr(std::min<size_t>(target.size(), 9));
  size_t pos = 0;
  uint32_t pid = 0;
  (void)scan_hex(rest, pos, pid);
  std::u16string name;
  if (pos < rest.size() && rest[pos] == u'\\') {
    ++pos;
    const size_t end = std::min(rest.find(u'\\', pos), rest.size());
    name = rest.substr(pos, std::min<size_t>(end - pos, 259));
    pos = end;
    if (pos < rest.size()) ++pos;
  }
  if (name.empty()) name = u"?";
  uint64_t first = 0;
  uint64_t second = 0;
  (void)scan_hex(rest, pos, first);
  std::u16string_view suffix;
  if (pos < rest.size() && rest[pos] == u'\\') {
    ++pos;
    (void)scan_hex(rest, pos, second);
    if (pos + 1 < rest.size() && rest[pos] == u'\\') suffix = rest.substr(pos + 1);
  }
  written = put(out, capacity, format_text(templ, {pid, name, first, second}));
  if (!suffix.empty() && capacity - written >= suffix.size() + 4)
    written += put(out + written, capacity - written, format_text(u" (%s)", {suffix}));
  return true;
}

bool special_target_name(std::u16string_view target, char16_t* out, size_t capacity, size_t& written) {
  std::u16string templ;
  if (sys::starts_with_ascii_nocase(target, u"*MBR") && target.size() > 4 && is_digit(target[4])) {
    if (!load(150, templ)) return false;
    written = put(out, capacity, format_text(templ, {static_cast<int32_t>(target[4] - u'0')}));
    return true;
  }
  if (sys::starts_with_ascii_nocase(target, u"*BOOT")) {
    if (!load(151, templ)) return false;
    written = put(out, capacity, format_text(templ, {target.substr(5)}));
    return true;
  }
  if (sys::starts_with_ascii_nocase(target, u"*PROCESS")) return process_target_name(target, out, capacity, written);
  return false;
}

}  // namespace

size_t friend_file_name(std::u16string_view target, char16_t* out, size_t capacity) {
  const std::u16string copy(target);
  if (copy.empty()) return put(out, capacity, u"");
  size_t written = 0;
  if (copy[0] == u'*' && special_target_name(copy, out, capacity, written)) return written;
  put(out, capacity, copy);
  // The display form is never longer than the path and is written from the start of the buffer; a
  // failure leaves the path as it was.
  (void)strGetDisplayFileName(out, static_cast<uint32_t>(std::min<size_t>(capacity, UINT32_MAX)));
  return std::u16string_view(out).size();
}

bool virus_description(void* module, char16_t* out, size_t capacity, uint8_t flags, uint8_t flags2) {
  out[0] = 0;
  uint32_t prefix_id = 0;
  if ((flags & 0x18) && (flags & 0x03))
    prefix_id = 6226;
  else if (flags2 & 0x08)
    prefix_id = 6225;
  else if (flags & 0x03)
    prefix_id = 6224;
  else if (flags & 0x18)
    prefix_id = 6227;
  uint32_t main_id = 0;
  if (flags & 0x20)
    main_id = 6230;
  else if (flags2 & 0x02)
    main_id = 6229;
  else if (flags & 0x04)
    main_id = 6228;

  constexpr size_t kMaxPart = 500;
  std::u16string prefix;
  std::u16string main;
  if (prefix_id != 0 && !load_from_module(module, prefix_id, prefix)) return false;
  if (main_id != 0 && !load_from_module(module, main_id, main)) return false;
  prefix.resize(std::min(prefix.size(), kMaxPart));
  main.resize(std::min(main.size(), kMaxPart));

  size_t length = 0;
  if (prefix_id != 0 && prefix.size() + 2 < capacity) length = put(out, capacity, prefix + u" ");
  if (main_id != 0 && length + main.size() + 2 < capacity) put(out + length, capacity - length, main + u" ");
  return true;
}

void friendly_task_name(char16_t* name, size_t capacity) {
  const size_t length = bounded_length(name, capacity);
  const std::u16string_view view(name, length);
  if (view.empty() || view[0] != u'*') return;
  if (sys::starts_with_ascii_nocase(view, u"*WHS")) {
    put(name, capacity, u"WHS");
    return;
  }
  uint32_t id = 11;
  if (sys::equals_ascii_nocase(view, u"*SSaver"))
    id = 200;
  else if (sys::equals_ascii_nocase(view, u"*Quick"))
    id = 202;
  else if (sys::equals_ascii_nocase(view, u"*Simple"))
    id = 201;
  else if (sys::equals_ascii_nocase(view, u"*Splash"))
    id = 209;
  // Without a language module (or without the text) the name stays as it is.
  std::u16string text;
  if (load(id, text)) put(name, capacity, text);
}

uint32_t friendly_shield_name(std::u16string_view component, char16_t* out, size_t capacity) {
  static constexpr std::array<std::pair<std::u16string_view, uint32_t>, 15> kComponents{{
      {u"EmailShield", 4100},
      {u"IMShield", 4101},
      {u"P2PShield", 4102},
      {u"NetworkShield", 4103},
      {u"ScriptShield", 4104},
      {u"FileSystemShield", 4105},
      {u"WebShield", 4106},
      {u"AntiSpamShield", 4107},
      {u"BehaviorShield", 4108},
      {u"ExchangeShield", 4109},
      {u"SharepointShield", 4110},
      {u"Firewall", 4111},
      {u"AutoSandbox", 4113},
      {u"AntiRansomwareShield", 4114},
      {u"SensitiveDataScanShield", 4306},
  }};
  uint32_t id = 0;
  for (const auto& [n, i] : kComponents)
    if (n == component) id = i;
  if (out == nullptr || capacity == 0) return id;
  put(out, capacity, id != 0 ? load_or_empty(id) : std::u16string());
  return id;
}

}  // namespace qmo::lang::fmt
