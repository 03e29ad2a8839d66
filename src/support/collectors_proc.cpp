// Processes (/proc), services (systemd) and devices (sysfs).
#include <algorithm>
#include <cstdio>

#include "support/collectors.h"
#include "support/collectors_internal.h"
#include "sys/security/accounts.h"
#include "sys/sync/clock.h"
#include "sys/files/folder_listing.h"
#include "sys/machine/machine_report.h"
#include "sys/process/process_spawn.h"
#include "sys/text/trim.h"
#include "sys/text/utf.h"

namespace qmo::support {

using namespace detail;

namespace detail {

namespace {

// Tells a /proc entry that names a process from the rest: true only for a non-empty run of ASCII
// digits, so "" and "self" are false and "1234" is true.
bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// /proc/PID/stat: "pid (comm) state ppid ..."; the command name may hold blanks and parentheses, so
// the fields are counted from the last ")".
bool parse_stat(std::string_view stat, process_facts& p) {
  // The name runs from the first "(" to the last ")": in "42 (a (b) c) S 1 ..." it is "a (b) c". A
  // line without both, or with ")" before "(", is rejected.
  const size_t open = stat.find('(');
  const size_t close = stat.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) return false;
  p.name = std::string(stat.substr(open + 1, close - open - 1));
  std::vector<std::string_view> f;  // f[0] is field 3 (state)
  std::string_view rest = stat.substr(close + 1);
  // The text after ")" is split on blanks; trim_front drops the blank that remove_prefix leaves in
  // front, so runs of blanks yield no empty fields.
  while (!rest.empty()) {
    rest = sys::trim_front(rest, " ");
    const size_t end = rest.find(' ');
    f.push_back(rest.substr(0, end));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end);
  }
  // Field 22 (start time) is the last one read and sits at f[19], so fewer than 20 fields cannot
  // be used.
  if (f.size() < 20) return false;
  // num(n) reads field n of the stat line by its 1-based position, e.g. num(4) reads f[1];
  // leading_number reads digits only, so a sign would be lost.
  const auto num = [&](size_t field) { return static_cast<uint64_t>(leading_number(f[field - 3])); };
  p.ppid = static_cast<int32_t>(num(4));
  p.minor_faults = num(10);
  p.major_faults = num(12);
  p.user_ticks = num(14);
  p.system_ticks = num(15);
  // Nice runs below zero and leading_number stops at "-", so the sign is handled here: "-5" gives
  // -5 and "10" gives 10.
  const std::string_view nice = f[19 - 3];
  p.nice = nice.starts_with('-') ? -static_cast<int32_t>(leading_number(nice.substr(1)))
                                 : static_cast<int32_t>(leading_number(nice));
  p.threads = static_cast<int32_t>(num(20));
  p.start_ticks = num(22);
  return true;
}

}  // namespace

std::vector<process_facts> list_processes() {
  std::vector<process_facts> out;
  const std::string proc = sources().proc;
  std::vector<sys::folder_entry> entries;
  // An unreadable /proc root yields an empty list, not an error.
  if (sys::list_folder(proc, entries) != 0) return out;
  for (const auto& e : entries) {
    if (!all_digits(e.name)) continue;
    process_facts p;
    p.pid = static_cast<int32_t>(leading_number(e.name));
    const std::string base = proc + "/" + e.name;
    // A process that ended since the listing has no stat any more and is left out.
    if (!parse_stat(read_small_file(base + "/stat", 64 * 1024), p)) continue;
    // status holds "Key:\tvalue" lines; if it cannot be read the map is empty and every memory
    // value below stays 0.
    const auto status = key_values(read_small_file(base + "/status", 64 * 1024), ':');
    // Memory lines of status are in kB; kib converts to bytes, e.g. "VmRSS:  1234 kB" gives
    // 1263616, and an absent key gives 0.
    const auto kib = [&](const char* key) -> uint64_t {
      auto it = status.find(key);
      return it == status.end() ? 0 : static_cast<uint64_t>(leading_number(it->second)) * 1024;
    };
    // The Uid line lists several IDs; leading_number takes only the first.
    if (auto uid = status.find("Uid"); uid != status.end()) p.uid = static_cast<uint32_t>(leading_number(uid->second));
    p.vm_peak = kib("VmPeak");
    p.vm_size = kib("VmSize");
    p.vm_hwm = kib("VmHWM");
    p.vm_rss = kib("VmRSS");
    p.rss_anon = kib("RssAnon");
    p.vm_swap = kib("VmSwap");
    p.vm_data = kib("VmData");
    // Only a process whose exe link can be read is marked openable, which later decides whether
    // owner, memory and times are reported; the link target also replaces the name taken from
    // stat.
    if (sys::read_link(base + "/exe", p.path) == 0) {
      p.openable = true;
      std::string_view path = p.path;
      // A program whose file was removed while running reads as "/usr/bin/x (deleted)"; the
      // 10-character suffix is cut so the name becomes "x".
      if (path.ends_with(" (deleted)")) path.remove_suffix(10);
      const size_t slash = path.find_last_of('/');
      // A target with no "/" is taken whole as the name.
      if (!path.empty()) p.name = std::string(path.substr(slash == std::string_view::npos ? 0 : slash + 1));
    }
    out.push_back(std::move(p));
  }
  // Sorted by PID so the report order does not follow the folder listing.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.pid < b.pid; });
  return out;
}

// Maps nice and scheduling flags onto Windows priority class names: real-time first, then idle or
// nice 15 and above; e.g. nice 10 gives BELOW_NORMAL, 0 NORMAL, -10 ABOVE_NORMAL and -15 or lower
// HIGH.
std::string priority_class_name(int32_t nice, bool realtime, bool idle) {
  if (realtime) return "REALTIME_PRIORITY_CLASS";
  if (idle || nice >= 15) return "IDLE_PRIORITY_CLASS";
  if (nice > 0) return "BELOW_NORMAL_PRIORITY_CLASS";
  if (nice == 0) return "NORMAL_PRIORITY_CLASS";
  if (nice > -15) return "ABOVE_NORMAL_PRIORITY_CLASS";
  return "HIGH_PRIORITY_CLASS";
}

// Derived from the class name so that class and number always agree; NORMAL_PRIORITY_CLASS, the
// one not listed, falls through to 8.
int32_t base_priority(int32_t nice, bool realtime, bool idle) {
  const std::string c = priority_class_name(nice, realtime, idle);
  if (c == "REALTIME_PRIORITY_CLASS") return 24;
  if (c == "HIGH_PRIORITY_CLASS") return 13;
  if (c == "ABOVE_NORMAL_PRIORITY_CLASS") return 10;
  if (c == "BELOW_NORMAL_PRIORITY_CLASS") return 6;
  if (c == "IDLE_PRIORITY_CLASS") return 4;
  return 8;
}

// available tells whether systemd answered: it is set false first and true only after list-units
// succeeded, even when that listing holds no service.
std::vector<service_facts> list_services(bool* available) {
  std::vector<service_facts> out;
  if (available) *available = false;
  // systemd runs when its runtime folder exists.
  std::vector<sys::folder_entry> probe;
  // The listing serves only as a probe; its entries are not used.
  if (sys::list_folder(sources().run + "/systemd/system", probe) != 0) return out;
  sys::capture_options options;
  // Each systemctl call may print up to 16 MiB and run for 30 s.
  options.max_output = 16 << 20;
  options.timeout_ms = 30000;
  // The unit names first, then their properties in one call.
  sys::capture_result listed;
  if (sys::run_captured({"systemctl", "list-units", "--type=service", "--all", "--plain", "--no-legend", "--no-pager"},
                        options, listed) != 0 ||
      listed.exit_status != 0) {
    return out;
  }
  std::vector<std::string> argv{"systemctl", "show", "--no-pager",
                                "--property=Id,Description,Type,ActiveState,SubState,MainPID,ExecMainStatus,CanStop,"
                                "CanReload"};
  // Each listing line is trimmed and only its first two blank-separated fields are looked at; the
  // first one ending in ".service" is the unit name.
  for (std::string_view line : split_lines(listed.output)) {
    for (std::string_view field : split_fields(sys::trim_front(line, " "), 2)) {
      // Failed units may carry a status mark before the name.
      if (field.ends_with(".service")) {
        argv.emplace_back(field);
        break;
      }
    }
  }
  if (available) *available = true;
  // Four is the size of argv before any unit was appended: with no service units there is nothing
  // to ask, and an empty list returns with available still true.
  if (argv.size() == 4) return out;
  sys::capture_result result;
  if (sys::run_captured(argv, options, result) != 0 || result.exit_status != 0) return out;
  // systemctl show prints one block of Key=value lines per unit, blocks separated by empty lines;
  // flush ends a block, keeps it only when its Id ends with ".service" (so an empty block is
  // dropped) and starts a fresh record.
  service_facts current;
  const auto flush = [&] {
    if (current.name.ends_with(".service")) out.push_back(current);
    current = {};
  };
  for (std::string_view line : split_lines(result.output)) {
    if (line.empty()) {
      flush();
      continue;
    }
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    // The value is everything after the first "=", so a Description holding "=" stays whole.
    const std::string_view key = line.substr(0, eq), value = line.substr(eq + 1);
    if (key == "Id") current.name = value;
    else if (key == "Description") current.description = value;
    else if (key == "Type") current.type = value;
    else if (key == "ActiveState") current.active_state = value;
    else if (key == "SubState") current.sub_state = value;
    else if (key == "MainPID") current.main_pid = static_cast<int32_t>(leading_number(value));
    else if (key == "ExecMainStatus") current.exit_status = static_cast<int32_t>(leading_number(value));
    else if (key == "CanStop") current.can_stop = value == "yes";
    else if (key == "CanReload") current.can_reload = value == "yes";
  }
  // The last block has no empty line after it and is kept here.
  flush();
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  return out;
}

}  // namespace detail

namespace {

// A duration as Windows shows an elapsed time converted to a calendar time: from 1 January 1601.
std::string duration_date(uint64_t ms) {
  // Whole days pick the day of January and the remainder gives the time, e.g. 90061001 ms (1 day,
  // 1 h, 1 min, 1 s, 1 ms) gives report_date(1601, 1, 2, 1, 1, 1, 1); the day wraps after 31 days
  // since only January is shown.
  const uint64_t days = ms / 86400000;
  return report_date(1601, 1, static_cast<int>(1 + days % 31), static_cast<int>(ms / 3600000 % 24),
                     static_cast<int>(ms / 60000 % 60), static_cast<int>(ms / 1000 % 60), static_cast<int>(ms % 1000));
}

std::string running_time(uint64_t ms) {
  // Years of 365 days and months of 30 days: a readable split of an interval, not a calendar.
  uint64_t days = ms / 86400000;
  // Example: 400 days and 3 hours give 1 year and 35 days, then 1 month and 5 days:
  // "1:01:05:03:00:00:00 (YYYY:MM:DD:HH:MM:SS:MS)".
  const uint64_t years = days / 365;
  days %= 365;
  const uint64_t months = days / 30;
  days %= 30;
  char text[128];
  std::snprintf(text, sizeof text, "%d:%02d:%02d:%02d:%02d:%02d:%02d (YYYY:MM:DD:HH:MM:SS:MS)", static_cast<int>(years),
                static_cast<int>(months), static_cast<int>(days), static_cast<int>(ms / 3600000 % 24),
                static_cast<int>(ms / 60000 % 60), static_cast<int>(ms / 1000 % 60), static_cast<int>(ms % 1000));
  return text;
}

}  // namespace

void collect_processes(cNode& folder) {
  folder.SetStatus(0);
  // Ticks per second turn the tick counts of stat into milliseconds.
  const int64_t ticks = sys::clock_ticks_per_second();
  // /proc/uptime starts with seconds since boot, e.g. "12345.67 ..."; leading_number stops at ".",
  // so this gives 12345000 ms, and an unreadable file gives 0.
  const uint64_t boot_ms = static_cast<uint64_t>(
      leading_number(read_small_file(sources().proc + "/uptime")) * 1000);
  for (const auto& p : list_processes()) {
    cFolder* item = add_folder(folder, p.name);
    sys::scheduling sched;
    // The scheduling policy is read once per process and feeds both the class leaf and Priority
    // base.
    const uint32_t sched_rc = sys::process_scheduling(p.pid, sched);
    const bool sched_known = sched_rc == 0;
    if (p.openable) {
      std::string owner;
      // An account name that cannot be found falls back to the numeric UID.
      if (sys::account_name(p.uid, owner) != 0) owner = std::to_string(p.uid);
      add_string(*item, u"Process owner", owner);
      if (sched_known) {
        add_string(*item, u"Priority class", flag_names({priority_class_name(p.nice, sched.realtime, sched.idle)}));
      } else {
        // When the policy cannot be read, the class leaf is replaced by one holding the error
        // code.
        add_int(*item, u"Priority class reading Error", static_cast<int32_t>(sched_rc));
      }
      add_int_8bytes(*item, u"PageFaultCount", static_cast<uint32_t>(p.minor_faults + p.major_faults));
      add_int64(*item, u"PeakWorkingSetSize (B)", static_cast<int64_t>(p.vm_hwm));
      add_int64(*item, u"WorkingSetSize (B)", static_cast<int64_t>(p.vm_rss));
      // Pagefile usage is the private memory committed to the process (its anonymous pages, in
      // memory or swapped out), not its address space. No peak of it is kept: the private data
      // segment is its bound.
      const uint64_t committed = p.rss_anon + p.vm_swap;
      add_int64(*item, u"PagefileUsage (B)", static_cast<int64_t>(committed));
      // Example: RssAnon 4 MiB, VmSwap 1 MiB and VmData 20 MiB give PagefileUsage 5 MiB and
      // PeakPagefileUsage 20 MiB; the max keeps the peak from falling below the current value.
      add_int64(*item, u"PeakPagefileUsage (B)", static_cast<int64_t>(std::max(committed, p.vm_data)));
    }
    // PID, thread count, parent and priority base are reported for every process, even one whose
    // exe link could not be read.
    add_int(*item, u"Process ID", p.pid);
    if (p.openable) {
      // Example: 250 ticks at 100 per second give 2500 ms.
      const auto ms = [&](uint64_t t) { return t * 1000 / static_cast<uint64_t>(ticks); };
      add_string(*item, u"CPU usage (kernel time)", duration_date(ms(p.system_ticks)));
      add_string(*item, u"CPU usage (user time)", duration_date(ms(p.user_ticks)));
      const uint64_t started = ms(p.start_ticks);
      // start_ticks count from boot, so running time is uptime minus start; a start later than the
      // truncated uptime gives 0 instead of wrapping around.
      add_string(*item, u"Running time", running_time(boot_ms > started ? boot_ms - started : 0));
    }
    add_int(*item, u"Thread count", p.threads);
    add_int(*item, u"Parent process ID", p.ppid);
    add_int(*item, u"Priority base", base_priority(p.nice, sched.realtime, sched.idle));
  }
}

void collect_services(cNode& folder) {
  folder.SetStatus(0);
  for (const auto& s : list_services()) {
    // Each unit becomes a folder named by its Id; the type leaf then reads e.g.
    // "SERVICE_WIN32_OWN_PROCESS, simple", since flag_names ends every name with ", ".
    cFolder* item = add_folder(folder, s.name);
    // Every unit runs in processes of its own; systemd's own type (simple, forking, oneshot, ...)
    // follows the flag, since it tells how the state below is to be read.
    add_string(*item, u"Service Type", flag_names({"SERVICE_WIN32_OWN_PROCESS"}) + s.type);
    // active/running and reloading give RUNNING, active/exited gives STOPPED, activating
    // START_PENDING, deactivating STOP_PENDING, and anything else, such as inactive or failed,
    // stays STOPPED.
    std::string state = "SERVICE_STOPPED";
    // A unit that ran to its end and stays active ("exited", a oneshot unit) runs nothing.
    const bool ran_out = s.sub_state == "exited";
    if ((s.active_state == "active" && !ran_out) || s.active_state == "reloading") state = "SERVICE_RUNNING";
    else if (s.active_state == "activating") state = "SERVICE_START_PENDING";
    else if (s.active_state == "deactivating") state = "SERVICE_STOP_PENDING";
    add_string(*item, u"Current State", state);
    std::vector<std::string> controls;
    // Only a running unit lists controls; any other state gets an empty set.
    if (state == "SERVICE_RUNNING") {
      // Every running unit is stopped at shutdown; reload is the parameter change of a unit.
      controls.push_back("SERVICE_ACCEPT_SHUTDOWN");
      if (s.can_stop) controls.push_back("SERVICE_ACCEPT_STOP");
      if (s.can_reload) controls.push_back("SERVICE_ACCEPT_PARAMCHANGE");
    }
    add_string(*item, u"Controls Accepted", flag_names(controls));
    // A unit's own exit status is what Windows calls a service-specific exit code (1066).
    add_int(*item, u"Win32ExitCode", s.exit_status != 0 ? 1066 : 0);
    // Example: ExecMainStatus 3 gives Win32ExitCode 1066 and ServiceSpecificExitCode 3; a status
    // of 0 gives 0 and 0.
    add_int(*item, u"ServiceSpecificExitCode", s.exit_status);
    add_int(*item, u"ProcessId", s.main_pid);
  }
}

void collect_devices(cNode& folder) {
  folder.SetStatus(0);
  // Only the PCI and USB buses are read, PCI first, each in device-name order.
  const std::string root = sources().sysfs + "/bus";
  for (const char* bus : {"pci", "usb"}) {
    const std::string devices = root + "/" + bus + "/devices";
    std::vector<sys::folder_entry> entries;
    // A bus absent from sysfs is skipped.
    if (sys::list_folder(devices, entries) != 0) continue;
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
    for (const auto& e : entries) {
      const std::string dir = devices + "/" + e.name;
      // Each attribute is a small sysfs file trimmed of blanks and line ends; a missing file reads
      // as "".
      const auto attr = [&](const char* name) {
        return std::string(sys::trim(read_small_file(dir + "/" + name, 4096), " \t\r\n"));
      };
      const std::string product = attr("product"), manufacturer = attr("manufacturer");
      const std::string vendor = attr("vendor"), device = attr("device"), klass = attr("class");
      const std::string modalias = attr("modalias");
      // USB interfaces and hubs' ports carry no identity of their own.
      if (std::string(bus) == "usb" && attr("idVendor").empty()) continue;
      cFolder& node = *add_folder(folder, e.name);
      if (!product.empty()) add_string(node, u"Device description", product);
      if (!klass.empty()) add_string(node, u"Class of a device", klass);
      // A friendly name needs both manufacturer and product.
      if (!manufacturer.empty() && !product.empty()) add_string(node, u"Friendly name", manufacturer + " " + product);
      // Hardware ID prefers modalias, then PCI vendor:device, then USB idVendor:idProduct; at most
      // one is added.
      if (!modalias.empty()) add_string(node, u"Hardware ID", modalias);
      else if (!vendor.empty()) add_string(node, u"Hardware ID", vendor + ":" + device);
      else if (std::string usb = attr("idVendor"); !usb.empty()) add_string(node, u"Hardware ID", usb + ":" + attr("idProduct"));
    }
  }
}

}  // namespace qmo::support
