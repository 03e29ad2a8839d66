/*
 * Turns an OS version record into a readable system name, written into a caller's UTF-16 buffer.
 * With no record, it describes the running system from the os-release text (the NAME and VERSION
 * keys) and adds " 64-bit" when this build uses 8-byte pointers. With a record, it reads only the
 * fields that the record's size field says are present. It then opens the base language module for
 * the call through module_lease, picks a string id from the platform, major and minor version, and
 * expands that string with format_text. When the module cannot be opened, it prints a plain
 * "Windows major.minor (service pack)" text instead.
 */
#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string>

#include "lang/format.h"
#include "lang/format_printf.h"
#include "lang/format_strings.h"
#include "sys/machine/system_identity.h"
#include "sys/text/trim.h"
#include "sys/text/utf.h"

namespace qmo::lang::fmt {

namespace {

// Records shorter than kRecordSizeWithServicePack have no service pack text; only records of
// kFullRecordSize or more carry product_type.
constexpr uint32_t kFullRecordSize = sizeof(pb_os_version_info);
constexpr uint32_t kRecordSizeWithServicePack = offsetof(pb_os_version_info, service_pack_major);
static_assert(kFullRecordSize == 284 && kRecordSizeWithServicePack == 276);

// The handle of the base module for the duration of one call.
class module_lease {
 public:
  // A source with no open_base_module hook leaves the lease null, which sends os_string to its
  // plain fallback text.
  module_lease() : module_(strings().open_base_module ? strings().open_base_module() : nullptr) {}
  ~module_lease() {
    // Released only when a handle was obtained and a close hook exists.
    if (module_ && strings().close_module) strings().close_module(module_);
  }
  module_lease(const module_lease&) = delete;
  module_lease& operator=(const module_lease&) = delete;
  void* get() const { return module_; }

 private:
  void* module_;
};

std::u16string text_of(void* module, uint32_t id) {
  std::u16string text;
  // On failure the text is cleared, so a missing string always gives an empty text.
  if (!load_from_module(module, id, text)) text.clear();
  return text;
}

// One value of an os-release file: optionally quoted, with backslash escapes inside double quotes.
std::string unquote(std::string_view v) {
  // Quotes are stripped only when both ends match: "a b" in double quotes becomes a b, while 'x"
  // is kept as written.
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
    const char quote = v.front();
    v = v.substr(1, v.size() - 2);
    // Single-quoted values are taken verbatim, with no escape processing.
    if (quote == '\'') return std::string(v);
    std::string out;
    for (size_t i = 0; i < v.size(); ++i) {
      // A backslash is dropped and the next character kept, so \" gives ". A backslash in the last
      // position stays, because i + 1 < size fails.
      if (v[i] == '\\' && i + 1 < v.size()) ++i;
      out.push_back(v[i]);
    }
    return out;
  }
  return std::string(v);
}

uint32_t running_system(char16_t* out, size_t capacity) {
  std::string content;
  // A nonzero code from os_release is returned as is, and out keeps the empty text os_string
  // wrote.
  if (const uint32_t rc = qmo::sys::os_release(content); rc != 0) return rc;
  std::u16string text = describe_os_release(content);
  if (sizeof(void*) == 8) text += u" 64-bit";
  put(out, capacity, text);
  return 0;
}

}  // namespace

std::u16string describe_os_release(std::string_view content) {
  std::string name;
  std::string version;
  while (!content.empty()) {
    // On a last line with no newline, find gives npos and min clamps it to the end.
    const size_t end = std::min(content.find('\n'), content.size());
    std::string_view line = content.substr(0, end);
    // On the last line end + 1 can pass the size; the clamp empties content and ends the loop.
    content.remove_prefix(std::min(end + 1, content.size()));
    line = qmo::sys::trim_back(line, " \t\r");
    // Only trailing blanks are trimmed, so a line with leading spaces matches no key. A later NAME
    // or VERSION line overwrites an earlier one.
    if (line.starts_with("NAME="))
      name = unquote(line.substr(5));
    else if (line.starts_with("VERSION="))
      version = unquote(line.substr(8));
  }
  // For NAME=Foo and VERSION="1 (x)" the result is "Foo 1 (x)"; without NAME it starts with
  // "Linux".
  if (name.empty()) name = "Linux";
  if (!version.empty()) name += " " + version;
  return qmo::sys::utf8_to_utf16(name);
}

uint32_t os_string(const pb_os_version_info* record, char16_t* out, size_t capacity) {
  // out[0] is written before anything else, so out must be non-null and capacity at least 1.
  out[0] = 0;
  if (record == nullptr) return running_system(out, capacity);

  const uint32_t size = record->size;
  std::u16string service_pack;
  if (size >= kRecordSizeWithServicePack) {
    const char16_t* sp = record->service_pack;
    // The scan stops at 128 units, so an unterminated field still gives a bounded text.
    service_pack.assign(sp, std::find(sp, sp + 128, u'\0'));
  }
  const uint32_t major = record->major;
  const uint32_t minor = record->minor;
  const uint32_t platform = record->platform;

  module_lease module;
  // For example, major 6, minor 1 and no service pack give "Windows 6.1 ()".
  if (module.get() == nullptr) {
    put(out, capacity,
        format_text(u"Windows %d.%d (%s)", {static_cast<int32_t>(major), static_cast<int32_t>(minor), service_pack}));
    return 0;
  }
  // A 0.0 version is treated as no data and prints kMissingValueText.
  if (major == 0 && minor == 0) {
    put(out, capacity, text_of(module.get(), kMissingValueText));
    return 0;
  }

  // The low four bits select the platform; the higher bits hold flags such as 64-bit and server.
  switch (platform & 0xF) {
    case PB_OS_PLATFORM_NT: {
      const bool is_64bit = (platform & PB_OS_64BIT_FLAG) != 0;
      const bool server_flag = (platform & PB_OS_SERVER_FLAG) != 0;
      if (major <= 4) {
        put(out, capacity,
            format_text(text_of(module.get(), 50),
                        {static_cast<int32_t>(major), static_cast<int32_t>(minor), service_pack}));
        return 0;
      }
      if (major == 5 && minor == 2 && is_64bit && !server_flag) {
        put(out, capacity, u"Windows XP 64-bit");
        return 0;
      }
      std::u16string product_type;
      // In a full record, product_type 1 selects string 68 and any other value selects 69. Shorter
      // records get 69 only when the server flag is set.
      if (size >= kFullRecordSize)
        product_type = text_of(module.get(), record->product_type == 1 ? 68 : 69);
      else if (server_flag)
        product_type = text_of(module.get(), 69);
      // Ids: 5.0 gives 51, 5.1 gives 60, any other 5.x gives 70, 6.0 to 6.3 give 61 to 64, and
      // every other version gives 65.
      uint32_t id = 65;
      if (major == 5)
        id = minor == 0 ? 51 : minor == 1 ? 60 : 70;
      else if (major == 6 && minor <= 3)
        id = 61 + minor;
      size_t length = put(out, capacity, format_text(text_of(module.get(), id), {product_type, service_pack}));
      // Decided on the untrimmed length: room is needed for the seven units of " 64-bit" and a
      // terminator, with margin.
      const bool append_64bit = is_64bit && length + 8 < capacity;
      if (service_pack.empty()) {
        const std::u16string_view view(out, length);
        // With no service pack, everything from the first '(' is cut, together with one space
        // before it, so "Name (" becomes "Name".
        if (size_t open = view.find(u'('); open != std::u16string_view::npos) {
          if (open > 0 && out[open - 1] == u' ') --open;
          out[open] = 0;
          length = open;
        }
      }
      if (append_64bit) put(out + length, capacity - length, u" 64-bit");
      return 0;
    }
    case PB_OS_PLATFORM_CONSUMER: {
      // Only the low 16 bits of the build number take part in the choice.
      const uint32_t build = record->build & 0xFFFF;
      uint32_t id = 0;
      // Minor 0 gives 52 below build 1111, 53 at 1111 and 54 above. Minor 90 or more gives 59.
      // Other minors give 55 below build 2222 and 56 otherwise.
      if (minor == 0)
        id = build < 1111 ? 52 : build == 1111 ? 53 : 54;
      else if (minor >= 90)
        id = 59;
      else
        id = build < 2222 ? 55 : 56;
      put(out, capacity, text_of(module.get(), id));
      return 0;
    }
    default:
      // Unknown platforms print string 57, or the missing-value text when the record's size is 0.
      put(out, capacity, text_of(module.get(), size == 0 ? kMissingValueText : 57));
      return 0;
  }
}

}  // namespace qmo::lang::fmt
