// Output for a debugger that watches the process.
#pragma once
#include <string>

namespace qmo::sys {

// Writes a line to the debugger's output: standard error when a debugger is attached to the
// process, nothing otherwise. Never fails.
void debugger_output(const std::string& text) noexcept;

}  // namespace qmo::sys
