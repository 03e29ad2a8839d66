// The exported formatting functions: argument checks, then the C++ implementation in format.h.
#include <climits>

#include "base/boundary.h"
#include "lang/format.h"
#include "lang/format_measure.h"
#include "pelbase/format.h"
#include "sys/text/utf.h"

using namespace qmo::lang;

namespace {
// Returned by the int32 entry points instead of a unit count when the output buffer is null or its
// capacity is zero, and by the fitting entry points for a null context or text.
constexpr int32_t kInvalidParameter = 87;

// Clamps a unit count to INT32_MAX so it never wraps to a negative result; 3,000,000,000 becomes
// 2,147,483,647.
int32_t count(size_t n) { return static_cast<int32_t>(std::min<size_t>(n, INT32_MAX)); }
}  // namespace

// A null font file falls back to kDefaultFontFile. The caller owns the returned context and frees
// it with basFreeMeasureContext. Null comes back when FreeType or the font cannot be loaded, or
// when the guard catches a failure.
PB_API pb_measure_context* basCreateFontMeasureContext(const char* font_file, uint32_t pixel_height) noexcept {
  return qmo::boundary::guard_value<pb_measure_context*>("basCreateFontMeasureContext", nullptr, [&] {
    return make_font_measure(font_file ? font_file : kDefaultFontFile, pixel_height).release();
  });
}

// The context charges `advance` per code point, so a surrogate pair counts once.
PB_API pb_measure_context* basCreateFixedMeasureContext(uint32_t advance) noexcept {
  return qmo::boundary::guard_value<pb_measure_context*>("basCreateFixedMeasureContext", nullptr,
                                                         [&] { return make_fixed_measure(advance).release(); });
}

// Deleting through the base pointer runs the derived destructor, which for a font context releases
// its face and its FreeType library; deleting null does nothing.
PB_API void basFreeMeasureContext(pb_measure_context* context) noexcept {
  qmo::boundary::guard_void("basFreeMeasureContext", [&] { delete context; });
}

// -1 marks a null context or text and is also the guard's fallback; otherwise the text is measured
// up to its terminator.
PB_API int64_t basMeasureText(pb_measure_context* context, const char16_t* text) noexcept {
  return qmo::boundary::guard_value<int64_t>("basMeasureText", -1, [&]() -> int64_t {
    if (context == nullptr || text == nullptr) return -1;
    return context->width(std::u16string_view(text, qmo::sys::u16_length(text)));
  });
}

PB_API int32_t basVersion2String(char16_t* output, uint32_t capacity, uint32_t high, uint32_t low) noexcept {
  return qmo::boundary::guard("basVersion2String", [&] {
    if (output == nullptr || capacity == 0) return kInvalidParameter;
    return count(fmt::version_to_string(output, capacity, high, low));
  });
}

PB_API bool basString2Version(const char16_t* text, uint32_t* high, uint32_t* low) noexcept {
  return qmo::boundary::guard_value("basString2Version", false, [&] {
    // Both outputs are zeroed before the argument check, so any non-null output reads 0 when the
    // call is rejected.
    if (high) *high = 0;
    if (low) *low = 0;
    if (text == nullptr || high == nullptr || low == nullptr) return false;
    return fmt::string_to_version(std::u16string_view(text, qmo::sys::u16_length(text)), *high, *low);
  });
}

PB_API bool basVPSString2Version(const char16_t* text, uint32_t* first, uint32_t* second) noexcept {
  return qmo::boundary::guard_value("basVPSString2Version", false, [&] {
    if (first) *first = 0;
    if (second) *second = 0;
    if (text == nullptr || first == nullptr || second == nullptr) return false;
    fmt::vps_string_to_version(std::u16string_view(text, qmo::sys::u16_length(text)), *first, *second);
    // Unlike basString2Version, every accepted call returns true, since this parser has no failure
    // result.
    return true;
  });
}

PB_API int32_t basVPS2Label(uint32_t first, uint32_t second, int64_t time_stamp, char16_t* output, uint32_t capacity,
                            uint32_t flags) noexcept {
  return qmo::boundary::guard("basVPS2Label", [&] {
    if (output == nullptr || capacity == 0) return kInvalidParameter;
    // Emptied first so the buffer holds a valid text even if the guard takes over before anything
    // is written.
    output[0] = 0;
    // Each call reads the date order and separator afresh from the environment's locale.
    return count(fmt::vps_label(first, second, time_stamp, output, capacity, flags, fmt::user_date_format()));
  });
}

PB_API int32_t basFormatNumber(int64_t value, char16_t* output, uint32_t capacity) noexcept {
  return qmo::boundary::guard("basFormatNumber", [&] {
    if (output == nullptr || capacity == 0) return kInvalidParameter;
    output[0] = 0;
    return count(fmt::format_number(value, output, capacity));
  });
}

PB_API char16_t* basChangeSubStr(char16_t* text, uint32_t capacity, const char16_t* pattern,
                                 const char16_t* replacement) noexcept {
  // Null stands both for rejected arguments and for every occurrence having been replaced.
  return qmo::boundary::guard_value<char16_t*>("basChangeSubStr", nullptr, [&]() -> char16_t* {
    if (text == nullptr || capacity == 0 || pattern == nullptr || replacement == nullptr) return nullptr;
    return fmt::change_substr(text, capacity, std::u16string_view(pattern, qmo::sys::u16_length(pattern)),
                              std::u16string_view(replacement, qmo::sys::u16_length(replacement)));
  });
}

PB_API uint32_t basCreatePath(const char16_t* folder, const char16_t* name, char16_t* output,
                              uint32_t capacity) noexcept {
  // Argument failures and the guard's fallback both return `capacity`; a null name is joined as an
  // empty one.
  return qmo::boundary::guard_value<uint32_t>("basCreatePath", capacity, [&] {
    if (output == nullptr || folder == nullptr) return capacity;
    const std::u16string_view n = name ? std::u16string_view(name, qmo::sys::u16_length(name)) : std::u16string_view();
    return static_cast<uint32_t>(
        fmt::create_path(std::u16string_view(folder, qmo::sys::u16_length(folder)), n, output, capacity));
  });
}

PB_API int32_t basCreateFriendFileName(void* /*reserved*/, const char16_t* target, char16_t* output,
                                       uint32_t capacity) noexcept {
  return qmo::boundary::guard("basCreateFriendFileName", [&] {
    if (output == nullptr || capacity == 0) return kInvalidParameter;
    output[0] = 0;
    // The reserved first argument is never read, and a null target is handled as empty text.
    const std::u16string_view t = target ? std::u16string_view(target, qmo::sys::u16_length(target)) : std::u16string_view();
    return count(fmt::friend_file_name(t, output, capacity));
  });
}

PB_API bool basCreateVirusDescription(void* module, char16_t* output, uint32_t capacity, uint8_t flags,
                                      uint8_t flags2) noexcept {
  return qmo::boundary::guard_value("basCreateVirusDescription", false, [&] {
    // False here means a rejected buffer; otherwise the result is virus_description's own.
    if (output == nullptr || capacity == 0) return false;
    output[0] = 0;
    return fmt::virus_description(module, output, capacity, flags, flags2);
  });
}

PB_API void basFriendlyTaskName(char16_t* name, uint32_t capacity) noexcept {
  qmo::boundary::guard_void("basFriendlyTaskName", [&] {
    // The name is rewritten in place within `capacity` units; a null name or zero capacity leaves
    // it untouched.
    if (name == nullptr || capacity == 0) return;
    fmt::friendly_task_name(name, capacity);
  });
}

PB_API uint32_t basFriendlyShieldName(const char16_t* component, char16_t* output, uint32_t capacity) noexcept {
  return qmo::boundary::guard_value<uint32_t>("basFriendlyShieldName", 0, [&]() -> uint32_t {
    // A null component empties any usable output and returns 0, the same value as the guard's
    // fallback.
    if (component == nullptr) {
      if (output && capacity) output[0] = 0;
      return 0;
    }
    return fmt::friendly_shield_name(std::u16string_view(component, qmo::sys::u16_length(component)), output, capacity);
  });
}

PB_API uint32_t basCreateOSString(const pb_os_version_info* record, char16_t* output, uint32_t capacity) noexcept {
  // The status passes through the guard as int32 and back; both casts keep the bits, so a Windows
  // code above INT32_MAX survives the round trip.
  return static_cast<uint32_t>(qmo::boundary::guard("basCreateOSString", [&] {
    if (output == nullptr || capacity == 0) return kInvalidParameter;
    output[0] = 0;
    return static_cast<int32_t>(fmt::os_string(record, output, capacity));
  }));
}

PB_API int32_t basDoFitFileName(pb_measure_context* context, char16_t* path, int32_t max_width) noexcept {
  return qmo::boundary::guard("basDoFitFileName", [&] {
    if (context == nullptr || path == nullptr) return kInvalidParameter;
    // The int32 width is widened to int64; the result is 0 when the path already fits and 1 when
    // it was rewritten.
    return fmt::fit_file_name(*context, path, max_width);
  });
}

PB_API int32_t basDoFitURL(pb_measure_context* context, char16_t* address, int32_t max_width) noexcept {
  return qmo::boundary::guard("basDoFitURL", [&] {
    // Same contract as basDoFitFileName, with URL-aware shortening.
    if (context == nullptr || address == nullptr) return kInvalidParameter;
    return fmt::fit_url(*context, address, max_width);
  });
}
