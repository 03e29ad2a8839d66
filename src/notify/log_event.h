// The message formatting of the event log entry point.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

namespace qmo::notify {

// The longest text an event may have, in UTF-16 units.
inline constexpr size_t kMaxEventText = 2047;

// Formats a system message template with the inserts %1 = first and %2 = second (see basLogEvent2 in
// pelbase/notify.h for the forms). 0, 87 for a bad form or another insert number, 122 when the text
// is longer than kMaxEventText.
[[nodiscard]] uint32_t format_message(std::u16string_view message, std::u16string_view first,
                                      std::u16string_view second, std::u16string& out);

}  // namespace qmo::notify
