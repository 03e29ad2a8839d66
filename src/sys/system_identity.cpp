#include "sys/system_identity.h"

#include <initializer_list>
#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

#include "sys/durable_files.h"
#include "sys/machine_root.h"
#include "sys/trim.h"
#include "sys/win_codes.h"

namespace qmo::sys {

namespace {

// A machine id is 33 bytes; the bound keeps a huge file from being read for nothing.
constexpr size_t kMaxMachineIdRead = 4096;
// os-release files are a few hundred bytes.
constexpr size_t kMaxOsReleaseRead = 64 * 1024;

// Values found per machine root. The root never changes in a product process, but tests and the
// command-line host move between sandboxes. Never destroyed, so that no exit-time destructor runs.
class per_root_values {
 public:
  std::optional<std::string> find(const std::string& root) {
    std::lock_guard<std::mutex> guard(lock_);
    for (const auto& [r, value] : values_)
      if (r == root) return value;
    return std::nullopt;
  }
  void keep(const std::string& root, const std::string& value) {
    std::lock_guard<std::mutex> guard(lock_);
    values_.emplace_back(root, value);
  }

 private:
  std::mutex lock_;
  std::vector<std::pair<std::string, std::string>> values_;
};

per_root_values& machine_ids() {
  static auto* v = new per_root_values;
  return *v;
}
per_root_values& os_releases() {
  static auto* v = new per_root_values;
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
  const std::string root = machine_root();
  if (auto known = machine_ids().find(root)) return known;
  for (const std::string& path : candidates("/etc/machine-id", {"/etc/machine-id", "/var/lib/dbus/machine-id"})) {
    file_head head;
    if (read_file_head(path, kMaxMachineIdRead, head) != win::kSuccess || !head.regular) continue;
    const std::string_view text = head.bytes;
    const std::string_view id = trim(text.substr(0, text.find('\n')), kLineBlanks);
    if (id.empty()) continue;
    machine_ids().keep(root, std::string(id));
    return std::string(id);
  }
  return std::nullopt;
}

uint32_t os_release(std::string& content) {
  content.clear();
  const std::string root = machine_root();
  if (auto known = os_releases().find(root)) {
    content = std::move(*known);
    return win::kSuccess;
  }
  uint32_t rc = win::kFileNotFound;
  for (const std::string& path : candidates("/etc/os-release", {"/etc/os-release", "/usr/lib/os-release"})) {
    file_head head;
    rc = read_file_head(path, kMaxOsReleaseRead, head);
    if (rc != win::kSuccess) continue;
    if (!head.regular) {
      rc = win::kAccessDenied;
      continue;
    }
    os_releases().keep(root, head.bytes);
    content = std::move(head.bytes);
    return win::kSuccess;
  }
  return rc;
}

}  // namespace qmo::sys
