/* Formatting of versions, definition labels, byte counts, system names, friendly names, and the
 * elision of paths and addresses to a width in pixels.
 *
 * Texts a user reads come from the current language's string table. All texts are UTF-16; a
 * capacity is the size of the output buffer in UTF-16 units including the terminator. Every function
 * that writes into a caller's buffer truncates to the capacity and always leaves the output
 * zero-terminated. A null or zero-sized output buffer is refused with 87 where the function returns
 * a number (as noted). All functions may be called from any thread. */
#ifndef PELBASE_FORMAT_H
#define PELBASE_FORMAT_H

#include "pelbase/pelbase_types.h"

/* The extended version record of an operating system: 284 bytes. Callers that describe an older
 * system may pass a shorter record whose size field says so; nothing beyond `size` bytes is read
 * (a record shorter than 276 bytes has no service-pack text, one shorter than 284 no product type). */
typedef struct pb_os_version_info {
  uint32_t size;
  uint32_t major;
  uint32_t minor;
  uint32_t build;
  /* Low four bits: 1 the old consumer platform, 2 the NT platform. 0x80: a server system (records
   * shorter than 284 bytes only). 0x100: a 64-bit system. */
  uint32_t platform;
  char16_t service_pack[128];
  uint16_t service_pack_major;
  uint16_t service_pack_minor;
  uint16_t suite_mask;
  uint8_t product_type; /* 1 workstation, other values a server */
  uint8_t reserved;
} pb_os_version_info;

#define PB_OS_PLATFORM_CONSUMER 1u
#define PB_OS_PLATFORM_NT 2u
#define PB_OS_SERVER_FLAG 0x80u
#define PB_OS_64BIT_FLAG 0x100u

/* Measures the width in pixels of texts, where the elision functions need it. Made by one of the
 * create functions below and released with basFreeMeasureContext. A context may be used by several
 * threads at once. */
typedef struct pb_measure_context pb_measure_context;

/* A context that measures with a real font through FreeType: the TrueType or OpenType file
 * `font_file` (UTF-8 path; null for the system's "DejaVu Sans",
 * /usr/share/fonts/truetype/dejavu/DejaVuSans.ttf) at a height of `pixel_height` pixels (0 for 13).
 * Kerning is applied. Null when the font cannot be loaded. */
PB_API pb_measure_context* basCreateFontMeasureContext(const char* font_file, uint32_t pixel_height) PB_NOEXCEPT;
/* A context in which every character (a surrogate pair counts once) is `advance` pixels wide. */
PB_API pb_measure_context* basCreateFixedMeasureContext(uint32_t advance) PB_NOEXCEPT;
/* Releases a context; null is ignored. */
PB_API void basFreeMeasureContext(pb_measure_context* context) PB_NOEXCEPT;
/* Width of `text` in pixels; -1 when context or text is null. */
PB_API int64_t basMeasureText(pb_measure_context* context, const char16_t* text) PB_NOEXCEPT;

/* "major.minor.build.revision" of high = major*65536+minor, low = build*65536+revision; the text
 * for a missing value (string 58) when both are 0. Returns the characters written (87 for a null
 * or empty output). */
PB_API int32_t basVersion2String(char16_t* output, uint32_t capacity, uint32_t high, uint32_t low) PB_NOEXCEPT;
/* Parses "a.b.c.d" (decimal parts 0..65535; anything after a fourth full stop is ignored). True on
 * success. Both outputs are first set to 0; on failure they may hold the parts read so far. */
PB_API bool basString2Version(const char16_t* text, uint32_t* high, uint32_t* low) PB_NOEXCEPT;
/* Reads "first-second" as two hexadecimal numbers; a part that does not parse is 0. Always true
 * (false only for null arguments). */
PB_API bool basVPSString2Version(const char16_t* text, uint32_t* first, uint32_t* second) PB_NOEXCEPT;

#define PB_VPS_TWO_DIGIT_YEAR 0x2u
#define PB_VPS_DATE_ONLY 0x4u
#define PB_VPS_NO_DATE 0x8u
#define PB_VPS_NO_YEAR 0x10u
/* The label of a definition version: "%06x-%x, <date>" of first, second and the local date of
 * `time_stamp` (seconds since 1970) in the user's short-date order and separator; flags above. Both
 * numbers 0 give string 58. Returns the characters written (87 for a null or empty output). */
PB_API int32_t basVPS2Label(uint32_t first, uint32_t second, int64_t time_stamp, char16_t* output, uint32_t capacity,
                            uint32_t flags) PB_NOEXCEPT;
/* A byte count with one decimal and a unit: "1.5 KB". Returns the characters written (87 for a
 * null or empty output). */
PB_API int32_t basFormatNumber(int64_t value, char16_t* output, uint32_t capacity) PB_NOEXCEPT;

/* Replaces, in place, every occurrence of `pattern` in `text` by `replacement`, searching from the
 * start again after each replacement. Returns null when every occurrence was replaced, else a pointer
 * to the first occurrence that had to stay because the result would not fit the capacity. A text
 * without a terminator within the capacity is first cut to capacity - 1. An empty pattern, or a
 * replacement equal to the pattern, changes nothing (null). Null for null arguments. */
PB_API char16_t* basChangeSubStr(char16_t* text, uint32_t capacity, const char16_t* pattern,
                                 const char16_t* replacement) PB_NOEXCEPT;
/* Joins `folder` and `name` with one "/" into output (which may be the folder's own buffer): the
 * name is cut to what fits. Returns the offset where the name begins, or the capacity (output empty)
 * when the folder and its separator do not fit. A null output or folder gives the capacity and
 * writes nothing. */
PB_API uint32_t basCreatePath(const char16_t* folder, const char16_t* name, char16_t* output,
                              uint32_t capacity) PB_NOEXCEPT;
/* The name to show for a scan target: "*MBRn", "*BOOT..." and "*PROCESS..." special targets get
 * their localized names, anything else is shown as a cleaned-up path. `reserved` is ignored.
 * Returns the length of the output (87 for a null or empty output). */
PB_API int32_t basCreateFriendFileName(void* reserved, const char16_t* target, char16_t* output,
                                       uint32_t capacity) PB_NOEXCEPT;
/* A detection description from the strings 6224..6230 of `module` (a module handle from
 * basLoadLanguage). False when a string it needs is missing, or for a null or empty output. */
PB_API bool basCreateVirusDescription(void* module, char16_t* output, uint32_t capacity, uint8_t flags,
                                      uint8_t flags2) PB_NOEXCEPT;
/* Replaces, in place, a task name that begins with "*" by its localized name. */
PB_API void basFriendlyTaskName(char16_t* name, uint32_t capacity) PB_NOEXCEPT;
/* The string id of a protection component's name (0 when unknown, compared with case); with a
 * non-null output and capacity the name itself is written too (empty when unknown). */
PB_API uint32_t basFriendlyShieldName(const char16_t* component, char16_t* output, uint32_t capacity) PB_NOEXCEPT;
/* The name of an operating system from its record. With a null record, the running system:
 * "<NAME> <VERSION> 64-bit" from /etc/os-release (or /usr/lib/os-release). Returns 0, the system
 * error when the running system's description cannot be read, or 87 for a null or empty output. */
PB_API uint32_t basCreateOSString(const pb_os_version_info* record, char16_t* output, uint32_t capacity) PB_NOEXCEPT;

/* Shortens, in place, a path to `max_width` pixels by putting "..." for its middle folders
 * ("/a/b/c/file" -> "/a/.../file"); "\", "/" and the archive-member marker "|>" separate. The path
 * never grows. Returns 0 when it already fitted, 1 otherwise (also when nothing could be cut), 87
 * for null arguments. */
PB_API int32_t basDoFitFileName(pb_measure_context* context, char16_t* path, int32_t max_width) PB_NOEXCEPT;
/* Shortens, in place, an address to `max_width` pixels: middle path segments become "...", then the
 * path, then the host's trailing labels. Never grows. Returns 0 when it already fitted, 1 otherwise,
 * 87 for null arguments. */
PB_API int32_t basDoFitURL(pb_measure_context* context, char16_t* address, int32_t max_width) PB_NOEXCEPT;

#endif
