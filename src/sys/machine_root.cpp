/*
 * Places system and per-user folders under an optional machine root taken from PELBASE_ROOT. The
 * variable is read from the environment at every call, so a change is seen at once. Known-folder
 * ids map to fixed Linux folders or to XDG and home-based ones, each passed through under_root.
 * ScopedMachineRoot sets the variable for its lifetime and then puts back the earlier value or
 * removes it.
 */
#include "sys/machine_root.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "sys/win_codes.h"

namespace qmo::sys {

namespace {
std::optional<std::string> env(const char* name) {
  const char* v = getenv(name);
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}

// A lone "/" is kept as it is.
std::string strip_trailing_slashes(std::string p) {
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return p;
}

std::optional<std::string> home_folder() {
  if (auto h = env("HOME")) return strip_trailing_slashes(*h);
  // A service started without HOME still has an account entry.
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* result = nullptr;
  // Any failure of the account lookup, including a buffer that is too small, gives nullopt.
  if (getpwuid_r(geteuid(), &pw, buf.data(), buf.size(), &result) == 0 && result && result->pw_dir &&
      *result->pw_dir)
    return strip_trailing_slashes(result->pw_dir);
  return std::nullopt;
}

// A per-user folder: the XDG variable when set, else the home folder with the default suffix;
// placed under the machine root when one is set.
uint32_t user_folder(const char* xdg_variable, const char* home_suffix, std::string& path) {
  std::string p;
  if (auto x = env(xdg_variable)) {
    p = strip_trailing_slashes(*x);
  } else if (auto h = home_folder()) {
    // HOME=/home/u gives /home/u/.local/share for the data folder.
    p = *h + home_suffix;
  } else {
    return win::kPathNotFound;
  }
  path = under_root(p);
  return win::kSuccess;
}
}  // namespace

std::string machine_root() {
  if (auto r = env("PELBASE_ROOT")) return strip_trailing_slashes(*r);
  return "/";
}

std::string under_root(std::string_view absolute_path) {
  std::string root = machine_root();
  std::string p(absolute_path);
  if (root == "/") return p.empty() ? root : p;
  // With root /sb, "etc" and "/etc/" both give /sb/etc, and "/" gives /sb itself.
  if (!p.empty() && p.front() != '/') p.insert(p.begin(), '/');
  if (p == "/") return root;
  return strip_trailing_slashes(root + p);
}

uint32_t platform_known_folder(int csidl, std::string& path) {
  // Bits 8 to 15 are cleared so that an id carrying flags there still matches its case.
  switch (csidl & ~0xFF00) {
    case kCsidlCommonAppData:
      path = under_root("/var/lib");
      return win::kSuccess;
    case kCsidlLocalAppData:
      return user_folder("XDG_DATA_HOME", "/.local/share", path);
    case kCsidlAppData:
      return user_folder("XDG_CONFIG_HOME", "/.config", path);
    case kCsidlProgramFiles:
      path = under_root("/opt");
      return win::kSuccess;
    case kCsidlWindows:
      path = under_root("/etc");
      return win::kSuccess;
    case kCsidlSystem:
      path = under_root("/usr");
      return win::kSuccess;
    case kCsidlProfile:
      if (auto h = home_folder()) {
        path = under_root(*h);
        return win::kSuccess;
      }
      return win::kPathNotFound;
    default:
      return win::kFileNotFound;
  }
}

std::string temp_folder() {
  // A TMPDIR value is used as given, not placed under the machine root.
  if (auto t = env("TMPDIR")) return strip_trailing_slashes(*t);
  return under_root("/tmp");
}

ScopedMachineRoot::ScopedMachineRoot(const std::string& root) {
  // An unset variable leaves previous_ empty, so the destructor unsets the variable instead of
  // restoring a value.
  if (const char* v = getenv("PELBASE_ROOT")) previous_ = v;
  setenv("PELBASE_ROOT", root.c_str(), 1);
}

ScopedMachineRoot::~ScopedMachineRoot() {
  if (previous_)
    setenv("PELBASE_ROOT", previous_->c_str(), 1);
  else
    unsetenv("PELBASE_ROOT");
}

}  // namespace qmo::sys
