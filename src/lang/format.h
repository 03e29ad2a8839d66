// The formatting functions behind the exported interface (pelbase/format.h), on C++ types.
//
// Output buffers: `out` holds `capacity` UTF-16 units (capacity >= 1); every function truncates to
// it and zero-terminates. In-place texts are read only up to their capacity; one without a
// terminator inside it is cut at capacity - 1 first. Texts come from fmt::strings().
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "lang/format_measure.h"
#include "pelbase/format.h"

namespace qmo::lang::fmt {

// String ids of the texts used here.
inline constexpr uint32_t kMissingValueText = 58;

// Copies `text` into `out`, cut to capacity - 1; returns the units written.
size_t put(char16_t* out, size_t capacity, std::u16string_view text) noexcept;

size_t version_to_string(char16_t* out, size_t capacity, uint32_t high, uint32_t low);
[[nodiscard]] bool string_to_version(std::u16string_view text, uint32_t& high, uint32_t& low) noexcept;
void vps_string_to_version(std::u16string_view text, uint32_t& first, uint32_t& second) noexcept;

// The user's short-date order (0 month-day-year, 1 day-month-year, 2 year-month-day) and separator.
struct date_format {
  int order = 0;
  char16_t separator = u'/';
};
// From a strftime date format such as nl_langinfo(D_FMT) gives ("%d.%m.%Y"). Order 0 and "/" when
// the format names no day, month and year; the separator is "/" unless the same single character
// stands between the first and second fields and between the second and third.
[[nodiscard]] date_format parse_date_format(std::string_view strftime_format);
// The user's locale for dates from the environment (LC_ALL, LC_TIME, LANG), not the thread or
// process locale that the interface language sets; order 0 and "/" when it is not installed.
[[nodiscard]] date_format user_date_format();
// The date of `time_stamp` in local time, or "" when it cannot be converted.
[[nodiscard]] std::u16string date_text(int64_t time_stamp, uint32_t flags, const date_format& format);

size_t vps_label(uint32_t first, uint32_t second, int64_t time_stamp, char16_t* out, size_t capacity, uint32_t flags,
                 const date_format& format);
size_t format_number(int64_t value, char16_t* out, size_t capacity);

// Null when every occurrence was replaced, else the first occurrence left for lack of room.
char16_t* change_substr(char16_t* text, size_t capacity, std::u16string_view pattern, std::u16string_view replacement);
size_t create_path(std::u16string_view folder, std::u16string_view name, char16_t* out, size_t capacity);
size_t friend_file_name(std::u16string_view target, char16_t* out, size_t capacity);
[[nodiscard]] bool virus_description(void* module, char16_t* out, size_t capacity, uint8_t flags, uint8_t flags2);
void friendly_task_name(char16_t* name, size_t capacity);
uint32_t friendly_shield_name(std::u16string_view component, char16_t* out, size_t capacity);

// 0, or the Windows code of the failure to read the running system's description.
uint32_t os_string(const pb_os_version_info* record, char16_t* out, size_t capacity);
// "<NAME> <VERSION>" from the text of an os-release file ("Linux" without a NAME).
[[nodiscard]] std::u16string describe_os_release(std::string_view content);

// 0 when the text already fits `max_width`, else 1 (the text shortened in place, never longer).
int fit_file_name(const pb_measure_context& measure, char16_t* path, int64_t max_width);
int fit_url(const pb_measure_context& measure, char16_t* address, int64_t max_width);

}  // namespace qmo::lang::fmt
