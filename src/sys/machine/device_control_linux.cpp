/*
 * Maps a driver's device name to a character device under the machine root and sends it one ioctl
 * with no data, refusing any file that is not a character device.
 */
#include "sys/machine/device_control.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>

#include <cerrno>

#include "sys/core/errors.h"
#include "sys/files/machine_root.h"
#include "sys/files/unique_fd.h"
#include "sys/core/win_codes.h"

namespace qmo::sys {
namespace {
constexpr uint32_t kInvalidFunction = 1;  // the request does not apply to this file
}  // namespace

std::string device_path(std::string_view device_name) {
  std::string path = machine_root();
  // A root of "/" gives "/dev/qmoVez"; "/tmp/r" gives "/tmp/r/dev/qmoVez".
  if (path.empty() || path.back() != '/') path.push_back('/');
  path += "dev/";
  path += device_name;
  return path;
}

uint32_t send_device_control(std::string_view device_name, uint32_t code) {
  // A '/' in the name could reach files outside the dev folder, so it is refused.
  if (device_name.empty() || device_name.find('/') != std::string_view::npos) return win::kInvalidParameter;
  const std::string path = device_path(device_name);
  // O_NONBLOCK keeps open from waiting on the device; O_NOCTTY keeps a terminal from becoming the
  // controlling one.
  const unique_fd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd) return last_win_error();
  uint32_t rc = win::kSuccess;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    rc = last_win_error();
  } else if (!S_ISCHR(st.st_mode)) {
    // Never send a request to something that is not a driver's device.
    rc = kInvalidFunction;
  } else if (::ioctl(fd.get(), static_cast<unsigned long>(code), nullptr) != 0) {
    // ENOTTY or EINVAL mean the driver does not take this code.
    rc = errno == ENOTTY || errno == EINVAL ? kInvalidFunction : last_win_error();
  }
  return rc;
}

}  // namespace qmo::sys
