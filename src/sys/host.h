// Facts about this machine and process that the library reads from the system.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

namespace qmo::sys {

// The host name (gethostname). 0 and the name, or the code of the failure.
[[nodiscard]] uint32_t host_name(std::string& name);

// Whether the path names an existing directory (symbolic links followed).
[[nodiscard]] bool is_directory(const std::string& path) noexcept;

// Writes a line to the debugger's output: standard error when a debugger is attached to the
// process, nothing otherwise. Never fails and never allocates: the last resort of the log itself.
void debugger_output(std::string_view text) noexcept;

}  // namespace qmo::sys
