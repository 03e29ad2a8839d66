// The built-in collectors of machine and product information: each appends nodes of the report
// tree under the folder it is given (or writes an INI file), with fixed captions, order and value
// types. A collector never fails its caller for what it cannot read: that is left out or recorded as
// an error-code leaf. What a collector raises (exceptions::error with its text) ends only that
// collector; the job processor catches and logs it, and the nodes already appended stay.
//
// Linux sources: the kernel (uname), os-release, the processor identification instruction,
// /proc (meminfo, mounts, processes, uptime), statvfs, sysfs (devices, removable disks), systemd
// (systemctl, when systemd runs), the XDG autostart folders, the browser profiles in the home
// folders, the network interfaces and the routing table. Windows fields without a counterpart here
// are not written.
#pragma once
#include <cstdint>
#include <functional>
#include <string>

#include "support/report_tree.h"

namespace qmo::support {

// Where the collectors read the system's own files; tests point these at fixtures. The defaults
// are the running system's ("/proc", "/sys", "/home", "/etc", "/run").
struct collector_sources {
  std::string proc = "/proc";
  std::string sysfs = "/sys";
  std::string home = "/home";
  std::string etc = "/etc";
  std::string run = "/run";
};
[[nodiscard]] const collector_sources& sources();
void set_sources(const collector_sources& s);

// Fetches a small document over HTTP(S): 0 and the body (at most max_bytes), or a Windows code.
// The default answers 120 (no HTTP client in this build); the host wires the real client.
using fetch_function = std::function<uint32_t(const std::string& url, size_t max_bytes, std::string& body)>;
void set_fetch_function(fetch_function fetch);
[[nodiscard]] uint32_t fetch(const std::string& url, size_t max_bytes, std::string& body);

// The collectors, by the job name that calls them.
void collect_system_info(cNode& folder);         // "systemInfo"
void collect_processor_info(cNode& folder);      // inside systemInfo: "Processor info" leaves
void collect_disk_drives(cNode& folder);         // inside systemInfo: one folder per volume
void collect_processes(cNode& folder);           // "processesCheck": fills "List of running processes"
void collect_services(cNode& folder);            // "servicesCheck": fills "Services Status"
void collect_devices(cNode& folder);             // "installedDevices"
void collect_browser_extensions(cNode& folder);  // "internetBrowsersToolbars"
void collect_autostart(cNode& folder);           // "autorunsCheck"
void collect_network_status(cNode& folder);      // "networkStatus"
void collect_protection_status(cNode& folder);   // "protectionCheck"
void collect_product_info(cNode& folder);        // "norveInfo"

// The product and security INI ("DoDizoveDarev.txt"): created empty, then filled. 0 or the code of
// creating it.
[[nodiscard]] uint32_t write_product_security_ini(const std::string& path);

// The network list as text blocks ("NlmNetworks.txt"); empty when there is no network.
[[nodiscard]] std::string network_list_report();

// Text reports of the health jobs.
[[nodiscard]] std::string process_list_report();
[[nodiscard]] std::string service_list_report();
[[nodiscard]] std::string driver_list_report();
[[nodiscard]] std::string system_summary_report();

// Flag sets as the reports write them: the names of the set flags, each followed by ", ", in
// alphabetical order.
[[nodiscard]] std::string flag_names(std::vector<std::string> names);

// "%02d/%02d/%d  %02d:%02d:%02d:%02d" (month, day, year, hours, minutes, seconds, milliseconds).
[[nodiscard]] std::string report_date(int year, int month, int day, int hour, int minute, int second, int ms);

}  // namespace qmo::support
