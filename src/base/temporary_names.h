// The temporary folder and fresh names of temporary files in it, and the random numbers behind them.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

namespace qmo::product {

// The temporary folder ($TMP, else $TEMP, else <root>/tmp), created with its missing levels and
// checked for writing. Throws error(code, "Unable to create directory '%s'!") or error(code,
// "Unable to open directory '%s' for writing!").
std::u16string temp_folder();
// "<folder>/qmo<16 hex digits>.tmp" naming neither an existing file nor folder when chosen. Throws
// error(80, "Unable to find a free temporary file name in '%s'!") after 256 names that were all
// taken (a folder whose path cannot hold files makes every name look taken).
std::u16string temp_file_name(std::u16string_view folder);

// 64 random bits from the process-wide cryptographic source. Throws error(code, "Unable to read the
// cryptographic random source!").
uint64_t random64();

}  // namespace qmo::product
