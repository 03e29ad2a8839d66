// Helpers shared by the collectors' sources.
#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "support/report_tree.h"

namespace qmo::support::detail {

cFolder* add_folder(cNode& parent, std::u16string_view caption);
cFolder* add_folder(cNode& parent, std::string_view caption_utf8);
void add_string(cNode& parent, std::u16string_view caption, std::string_view utf8);
void add_int(cNode& parent, std::u16string_view caption, int32_t value);
void add_int16(cNode& parent, std::u16string_view caption, uint16_t value);
void add_int_8bytes(cNode& parent, std::u16string_view caption, uint64_t value);
void add_int64(cNode& parent, std::u16string_view caption, int64_t value);
void add_error(cNode& parent, std::u16string_view caption, uint32_t code);

// A small system file (/proc, /sys, /etc) as text; "" when it cannot be read.
std::string read_small_file(const std::string& path, size_t max_bytes = 1 << 20);
// The lines of a text, without their line ends.
std::vector<std::string_view> split_lines(std::string_view text);
// The first `max_fields` blank-separated fields of a line.
std::vector<std::string_view> split_fields(std::string_view line, size_t max_fields);
// "Key: value" / "KEY=value" lines into a map (value without blanks around it, quotes removed for
// '=' files).
std::map<std::string, std::string> key_values(std::string_view text, char separator);
// A decimal number at the start of a text (after blanks); 0 when there is none.
int64_t leading_number(std::string_view text);

// One process as /proc tells it.
struct process_facts {
  int32_t pid = 0, ppid = 0;
  std::string name;       // the executable's file name (the command name when the path is hidden)
  std::string path;       // the executable's path ("" when it may not be read)
  bool openable = false;  // this process may look at it (its executable path could be read)
  uint32_t uid = 0;
  int32_t threads = 0;
  int32_t nice = 0;
  uint64_t minor_faults = 0, major_faults = 0;
  uint64_t user_ticks = 0, system_ticks = 0, start_ticks = 0;
  uint64_t vm_peak = 0, vm_size = 0, vm_hwm = 0, vm_rss = 0;  // bytes
  uint64_t rss_anon = 0, vm_swap = 0, vm_data = 0;            // bytes: private memory
};
std::vector<process_facts> list_processes();

// One systemd service unit.
struct service_facts {
  std::string name, description, active_state, sub_state, type;
  int32_t main_pid = 0;
  int32_t exit_status = 0;
  bool can_stop = false, can_reload = false;
};
// The service units systemd knows; empty (and `available` false) when systemd does not run.
std::vector<service_facts> list_services(bool* available = nullptr);

// Windows-style priority class and base priority of a process from its nice value and policy.
std::string priority_class_name(int32_t nice, bool realtime, bool idle);
int32_t base_priority(int32_t nice, bool realtime, bool idle);

}  // namespace qmo::support::detail
