#include "sys/files/machine_root.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "sys/core/win_codes.h"

namespace qmo::sys {

namespace {
std::optional<std::string> env(const char* name) {
  const char* v = getenv(name);
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}

std::string current_folder() {
  std::vector<char> buf(4096);
  while (getcwd(buf.data(), buf.size()) == nullptr) {
    if (errno != ERANGE || buf.size() > (1u << 20)) return "/";
    buf.resize(buf.size() * 2);
  }
  return buf.data();
}

// A folder named by the environment as a normal absolute path: a relative one is taken from the
// current folder, and "..", "." and doubled separators are resolved on the text, where ".." stops
// at "/". Joined onto a machine root, the result therefore stays inside it.
std::string absolute_folder(std::string_view p) {
  std::string in = p.empty() || p.front() != '/' ? current_folder() + "/" + std::string(p) : std::string(p);
  std::string out;
  size_t start = 0;
  while (start <= in.size()) {
    size_t end = in.find('/', start);
    if (end == std::string::npos) end = in.size();
    const std::string_view part(in.data() + start, end - start);
    start = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      out.resize(out.rfind('/') == std::string::npos ? 0 : out.rfind('/'));
      continue;
    }
    out.push_back('/');
    out.append(part);
  }
  return out.empty() ? "/" : out;
}

std::optional<std::string> home_folder() {
  if (auto h = env("HOME")) return absolute_folder(*h);
  // A service started without HOME still has an account entry.
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* result = nullptr;
  if (getpwuid_r(geteuid(), &pw, buf.data(), buf.size(), &result) == 0 && result && result->pw_dir &&
      *result->pw_dir)
    return absolute_folder(result->pw_dir);
  return std::nullopt;
}

// A per-user folder: the XDG variable when set to an absolute path (a relative one is ignored, as
// the base-directory rules say), else the home folder with the default suffix; placed under the
// machine root when one is set.
uint32_t user_folder(const char* xdg_variable, const char* home_suffix, std::string& path) {
  std::string p;
  if (auto x = env(xdg_variable); x && x->front() == '/') {
    p = absolute_folder(*x);
  } else if (auto h = home_folder()) {
    p = *h + home_suffix;
  } else {
    return win::kPathNotFound;
  }
  path = under_root(p);
  return win::kSuccess;
}
}  // namespace

std::string machine_root() {
  if (auto r = env("PELBASE_ROOT")) return absolute_folder(*r);
  return "/";
}

std::string under_root(std::string_view absolute_path) {
  std::string root = machine_root();
  // Taken as below "/", whatever the text says: no "..", however many, leads out of the root.
  const std::string p = absolute_folder("/" + std::string(absolute_path));
  if (root == "/") return p;
  if (p == "/") return root;
  return root + p;
}

uint32_t platform_known_folder(int csidl, std::string& path) {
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
  if (auto t = env("TMPDIR")) return absolute_folder(*t);
  return under_root("/tmp");
}

ScopedMachineRoot::ScopedMachineRoot(const std::string& root) {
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
