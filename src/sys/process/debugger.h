// Output for a debugger that watches the process.
#pragma once
#include <string_view>

namespace qmo::sys {

// Writes a line to the debugger's output: standard error when a debugger is attached to the
// process, nothing otherwise. Never fails and never allocates: the last resort of the log itself.
void debugger_output(std::string_view text) noexcept;

// Whether a tracer (a debugger) is attached to the process now.
[[nodiscard]] bool debugger_attached() noexcept;

}  // namespace qmo::sys
