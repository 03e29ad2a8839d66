#include "sys/crash/process_counters.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <vector>

#include "sys/core/errors.h"
#include "sys/files/file_io.h"
#include "sys/files/folder_listing.h"
#include "sys/machine/machine_report.h"
#include "sys/core/win_codes.h"

namespace qmo::sys {

namespace {

// /proc texts are small; the bound only keeps a surprise from costing memory.
constexpr size_t kMaxProcText = 1 << 20;
// The largest counter taken from a text: sums of eight of them, in ns or bytes, still fit 64 bits.
constexpr uint64_t kMaxCount = UINT64_MAX >> 4;

// Reads a decimal number at `at`, skipping spaces and tabs first; false when there is none.
bool next_number(std::string_view text, size_t& at, uint64_t& out) noexcept {
  while (at < text.size() && (text[at] == ' ' || text[at] == '\t')) ++at;
  if (at >= text.size() || text[at] < '0' || text[at] > '9') return false;
  uint64_t v = 0;
  while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
    const uint64_t digit = static_cast<uint64_t>(text[at] - '0');
    if (v > (UINT64_MAX - digit) / 10) return false;
    v = v * 10 + digit;
    ++at;
  }
  out = v;
  return true;
}

// The value of a "Name:   123 kB" line, or nothing.
bool field_value(std::string_view text, std::string_view name, uint64_t& out) noexcept {
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(at, end - at);
    if (line.size() > name.size() && line.compare(0, name.size(), name) == 0 && line[name.size()] == ':') {
      size_t pos = name.size() + 1;
      return next_number(line, pos, out);
    }
    at = end + 1;
  }
  return false;
}

uint64_t tick_ns() noexcept {
  const int64_t hz = clock_ticks_per_second();
  return hz > 0 ? 1000000000ull / static_cast<uint64_t>(hz) : 10000000ull;
}

uint64_t clock_ms(clockid_t id) noexcept {
  timespec ts{};
  clock_gettime(id, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000ull + static_cast<uint64_t>(ts.tv_nsec) / 1000000ull;
}

uint32_t read_proc(const std::string& path, std::string& out) { return read_whole_file(path, out, kMaxProcText); }

}  // namespace

uint32_t parse_smaps_rollup(std::string_view text, memory_counters& out) noexcept {
  uint64_t rss = 0, clean = 0, dirty = 0, swap = 0;
  if (!field_value(text, "Rss", rss) || !field_value(text, "Private_Clean", clean) ||
      !field_value(text, "Private_Dirty", dirty))
    return win::kInvalidData;
  (void)field_value(text, "Swap", swap);  // absent on kernels without swap accounting
  uint64_t anonymous = 0;
  (void)field_value(text, "Anonymous", anonymous);
  // Sizes in kB of a real process are far below these; larger texts are not the kernel's.
  constexpr uint64_t kMaxKb = kMaxCount / 1024;
  if (rss > kMaxKb || clean > kMaxKb || dirty > kMaxKb || swap > kMaxKb || anonymous > kMaxKb)
    return win::kInvalidData;
  out.working_set = rss * 1024;
  out.private_usage = (clean + dirty + swap) * 1024;
  // Anonymous counts resident pages only; those swapped out are anonymous too.
  out.anonymous = (anonymous + swap) * 1024;
  return win::kSuccess;
}

bool swap_present_in(std::string_view meminfo) noexcept {
  uint64_t total = 0;
  return !field_value(meminfo, "SwapTotal", total) || total > 0;
}

uint32_t read_memory_counters(memory_counters& out) {
  std::string text;
  if (const uint32_t rc = read_proc("/proc/self/smaps_rollup", text); rc != 0) return rc;
  if (const uint32_t rc = parse_smaps_rollup(text, out); rc != 0) return rc;
  std::string meminfo;
  out.swap_present = read_proc("/proc/meminfo", meminfo) != 0 || swap_present_in(meminfo);
  return win::kSuccess;
}

uint32_t parse_system_times(std::string_view proc_stat, uint64_t tick, processor_times& out) noexcept {
  if (proc_stat.compare(0, 4, "cpu ") != 0) return win::kInvalidData;
  size_t at = 4;
  uint64_t v[8] = {};
  for (int i = 0; i < 4; ++i)
    if (!next_number(proc_stat, at, v[i])) return win::kInvalidData;
  // iowait, irq, softirq and steal came with later kernels.
  for (int i = 4; i < 8; ++i)
    if (!next_number(proc_stat, at, v[i])) break;
  for (uint64_t x : v)
    if (x > kMaxCount || (tick && x > kMaxCount / tick)) return win::kInvalidData;
  out.system_user = (v[0] + v[1]) * tick;
  out.system_idle = (v[3] + v[4]) * tick;
  out.system_kernel = (v[2] + v[5] + v[6] + v[7]) * tick + out.system_idle;
  return win::kSuccess;
}

uint32_t read_processor_times(processor_times& out) {
  rusage usage{};
  if (getrusage(RUSAGE_SELF, &usage) != 0) return win_error_from_errno(errno);
  out.process_user = static_cast<uint64_t>(usage.ru_utime.tv_sec) * 1000000000ull +
                     static_cast<uint64_t>(usage.ru_utime.tv_usec) * 1000ull;
  out.process_kernel = static_cast<uint64_t>(usage.ru_stime.tv_sec) * 1000000000ull +
                       static_cast<uint64_t>(usage.ru_stime.tv_usec) * 1000ull;
  std::string text;
  if (const uint32_t rc = read_proc("/proc/stat", text); rc != 0) return rc;
  return parse_system_times(text, tick_ns(), out);
}

uint32_t count_threads(uint32_t& out) {
  std::string text;
  if (const uint32_t rc = read_proc("/proc/self/status", text); rc != 0) return rc;
  uint64_t n = 0;
  if (!field_value(text, "Threads", n)) return win::kInvalidData;
  out = static_cast<uint32_t>(n);
  return win::kSuccess;
}

uint32_t count_descriptors(uint32_t& out) {
  std::vector<folder_entry> entries;
  if (const uint32_t rc = list_folder("/proc/self/fd", entries); rc != 0) return rc;
  // The listing's own descriptor is among the entries.
  out = entries.empty() ? 0u : static_cast<uint32_t>(entries.size() - 1);
  return win::kSuccess;
}

uint32_t parse_task_stat(std::string_view stat, uint64_t tick, thread_times& out) noexcept {
  // The name (field 2) is in parentheses and may hold anything, parentheses too: the fields that
  // follow start after the last ')'.
  const size_t close = stat.rfind(')');
  if (close == std::string_view::npos) return win::kInvalidData;
  size_t at = close + 1;
  // Field 3 is the state letter; numbers follow from field 4.
  while (at < stat.size() && stat[at] == ' ') ++at;
  if (at >= stat.size()) return win::kInvalidData;
  ++at;
  uint64_t utime = 0, stime = 0, start = 0;
  for (int field = 4; field <= 22; ++field) {
    while (at < stat.size() && stat[at] == ' ') ++at;
    uint64_t v = 0;
    if (at < stat.size() && stat[at] == '-') ++at;  // a few fields are signed; none of ours is
    if (!next_number(stat, at, v)) return win::kInvalidData;
    if (field == 14) utime = v;
    if (field == 15) stime = v;
    if (field == 22) start = v;
  }
  if (utime > kMaxCount || stime > kMaxCount || (tick && utime + stime > kMaxCount / tick)) return win::kInvalidData;
  out.start_ticks = start;
  out.cpu_ns = (utime + stime) * tick;
  return win::kSuccess;
}

uint32_t read_thread_times(int thread_id, thread_times& out) {
  const std::string folder = "/proc/self/task/" + std::to_string(thread_id);
  std::string text;
  if (const uint32_t rc = read_proc(folder + "/stat", text); rc != 0) return rc == win::kPathNotFound ? win::kFileNotFound : rc;
  if (const uint32_t rc = parse_task_stat(text, tick_ns(), out); rc != 0) return rc;
  // schedstat counts in ns where the clock ticks count in hundredths of a second: a thread that
  // runs a little each cycle still shows progress.
  if (read_proc(folder + "/schedstat", text) == 0) {
    size_t at = 0;
    uint64_t run_ns = 0;
    if (next_number(text, at, run_ns)) out.cpu_ns = run_ns;
  }
  return win::kSuccess;
}

uint64_t suspended_ms() noexcept {
  // Read the two clocks back to back; the difference moves by a suspend's length, and by a few
  // microseconds between the two reads otherwise.
  const uint64_t boot = clock_ms(CLOCK_BOOTTIME);
  const uint64_t mono = clock_ms(CLOCK_MONOTONIC);
  return boot > mono ? boot - mono : 0;
}

uint32_t disk_of(const std::string& path, std::string& disk) {
  struct stat st{};
  if (stat(path.c_str(), &st) != 0) return path_error(errno, path);
  const std::string device = "/sys/dev/block/" + std::to_string(major(st.st_dev)) + ":" + std::to_string(minor(st.st_dev));
  char target[4096];
  const ssize_t n = readlink(device.c_str(), target, sizeof target - 1);
  if (n <= 0) return win::kFileNotFound;  // no block device: tmpfs, overlay, a network file system
  target[n] = 0;
  std::string link(target);
  // A partition's folder lies inside its disk's folder.
  if (is_regular_file(device + "/partition")) link = parent_folder(link);
  const size_t slash = link.rfind('/');
  disk = slash == std::string::npos ? link : link.substr(slash + 1);
  return disk.empty() ? win::kFileNotFound : win::kSuccess;
}

uint32_t parse_diskstats(std::string_view text, std::string_view disk, uint64_t& out) noexcept {
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(at, end - at);
    at = end + 1;
    // major minor name, then the counters; field 13 of the line is the time spent doing I/O.
    size_t pos = 0;
    uint64_t v = 0;
    if (!next_number(line, pos, v) || !next_number(line, pos, v)) continue;
    while (pos < line.size() && line[pos] == ' ') ++pos;
    const size_t name_end = line.find(' ', pos);
    if (name_end == std::string_view::npos || line.substr(pos, name_end - pos) != disk) continue;
    pos = name_end;
    for (int field = 4; field <= 13; ++field)
      if (!next_number(line, pos, v)) return win::kInvalidData;
    out = v;
    return win::kSuccess;
  }
  return win::kFileNotFound;
}

uint32_t disk_busy_ms(const std::string& disk, uint64_t& out) {
  std::string text;
  if (const uint32_t rc = read_proc("/proc/diskstats", text); rc != 0) return rc;
  return parse_diskstats(text, disk, out);
}

}  // namespace qmo::sys
