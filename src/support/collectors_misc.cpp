// Browser extensions, autostart entries, network status and list, protection status, product
// information, the product and security INI, and the text reports of the health jobs.
#include <algorithm>
#include <cstdio>
#include <mutex>

#include "base/boundary.h"
#include "base/exceptions.h"
#include "base/product_folders.h"
#include "base/product_identity.h"
#include "base/product_information.h"
#include "base/settings_access.h"
#include "net/http_fetch.h"
#include "support/collectors.h"
#include "support/collectors_internal.h"
#include "support/support_log.h"
#include "sys/security/accounts.h"
#include "sys/files/file_io.h"
#include "sys/files/folder_listing.h"
#include "sys/files/ini_file.h"
#include "sys/machine/machine_report.h"
#include "sys/process/environment.h"
#include "sys/registry/registry_store.h"
#include "sys/text/trim.h"
#include "sys/text/utf.h"
#include "sys/core/win_codes.h"

namespace qmo::support {

using namespace detail;

namespace {

// Guards fetch_storage, so that replacing the fetch function and reading it do not race.
std::mutex g_fetch_lock;
fetch_function& fetch_storage() {
  // The function object is allocated once and never destroyed, so fetch stays usable during static
  // destruction.
  static fetch_function* f = new fetch_function;
  return *f;
}

constexpr char16_t kDefaultAddressService[] = u"https://api.ipify.org";
constexpr size_t kAddressBytes = 64;

bool is_dotted_ipv4(std::string_view text) {
  int parts = 0;
  while (true) {
    size_t digits = 0;
    int value = 0;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9' && digits < 3) {
      value = value * 10 + (text[digits] - '0');
      ++digits;
    }
    if (digits == 0 || value > 255) return false;
    ++parts;
    text.remove_prefix(digits);
    if (parts == 4) return text.empty();
    if (text.empty() || text.front() != '.') return false;
    text.remove_prefix(1);
  }
}

// The home folders of the machine's users.
std::vector<std::string> home_folders() {
  std::vector<std::string> out;
  std::vector<sys::folder_entry> entries;
  // When the home folder cannot be listed, the result is empty. Only subfolders count.
  if (sys::list_folder(sources().home, entries) == 0) {
    for (const auto& e : entries)
      if (e.is_folder) out.push_back(sources().home + "/" + e.name);
  }
  // Sorting makes the collectors' output order the same from run to run.
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<sys::folder_entry> sorted_entries(const std::string& folder) {
  std::vector<sys::folder_entry> entries;
  // A folder that cannot be listed gives the same empty result as an empty folder, so callers skip
  // both.
  if (sys::list_folder(folder, entries) != 0) return {};
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  return entries;
}

void write_tests(cNode& folder, const std::u16string& path) {
  cFolder* test = add_folder(folder, u"Write test to install directory");
  const std::string probe = sys::utf16_to_utf8(path) + "/qmo_write_test.tmp";
  (void)sys::remove_file(probe);
  uint32_t rc = sys::create_file_once(probe, {}, 0600);
  add_error(*test, u"Write Test", rc);
  // The delete step is recorded only when the probe was created.
  if (rc == 0) add_error(*test, u"Delete Test", sys::remove_file(probe));
}

void registry_write_test(cNode& folder, std::u16string_view caption, const std::u16string& key) {
  cFolder* test = add_folder(folder, caption);
  const std::u16string test_key = key + u"\\TEST";
  const uint32_t created = sys::reg::create_key(sys::reg::hive::local_machine, test_key);
  add_error(*test, u"Write Test", created);
  // When creating the test key fails, the Delete Test leaf repeats the create error instead of
  // trying a delete.
  add_error(*test, u"Delete Test", created == 0 ? sys::reg::delete_tree(sys::reg::hive::local_machine, test_key)
                                                : created);
}

// The node whose caption contains `word` (the folder itself first), rendered as a path.
std::u16string path_from_tree(cNode& folder, std::u16string_view word) {
  cNode* node = folder.FindByText(word);
  // When no node matches, or the match is a folder, the cast gives null and the result is empty.
  // Callers then fall back to the product's own folders.
  if (auto* leaf = dynamic_cast<cLeaf*>(node)) return leaf->RenderValueText();
  return {};
}

}  // namespace

uint32_t fetch_over_http(const std::string& url, size_t max_bytes, std::string& body) {
  expected<net::FetchResult> answer = net::FetchToMemory(url, max_bytes);
  // A transport failure keeps its own code.
  if (!answer) return answer.code();
  // Any status outside 200–299 counts as invalid data, so 404 becomes kInvalidData.
  if (answer->status < 200 || answer->status > 299) return sys::win::kInvalidData;
  body = std::move(answer->body);
  return sys::win::kSuccess;
}

void set_fetch_function(fetch_function f) {
  std::lock_guard<std::mutex> g(g_fetch_lock);
  fetch_storage() = std::move(f);
}

uint32_t fetch(const std::string& url, size_t max_bytes, std::string& body) {
  fetch_function f;
  {
    std::lock_guard<std::mutex> g(g_fetch_lock);
    // The function is copied under the lock and called outside it. A slow fetch therefore does not
    // block set_fetch_function, and a replacement does not affect a call already running.
    f = fetch_storage();
  }
  // The body starts empty. Whatever the fetch function wrote is then cut to max_bytes, even if it
  // wrote more.
  body.clear();
  const uint32_t rc = f ? f(url, max_bytes, body) : fetch_over_http(url, max_bytes, body);
  if (body.size() > max_bytes) body.resize(max_bytes);
  return rc;
}

void collect_browser_extensions(cNode& folder) {
  folder.SetStatus(0);
  struct browser {
    const char* caption;
    const char* profiles;  // below the home folder
    bool chromium;
  };
  static constexpr browser kBrowsers[] = {
      {"Firefox", ".mozilla/firefox", false},
      {"Chromium", ".config/chromium", true},
      {"Google Chrome", ".config/google-chrome", true},
      {"Microsoft Edge", ".config/microsoft-edge", true},
      {"Brave", ".config/BraveSoftware/Brave-Browser", true},
      {"Opera", ".config/opera", true},
      {"Vivaldi", ".config/vivaldi", true},
  };
  // Browsers are walked in table order, then home folders, profiles and extensions, each sorted.
  // This gives a stable tree.
  for (const auto& b : kBrowsers) {
    cFolder* browser_folder = nullptr;
    for (const auto& home : home_folders()) {
      const std::string root = home + "/" + b.profiles;
      for (const auto& profile : sorted_entries(root)) {
        // Files beside the profiles are skipped.
        if (!profile.is_folder) continue;
        const std::string extensions = root + "/" + profile.name + (b.chromium ? "/Extensions" : "/extensions");
        for (const auto& ext : sorted_entries(extensions)) {
          std::string id = ext.name;
          if (!b.chromium && id.ends_with(".xpi")) id.resize(id.size() - 4);
          // The browser's folder is created only with its first extension, so a browser with
          // nothing installed adds no node.
          if (!browser_folder) browser_folder = add_folder(folder, std::string_view(b.caption));
          // Caption: the extension's identifier; value: the profile that holds it.
          auto leaf = std::make_unique<cLeaf>(sys::utf8_to_utf16(id));
          leaf->SetString(sys::utf8_to_utf16(root + "/" + profile.name));
          browser_folder->Append(std::move(leaf));
        }
      }
    }
  }
}

void collect_autostart(cNode& folder) {
  folder.SetStatus(0);
  cFolder* startup = add_folder(folder, u"Start menu startup");
  // Every user's, then the running user's own (whose home may lie outside the home folders, as
  // root's does), then what a new user starts with (the default user's).
  std::vector<std::string> folders{sources().etc + "/xdg/autostart"};
  for (const auto& home : home_folders()) folders.push_back(home + "/.config/autostart");
  // HOME is used only when it is an absolute path. It is added only when it is not already one of
  // the home folders' autostart paths.
  if (const auto own = sys::environment_value("HOME"); own && !own->empty() && own->front() == '/') {
    const std::string path = *own + "/.config/autostart";
    if (std::find(folders.begin(), folders.end(), path) == folders.end()) folders.push_back(path);
  }
  folders.push_back(sources().etc + "/skel/.config/autostart");
  for (const auto& path : folders) {
    const auto entries = sorted_entries(path);
    // Empty or unreadable autostart folders add no node.
    if (entries.empty()) continue;
    cFolder* item = add_folder(*startup, std::string_view(path));
    for (const auto& e : entries) {
      // Subfolders are skipped. A symbolic link gets the value "Link", and other files get no
      // value.
      if (e.is_folder) continue;
      auto leaf = std::make_unique<cLeaf>(sys::utf8_to_utf16(e.name));
      if (e.is_link) leaf->SetString(u"Link");
      item->Append(std::move(leaf));
    }
  }
}

void collect_network_status(cNode& folder) {
  folder.SetStatus(0);
  std::u16string url;
  const settings::NorvePropertyPath setting(settings::predefined_store::settings, u"Support", u"ExternalAddressUrl");
  (void)settings::read_text(setting, url, kDefaultAddressService);
  // An empty setting falls back to the default service, just as a missing setting does.
  if (url.empty()) url = kDefaultAddressService;
  std::string body;
  // Only kAddressBytes of the answer are kept.
  uint32_t rc = fetch(sys::utf16_to_utf8(url), kAddressBytes, body);
  const std::string_view address = sys::trim(body, " \t\r\n");
  // A successful answer must trim to a dotted IPv4 address. An HTML page or an IPv6 address
  // becomes kInvalidData and is recorded as an error leaf.
  if (rc == 0 && !is_dotted_ipv4(address)) rc = sys::win::kInvalidData;
  if (rc != 0) {
    add_error(folder, u"external IP", rc);
    return;
  }
  add_string(folder, u"external IP", address);
}

void collect_protection_status(cNode& folder) {
  folder.SetStatus(0);
  cFolder* sizes = add_folder(folder, u"Directories size");
  const auto add_size = [&](const std::u16string& path) {
    uint64_t bytes = 0;
    auto node = std::make_unique<cLeaf>(path);
    const uint32_t rc = sys::folder_size(sys::utf16_to_utf8(path), bytes);
    // A size that cannot be read is recorded as an error on the same leaf.
    if (rc == 0) node->SetInt64(static_cast<int64_t>(bytes));
    else node->SetError(rc);
    sizes->Append(std::move(node));
  };
  // A tree without the folders (a job description that does not show them) falls back to the
  // product's own folders, so that the checks still run.
  std::u16string program = path_from_tree(folder, u"ProgramFolder");
  if (program.empty()) program = product::find_program_folder(product::own_product_id()).value_or(u"");
  if (!program.empty()) {
    add_size(program);
    // The write tests run only on the program folder, not on the data folder.
    write_tests(folder, program);
  }
  std::u16string data = path_from_tree(folder, u"DataFolder");
  if (data.empty()) data = product::find_data_folder(product::own_product_id()).value_or(u"");
  if (!data.empty()) add_size(data);

  cFolder* registry = add_folder(folder, u"Write test to registry");
  const std::u16string maker = u"SOFTWARE\\ORMEK Software";
  // This test runs only when its parent key exists.
  if (sys::reg::key_exists(sys::reg::hive::local_machine, maker) == 0) {
    registry_write_test(*registry, u"Write test to registry SOFTWARE\\ORMEK Software\\Norve", maker + u"\\Norve");
  }
  // Only where a test key is there already (left by an earlier test that could not delete it): the
  // product's own key is not written to on every report.
  const std::u16string product_key = product::registry_subkey(product::own_product_id());
  if (sys::reg::key_exists(sys::reg::hive::local_machine, product_key + u"\\TEST") == 0) {
    registry_write_test(*registry, u"Write test to company registry", product_key);
  }
}

void collect_product_info(cNode& folder) {
  folder.SetStatus(0);
  cFolder* info = add_folder(folder, u"Norve info");
  const product::product_information facts = product::collect_product_information();
  // The edition is written as a decimal number.
  add_string(*info, u"Edition", std::to_string(facts.edition));
}

uint32_t write_product_security_ini(const std::string& path) {
  // When the file cannot be created, its code is returned before anything is written. Later INI
  // writes ignore their results, so the function otherwise returns 0.
  if (const uint32_t rc = sys::replace_file(path, {}, sys::unwritable_file::refuse); rc != 0) return rc;
  const auto put = [&](std::u16string_view section, std::u16string_view key, const std::string& value) {
    (void)sys::ini::write_string(path, section, key, sys::utf8_to_utf16(value));
  };
  // Each failed step becomes a line in the Errors section, with the step name as key and the code
  // as value.
  const auto error = [&](const std::string& step, uint32_t code) { put(u"Errors", sys::utf8_to_utf16(step), std::to_string(code)); };

  const std::u16string key = product::registry_subkey(product::own_product_id());
  namespace reg = sys::reg;
  std::u16string version;
  uint32_t setup_version = 0;
  // The product's key is in the view the installation writes and every other reader uses: the
  // native one (this is a 64-bit program; nothing of the product lives in the 32-bit view).
  if (const uint32_t rc = reg::key_exists(reg::hive::local_machine, key); rc != 0) {
    error("RegistryBase", rc);
  } else {
    reg::value v;
    if (const uint32_t rc2 = reg::read_value(reg::hive::local_machine, key, u"Version", v); rc2 != 0)
      error("Version", rc2);
    else
      version = v.text().value_or(u"");
    if (const uint32_t rc3 = reg::read_value(reg::hive::local_machine, key, u"SetupVersion", v);
        rc3 != 0)
      error("SetupVersion", rc3);
    else
      setup_version = v.dword_value().value_or(0);
  }
  const product::product_information facts = product::collect_product_information();
  put(u"Main", u"GUID", sys::utf16_to_utf8(facts.install_guid));
  put(u"Main", u"Edition", std::to_string(static_cast<uint32_t>(facts.edition)));
  // For example, "12.3" with SetupVersion 5 gives "12.3.5". When both reads fail, the value is
  // ".0".
  put(u"Main", u"Version", sys::utf16_to_utf8(version) + "." + std::to_string(setup_version));

  for (uint16_t port : {27275, 18821, 7754}) {
    const uint32_t rc = sys::connect_loopback(port);
    // Each port gets 1 when a loopback connection succeeds and 0 otherwise. A failure also records
    // its code as "connect-<port>".
    put(u"Ports", sys::utf8_to_utf16("Port-" + std::to_string(port)), rc == 0 ? "1" : "0");
    if (rc != 0) error("connect-" + std::to_string(port), rc);
  }

  // Other security products: the anti-virus and firewall services systemd knows.
  struct kind {
    const char* prefix;
    std::vector<std::string> units;
  };
  const kind kinds[] = {
      {"AV", {"clamav-daemon.service", "clamd.service", "clamav-freshclam.service"}},
      {"AS", {}},
      {"FW", {"firewalld.service", "ufw.service", "nftables.service", "iptables.service"}},
  };
  const auto services = list_services();
  for (const auto& k : kinds) {
    uint32_t count = 0;
    for (const auto& s : services) {
      if (std::find(k.units.begin(), k.units.end(), s.name) == k.units.end()) continue;
      // Only units that are active are listed. Sections are numbered from 0 within each kind, as
      // AV-0, AV-1 and so on.
      if (s.active_state != "active") continue;
      const std::u16string section = sys::utf8_to_utf16(std::string(k.prefix) + "-" + std::to_string(count));
      put(section, u"Product", s.description.empty() ? s.name : s.description);
      put(section, u"Version", "");
      put(section, u"Company", "");
      ++count;
    }
    // The count is written for each kind, even when it is 0.
    put(u"Main", sys::utf8_to_utf16(k.prefix), std::to_string(count));
  }
  return 0;
}

std::string network_list_report() {
  std::vector<sys::interface_address> addresses;
  if (sys::interface_addresses(addresses) != 0) {
    // When interfaces cannot be listed, the report is empty.
    SupportLog("QmoNetworkList.ListNetworks.getifaddrs.fail");
    return {};
  }
  // Default routes: destination 0 in the kernel's tables.
  std::vector<std::string> v4_default, v6_default;
  const std::string routes = read_small_file(sources().proc + "/net/route");
  for (std::string_view line : split_lines(routes)) {
    const size_t tab = line.find('\t');
    if (tab == std::string_view::npos) continue;
    const std::string_view rest = line.substr(tab + 1);
    // A route line begins with the interface, then a tab, then the destination in hex. For
    // example, "eth0\t00000000\t…" marks eth0 as having an IPv4 default route.
    if (rest.starts_with("00000000\t")) v4_default.emplace_back(line.substr(0, tab));
  }
  const std::string routes6 = read_small_file(sources().proc + "/net/ipv6_route");
  for (std::string_view line : split_lines(routes6)) {
    // The line must start with an all-zero destination and prefix length 00. The device is the
    // last field, and a default route on lo is ignored.
    if (!line.starts_with("00000000000000000000000000000000 00 ")) continue;
    const size_t last = line.find_last_of(' ');
    const std::string name(sys::trim(line.substr(last + 1), " "));
    if (name != "lo") v6_default.push_back(name);
  }
  std::vector<std::string> names;
  for (const auto& a : addresses)
    if (!a.loopback && std::find(names.begin(), names.end(), a.interface) == names.end()) names.push_back(a.interface);
  std::string out;
  for (const auto& name : names) {
    bool v4 = false, v6 = false, up = false;
    std::string description;
    for (const auto& a : addresses) {
      if (a.interface != name) continue;
      (a.ipv6 ? v6 : v4) = true;
      up = up || a.up;
      // The description lists every address of the interface as "address/prefix", separated by
      // spaces.
      description += (description.empty() ? "" : " ") + a.address + "/" + std::to_string(a.prefix_length);
    }
    std::vector<std::string> flags;
    // Flags are added in this fixed order. For example, an interface that is up, has only an IPv4
    // address and has an IPv4 default route gives "NoIPv6Traffic HasIPv4Subnet IPv4LocalNet
    // IPv4Internet". The Internet flags come from the route tables alone and do not depend on
    // whether the interface is up.
    if (!v4) flags.push_back("NoIPv4Traffic");
    if (!v6) flags.push_back("NoIPv6Traffic");
    if (v4 && up) flags.push_back("HasIPv4Subnet");
    if (v4 && up) flags.push_back("IPv4LocalNet");
    if (std::find(v4_default.begin(), v4_default.end(), name) != v4_default.end()) flags.push_back("IPv4Internet");
    if (v6 && up) flags.push_back("HasIPv6Subnet");
    if (v6 && up) flags.push_back("IPv6LocalNet");
    if (std::find(v6_default.begin(), v6_default.end(), name) != v6_default.end()) flags.push_back("IPv6Internet");
    std::string connectivity;
    for (const auto& f : flags) connectivity += (connectivity.empty() ? "" : " ") + f;
    out += "Network:\n";
    out += "Name: " + name + "\n";
    out += "Description: " + description + "\n";
    out += "Connectivity: " + (connectivity.empty() ? std::string("None") : connectivity) + "\n";
  }
  return out;
}

std::string process_list_report() {
  std::string out = "PID\tPPID\tThreads\tUser\tName\tPath\n";
  for (const auto& p : list_processes()) {
    std::string user;
    // When no account name is found, the numeric uid is shown instead.
    if (sys::account_name(p.uid, user) != 0) user = std::to_string(p.uid);
    out += std::to_string(p.pid) + "\t" + std::to_string(p.ppid) + "\t" + std::to_string(p.threads) + "\t" + user +
           "\t" + p.name + "\t" + p.path + "\n";
  }
  return out;
}

std::string service_list_report() {
  bool available = false;
  const auto services = list_services(&available);
  // Without systemd, the report is this single line, with no header.
  if (!available) return "systemd is not running\n";
  std::string out = "Name\tState\tSubState\tPID\tDescription\n";
  for (const auto& s : services) {
    out += s.name + "\t" + s.active_state + "\t" + s.sub_state + "\t" + std::to_string(s.main_pid) + "\t" +
           s.description + "\n";
  }
  return out;
}

std::string driver_list_report() {
  std::string out = "Module\tSize\tUsed by\tState\n";
  const std::string modules = read_small_file(sources().proc + "/modules", 4 << 20);
  for (std::string_view line : split_lines(modules)) {
    // Fields are name, size, instance count, users and state. The instance count (f[2]) is
    // skipped, and lines with fewer than five fields are dropped.
    const std::vector<std::string_view> f = split_fields(line, 5);
    if (f.size() < 5) continue;
    out += std::string(f[0]) + "\t" + std::string(f[1]) + "\t" + std::string(f[3]) + "\t" + std::string(f[4]) + "\n";
  }
  // The built-in fallback runs only when /proc/modules is missing, unreadable or empty.
  if (!modules.empty()) return out;
  // A kernel without loadable modules has no /proc/modules; its drivers are built in and listed in
  // /sys/module (no size, no users; "Builtin" where nothing of them can be loaded).
  for (const auto& e : sorted_entries(sources().sysfs + "/module")) {
    if (!e.is_folder) continue;
    const std::string base = sources().sysfs + "/module/" + e.name;
    std::string state(sys::trim(read_small_file(base + "/initstate", 64), " \t\r\n"));
    if (state.empty()) state = "Builtin";
    out += e.name + "\t\t\t" + state + "\n";
  }
  return out;
}

std::string system_summary_report() {
  cNode root(u"System summary");
  (void)boundary::tolerate("system summary", [&] { collect_system_info(root); });
  cFolder* devices = add_folder(root, u"Devices");
  (void)boundary::tolerate("system summary", [&] { collect_devices(*devices); });
  return render_tree_text(root);
}

}  // namespace qmo::support
