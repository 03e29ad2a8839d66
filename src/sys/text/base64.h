// Base64 (RFC 4648, standard alphabet, "=" padding) for the library's stored texts.
//
// Two decoders, because the formats that hold Base64 disagree about damaged text:
//   lenient  the suite's scrambled strings: a length of 0 or one that is not a multiple of 4 decodes
//            to nothing; in the last group a "=" in third place ends the data after one byte and in
//            fourth place after two; any other character outside the alphabet counts as zero bits.
//   strict   the report tree's binary values: trailing "=" (at most two) are dropped; what remains
//            must have a length that is not 1 modulo 4 after padding is restored to a multiple of 4
//            and consist of alphabet characters only. Anything else is refused (nullopt).
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qmo::sys {

[[nodiscard]] std::u16string base64_encode(std::span<const uint8_t> bytes);

[[nodiscard]] std::vector<uint8_t> base64_decode_lenient(std::u16string_view text);

[[nodiscard]] std::optional<std::vector<uint8_t>> base64_decode_strict(std::u16string_view text);

}  // namespace qmo::sys
