/*
 * Builds the mount table from Linux text files. parse_mountinfo turns mountinfo into entries.
 * merge_utab and merge_fstab then append option lists to every entry whose mount point matches
 * exactly. find_mount, is_network_fs and has_option answer queries about the result. All parsers
 * share a line splitter that drops a trailing carriage return and a field splitter on spaces and
 * tabs, and paths are decoded from octal escapes before they are compared. Unreadable files count
 * as empty, so a missing utab or fstab adds nothing.
 */
#include "mount_table.h"

#include "sys/files/file_io.h"

namespace qmo::cmnos {

namespace {

// The kernel and libmount escape space, tab, newline and backslash in paths as \ooo.
std::string unescape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    auto octal = [](char c) { return c >= '0' && c <= '7'; };
    // Only a backslash followed by exactly three octal digits is decoded: \040 gives
    // (0<<6)|(4<<3)|0 = 32, a space. Any other backslash is copied unchanged.
    if (text[i] == '\\' && i + 3 < text.size() && octal(text[i + 1]) && octal(text[i + 2]) &&
        octal(text[i + 3])) {
      out.push_back(static_cast<char>(((text[i + 1] - '0') << 6) | ((text[i + 2] - '0') << 3) |
                                      (text[i + 3] - '0')));
      i += 3;
      continue;
    }
    out.push_back(text[i]);
  }
  return out;
}

// Runs of spaces and tabs separate fields, so leading, trailing and repeated blanks produce no
// empty fields.
std::vector<std::string_view> fields_of(std::string_view line) {
  std::vector<std::string_view> fields;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    if (i > start) fields.push_back(line.substr(start, i - start));
  }
  return fields;
}

template <typename Fn>
void for_each_line(std::string_view text, Fn fn) {
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    fn(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
}

// Every entry with that mount point gets the options, not only the last one, and the new options
// are joined to existing ones with a comma.
void append_options(std::vector<mount_entry>& mounts, const std::string& target, std::string_view options) {
  for (auto& m : mounts) {
    if (m.mount_point != target) continue;
    if (!m.options.empty()) m.options.push_back(',');
    m.options.append(options);
  }
}

// The text of a mount table, empty when it cannot be read. Even a host with thousands of mounts
// stays far below the bound.
std::string slurp(const char* path) {
  std::string text;
  // The bound is 64 MiB (64 << 20 bytes). Any read failure yields empty text, so the parsers see
  // no lines.
  if (qmo::sys::read_whole_file(path, text, 64u << 20) != 0) text.clear();
  return text;
}

}  // namespace

std::vector<mount_entry> parse_mountinfo(std::string_view text) {
  std::vector<mount_entry> mounts;
  for_each_line(text, [&](std::string_view line) {
    auto f = fields_of(line);
    // id parent major:minor root mount-point options [optional fields...] - type source super-options
    size_t dash = 6;
    while (dash < f.size() && f[dash] != "-") ++dash;
    // The scan for the lone "-" starts after the six fixed fields, because a variable number of
    // optional fields sits in between. A line without the "-", or without a type and source after
    // it, is skipped.
    if (dash + 2 >= f.size()) return;
    mount_entry e;
    e.mount_point = unescape(f[4]);
    e.fs_type = std::string(f[dash + 1]);
    e.source = unescape(f[dash + 2]);
    // Per-mount options come first, then the super options: "rw,relatime" and "rw,vers=4.2" give
    // "rw,relatime,rw,vers=4.2".
    e.options = std::string(f[5]);
    if (dash + 3 < f.size()) {
      e.options.push_back(',');
      e.options.append(f[dash + 3]);
    }
    if (e.mount_point.empty() || e.mount_point[0] != '/') return;
    mounts.push_back(std::move(e));
  });
  return mounts;
}

void merge_utab(std::vector<mount_entry>& mounts, std::string_view text) {
  for_each_line(text, [&](std::string_view line) {
    std::string target;
    std::string_view options;
    for (auto field : fields_of(line)) {
      if (field.starts_with("TARGET=")) target = unescape(field.substr(7));
      if (field.starts_with("OPTS=")) options = field.substr(5);
    }
    if (!target.empty() && !options.empty()) append_options(mounts, target, options);
  });
}

void merge_fstab(std::vector<mount_entry>& mounts, std::string_view text) {
  for_each_line(text, [&](std::string_view line) {
    auto f = fields_of(line);
    // Fewer than four fields covers blank lines, and a first field starting with # marks a comment
    // line.
    if (f.size() < 4 || f[0].starts_with("#")) return;
    append_options(mounts, unescape(f[1]), f[3]);
  });
}

const mount_entry* find_mount(const std::vector<mount_entry>& mounts, std::string_view path) {
  const mount_entry* best = nullptr;
  for (const auto& m : mounts) {
    std::string_view mp = m.mount_point;
    if (!path.starts_with(mp)) continue;
    // The prefix must end at a component boundary: "/mnt/share" matches "/mnt/share/a" but not
    // "/mnt/shared", and "/" matches every absolute path.
    bool whole = mp == "/" || path.size() == mp.size() || path[mp.size()] == '/';
    if (!whole) continue;
    // Using >= lets a later entry with an equally long mount point replace an earlier one.
    if (!best || mp.size() >= best->mount_point.size()) best = &m;
  }
  return best;
}

bool is_network_fs(std::string_view fs_type) {
  static constexpr std::string_view kNetwork[] = {
      "cifs", "smb3", "smbfs", "nfs", "nfs4", "sshfs", "9p", "afs", "ceph", "glusterfs",
      "ncpfs", "coda", "lustre", "gfs2", "ocfs2", "davfs", "beegfs", "gpfs", "cephfs"};
  // With the prefix removed, "fuse.sshfs" is checked as "sshfs".
  if (fs_type.starts_with("fuse.")) fs_type.remove_prefix(5);
  for (auto name : kNetwork)
    if (fs_type == name) return true;
  return false;
}

bool has_option(std::string_view options, std::string_view option) {
  while (!options.empty()) {
    size_t end = options.find(',');
    // Items are split on commas only. With option "vers", the item "vers=4.2" matches and
    // "version" does not.
    std::string_view item = options.substr(0, end);
    // "name=value" options count by name too.
    if (item == option || (item.starts_with(option) && item.size() > option.size() && item[option.size()] == '='))
      return true;
    if (end == std::string_view::npos) break;
    options.remove_prefix(end + 1);
  }
  return false;
}

std::vector<mount_entry> read_system_mounts() {
  // The order matters: utab and fstab can only add options to entries that mountinfo produced.
  auto mounts = parse_mountinfo(slurp("/proc/self/mountinfo"));
  merge_utab(mounts, slurp("/run/mount/utab"));
  merge_fstab(mounts, slurp("/etc/fstab"));
  return mounts;
}

}  // namespace qmo::cmnos
