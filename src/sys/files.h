// File operations the file layer does not offer: publishing a finished file under its final name.
#pragma once
#include <cstdint>
#include <string>

namespace qmo::sys {

// Renames a finished file to its final name in the same folder, refusing to replace an existing
// file (183), then flushes the folder so that the new name survives a crash. The caller has flushed
// the file's content.
[[nodiscard]] uint32_t publish_file(const std::string& temporary, const std::string& final_name);

// The running kernel's version as major * 65536 + minor * 256 + patch (each part capped at 255),
// the build number this system reports; 0 when unknown.
[[nodiscard]] uint32_t kernel_version_code() noexcept;

}  // namespace qmo::sys
