// The file side of the archive facility: packing files into a ZIP archive and restoring them.
// Paths are UTF-8; entry names are already checked (zip::entry_name). Results are 0 or Windows codes.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace qmo::engldr {

// True when path names an existing regular file (symbolic links followed).
bool regular_file_exists(const std::string& path);

// Packs base_folder/<name> for every name into a new archive at `archive` (see avfilesPackArchiveS).
uint32_t pack_archive(const std::string& archive, const std::string& base_folder, const std::vector<std::string>& names);

// Restores the archive's entries below target_folder (see avfilesUnpackArchiveS), refusing content of
// more than `max_total` bytes in all; with `only`, just the entries of those names (compared without
// regard to ASCII case).
uint32_t unpack_archive(const std::string& archive, const std::string& target_folder, uint64_t max_total,
                        const std::vector<std::string>* only = nullptr);

}  // namespace qmo::engldr
