/*
 * Maps hive numbers to their registry names in both directions and to the database file behind
 * each hive. Names come from one table of four hives, searched linearly. Database paths are built
 * from a known folder chosen by hive. hive_database_ref keeps a per-thread snapshot of three
 * environment variables and of both possible paths, so a repeated lookup only compares those
 * variables; hive_database and database_path copy their result from that snapshot.
 */
#include "sys/registry/registry_hives.h"

#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "sys/text/case_fold.h"
#include "sys/files/machine_root.h"
#include "sys/registry/registry_store.h"
#include "sys/core/win_codes.h"

namespace qmo::sys::reg {
using namespace detail;

namespace {
struct hive_names {
  hive h;
  const char16_t* full;
  const char16_t* short_name;
};
// Every lookup below walks this table, so a hive absent from it is invalid, has the name "" and
// cannot be parsed.
constexpr hive_names kHives[] = {
    {hive::classes_root, u"HKEY_CLASSES_ROOT", u"HKCR"},
    {hive::current_user, u"HKEY_CURRENT_USER", u"HKCU"},
    {hive::local_machine, u"HKEY_LOCAL_MACHINE", u"HKLM"},
    {hive::users, u"HKEY_USERS", u"HKU"},
};

}  // namespace

namespace detail {
bool valid_hive(hive h) {
  for (const auto& n : kHives)
    if (n.h == h) return true;
  return false;
}
}  // namespace detail

const char16_t* hive_name(hive h) noexcept {
  for (const auto& n : kHives)
    if (n.h == h) return n.full;
  return u"";
}

// The full and the short name both match, compared ASCII case-insensitively, so "hklm" gives
// local_machine.
std::optional<hive> parse_hive(std::u16string_view name) noexcept {
  for (const auto& n : kHives)
    if (equals_ascii_nocase(name, n.full) || equals_ascii_nocase(name, n.short_name)) return n.h;
  return std::nullopt;
}

namespace detail {
namespace {
uint32_t hive_database_uncached(hive h, std::string& path, mode_t& mode) {
  std::string folder;
  // Only the current user's hive lives under the local application data folder, with owner-only
  // mode; every other hive shares the common folder and so the same file.
  if (h == hive::current_user) {
    if (uint32_t rc = platform_known_folder(kCsidlLocalAppData, folder)) return rc;
    mode = 0600;
  } else {
    if (uint32_t rc = platform_known_folder(kCsidlCommonAppData, folder)) return rc;
    mode = 0644;
  }
  path = folder + "/pelbase/registry.db";
  return win::kSuccess;
}
}  // namespace

// The folders follow the environment, which callers may change at any time; comparing the few
// variables they depend on is much cheaper than rebuilding the paths on every read.
const std::string* hive_database_ref(hive h, uint32_t& rc) {
  struct env_snapshot {
    bool valid = false;
    std::string vars[3];
    bool set[3] = {};
    std::string paths[2];
    uint32_t rcs[2] = {};
  };
  thread_local env_snapshot snap;
  static constexpr const char* kVars[3] = {"PELBASE_ROOT", "HOME", "XDG_DATA_HOME"};
  // The snapshot still holds only when each variable is set or unset exactly as before, with the
  // same text.
  bool same = snap.valid;
  const char* now[3];
  for (int i = 0; i < 3; ++i) {
    now[i] = getenv(kVars[i]);
    if (same && (snap.set[i] != (now[i] != nullptr) || (now[i] && snap.vars[i] != now[i]))) same = false;
  }
  if (!same) {
    for (int i = 0; i < 3; ++i) {
      snap.set[i] = now[i] != nullptr;
      snap.vars[i] = now[i] ? now[i] : "";
    }
    mode_t mode;
    // Both paths are rebuilt together; mode is discarded here because hive_database derives it
    // again from the hive.
    snap.rcs[0] = hive_database_uncached(hive::local_machine, snap.paths[0], mode);
    snap.rcs[1] = hive_database_uncached(hive::current_user, snap.paths[1], mode);
    snap.valid = true;
  }
  // Index 1 is the current user's path, 0 the shared one for every other hive.
  int i = h == hive::current_user ? 1 : 0;
  rc = snap.rcs[i];
  return rc ? nullptr : &snap.paths[i];
}

uint32_t hive_database(hive h, std::string& path, mode_t& mode) {
  uint32_t rc = 0;
  const std::string* p = hive_database_ref(h, rc);
  if (!p) return rc;
  path = *p;
  mode = h == hive::current_user ? 0600 : 0644;
  return win::kSuccess;
}
}  // namespace detail

std::string database_path(hive h) {
  std::string path;
  mode_t mode = 0;
  if (!valid_hive(h) || hive_database(h, path, mode)) return {};
  return path;
}

}  // namespace qmo::sys::reg
