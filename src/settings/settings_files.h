// File operations shared by the settings transfer and the factory reset.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

namespace qmo::settings {

// Replaces `destination` with the content of `source` as one step (a reader sees the old file or the
// new one). An INI file (".ini") is replaced under the INI facility's lock, so that no writer's
// read-modify-write of it runs across the copy, and readers that cache it are told to look again;
// other files have locks of their own kind or none (the password file's lock is held by its store
// for as long as the store is open, so waiting for it could take that long). 0, 2 when the source is
// missing, 3 when the destination's folder is missing, or the system error.
[[nodiscard]] uint32_t copy_file_over(const std::u16string& source, const std::u16string& destination);

// Replaces `destination` with `content` as copy_file_over does with a source file's content.
[[nodiscard]] uint32_t replace_settings_file(const std::u16string& destination, std::string_view content);

// The largest file that the settings transfer and the factory reset copy.
inline constexpr size_t kMaxSettingsFileSize = 64u << 20;

// `folder` + "/" + `name`.
std::u16string in_folder(std::u16string folder, std::u16string_view name);

}  // namespace qmo::settings
