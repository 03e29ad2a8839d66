// The loaded language: its identifier and its string table.
// Until a language module is loaded the language is 1033 and every lookup comes from the built-in
// English table compiled into the library (the same texts as lang/1033), so callers never get an
// empty text for an id the library knows.
#pragma once
#include <cstdint>
#include <string>

namespace qmo::lang {

// The identifier of the loaded language; 1033 until a language is loaded.
uint16_t current_language();

// Looks `id` up in the loaded language's table (falling back to the built-in English table).
// Returns false and leaves `text` unchanged when no table has the id.
[[nodiscard]] bool load_string(uint32_t id, std::u16string& text);

// The text of `id`, or "" when missing.
std::u16string load_string(uint32_t id);

}  // namespace qmo::lang
