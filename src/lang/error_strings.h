// Texts and classes of result codes.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "lang/language.h"

namespace qmo::lang {

// Where the texts of system codes live in a language module's table: id = base + code, for codes
// below 1000000 (HRESULTs of the Win32 facility are looked up by their Win32 code).
inline constexpr uint32_t kSystemMessageBase = 1000000;
// The template of a code that has no text of its own.
inline constexpr uint32_t kGenericErrorId = 29999;
inline constexpr size_t kTemplateChars = 520;

// The string id that holds the text of a suite code, or 0 when the code is no suite code.
uint32_t suite_string_id(uint32_t code) noexcept;
// True for the codes whose text the engine's formatter gives.
bool is_engine_code(uint32_t code) noexcept;

// Formats a text template whose one argument is `code` (printf conversions d i u x X o c with
// flags, width and precision; %%). Every numeric conversion shows the code; %s-like conversions show
// nothing; an unknown conversion is copied as it stands. Never reads another argument.
std::u16string format_code_template(std::u16string_view templ, uint32_t code);

// basGetErrorStringEx on a valid buffer (capacity >= 1): fills it and returns the characters written.
uint32_t error_string(uint32_t code, char16_t* buffer, uint32_t capacity, module_handle module, uint16_t language);

int32_t error_type(uint32_t code) noexcept;
uint32_t hresult_to_code(int32_t result) noexcept;

}  // namespace qmo::lang
