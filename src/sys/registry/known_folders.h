// Known folders with the fallbacks of the Windows original.
//
// known_folder asks the platform mapping (machine_root.h) first. When that cannot answer (a per-user
// folder without a home folder), it falls back by identifier: 35 from the value "Common AppData"
// (HKEY_LOCAL_MACHINE), 26 from "AppData" and 28 from "Local AppData" (HKEY_CURRENT_USER), all under
// "SOFTWARE\Microsoft\Windows\CurrentVersion\Explorer\Shell Folders" of the config store; when the
// value is missing, 26 expands "%APPDATA%" and 28 "%LOCALAPPDATA%" from the environment. An expansion
// that still starts with "%" gives 3; a result longer than 260 characters gives 234.
#pragma once
#include <cstdint>
#include <string>

namespace qmo::sys {

inline constexpr size_t kMaxPathChars = 260;

// 0 and the folder, or the code of the failure.
[[nodiscard]] uint32_t known_folder(int csidl, std::string& path);

// The fallback alone (what known_folder does when the platform mapping fails).
[[nodiscard]] uint32_t known_folder_fallback(int csidl, std::string& path);

}  // namespace qmo::sys
