/* Language modules, localized strings and error texts.
 *
 * The user-interface language is the setting avcfg://settings/Languages/Engine (default 1033). Each
 * language has a folder <program folder>/<language id> holding its modules; the library's own one
 * is "Base.so", a resource-only module whose string table gives every localized text of the library.
 * basReinitLanguage loads it (library initialisation does so once); until a load succeeds there is
 * no base module and lookups find nothing. Language 1909 has a folder of its own but no locale:
 * wherever a locale or code page follows from the language, 1909 counts as 1033.
 *
 * Module handles are opaque; only handles returned by basLoadLanguage(Ex) and basGetBaseLang are
 * accepted (any other pointer gives error 6). Text buffers are UTF-16 with capacities in characters
 * including the terminator; output is always truncated and terminated within the capacity. */
#ifndef PELBASE_LANG_H
#define PELBASE_LANG_H

#include "pelbase/pelbase_types.h"

/* Flags of basReinitLanguage and basInitThreadLocaleExt. */
#define PB_LANG_THREAD_LOCALE_ONLY 0x1u /* set the thread's locale, leave the process locale */
#define PB_LANG_NO_LOCALE 0x4u          /* change no locale */

/* A font description, laid out as the Windows LOGFONTW; only the face name is read here. */
typedef struct pb_logfont {
  int32_t lfHeight;
  int32_t lfWidth;
  int32_t lfEscapement;
  int32_t lfOrientation;
  int32_t lfWeight;
  uint8_t lfItalic;
  uint8_t lfUnderline;
  uint8_t lfStrikeOut;
  uint8_t lfCharSet;
  uint8_t lfOutPrecision;
  uint8_t lfClipPrecision;
  uint8_t lfQuality;
  uint8_t lfPitchAndFamily;
  char16_t lfFaceName[32];
} pb_logfont;

/* Reads the language setting and loads that language's Base.so; applies its locale to the calling
 * thread and the process (see the flags). 0, or the code of the failed load: then the language, its
 * folder, the base module and the locales stay exactly as they were. */
PB_API int32_t basReinitLanguage(uint32_t flags) PB_NOEXCEPT;
/* The current language identifier; 1033 in place of 1909 when flag is non-zero. */
PB_API uint16_t basGetLanguage(uint32_t flag) PB_NOEXCEPT;
/* The folder of the current language ("" before the first load). Valid until the next
 * basReinitLanguage. */
PB_API const char16_t* basGetLanguagePath(void) PB_NOEXCEPT;
/* Loads a module of the current language folder: as data (no code runs) when flag is 0, as code
 * otherwise (then its InitExtensionLib is called when exported). NULL on failure. */
PB_API void* basLoadLanguageEx(const char16_t* name, uint32_t flag) PB_NOEXCEPT;
PB_API void* basLoadLanguage(const char16_t* name) PB_NOEXCEPT;
/* Calls FreeExtensionLib when exported, then releases the module. 0 or the error code (6 for a
 * handle that is not a live module handle, or for the base module, which the library owns). */
PB_API int32_t basFreeLanguage(void* module) PB_NOEXCEPT;
/* An entry of a module loaded as code; NULL for a data module or a missing entry. */
PB_API void* basGetProcAddress(void* module, const char* name) PB_NOEXCEPT;
/* The loaded base language module, NULL before the first successful load. Owned by the library. */
PB_API void* basGetBaseLang(void) PB_NOEXCEPT;
/* Copies string `id` of the base module into the buffer (truncated, terminated). The characters
 * copied; 0 when missing. */
PB_API int32_t basGetString(uint32_t id, char16_t* buffer, uint32_t capacity) PB_NOEXCEPT;
/* The console code page of the current language, or the terminal's (65001 for UTF-8). */
PB_API uint32_t basGetConsoleCP(void) PB_NOEXCEPT;
PB_API int32_t basIsConsoleLocalized(void) PB_NOEXCEPT;
PB_API int32_t basIsCurrCodePageRTL(void) PB_NOEXCEPT;
/* 0 when the terminal's code page is 1258, else 1. */
PB_API int32_t basDoesCurrCodePageSupportExtendedConsoleChars(void) PB_NOEXCEPT;
/* 1 when a font of the face exists in the character set, 0 when not, -1 when the font configuration
 * cannot be loaded or font is NULL. */
PB_API int32_t basFontSupportsCharset(const pb_logfont* font, uint8_t charset) PB_NOEXCEPT;
/* The locale of the first user profile in HKEY_USERS that has one, else the user's own. */
PB_API uint32_t basGetGuiUserLocale(void) PB_NOEXCEPT;
/* Applies the current language's locale to the calling thread (and, unless flag 0x1, the process). */
PB_API void basInitThreadLocaleExt(uint32_t flags) PB_NOEXCEPT;
/* basInitThreadLocaleExt(0); the runtime's text of the process locale it set, or NULL when the
 * locale is not installed. The text belongs to the calling thread until its next call. */
PB_API const char16_t* basInitThreadLocale(void) PB_NOEXCEPT;

/* One line of text for any result code: the system's, COM, the scanning engine's or the suite's.
 * module: a string module, or NULL for the base language module; language: the language of system
 * messages, 0 for the current one. The characters written; 87 for a NULL buffer or capacity 0. */
PB_API int32_t basGetErrorStringEx(uint32_t code, char16_t* buffer, uint32_t capacity, void* module,
                                   uint16_t language) PB_NOEXCEPT;
PB_API int32_t basGetErrorString(uint32_t code, char16_t* buffer, uint32_t capacity) PB_NOEXCEPT;
/* The class of a code: 0 cannot access, 2 and 4 the suite's special outcomes, 3 success, 1 other. */
PB_API int32_t basGetErrorType(uint32_t code) PB_NOEXCEPT;
/* Folds a storage result code into the suite's code space (unknown values give 42000). */
PB_API uint32_t basHRESULT2DWORD(int32_t result) PB_NOEXCEPT;

#ifdef __cplusplus
#include <string>
/* The folder of a language: the program folder joined with the identifier in decimal. Exported
 * under its C++ name. */
__attribute__((visibility("default"))) std::u16string basCreateLanguagePath(uint16_t language);
#endif

#endif
