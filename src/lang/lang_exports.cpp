// The exported language and error-text functions: argument checks and the boundary rule around the
// loader.
#include <cstring>
#include <string>

#include "base/boundary.h"
#include "lang/error_strings.h"
#include "lang/language_state.h"
#include "lang/locale_table.h"
#include "pelbase/lang.h"
#include "sys/text/case_fold.h"
#include "sys/machine/fonts.h"
#include "sys/text/locale.h"
#include "sys/registry/registry_store.h"
#include "sys/text/utf.h"

namespace {
using namespace qmo;

// The console code page when even the language's table cannot be reached.
constexpr uint32_t kUtf8CodePage = 65001;

// Reads a hexadecimal number after optional blanks and an optional "0x", stopping at the first
// non-hex character. For example, "0x0409" gives 0x409, "  1g" gives 1, and an empty text gives 0.
uint32_t parse_locale_hex(std::u16string_view text) {
  size_t i = 0;
  while (i < text.size() && (text[i] == u' ' || text[i] == u'\t')) ++i;
  if (i + 1 < text.size() && text[i] == u'0' && (text[i + 1] == u'x' || text[i + 1] == u'X')) i += 2;
  uint64_t v = 0;
  for (; i < text.size(); ++i) {
    const char16_t c = text[i];
    int d;
    if (c >= u'0' && c <= u'9') d = c - u'0';
    else if (c >= u'a' && c <= u'f') d = c - u'a' + 10;
    else if (c >= u'A' && c <= u'F') d = c - u'A' + 10;
    else break;
    v = v * 16 + static_cast<uint64_t>(d);
    // Saturating here keeps long digit runs from overflowing v; the result is then 0xFFFFFFFF.
    if (v > 0xFFFFFFFFu) return 0xFFFFFFFFu;
  }
  return static_cast<uint32_t>(v);
}

uint32_t user_default_locale() {
  // Maps the user's POSIX locale name to a language; names with no match give kDefaultLanguage.
  const lang::language_info* info = lang::find_language_by_posix(sys::user_locale_name().c_str());
  return info ? info->id : lang::kDefaultLanguage;
}

uint32_t gui_user_locale() {
  namespace reg = sys::reg;
  std::vector<std::u16string> users;
  // Scans the users hive for subkeys ending in "_Classes", compared without case. It strips that
  // suffix and reads the Locale value under the user's Control Panel\International key. The first
  // value that parses into 1..0xFFFFF wins; if none does, the POSIX locale decides.
  if (reg::enum_subkeys(reg::hive::users, u"", users) == 0) {
    static constexpr std::u16string_view kSuffix = u"_Classes";
    for (const auto& name : users) {
      // Only names of 21 to 256 characters are considered.
      if (name.size() > 256 || name.size() <= 20) continue;
      if (!sys::ends_with_ascii_nocase(name, kSuffix)) continue;
      const std::u16string key = name.substr(0, name.size() - kSuffix.size()) + u"\\Control Panel\\International";
      reg::value v;
      if (reg::read_value(reg::hive::users, key, u"Locale", v) != 0) continue;
      // The value is read into 32 bytes: 15 characters and the terminator.
      std::u16string text = v.text().value_or(u"");
      if (text.size() > 15) text.resize(15);
      const uint32_t locale = parse_locale_hex(text);
      if (locale > 0 && locale <= 0xFFFFF) return locale;
    }
  }
  return user_default_locale();
}

// Per-thread storage, so the pointer basInitThreadLocale returns stays valid until the same thread
// calls it again.
thread_local std::u16string t_locale_text;
}  // namespace

PB_API int32_t basReinitLanguage(uint32_t flags) noexcept {
  return boundary::guard("basReinitLanguage", [&] { return lang::reinit_language(flags); }, log::kCategoryInit);
}

PB_API uint16_t basGetLanguage(uint32_t flag) noexcept {
  // If the boundary fails, the default language is returned.
  return boundary::guard_value("basGetLanguage", static_cast<uint16_t>(lang::kDefaultLanguage), [&] {
    const uint16_t id = lang::current_language();
    // A nonzero flag maps the current id through locale_language; zero returns the id itself.
    return flag ? lang::locale_language(id) : id;
  });
}

PB_API const char16_t* basGetLanguagePath(void) noexcept {
  // A string literal has static lifetime, so the fallback pointer stays valid.
  return boundary::guard_value<const char16_t*>("basGetLanguagePath", u"", [] { return lang::language_folder(); });
}

std::u16string basCreateLanguagePath(uint16_t language) {
  return boundary::guard_value("basCreateLanguagePath", std::u16string(),
                               [&] { return lang::create_language_path(language); });
}

PB_API void* basLoadLanguageEx(const char16_t* name, uint32_t flag) noexcept {
  return boundary::guard_value("basLoadLanguageEx", static_cast<void*>(nullptr), [&]() -> void* {
    // A null name returns null without reaching the loader.
    if (!name) return nullptr;
    return lang::load_module(name, flag != 0);
  });
}

PB_API void* basLoadLanguage(const char16_t* name) noexcept {
  // The same as basLoadLanguageEx with flag 0.
  return boundary::guard_value<void*>("basLoadLanguage", nullptr, [&] { return basLoadLanguageEx(name, 0); });
}

PB_API int32_t basFreeLanguage(void* module) noexcept {
  return boundary::guard("basFreeLanguage", [&] { return lang::free_module(module); });
}

PB_API void* basGetProcAddress(void* module, const char* name) noexcept {
  return boundary::guard_value("basGetProcAddress", static_cast<void*>(nullptr),
                               [&] { return name ? lang::module_entry(module, name) : nullptr; });
}

PB_API void* basGetBaseLang(void) noexcept {
  return boundary::guard_value<void*>("basGetBaseLang", nullptr, [] { return lang::base_module(); });
}

PB_API int32_t basGetString(uint32_t id, char16_t* buffer, uint32_t capacity) noexcept {
  return boundary::guard("basGetString", [&]() -> int32_t {
    // A null buffer or zero capacity returns 0 before any lookup.
    if (!buffer || capacity == 0) return 0;
    return static_cast<int32_t>(lang::copy_string(nullptr, id, buffer, capacity));
  });
}

PB_API uint32_t basGetConsoleCP(void) noexcept {
  return boundary::guard_value("basGetConsoleCP", kUtf8CodePage, [] {
    const uint32_t cp = lang::console_code_page(lang::current_language());
    // When the language's table gives code page 0, the system's console output code page is used
    // instead.
    return cp ? cp : sys::console_output_code_page();
  });
}

PB_API int32_t basIsConsoleLocalized(void) noexcept {
  return boundary::guard_value("basIsConsoleLocalized", 0,
                               [] { return lang::console_localized(lang::current_language()) ? 1 : 0; });
}

PB_API int32_t basIsCurrCodePageRTL(void) noexcept {
  return boundary::guard_value("basIsCurrCodePageRTL", 0,
                               [] { return lang::right_to_left(lang::current_language()) ? 1 : 0; });
}

PB_API int32_t basDoesCurrCodePageSupportExtendedConsoleChars(void) noexcept {
  // Only code page 1258 reports 0; every other code page reports 1.
  return boundary::guard_value("basDoesCurrCodePageSupportExtendedConsoleChars", 1,
                               [] { return sys::console_output_code_page() == 1258 ? 0 : 1; });
}

PB_API int32_t basFontSupportsCharset(const pb_logfont* font, uint8_t charset) noexcept {
  return boundary::guard_value("basFontSupportsCharset", -1, [&] {
    if (!font) return -1;
    size_t n = 0;
    while (n < 32 && font->lfFaceName[n]) ++n;
    return sys::font_supports_charset(sys::utf16_to_utf8(std::u16string_view(font->lfFaceName, n)), charset);
  });
}

PB_API uint32_t basGetGuiUserLocale(void) noexcept {
  return boundary::guard_value("basGetGuiUserLocale", static_cast<uint32_t>(lang::kDefaultLanguage), [] { return gui_user_locale(); });
}

PB_API void basInitThreadLocaleExt(uint32_t flags) noexcept {
  boundary::guard_void("basInitThreadLocaleExt", [&] { (void)lang::apply_locale(lang::current_language(), flags); });
}

PB_API const char16_t* basInitThreadLocale(void) noexcept {
  return boundary::guard_value("basInitThreadLocale", static_cast<const char16_t*>(nullptr), [&]() -> const char16_t* {
    const char* result = lang::apply_locale(lang::current_language(), 0);
    // When apply_locale returns null, null is passed on and t_locale_text keeps its earlier text.
    if (!result) return nullptr;
    t_locale_text = sys::utf8_to_utf16(result);
    return t_locale_text.c_str();
  });
}

PB_API int32_t basGetErrorStringEx(uint32_t code, char16_t* buffer, uint32_t capacity, void* module,
                                   uint16_t language) noexcept {
  return boundary::guard("basGetErrorStringEx", [&]() -> int32_t {
    // A null buffer or zero capacity gives 87 before error_string is called.
    if (!buffer || capacity == 0) return 87;
    return static_cast<int32_t>(lang::error_string(code, buffer, capacity, module, language));
  });
}

PB_API int32_t basGetErrorString(uint32_t code, char16_t* buffer, uint32_t capacity) noexcept {
  // Passes a null module and language 0.
  return boundary::guard("basGetErrorString", [&] { return basGetErrorStringEx(code, buffer, capacity, nullptr, 0); });
}

PB_API int32_t basGetErrorType(uint32_t code) noexcept {
  return boundary::guard_value("basGetErrorType", 0, [&] { return lang::error_type(code); });
}

PB_API uint32_t basHRESULT2DWORD(int32_t result) noexcept {
  // The fallback is the result's bits read as unsigned.
  return boundary::guard_value("basHRESULT2DWORD", static_cast<uint32_t>(result),
                               [&] { return lang::hresult_to_code(result); });
}
