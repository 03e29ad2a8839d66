#include "sys/fonts.h"

#include <fontconfig/fontconfig.h>
#include <strings.h>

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
}  // namespace

int font_supports_charset(const std::string& face, uint8_t charset) noexcept {
  FcConfig* config = FcInitLoadConfigAndFonts();
  if (!config) return -1;
  int result = 0;
  FcPattern* pattern = FcPatternCreate();
  FcObjectSet* objects = FcObjectSetBuild(FC_FAMILY, nullptr);
  if (pattern && objects) {
    FcPatternAddString(pattern, FC_FAMILY, reinterpret_cast<const FcChar8*>(face.c_str()));
    const char* lang = language_of_charset(charset);
    if (lang) {
      FcLangSet* langs = FcLangSetCreate();
      FcLangSetAdd(langs, reinterpret_cast<const FcChar8*>(lang));
      FcPatternAddLangSet(pattern, FC_LANG, langs);
      FcLangSetDestroy(langs);
    } else if (charset == kSymbolCharset) {
      FcPatternAddBool(pattern, FC_SYMBOL, FcTrue);
    }
    // FcFontList matches family names without regard to case and only lists fonts that have every
    // language (and the symbol flag) of the pattern, which is the question asked. A font reports
    // one real character set: none reports DEFAULT, and none here reports OEM or a set without a
    // language, so those find nothing.
    if (!lang && charset != kSymbolCharset) {
      result = 0;
    } else if (FcFontSet* set = FcFontList(config, pattern, objects)) {
      result = set->nfont > 0 ? 1 : 0;
      FcFontSetDestroy(set);
    }
  } else {
    result = -1;
  }
  if (objects) FcObjectSetDestroy(objects);
  if (pattern) FcPatternDestroy(pattern);
  FcConfigDestroy(config);
  return result;
}

}  // namespace qmo::sys
