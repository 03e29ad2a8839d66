// The machine root and the known folders.
//
// Every location that Windows keeps on the system drive lives under one machine root: the value of
// PELBASE_ROOT when it is set and not empty, "/" otherwise. Tests and sandboxes set their own root, so
// that two installations on one machine never meet.
//
// Known folders are identified by the Windows CSIDL numbers that callers pass:
//   35 common application data  <root>/var/lib
//   28 local application data   $XDG_DATA_HOME, else $HOME/.local/share   (under the root when set)
//   26 application data         $XDG_CONFIG_HOME, else $HOME/.config      (under the root when set)
//   38 program files            <root>/opt
//   36 Windows folder           <root>/etc        (system-wide configuration)
//   37 system folder            <root>/usr
//   40 profile                  $HOME                                      (under the root when set)
// Flag bits 0xFF00 of the identifier are ignored. Paths use "/" and carry no trailing separator.
//
// Folders taken from the environment (PELBASE_ROOT, HOME, XDG_*, TMPDIR) are made absolute (a
// relative one from the current folder; a relative XDG_* is ignored) and normalised on the text:
// "." and doubled separators go, ".." takes off the name before it and stops at "/". A folder placed
// under the machine root therefore always lies inside it, whatever "..", however many, it names.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qmo::sys {

inline constexpr int kCsidlAppData = 26;
inline constexpr int kCsidlLocalAppData = 28;
inline constexpr int kCsidlCommonAppData = 35;
inline constexpr int kCsidlWindows = 36;
inline constexpr int kCsidlSystem = 37;
inline constexpr int kCsidlProgramFiles = 38;
inline constexpr int kCsidlProfile = 40;

// The machine root, without a trailing "/" unless it is "/" itself. Read from the environment on
// every call, so a test that changes PELBASE_ROOT sees the change at once.
[[nodiscard]] std::string machine_root();

// Joins an absolute Linux path ("/var/lib") onto the machine root.
[[nodiscard]] std::string under_root(std::string_view absolute_path);

// The folder of a known-folder identifier from the platform mapping above. Returns 0 and the path,
// 2 when the identifier has no mapping here, or 3 when the folder depends on a home folder that
// cannot be found. Does not create the folder.
[[nodiscard]] uint32_t platform_known_folder(int csidl, std::string& path);

// The temporary folder: $TMPDIR when set (made absolute and normalised, not placed under the root),
// else <root>/tmp.
[[nodiscard]] std::string temp_folder();

// For tests: sets PELBASE_ROOT for the scope of the object and restores the previous value.
class ScopedMachineRoot {
 public:
  explicit ScopedMachineRoot(const std::string& root);
  ~ScopedMachineRoot();
  ScopedMachineRoot(const ScopedMachineRoot&) = delete;
  ScopedMachineRoot& operator=(const ScopedMachineRoot&) = delete;

 private:
  std::optional<std::string> previous_;
};

}  // namespace qmo::sys
