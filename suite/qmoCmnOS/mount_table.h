// The mount table as the file layer reads it, kept apart from the file functions so that its parsing
// can be checked on fixed texts. Exported for the tests only; not part of the C interface.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#define QMO_CMNOS_INTERNAL __attribute__((visibility("default")))

namespace qmo::cmnos {

struct mount_entry {
  std::string mount_point;  // unescaped
  std::string fs_type;
  std::string source;       // unescaped
  std::string options;      // mount options and file-system options, comma-separated
};

// Parses the text of /proc/<pid>/mountinfo; malformed lines are skipped. Octal escapes (\040 and
// the like) in paths are decoded.
QMO_CMNOS_INTERNAL std::vector<mount_entry> parse_mountinfo(std::string_view text);

// Options by mount point from /run/mount/utab ("TARGET=... OPTS=...") or /etc/fstab (fields: source,
// target, type, options); appended to the entries whose mount point matches.
QMO_CMNOS_INTERNAL void merge_utab(std::vector<mount_entry>& mounts, std::string_view text);
QMO_CMNOS_INTERNAL void merge_fstab(std::vector<mount_entry>& mounts, std::string_view text);

// The entry whose mount point is the longest whole-component prefix of the absolute path; later
// entries win over earlier ones with the same mount point (they are mounted on top).
QMO_CMNOS_INTERNAL const mount_entry* find_mount(const std::vector<mount_entry>& mounts, std::string_view path);

QMO_CMNOS_INTERNAL bool is_network_fs(std::string_view fs_type);
QMO_CMNOS_INTERNAL bool has_option(std::string_view options, std::string_view option);

// The system's table: mountinfo merged with utab and fstab, read afresh on each call.
QMO_CMNOS_INTERNAL std::vector<mount_entry> read_system_mounts();

}  // namespace qmo::cmnos
