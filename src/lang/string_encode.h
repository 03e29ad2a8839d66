// Base64 text forms of wide texts, and the "b?" encoding of strEncode/strDecode.
//
// Base64 is the standard alphabet of RFC 4648 with "=" padding. Decoding follows the forgiving rules
// of the suite's stored texts: a length of 0 or one that is not a multiple of 4 decodes to nothing;
// in the last group a "=" in third place ends the data after one byte and in fourth place after two;
// any character outside the alphabet (a misplaced "=" included) counts as zero bits rather than
// failing the whole text.
#pragma once
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qmo::lang {

// The Base64 form of bytes, as UTF-16 text.
[[nodiscard]] std::u16string base64_encode(std::span<const uint8_t> bytes);

// The bytes of a Base64 text under the rules above (empty for a length of 0 or not a multiple of 4).
[[nodiscard]] std::vector<uint8_t> base64_decode(std::u16string_view text);

// The UTF-16LE bytes of a text, without terminator, and back (an odd last byte is dropped).
[[nodiscard]] std::vector<uint8_t> utf16le_bytes(std::u16string_view text);
[[nodiscard]] std::u16string text_from_utf16le(std::span<const uint8_t> bytes);

// Length of a zero-terminated UTF-16 text; 0 for null.
[[nodiscard]] size_t text_length(const char16_t* text) noexcept;

}  // namespace qmo::lang
