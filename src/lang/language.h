// The process's language state: the loaded language's identifier, its base module and string table,
// and the unit-label cache that byte-count formatting fills lazily.
//
// Before the first successful language load there is no base module: every lookup finds nothing and
// callers use their own fallback text. Readers take no lock; a language switch (reinit) runs on one
// thread at a time, stores the new module before it releases the old one, and texts copied out
// earlier stay valid.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

namespace qmo::lang {

// An opaque language-module handle, as the exported interface hands it out (basLoadLanguageEx,
// basGetBaseLang). Null means "none".
using module_handle = void*;

// The identifier of the current language (1909 stays 1909); 1033 until a language is loaded.
uint16_t current_language();

// Looks `id` up in the base language module. Returns false and leaves `text` unchanged when there is
// no base module or the table has no such id.
[[nodiscard]] bool load_string(uint32_t id, std::u16string& text);

// The text of `id` in the base language module, or "" when missing.
std::u16string load_string(uint32_t id);

// Looks `id` up in `module` (a handle from load_module / basLoadLanguageEx); a null module means the
// base language module.
[[nodiscard]] bool load_string(module_handle module, uint32_t id, std::u16string& text);

// Loads `name` from the current language folder: as data (its table read, no code run) when
// `as_code` is false; as code (InitExtensionLib called when exported) otherwise. Null on failure with
// the Windows code in `error` when given.
module_handle load_module(const std::u16string& name, bool as_code, uint32_t* error = nullptr);

// Releases a handle from load_module; 0 or the Windows code (6 for the current base module, which
// the language state owns).
uint32_t free_module(module_handle module);

// The unit-label cache (index 0..4: B, KB, MB, GB, TB; at most 15 characters each). A language
// switch empties it. cached_unit_label returns false for an empty slot.
constexpr std::size_t unit_label_count = 5;
constexpr std::size_t unit_label_capacity = 16;  // characters, terminator included
[[nodiscard]] bool cached_unit_label(std::size_t index, std::u16string& label);
void store_unit_label(std::size_t index, const std::u16string& label);

}  // namespace qmo::lang
