#include "sys/machine/fonts.h"

#include <fontconfig/fontconfig.h>
#include <strings.h>

#include "sys/modules/dynamic_library.h"

namespace qmo::sys {

namespace {
// The languages whose coverage stands for a Windows character set; fontconfig answers coverage
// per language, not per code page.
const char* language_of_charset(uint8_t charset) {
  switch (charset) {
    case 0: return "en";        // ANSI
    case 77: return "en";       // MAC
    case 128: return "ja";      // SHIFTJIS
    case 129: case 130: return "ko";  // HANGUL, JOHAB
    case 134: return "zh-cn";   // GB2312
    case 136: return "zh-tw";   // CHINESEBIG5
    case 161: return "el";      // GREEK
    case 162: return "tr";      // TURKISH
    case 163: return "vi";      // VIETNAMESE
    case 177: return "he";      // HEBREW
    case 178: return "ar";      // ARABIC
    case 186: return "lt";      // BALTIC
    case 204: return "ru";      // RUSSIAN
    case 222: return "th";      // THAI
    case 238: return "pl";      // EASTEUROPE
    default: return nullptr;
  }
}

constexpr uint8_t kSymbolCharset = 2;

// fontconfig (and FreeType, PNG, expat and brotli under it) is loaded by the first font question,
// not mapped and relocated at the start of every process of the suite.
struct fontconfig_functions {
  decltype(&::FcInitLoadConfigAndFonts) init_load_config_and_fonts;
  decltype(&::FcConfigDestroy) config_destroy;
  decltype(&::FcPatternCreate) pattern_create;
  decltype(&::FcPatternDestroy) pattern_destroy;
  decltype(&::FcPatternAddString) pattern_add_string;
  decltype(&::FcPatternAddBool) pattern_add_bool;
  decltype(&::FcPatternAddLangSet) pattern_add_lang_set;
  decltype(&::FcObjectSetBuild) object_set_build;
  decltype(&::FcObjectSetDestroy) object_set_destroy;
  decltype(&::FcLangSetCreate) lang_set_create;
  decltype(&::FcLangSetAdd) lang_set_add;
  decltype(&::FcLangSetDestroy) lang_set_destroy;
  decltype(&::FcFontList) font_list;
  decltype(&::FcFontSetDestroy) font_set_destroy;
};

// Null when fontconfig cannot be loaded or lacks a function; loaded once, kept to the end.
const fontconfig_functions* fontconfig() noexcept {
  static const fontconfig_functions* const loaded = []() noexcept -> const fontconfig_functions* {
    uint32_t error = 0;
    void* library = dl::open("libfontconfig.so.1", error);
    if (!library) return nullptr;
    static fontconfig_functions t{};
    const bool complete =
        dl::bind(library, "FcInitLoadConfigAndFonts", t.init_load_config_and_fonts) &&
        dl::bind(library, "FcConfigDestroy", t.config_destroy) && dl::bind(library, "FcPatternCreate", t.pattern_create) &&
        dl::bind(library, "FcPatternDestroy", t.pattern_destroy) &&
        dl::bind(library, "FcPatternAddString", t.pattern_add_string) &&
        dl::bind(library, "FcPatternAddBool", t.pattern_add_bool) &&
        dl::bind(library, "FcPatternAddLangSet", t.pattern_add_lang_set) &&
        dl::bind(library, "FcObjectSetBuild", t.object_set_build) &&
        dl::bind(library, "FcObjectSetDestroy", t.object_set_destroy) &&
        dl::bind(library, "FcLangSetCreate", t.lang_set_create) && dl::bind(library, "FcLangSetAdd", t.lang_set_add) &&
        dl::bind(library, "FcLangSetDestroy", t.lang_set_destroy) && dl::bind(library, "FcFontList", t.font_list) &&
        dl::bind(library, "FcFontSetDestroy", t.font_set_destroy);
    if (complete) return &t;
    dl::close(library);
    return nullptr;
  }();
  return loaded;
}
}  // namespace

int font_supports_charset(const std::string& face, uint8_t charset) noexcept {
  const fontconfig_functions* fc = fontconfig();
  if (!fc) return -1;
  FcConfig* config = fc->init_load_config_and_fonts();
  if (!config) return -1;
  int result = 0;
  FcPattern* pattern = fc->pattern_create();
  FcObjectSet* objects = fc->object_set_build(FC_FAMILY, nullptr);
  if (pattern && objects) {
    fc->pattern_add_string(pattern, FC_FAMILY, reinterpret_cast<const FcChar8*>(face.c_str()));
    const char* lang = language_of_charset(charset);
    if (lang) {
      FcLangSet* langs = fc->lang_set_create();
      fc->lang_set_add(langs, reinterpret_cast<const FcChar8*>(lang));
      fc->pattern_add_lang_set(pattern, FC_LANG, langs);
      fc->lang_set_destroy(langs);
    } else if (charset == kSymbolCharset) {
      fc->pattern_add_bool(pattern, FC_SYMBOL, FcTrue);
    }
    // FcFontList matches family names without regard to case and only lists fonts that have every
    // language (and the symbol flag) of the pattern, which is the question asked. A font reports
    // one real character set: none reports DEFAULT, and none here reports OEM or a set without a
    // language, so those find nothing.
    if (!lang && charset != kSymbolCharset) {
      result = 0;
    } else if (FcFontSet* set = fc->font_list(config, pattern, objects)) {
      result = set->nfont > 0 ? 1 : 0;
      fc->font_set_destroy(set);
    }
  } else {
    result = -1;
  }
  if (objects) fc->object_set_destroy(objects);
  if (pattern) fc->pattern_destroy(pattern);
  fc->config_destroy(config);
  return result;
}

}  // namespace qmo::sys
