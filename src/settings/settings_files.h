// File operations shared by the settings transfer and the factory reset.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

namespace qmo::settings {

// Replaces `destination` with the content of `source` as one step (a reader sees the old file or the
// new one), under the INI facility's lock of the destination, and tells readers that cache the file to
// look again. 0, 2 when the source is missing, 3 when the destination's folder is missing, or the
// system error.
[[nodiscard]] uint32_t copy_file_over(const std::u16string& source, const std::u16string& destination);

// `folder` + "/" + `name`.
std::u16string in_folder(std::u16string folder, std::u16string_view name);

}  // namespace qmo::settings
