// Facts about this machine that the library reports: its name and the running kernel.
#pragma once
#include <cstdint>
#include <string>

namespace qmo::sys {

// The host name (gethostname). 0 and the name, or the code of the failure.
[[nodiscard]] uint32_t host_name(std::string& name);

// The running kernel's version as major * 65536 + minor * 256 + patch (each part capped at 255),
// the build number this system reports; 0 when unknown.
[[nodiscard]] uint32_t kernel_version_code() noexcept;

}  // namespace qmo::sys
