#include "sys/machine/system_identity.h"

#include <initializer_list>
#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

#include "sys/files/file_io.h"
#include "sys/files/machine_root.h"
#include "sys/text/trim.h"
#include "sys/core/win_codes.h"

namespace qmo::sys {

namespace {

// A machine id is 33 bytes; the bound keeps a huge file from being read for nothing.
constexpr size_t kMaxMachineIdRead = 4096;
// os-release files are a few hundred bytes.
constexpr size_t kMaxOsReleaseRead = 64 * 1024;

// What was found in each file, by path: the machine root's own copy has a path of its own, so a value
// is kept per root, and the system's files are read once for every root that has no copy. Never
// destroyed, so that no exit-time destructor runs.
class found_values {
 public:
  std::optional<std::string> find(const std::string& path) {
    std::lock_guard<std::mutex> guard(lock_);
    for (const auto& [p, value] : values_)
      if (p == path) return value;
    return std::nullopt;
  }
  void keep(const std::string& path, const std::string& value) {
    std::lock_guard<std::mutex> guard(lock_);
    values_.emplace_back(path, value);
  }

 private:
  std::mutex lock_;
  std::vector<std::pair<std::string, std::string>> values_;
};

found_values& machine_ids() {
  static auto* v = new found_values;
  return *v;
}
found_values& os_releases() {
  static auto* v = new found_values;
  return *v;
}

// The machine root's own file first, then the system's; the root's copy is the system's own when
// the root is "/".
std::vector<std::string> candidates(std::string_view rooted, std::initializer_list<const char*> system) {
  std::vector<std::string> out{under_root(rooted)};
  for (const char* path : system)
    if (out.front() != path) out.emplace_back(path);
  return out;
}

}  // namespace

std::optional<std::string> machine_id() {
  for (const std::string& path : candidates("/etc/machine-id", {"/etc/machine-id", "/var/lib/dbus/machine-id"})) {
    if (auto known = machine_ids().find(path)) return known;
    file_head head;
    if (read_file_head(path, kMaxMachineIdRead, head) != win::kSuccess || !head.regular) continue;
    const std::string_view text = head.bytes;
    const std::string id(trim(text.substr(0, text.find('\n')), kLineBlanks));
    if (id.empty()) continue;
    machine_ids().keep(path, id);
    return id;
  }
  return std::nullopt;
}

uint32_t os_release(std::string& content) {
  content.clear();
  uint32_t rc = win::kFileNotFound;
  for (const std::string& path : candidates("/etc/os-release", {"/etc/os-release", "/usr/lib/os-release"})) {
    if (auto known = os_releases().find(path)) {
      content = std::move(*known);
      return win::kSuccess;
    }
    file_head head;
    rc = read_file_head(path, kMaxOsReleaseRead, head);
    if (rc != win::kSuccess) continue;
    if (!head.regular) {
      rc = win::kAccessDenied;
      continue;
    }
    os_releases().keep(path, head.bytes);
    content = std::move(head.bytes);
    return win::kSuccess;
  }
  return rc;
}

}  // namespace qmo::sys
