// The language loader's inside, for the exported functions and the tests. Callers elsewhere use
// lang/language.h.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "lang/language.h"

namespace qmo::lang {

inline constexpr size_t kLanguageNameChars = 96;
// Flags of reinit_language and apply_locale.
inline constexpr uint32_t kThreadLocaleOnly = 0x1;  // leave the process locale alone
inline constexpr uint32_t kNoLocale = 0x4;          // change no locale

// Joins a folder and a name with exactly one separator between them ("\" or "/" accepted, "/"
// inserted).
std::u16string join_path(std::u16string_view folder, std::u16string_view name);
// The program folder joined with the identifier in decimal.
std::u16string create_language_path(uint16_t language);

// Loads `name` from `folder` (see load_module). The Windows code of a failure goes to *error and to
// the thread's last module error.
module_handle load_module_from(const std::u16string& folder, const std::u16string& name, bool as_code,
                               uint32_t* error);
// An entry of a module loaded as code; null with the code in last_module_error() otherwise (6 for an
// unknown handle, 127 for a data module or a missing entry).
void* module_entry(module_handle module, const char* name);
// The code of the calling thread's last failed module load or entry lookup.
uint32_t last_module_error() noexcept;

// The language name given to the runtime ("English", "German", "cht"); 96 characters at most.
const char16_t* language_name();
// The folder of the current language; valid until the next reinit.
const char16_t* language_folder();
// The base language module; null before the first successful load.
module_handle base_module();

// Copies string `id` of `module` (null: the base module) as the system's string loader does:
// truncated to capacity - 1 and terminated; the units copied, 0 when missing.
size_t copy_string(module_handle module, uint32_t id, char16_t* buffer, size_t capacity);

// Applies a language's locale to the calling thread and, unless kThreadLocaleOnly, to the process.
// The runtime's text of the new process locale, or null (not changed, or not asked). A missing
// locale leaves the old one in force. *thread_changed says whether the thread's locale changed.
const char* apply_locale(uint16_t language, uint32_t flags, bool* thread_changed = nullptr);

// The language setting (avcfg://settings/Languages/Engine, default 1033).
int32_t read_language_setting();

// basReinitLanguage: 0, or the Windows code of the failed base module load (then nothing changed:
// language, folder, base module, locales and unit labels are as before the call).
uint32_t reinit_language(uint32_t flags);
// Releases the base module (library teardown); 0 or the Windows code.
uint32_t release_language();

}  // namespace qmo::lang
