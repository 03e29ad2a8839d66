// Numbers written as text by people and by outside files: one strict reader for every place that
// takes a number from outside input.
//
// The whole text is the number: no blanks around it, no "+", no digit group separators. Decimal
// digits, or hexadecimal digits after "0x"/"0X" (a leading zero does not mean octal: "010" is ten).
// An unsigned number takes no sign at all, so "-1" is refused instead of wrapping to the largest
// value; a signed one takes one leading "-". A value outside [min, max] is refused, never clamped or
// wrapped. Refused texts give nullopt; the caller picks the code (87 for an argument, 13 for data).
#pragma once
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

namespace qmo::sys {

[[nodiscard]] std::optional<uint64_t> parse_unsigned(std::string_view text,
                                                     uint64_t max = std::numeric_limits<uint64_t>::max()) noexcept;

[[nodiscard]] std::optional<int64_t> parse_signed(std::string_view text,
                                                  int64_t min = std::numeric_limits<int64_t>::min(),
                                                  int64_t max = std::numeric_limits<int64_t>::max()) noexcept;

// The same rules for UTF-16 text (any code unit outside ASCII is refused).
[[nodiscard]] std::optional<uint64_t> parse_unsigned(std::u16string_view text,
                                                     uint64_t max = std::numeric_limits<uint64_t>::max()) noexcept;
[[nodiscard]] std::optional<int64_t> parse_signed(std::u16string_view text,
                                                  int64_t min = std::numeric_limits<int64_t>::min(),
                                                  int64_t max = std::numeric_limits<int64_t>::max()) noexcept;

}  // namespace qmo::sys
