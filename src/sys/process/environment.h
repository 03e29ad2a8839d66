// The process environment as Windows programs see it.
//
// Windows variable names are case-insensitive; Linux ones are not. A lookup takes the exact name
// first and, when it is not set, the first variable whose name matches without regard to ASCII case
// (in the order of the environment block). Values are UTF-8 texts.
#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace qmo::sys {

// The value of a variable, or nullopt when no name matches. Not synchronised with setenv: like
// getenv, do not call it while another thread changes the environment.
[[nodiscard]] std::optional<std::string> environment_value(std::string_view name);

// Sets (replacing) or removes a variable of this process, under its exact name. 0, or 87 for an
// empty name or one holding "=" or a zero byte, else the code of the failure. Not thread-safe with
// respect to readers of the environment, as setenv.
[[nodiscard]] uint32_t set_environment_value(std::string_view name, std::string_view value);
[[nodiscard]] uint32_t remove_environment_value(std::string_view name);

}  // namespace qmo::sys
