// Control requests to the suite's kernel drivers.
//
// A driver's device "\\.\<name>" is the character device <machine root>/dev/<name>. A request is the
// driver's 32-bit control code, sent without input or output data.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

namespace qmo::sys {

// The device file of a driver's device name ("qmoVez" -> "<root>/dev/qmoVez").
[[nodiscard]] std::string device_path(std::string_view device_name);

// Opens the device for reading and writing (existing only), sends the code and closes it.
// 0; 2 when there is no such device; 1 when the file is not a device that takes the request
// (a regular file, or a driver that does not know the code); or the system error.
[[nodiscard]] uint32_t send_device_control(std::string_view device_name, uint32_t code);

}  // namespace qmo::sys
