// System information: operating system, times, locales, processor, memory and disk drives.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "base/exceptions.h"
#include "support/collectors.h"
#include "support/collectors_internal.h"
#include "support/support_log.h"
#include "sys/sync/clock.h"
#include "sys/files/file_io.h"
#include "sys/files/folder_listing.h"
#include "sys/text/locale.h"
#include "sys/machine/machine_report.h"
#include "sys/files/machine_root.h"
#include "sys/machine/system_facts.h"
#include "sys/machine/system_identity.h"
#include "sys/text/trim.h"
#include "sys/text/utf.h"

namespace qmo::support {

namespace {

// Guards the shared sources for both the getter and set_sources.
std::mutex g_sources_lock;
collector_sources& sources_storage() {
  // Created on first use and never destroyed, so the object still exists while statics are torn
  // down.
  static collector_sources* s = new collector_sources;
  return *s;
}

}  // namespace

// Returns the shared roots (proc, sysfs, run, etc) that collectors prefix to their paths, so
// another tree can be read in place of the live system.
const collector_sources& sources() {
  std::lock_guard<std::mutex> g(g_sources_lock);
  return sources_storage();
}

// Replaces every root at once; paths built afterwards use the new set.
void set_sources(const collector_sources& s) {
  std::lock_guard<std::mutex> g(g_sources_lock);
  sources_storage() = s;
}

// Names are sorted and each is followed by ", ": {"B", "A"} becomes "A, B, " and an empty set
// becomes "". Taken by value, so the caller's vector keeps its order.
std::string flag_names(std::vector<std::string> names) {
  std::sort(names.begin(), names.end());
  std::string out;
  for (const auto& n : names) out += n + ", ";
  // The reports render flag sets into 2048 characters.
  if (out.size() > 2047) out.resize(2047);
  return out;
}

// Month first, two blanks before the time, milliseconds at least two digits: (1601, 1, 2, 3, 4, 5,
// 6) gives "01/02/1601  03:04:05:06", and 123 ms prints as "123".
std::string report_date(int year, int month, int day, int hour, int minute, int second, int ms) {
  char text[64];
  std::snprintf(text, sizeof text, "%02d/%02d/%d  %02d:%02d:%02d:%02d", month, day, year, hour, minute, second, ms);
  return text;
}

namespace detail {

// Nodes a collector adds keep the status of a fresh node (-1): a collector sets 0 only on the folder
// it was given to fill.
cFolder* add_folder(cNode& parent, std::u16string_view caption) {
  // Append takes ownership and hands back the node it now holds, so the caller can keep filling
  // it.
  return parent.Append(std::make_unique<cFolder>(caption));
}
// UTF-8 captions are converted to the UTF-16 captions of nodes.
cFolder* add_folder(cNode& parent, std::string_view caption) { return add_folder(parent, sys::utf8_to_utf16(caption)); }

namespace {
// Leaves are made only through the add_ helpers below, each setting one kind of value.
cLeaf* new_leaf(cNode& parent, std::u16string_view caption) { return parent.Append(std::make_unique<cLeaf>(caption)); }
}  // namespace

void add_string(cNode& parent, std::u16string_view caption, std::string_view utf8) {
  new_leaf(parent, caption)->SetString(sys::utf8_to_utf16(utf8));
}
void add_int(cNode& parent, std::u16string_view caption, int32_t value) { new_leaf(parent, caption)->SetInt32(value); }
void add_int16(cNode& parent, std::u16string_view caption, uint16_t value) { new_leaf(parent, caption)->SetInt16(value); }
void add_int_8bytes(cNode& parent, std::u16string_view caption, uint64_t value) {
  new_leaf(parent, caption)->SetInt64AsInt(value);
}
void add_int64(cNode& parent, std::u16string_view caption, int64_t value) { new_leaf(parent, caption)->SetInt64(value); }
void add_error(cNode& parent, std::u16string_view caption, uint32_t code) { new_leaf(parent, caption)->SetError(code); }

// A read failure and an empty file look the same: both give "". max_bytes caps how much is read.
std::string read_small_file(const std::string& path, size_t max_bytes) {
  std::string text;
  if (sys::read_whole_file(path, text, max_bytes) != 0) return {};
  return text;
}

// Splits on "\n" and strips one "\r": "a\r\nb\n" gives {"a", "b"} with no empty last line, while
// empty lines inside are kept, which list_services needs to tell its blocks apart.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// Every single blank ends a field, so "a  b" gives {"a", "", "b"}; fields past max_fields are
// dropped, not joined, so max 2 on "x y z" gives {"x", "y"}. A trailing blank adds no empty field.
std::vector<std::string_view> split_fields(std::string_view line, size_t max_fields) {
  std::vector<std::string_view> f;
  size_t start = 0;
  while (start < line.size() && f.size() < max_fields) {
    size_t end = line.find(' ', start);
    if (end == std::string_view::npos) end = line.size();
    f.push_back(line.substr(start, end - start));
    start = end + 1;
  }
  return f;
}

// The first separator splits each line into key and value, both trimmed; "#" marks a comment only
// at column 0. With "=" one pair of matching quotes is removed, so NAME="A B" gives A B. On a
// duplicate key emplace keeps the first.
std::map<std::string, std::string> key_values(std::string_view text, char separator) {
  std::map<std::string, std::string> out;
  for (std::string_view line : split_lines(text)) {
    const size_t at = line.find(separator);
    if (at == std::string_view::npos || line.starts_with('#')) continue;
    std::string_view value = sys::trim(line.substr(at + 1), sys::kLineBlanks);
    if (separator == '=' && value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    out.emplace(std::string(sys::trim(line.substr(0, at), sys::kLineBlanks)), std::string(value));
  }
  return out;
}

// Reads the unsigned decimal digits after leading blanks and stops at the first other character:
// "42 kB" gives 42, while "-5" and "" give 0.
int64_t leading_number(std::string_view text) {
  text = sys::trim_front(text, sys::kLineBlanks);
  int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') break;
    value = value * 10 + (c - '0');
  }
  return value;
}

}  // namespace detail

using namespace detail;

namespace {

// Whole days, then hours, minutes and seconds: 90061 s gives "1d:01h:01m:01s".
std::string two_digits_time(int64_t seconds) {
  char text[64];
  const long long s = seconds;
  std::snprintf(text, sizeof text, "%lldd:%02lldh:%02lldm:%02llds", s / 86400, s / 3600 % 24, s / 60 % 60, s % 60);
  return text;
}

std::string date_of(const sys::calendar_time& t) {
  return report_date(t.year, t.month, t.day, t.hour, t.minute, t.second, t.millisecond);
}

void collect_os(cNode& parent) {
  cFolder* os = add_folder(parent, u"OS information");
  sys::kernel_facts kernel;
  if (sys::kernel_facts_now(kernel) == 0) {
    unsigned major = 0, minor = 0, patch = 0;
    // A release such as "1.2.3-extra" yields 1, 2 and 3; sscanf stops at "-", and parts it cannot
    // read stay 0.
    std::sscanf(kernel.release.c_str(), "%u.%u.%u", &major, &minor, &patch);
    add_int(*os, u"Major version", static_cast<int32_t>(major));
    add_int(*os, u"Minor version", static_cast<int32_t>(minor));
    // The kernel's patch level is what follows major and minor, as a Windows build number does.
    add_int(*os, u"Build number", static_cast<int32_t>(patch));
  }
  std::string release;
  // The rest of the system information is worth more than the name: the failure is logged and the
  // leaf stays empty.
  if (sys::os_release(release) != 0) SupportLog("Unable to get ProductName from os-release!");
  // os-release is read as Key=value with quotes removed; PRETTY_NAME is preferred over NAME.
  const auto fields = key_values(release, '=');
  auto name = fields.find("PRETTY_NAME");
  if (name == fields.end()) name = fields.find("NAME");
  add_string(*os, u"Product name", name != fields.end() ? name->second : std::string());
  // The package database changes with every installation of an update.
  std::vector<sys::folder_entry> entries;
  // Only the "status" entry of the package database is used, its modification time shown in local
  // time as "YYYY-MM-DD HH:MM:SS"; a missing folder adds no leaf.
  if (sys::list_folder("/var/lib/dpkg", entries) == 0) {
    for (const auto& e : entries) {
      sys::calendar_time t;
      if (e.name != "status" || !sys::local_calendar(e.modified_ns, t)) continue;
      char text[64];
      std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", t.year, t.month, t.day, t.hour, t.minute,
                    t.second);
      add_string(*os, u"Latest Update", text);
    }
  }
}

void collect_times(cNode& parent) {
  cFolder* times = add_folder(parent, u"Times");
  // One instant feeds both dates, so UTC and local differ only by the time zone.
  const int64_t now = sys::now_ns();
  sys::calendar_time t;
  if (sys::utc_calendar(now, t)) add_string(*times, u"System date", date_of(t));
  if (sys::local_calendar(now, t)) add_string(*times, u"Local date", date_of(t));
  add_string(*times, u"Running time", two_digits_time(sys::seconds_since_boot()));
}

void collect_locales(cNode& parent) {
  cFolder* locales = add_folder(parent, u"Locales");
  std::string country, language;
  sys::locale_native_names(sys::user_locale_name(), country, language);
  add_string(*locales, u"Native name of the country/region", country);
  add_string(*locales, u"Native name of the language", language);
  cFolder* keyboards = add_folder(*locales, u"Installed Keyboards");
  // XKBLAYOUT of default/keyboard under the configured etc root lists the keyboard layouts,
  // separated by commas.
  const auto keyboard = key_values(read_small_file(sources().etc + "/default/keyboard"), '=');
  if (auto layouts = keyboard.find("XKBLAYOUT"); layouts != keyboard.end()) {
    std::string_view rest = layouts->second;
    // "us, de," gives folders "us" and "de": blanks are trimmed and empty items skipped.
    while (!rest.empty()) {
      const size_t comma = rest.find(',');
      const std::string_view layout = sys::trim(rest.substr(0, comma), sys::kLineBlanks);
      if (!layout.empty()) add_folder(*keyboards, layout);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
}

void collect_memory(cNode& parent) {
  const auto info = key_values(read_small_file(sources().proc + "/meminfo"), ':');
  // kB values become bytes; -1 marks a missing key so it can be told apart from a real 0.
  const auto kib = [&](const char* key) -> int64_t {
    auto it = info.find(key);
    return it == info.end() ? -1 : leading_number(it->second) * 1024;
  };
  const int64_t total = kib("MemTotal"), available = kib("MemAvailable");
  // Without MemTotal or MemAvailable no memory section is written, and the exception leaves
  // collect_system_info, so the disk drives after it are not collected.
  if (total <= 0 || available < 0) throw exceptions::error("GetMemoryInfo /proc/meminfo");
  cFolder* memory = add_folder(parent, u"Memory status");
  // Example: 8388608 kB total and 2097152 kB available give 75 percent in use.
  add_int(*memory, u"Percentage of physical memory in use", static_cast<int32_t>((total - available) * 100 / total));
  add_int64(*memory, u"Total physical memory (B)", total);
  add_int64(*memory, u"Available physical memory (B)", available);
  // Virtual memory here is what can be committed: memory and swap together.
  const int64_t swap_total = std::max<int64_t>(kib("SwapTotal"), 0), swap_free = std::max<int64_t>(kib("SwapFree"), 0);
  // Missing swap keys count as 0 through the max; 8 GiB of memory and 2 GiB of swap give 10 GiB of
  // total virtual memory.
  add_int64(*memory, u"Total virtual memory (B)", total + swap_total);
  add_int64(*memory, u"Available virtual memory (B)", available + swap_free);
}

// Octal escapes of /proc/mounts ("\040" for a blank).
std::string unescape_mount(std::string_view text) {
  // A backslash and three octal digits become one byte: "a\040b" gives "a b"; any other character
  // is copied as it is.
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 3 < text.size()) {
      const int v = (text[i + 1] - '0') * 64 + (text[i + 2] - '0') * 8 + (text[i + 3] - '0');
      out.push_back(static_cast<char>(v));
      i += 3;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

}  // namespace

// The calls fix the order of the sections; when memory or disks throw, the sections already added
// stay in the folder.
void collect_system_info(cNode& folder) {
  folder.SetStatus(0);
  collect_os(folder);
  collect_times(folder);
  collect_locales(folder);
  cFolder* processor = add_folder(folder, u"Processor info");
  collect_processor_info(*processor);
  collect_memory(folder);
  cFolder* disks = add_folder(folder, u"Disk drives");
  collect_disk_drives(*disks);
}

void collect_processor_info(cNode& folder) {
  sys::kernel_facts kernel;
  // "unknown" stays only when the kernel facts cannot be read; a machine name not listed gives
  // PROCESSOR_ARCHITECTURE_UNKNOWN.
  std::string arch = "unknown";
  if (sys::kernel_facts_now(kernel) == 0) {
    const std::string& m = kernel.machine;
    if (m == "x86_64") arch = "AMD64";
    else if (m == "i386" || m == "i486" || m == "i586" || m == "i686") arch = "Intel";
    else if (m == "ia64") arch = "IA64";
    else arch = "PROCESSOR_ARCHITECTURE_UNKNOWN";
  }
  add_string(folder, u"Architecture", arch);
  add_int(folder, u"Number of processors", static_cast<int32_t>(sys::processor_count()));

  // Fields that read 0 are left out rather than shown as 0.
  const auto nonzero = [&](std::u16string_view caption, uint32_t value) {
    if (value != 0) add_int(folder, caption, static_cast<int32_t>(value));
  };
  sys::cpuid_registers r;
  // When CPUID leaf 0 cannot be read the section ends after architecture and processor count.
  if (!sys::processor_id(0, r)) return;
  const uint32_t highest = r.eax;
  // The vendor text is the 12 bytes of EBX, EDX and ECX in that order; the 13th byte stays 0 and
  // ends the string.
  char vendor[13] = {};
  std::memcpy(vendor, &r.ebx, 4);
  std::memcpy(vendor + 4, &r.edx, 4);
  std::memcpy(vendor + 8, &r.ecx, 4);
  if (vendor[0]) add_string(folder, u"CPU String", vendor);
  // Leaf 1 is read only when leaf 0 reports it; EAX holds stepping in bits 0-3, model 4-7, family
  // 8-11, type 12-13, extended model 16-19 and extended family 20-27.
  if (highest >= 1 && sys::processor_id(1, r)) {
    nonzero(u"Stepping ID", r.eax & 0xF);
    nonzero(u"Model", (r.eax >> 4) & 0xF);
    nonzero(u"Family", (r.eax >> 8) & 0xF);
    nonzero(u"Processor Type", (r.eax >> 12) & 0x3);
    nonzero(u"Extended model", (r.eax >> 16) & 0xF);
    nonzero(u"Extended family", (r.eax >> 20) & 0xFF);
    nonzero(u"Brand Index", r.ebx & 0xFF);
    // The CLFLUSH field counts 8-byte units: 8 gives 64.
    nonzero(u"CLFLUSH cache line size", ((r.ebx >> 8) & 0xFF) * 8);
    nonzero(u"APIC Physical ID", (r.ebx >> 24) & 0xFF);
  }
  // Leaf 0x80000000 reports the highest extended leaf in EAX.
  if (!sys::processor_id(0x80000000u, r)) return;
  const uint32_t extended = r.eax;
  // The brand string needs leaves 0x80000002 to 0x80000004, 16 bytes each, 48 in all plus a
  // terminator; a leaf that fails leaves the rest zero.
  if (extended > 0x80000003u) {
    char brand[49] = {};
    for (uint32_t i = 0; i < 3; ++i) {
      if (!sys::processor_id(0x80000002u + i, r)) break;
      std::memcpy(brand + 16 * i, &r, 16);
    }
    // Blanks padding the brand string are trimmed.
    const std::string_view text = sys::trim(std::string_view(brand), " ");
    if (!text.empty()) add_string(folder, u"CPU Brand String", text);
  }
  // From leaf 0x80000006 ECX: line size in bits 0-7, associativity in bits 12-15, cache size in
  // bits 16-31.
  if (extended > 0x80000005u && sys::processor_id(0x80000006u, r)) {
    nonzero(u"Cache Line Size", r.ecx & 0xFF);
    nonzero(u"L2 Associativity", (r.ecx >> 12) & 0xF);
    nonzero(u"Cache Size", (r.ecx >> 16) & 0xFFFF);
  }
}

void collect_disk_drives(cNode& folder) {
  folder.SetStatus(0);
  // The mount table as this process sees it; an empty or unreadable table throws.
  const std::string mounts = read_small_file(sources().proc + "/self/mounts");
  if (mounts.empty()) throw exceptions::error("Unable to read the mount table");
  // Volume labels: /dev/disk/by-label/<label> links to the device.
  std::map<std::string, std::string> labels;
  std::vector<sys::folder_entry> entries;
  if (sys::list_folder("/dev/disk/by-label", entries) == 0) {
    for (const auto& e : entries) {
      std::string target;
      // A link such as "../../sda1" maps "/dev/sda1" to the label; only the last part of the
      // target is kept.
      if (sys::read_link("/dev/disk/by-label/" + e.name, target) != 0) continue;
      const size_t slash = target.find_last_of('/');
      labels["/dev/" + target.substr(slash == std::string::npos ? 0 : slash + 1)] = unescape_mount(e.name);
    }
  }
  // One record per device: the type of its first mount and every mount point in table order.
  struct volume {
    std::string fs;
    std::vector<std::string> paths;
  };
  std::vector<std::pair<std::string, volume>> volumes;
  for (std::string_view line : split_lines(mounts)) {
    std::vector<std::string> f;
    // Mount fields are single-blank separated, with blanks inside them escaped, so the first three
    // are device, mount point and type.
    for (std::string_view field : split_fields(line, 3)) f.push_back(unescape_mount(field));
    if (f.size() < 3) continue;
    // Network file systems have no /dev device but are still counted as volumes.
    const bool remote = f[2] == "nfs" || f[2] == "nfs4" || f[2] == "cifs" || f[2] == "smb3" || f[2] == "sshfs";
    if (!f[0].starts_with("/dev/") && !remote) continue;  // pseudo file systems are no volumes
    // A device mounted at several points becomes one volume with several paths.
    auto it = std::find_if(volumes.begin(), volumes.end(), [&](const auto& v) { return v.first == f[0]; });
    if (it == volumes.end()) {
      volumes.push_back({f[0], volume{f[2], {}}});
      it = volumes.end() - 1;
    }
    it->second.paths.push_back(f[1]);
  }
  for (const auto& [device, v] : volumes) {
    cFolder* drive = add_folder(folder, device);
    add_string(*drive, u"File System", v.fs);
    // A volume mounted at "/" is reported as bootable.
    const bool system = std::find(v.paths.begin(), v.paths.end(), "/") != v.paths.end();
    add_string(*drive, u"Bootable", system ? "YES" : "NO");
    auto label = labels.find(device);
    add_string(*drive, u"Volume name", label != labels.end() ? label->second : std::string());
    uint64_t free_bytes = 0, total = 0;
    // Space is measured at the first mount point; on failure both leaves are left out.
    if (sys::volume_space(v.paths.front(), free_bytes, total) == 0) {
      add_int64(*drive, u"Free space", static_cast<int64_t>(free_bytes));
      add_int64(*drive, u"Total size", static_cast<int64_t>(total));
    }
    std::string paths;
    // Mount points joined by ";", e.g. "/;/mnt/x".
    for (const auto& p : v.paths) paths += (paths.empty() ? "" : ";") + p;
    add_string(*drive, u"Paths", paths);
    std::string type = "FIXED";
    const std::string dev = device.substr(device.find_last_of('/') + 1);
    // The block name drops partition digits: "sda1" gives "sda", "mmcblk0p1" first gives
    // "mmcblk0p" and then "mmcblk0"; "sr0" keeps its digits.
    std::string block = dev;
    while (!block.empty() && block.back() >= '0' && block.back() <= '9' && !block.starts_with("sr")) block.pop_back();
    if (block.ends_with('p') && (dev.starts_with("nvme") || dev.starts_with("mmcblk"))) block.pop_back();
    // The first match wins: remote, optical, RAM disk, removable according to sysfs, and FIXED
    // otherwise.
    if (!device.starts_with("/dev/")) type = "REMOTE";
    else if (dev.starts_with("sr") || v.fs == "iso9660" || v.fs == "udf") type = "CDROM";
    else if (dev.starts_with("ram") || dev.starts_with("zram")) type = "RAMDISK";
    else if (read_small_file(sources().sysfs + "/block/" + block + "/removable").starts_with("1")) type = "REMOVABLE";
    else if (dev.starts_with("loop") || dev.starts_with("mapper")) type = "FIXED";
    add_string(*drive, u"Drive type", type);
  }
}

}  // namespace qmo::support
