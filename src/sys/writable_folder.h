// Creating a folder with its missing levels and checking that it takes new files.
#pragma once
#include <cstdint>
#include <string>

namespace qmo::sys {

// Creates the folder and every missing parent (mode 0777 before the umask). 0 when it exists
// afterwards as a folder; the Windows code of the failure otherwise (267 when a file of that name
// is in the way).
[[nodiscard]] uint32_t create_folder_tree(const std::string& path);

// Opens the folder as a folder and checks that this process may create files in it. 0, or the
// Windows code (5 when writing is not allowed, 267 when it is not a folder).
[[nodiscard]] uint32_t check_folder_writable(const std::string& path);

// True when anything (file, folder, link, even a dangling one) has that name.
[[nodiscard]] bool path_taken(const std::string& path) noexcept;

}  // namespace qmo::sys
