/*
 * Tests the support collectors, which fill a tree of cFolder and cLeaf nodes with facts about the
 * machine and also produce plain-text reports. Tests on the live machine check only the layout,
 * through expect_layout, since the values vary. Fixture tests build files under a TempRoot and
 * point the collectors at them with set_sources, which is process-wide. It is reset with
 * set_sources({}) right after collecting, so a failed assertion cannot leave it set. The network
 * test installs its own fetch function and clears it at the end, and two tests change PATH or HOME
 * and restore them before asserting.
 */
#include "support/collectors.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <set>

#include "base/product_identity.h"
#include "common/test_support.h"
#include "support/collectors_internal.h"
#include "sys/files/ini_file.h"
#include "sys/machine/machine_report.h"
#include "sys/registry/registry_store.h"
#include "sys/text/utf.h"

namespace qmo::support {
namespace {

// Nodes without a short description get an empty caption and so match no name.
std::string caption(const cNode& n) { return n.ShortDesc() ? sys::utf16_to_utf8(*n.ShortDesc()) : ""; }

// Linear search; when captions repeat, the first match wins. Returns null when there is none.
const cNode* child(const cNode& parent, const std::string& name) {
  for (const auto& c : parent.Children())
    if (caption(*c) == name) return c.get();
  return nullptr;
}

// One allowed child in expect_layout's ordered list; type and size are checked only when non-zero.
struct Expect {
  const char* caption;
  uint32_t type;   // value type; 0 for a folder
  uint64_t size;   // 0: any
};

// The node's children, in order, are exactly the expected ones that are present: captions
// outside the list or out of order fail, as do wrong types.
void expect_layout(const cNode& folder, std::initializer_list<Expect> expected, std::set<std::string> required) {
  SCOPED_TRACE(caption(folder));
  // next only moves forward, so expected entries may be skipped but never revisited. A caption met
  // twice fails unless it is listed twice.
  auto next = expected.begin();
  for (const auto& c : folder.Children()) {
    const std::string name = caption(*c);
    while (next != expected.end() && name != next->caption) ++next;
    // ASSERT returns from expect_layout only; the calling test goes on.
    ASSERT_NE(next, expected.end()) << "unexpected or out of order: " << name;
    if (next->type == 0) {
      EXPECT_EQ(c->GetKind(), kKindFolder) << name;
    } else {
      // A non-zero type means a value leaf, and the cast fails for folders and other kinds.
      const auto* leaf = dynamic_cast<const cLeaf*>(c.get());
      ASSERT_TRUE(leaf) << name;
      EXPECT_EQ(leaf->ValueType(), next->type) << name;
      if (next->size) EXPECT_EQ(leaf->ValueSize(), next->size) << name;
    }
    // required is a copy taken by value, so erasing found captions leaves the caller's set alone;
    // whatever remains at the end is missing.
    required.erase(name);
    ++next;
  }
  // gtest evaluates the streamed message only on failure, so *required.begin() is read only when
  // the set still has an element.
  EXPECT_TRUE(required.empty()) << "missing: " << *required.begin();
}

TEST(CollectorsTest, SystemInformationOnThisMachine) {
  cFolder root(u"System");
  collect_system_info(root);
  // The collector sets 0 on the folder it fills; what it adds keeps a fresh node's -1.
  EXPECT_EQ(root.Status(), 0);
  ASSERT_TRUE(child(root, "OS information"));
  EXPECT_EQ(child(root, "OS information")->Status(), -1);
  ASSERT_GE(child(root, "OS information")->GetChildCount(), 1u);
  EXPECT_EQ(child(root, "OS information")->Children().front()->Status(), -1);
  expect_layout(root, {{"OS information", 0}, {"Times", 0}, {"Locales", 0}, {"Processor info", 0}, {"Memory status", 0},
                       {"Disk drives", 0}},
                {"OS information", "Times", "Locales", "Processor info", "Memory status", "Disk drives"});
  // Each required set leaves out the optional leaves, such as Latest Update here, while the
  // expected list still fixes where they may appear.
  expect_layout(*child(root, "OS information"),
                {{"Major version", 4, 4}, {"Minor version", 4, 4}, {"Build number", 4, 4}, {"Product name", 2},
                 {"Latest Update", 2}},
                {"Major version", "Minor version", "Build number", "Product name"});
  // The build number is the kernel's patch level ("6.1.123-..." gives 123).
  std::string release;
  // run_program captures the output of uname -r into release.
  ASSERT_EQ(test::run_program({"/bin/uname", "-r"}, &release), 0);
  unsigned major = 0, minor = 0, patch = 0;
  ASSERT_EQ(std::sscanf(release.c_str(), "%u.%u.%u", &major, &minor, &patch), 3) << release;
  const auto* build = dynamic_cast<const cLeaf*>(child(*child(root, "OS information"), "Build number"));
  ASSERT_TRUE(build);
  EXPECT_EQ(build->IntegerValue(), static_cast<int64_t>(patch));
  expect_layout(*child(root, "Times"), {{"System date", 2}, {"Local date", 2}, {"Running time", 2}},
                {"System date", "Local date", "Running time"});
  expect_layout(*child(root, "Locales"),
                {{"Native name of the country/region", 2}, {"Native name of the language", 2}, {"Installed Keyboards", 0}},
                {"Installed Keyboards"});
  const cNode& cpu = *child(root, "Processor info");
  expect_layout(cpu,
                {{"Architecture", 2}, {"Number of processors", 4}, {"CPU String", 2}, {"Stepping ID", 4}, {"Model", 4},
                 {"Family", 4}, {"Processor Type", 4}, {"Extended model", 4}, {"Extended family", 4}, {"Brand Index", 4},
                 {"CLFLUSH cache line size", 4}, {"APIC Physical ID", 4}, {"CPU Brand String", 2},
                 {"Cache Line Size", 4}, {"L2 Associativity", 4}, {"Cache Size", 4}},
                {"Architecture", "Number of processors"});
  // Every memory leaf is required; only the total is pinned to 8 bytes.
  expect_layout(*child(root, "Memory status"),
                {{"Percentage of physical memory in use", 4}, {"Total physical memory (B)", 5, 8},
                 {"Available physical memory (B)", 5}, {"Total virtual memory (B)", 5}, {"Available virtual memory (B)", 5}},
                {"Percentage of physical memory in use", "Total physical memory (B)", "Available physical memory (B)",
                 "Total virtual memory (B)", "Available virtual memory (B)"});
  // Drives vary by machine, so each drive found is checked, and none if the list is empty.
  for (const auto& drive : child(root, "Disk drives")->Children()) {
    expect_layout(*drive,
                  {{"File System", 2}, {"Bootable", 2}, {"Volume name", 2}, {"Free space", 5}, {"Total size", 5},
                   {"Paths", 2}, {"Drive type", 2}},
                  {"File System", "Bootable", "Volume name", "Paths", "Drive type"});
  }
}

TEST(CollectorsTest, ProcessesShowThisProcessInFullAndOthersAtLeastByIds) {
  cFolder list(u"List of running processes");
  collect_processes(list);
  ASSERT_GT(list.GetChildCount(), 0u);
  bool seen_self = false;
  for (const auto& p : list.Children()) {
    // Only the ids and counts are required, since those four leaves are all that a process the
    // collector may not look at shows (see the fixture test).
    expect_layout(*p,
                  {{"Process owner", 2}, {"Priority class", 2}, {"Priority class reading Error", 4},
                   {"PageFaultCount", 4, 8}, {"PeakWorkingSetSize (B)", 5}, {"WorkingSetSize (B)", 5},
                   {"PagefileUsage (B)", 5}, {"PeakPagefileUsage (B)", 5}, {"Process ID", 4, 4},
                   {"CPU usage (kernel time)", 2}, {"CPU usage (user time)", 2}, {"Running time", 2},
                   {"Thread count", 4}, {"Parent process ID", 4}, {"Priority base", 4}},
                  {"Process ID", "Thread count", "Parent process ID", "Priority base"});
    const auto* pid = dynamic_cast<const cLeaf*>(child(*p, "Process ID"));
    // This test process shows 14 of the 15 listed captions, is named after the test binary, and
    // has its priority rendered in the flag-set form with a trailing comma.
    if (pid && pid->IntegerValue() == getpid()) {
      seen_self = true;
      EXPECT_EQ(caption(*p), "support_tests");
      EXPECT_EQ(p->GetChildCount(), 14u);
      EXPECT_EQ(dynamic_cast<const cLeaf*>(child(*p, "Priority class"))->RenderValueText(), u"NORMAL_PRIORITY_CLASS, ");
    }
  }
  // Fails if the walk missed the running process.
  EXPECT_TRUE(seen_self);
}

TEST(CollectorsTest, ProcessesFromAProcFixture) {
  test::TempRoot root;
  // The name field itself contains a closing parenthesis, so the caption a) b shows the name ends
  // at the last one. Counting fields after it, the 2nd is parent 1 and the 18th is 3 threads.
  root.write_file("/proc/77/stat", "77 (a) b) S 1 77 77 0 -1 0 5 0 6 0 10 20 0 0 20 0 3 0 100 0 0\n");
  root.write_file("/proc/77/status", "Name:\tx\nUid:\t0\t0\t0\t0\nVmRSS:\t  12 kB\n");
  root.write_file("/proc/uptime", "50.0 10.0\n");
  collector_sources s;
  s.proc = root.path() + "/proc";
  set_sources(s);
  cFolder list;
  collect_processes(list);
  set_sources({});
  ASSERT_EQ(list.GetChildCount(), 1u);
  const cNode& p = *list.Child(0);
  // No executable path to read: a process this one may not look at, shown with four leaves.
  EXPECT_EQ(caption(p), "a) b");
  ASSERT_EQ(p.GetChildCount(), 4u);
  EXPECT_EQ(dynamic_cast<const cLeaf*>(child(p, "Thread count"))->IntegerValue(), 3);
  EXPECT_EQ(dynamic_cast<const cLeaf*>(child(p, "Parent process ID"))->IntegerValue(), 1);

  // A process it may look at (a pid no process has, so its scheduling cannot be read): the pagefile
  // usage is its private committed memory, the reading error the code of the failing call.
  const std::string pid = "4999999";
  root.write_file("/proc/" + pid + "/stat", pid + " (c) S 1 77 77 0 -1 0 5 0 6 0 10 20 0 0 20 0 3 0 100 0 0\n");
  root.write_file("/proc/" + pid + "/status",
                  "Name:\tc\nUid:\t0\t0\t0\t0\nVmPeak:\t 9999 kB\nVmSize:\t 9000 kB\nVmData:\t 500 kB\n"
                  "VmRSS:\t 150 kB\nRssAnon:\t 100 kB\nVmSwap:\t 20 kB\n");
  // The exe link is what makes this process one the collector may look at.
  ASSERT_EQ(symlink("/usr/bin/c", (root.path() + "/proc/" + pid + "/exe").c_str()), 0);
  set_sources(s);
  cFolder again;
  collect_processes(again);
  set_sources({});
  // The fixture now holds two processes, and this one is expected as the second child.
  ASSERT_EQ(again.GetChildCount(), 2u);
  const cNode& c = *again.Child(1);
  EXPECT_EQ(caption(c), "c");
  const auto value = [&](const char* name) {
    const auto* leaf = dynamic_cast<const cLeaf*>(child(c, name));
    return leaf ? leaf->IntegerValue() : -1;
  };
  // The 120 KiB equals RssAnon plus VmSwap in the fixture (100 + 20), and the peak's 500 KiB
  // equals VmData.
  EXPECT_EQ(value("PagefileUsage (B)"), 120 * 1024);
  EXPECT_EQ(value("PeakPagefileUsage (B)"), 500 * 1024);
  sys::scheduling sched;
  // The expected code is whatever process_scheduling returns for this pid, so the test pins no
  // particular number.
  const uint32_t expected = sys::process_scheduling(4999999, sched);
  ASSERT_NE(expected, 0u);
  EXPECT_EQ(value("Priority class reading Error"), static_cast<int64_t>(expected));
}

TEST(CollectorsTest, ServicesDevicesAutostartAndExtensionsHaveTheirLayout) {
  cFolder services(u"Services Status");
  collect_services(services);
  // Services vary by machine; any that are present must show all six leaves.
  for (const auto& s : services.Children()) {
    expect_layout(*s,
                  {{"Service Type", 2}, {"Current State", 2}, {"Controls Accepted", 2}, {"Win32ExitCode", 4},
                   {"ServiceSpecificExitCode", 4}, {"ProcessId", 4}},
                  {"Service Type", "Current State", "Controls Accepted", "Win32ExitCode", "ServiceSpecificExitCode",
                   "ProcessId"});
  }
  cFolder devices;
  collect_devices(devices);
  for (const auto& d : devices.Children()) {
    // The required set is empty, so a device may lack any of its four leaves, but those present
    // keep this order.
    expect_layout(*d, {{"Device description", 2}, {"Class of a device", 2}, {"Friendly name", 2}, {"Hardware ID", 2}}, {});
  }

  test::TempRoot root;
  root.write_file("/etc/xdg/autostart/a.desktop", "[Desktop Entry]\n");
  root.write_file("/home/u/.config/autostart/b.desktop", "[Desktop Entry]\n");
  // c.desktop is a relative symlink to b.desktop and is expected to appear as a Link leaf.
  ASSERT_EQ(symlink("b.desktop", (root.path() + "/home/u/.config/autostart/c.desktop").c_str()), 0);
  root.write_file("/home/u/.config/chromium/Default/Extensions/abcdef/1.0/manifest.json", "{}");
  // The running user's home outside the home folders (root's), and the default user's.
  root.write_file("/root/.config/autostart/d.desktop", "[Desktop Entry]\n");
  root.write_file("/etc/skel/.config/autostart/e.desktop", "[Desktop Entry]\n");
  // HOME is copied into a string before setenv runs, because setenv may overwrite the storage that
  // getenv's pointer refers to.
  const char* saved_home = std::getenv("HOME");
  const std::string previous_home = saved_home ? saved_home : "";
  ASSERT_EQ(setenv("HOME", (root.path() + "/root").c_str(), 1), 0);
  collector_sources s;
  s.etc = root.path() + "/etc";
  s.home = root.path() + "/home";
  set_sources(s);
  cFolder autostart, browsers;
  collect_autostart(autostart);
  collect_browser_extensions(browsers);
  set_sources({});
  if (saved_home) setenv("HOME", previous_home.c_str(), 1); else unsetenv("HOME");
  const cNode* startup = child(autostart, "Start menu startup");
  ASSERT_TRUE(startup);
  // Child(1) is the folder under home, Child(2) is HOME's and Child(3) is the etc/skel one;
  // Child(0) is not checked here.
  ASSERT_EQ(startup->GetChildCount(), 4u);
  EXPECT_EQ(caption(*startup->Child(2)), root.path() + "/root/.config/autostart");
  EXPECT_EQ(caption(*startup->Child(3)), root.path() + "/etc/skel/.config/autostart");
  const cNode& user = *startup->Child(1);
  EXPECT_EQ(caption(user), root.path() + "/home/u/.config/autostart");
  ASSERT_EQ(user.GetChildCount(), 2u);
  // The regular file has no value. The link carries Link, and its 10 bytes equal (4 + 1) × 2: four
  // UTF-16 letters and a terminating zero.
  EXPECT_FALSE(dynamic_cast<const cLeaf*>(user.Child(0))->HasValue());
  const auto* link = dynamic_cast<const cLeaf*>(user.Child(1));
  EXPECT_EQ(link->StringValue(), u"Link");
  EXPECT_EQ(link->ValueSize(), 10u);
  const cNode* chromium = child(browsers, "Chromium");
  ASSERT_TRUE(chromium);
  ASSERT_EQ(chromium->GetChildCount(), 1u);
  // The extension is named by its id folder, not by the version folder beneath it.
  EXPECT_EQ(caption(*chromium->Child(0)), "abcdef");
}

TEST(CollectorsTest, ServicesFromAStandInSystemctl) {
  test::TempRoot root;
  // The empty file makes run/systemd/system exist, the directory whose presence marks a systemd
  // boot, so the collector goes through systemctl.
  root.write_file("/run/systemd/system/.keep", "");
  // The script answers list-units with three units, b's line prefixed with extra non-ASCII bytes,
  // and answers anything else with property blocks separated by blank lines.
  root.write_file("/bin/systemctl",
                  "#!/bin/sh\n"
                  "if [ \"$1\" = list-units ]; then\n"
                  "  printf 'a.service loaded active running A\\n\\342\\227\\217 b.service loaded failed failed B\\n"
                  "c.service loaded active exited C\\n'\n"
                  "else\n"
                  "  printf 'Id=a.service\\nDescription=A\\nType=simple\\nActiveState=active\\nSubState=running\\n"
                  "MainPID=42\\nExecMainStatus=0\\nCanStop=yes\\nCanReload=no\\n\\n"
                  "Id=b.service\\nActiveState=failed\\nMainPID=0\\nExecMainStatus=3\\nCanStop=yes\\n\\n"
                  "Id=c.service\\nType=oneshot\\nActiveState=active\\nSubState=exited\\nMainPID=0\\nCanStop=yes\\n'\n"
                  "fi\n");
  ASSERT_EQ(chmod((root.path() + "/bin/systemctl").c_str(), 0755), 0);
  const std::string old_path = getenv("PATH") ? getenv("PATH") : "";
  // Putting the fixture's bin first in PATH makes this script the systemctl that is found; PATH is
  // restored right after collecting.
  setenv("PATH", (root.path() + "/bin:" + old_path).c_str(), 1);
  collector_sources s;
  s.run = root.path() + "/run";
  set_sources(s);
  cFolder services(u"Services Status");
  collect_services(services);
  set_sources({});
  setenv("PATH", old_path.c_str(), 1);
  ASSERT_EQ(services.GetChildCount(), 3u);
  const cNode& a = *services.Child(0);
  EXPECT_EQ(caption(a), "a.service");
  EXPECT_EQ(dynamic_cast<const cLeaf*>(child(a, "Current State"))->StringValue(), u"SERVICE_RUNNING");
  // CanStop=yes yields both stop and shutdown, sorted, while CanReload=no adds nothing.
  EXPECT_EQ(dynamic_cast<const cLeaf*>(child(a, "Controls Accepted"))->StringValue(),
            u"SERVICE_ACCEPT_SHUTDOWN, SERVICE_ACCEPT_STOP, ");
  EXPECT_EQ(dynamic_cast<const cLeaf*>(child(a, "ProcessId"))->IntegerValue(), 42);
  const cNode& b = *services.Child(1);
  // A failed unit is stopped and accepts no controls even though its block says CanStop=yes. Its
  // ExecMainStatus 3 becomes ServiceSpecificExitCode, with 1066 as Win32ExitCode.
  EXPECT_EQ(dynamic_cast<const cLeaf*>(child(b, "Current State"))->StringValue(), u"SERVICE_STOPPED");
  EXPECT_EQ(dynamic_cast<const cLeaf*>(child(b, "Controls Accepted"))->StringValue(), u"");
  EXPECT_EQ(dynamic_cast<const cLeaf*>(child(b, "Win32ExitCode"))->IntegerValue(), 1066);
  EXPECT_EQ(dynamic_cast<const cLeaf*>(child(b, "ServiceSpecificExitCode"))->IntegerValue(), 3);
  // Systemd's type follows the flag; a oneshot unit that ran out is not running.
  EXPECT_EQ(dynamic_cast<const cLeaf*>(child(a, "Service Type"))->StringValue(), u"SERVICE_WIN32_OWN_PROCESS, simple");
  const cNode& c = *services.Child(2);
  EXPECT_EQ(dynamic_cast<const cLeaf*>(child(c, "Service Type"))->StringValue(), u"SERVICE_WIN32_OWN_PROCESS, oneshot");
  EXPECT_EQ(dynamic_cast<const cLeaf*>(child(c, "Current State"))->StringValue(), u"SERVICE_STOPPED");
  EXPECT_EQ(dynamic_cast<const cLeaf*>(child(c, "Controls Accepted"))->StringValue(), u"");
}

TEST(CollectorsTest, FlagSetsAreSortedEachFollowedByAComma) {
  // Names are sorted, so input order does not matter, and every name, the last one included, ends
  // in a comma and a space.
  EXPECT_EQ(flag_names({"SERVICE_ACCEPT_STOP", "SERVICE_ACCEPT_SHUTDOWN"}), "SERVICE_ACCEPT_SHUTDOWN, SERVICE_ACCEPT_STOP, ");
  EXPECT_EQ(flag_names({}), "");
  // Fields are zero-padded to two digits and the year follows them. Two spaces separate the time,
  // whose last field, after a colon, is the seventh argument.
  EXPECT_EQ(report_date(2026, 1, 2, 3, 4, 5, 6), "01/02/2026  03:04:05:06");
}

TEST(CollectorsTest, ExternalAddressComesThroughTheFetchFunction) {
  test::TempRoot root;
  // The product's HTTP client, asking a port where nothing listens: the transport's code.
  set_fetch_function([](const std::string&, size_t max, std::string& body) {
    return fetch_over_http("http://127.0.0.1:1/", max, body);
  });
  cFolder none;
  collect_network_status(none);
  const auto* unavailable = dynamic_cast<const cLeaf*>(child(none, "external IP"));
  ASSERT_TRUE(unavailable);
  // When the transport fails, the leaf becomes an error value that carries the transport's code.
  EXPECT_EQ(unavailable->ValueType(), kValueError);
  EXPECT_EQ(unavailable->IntegerValue(), 12029);

  struct Case {
    const char* body;
    uint32_t type;
  } cases[] = {{"203.0.113.7\n", kValueString}, {"<html>", kValueError}, {"1.2.3.999", kValueError}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    std::string asked;
    // Each case records the URL that was asked for and checks the size limit passed in; returning
    // 0 makes the body count as fetched.
    set_fetch_function([&](const std::string& url, size_t max, std::string& body) {
      asked = url;
      EXPECT_LE(max, 64u);
      body = c.body;
      return 0u;
    });
    cFolder status;
    collect_network_status(status);
    const auto* leaf = dynamic_cast<const cLeaf*>(child(status, "external IP"));
    ASSERT_TRUE(leaf);
    EXPECT_EQ(leaf->ValueType(), c.type);
    if (c.type == kValueString) EXPECT_EQ(leaf->StringValue(), u"203.0.113.7");
    // The address is asked for over https in every case.
    EXPECT_EQ(asked.rfind("https://", 0), 0u);
  }
  set_fetch_function({});
}

TEST(CollectorsTest, ProtectionStatusSizesTheFoldersNamedInTheTreeAndWriteTests) {
  test::TempRoot root;
  // 100 + 23 = 123 bytes, one of them in a subfolder, so the size includes nested files.
  root.write_file("/opt/prog/a.bin", std::string(100, 'a'));
  root.write_file("/opt/prog/sub/b.bin", std::string(23, 'b'));
  cFolder folder(u"Protection");
  // The collector takes the program folder from this ProgramFolder leaf, which is why it is
  // appended before collecting.
  folder.Append(std::make_unique<cLeaf>(u"ProgramFolder", sys::utf8_to_utf16(root.path() + "/opt/prog")));
  collect_protection_status(folder);
  const cNode* sizes = child(folder, "Directories size");
  ASSERT_TRUE(sizes);
  // The program folder first; the data folder follows when the product has one.
  ASSERT_GE(sizes->GetChildCount(), 1u);
  EXPECT_EQ(caption(*sizes->Child(0)), root.path() + "/opt/prog");
  EXPECT_EQ(dynamic_cast<const cLeaf*>(sizes->Child(0))->IntegerValue(), 123);
  const cNode* write = child(folder, "Write test to install directory");
  ASSERT_TRUE(write);
  expect_layout(*write, {{"Write Test", 7, 4}, {"Delete Test", 7, 4}}, {"Write Test", "Delete Test"});
  EXPECT_EQ(dynamic_cast<const cLeaf*>(write->Child(0))->IntegerValue(), 0);
  EXPECT_TRUE(child(folder, "Write test to registry"));

  // The company registry test runs only where the product key's "TEST" key opens.
  const std::u16string product_key = product::registry_subkey(product::own_product_id());
  ASSERT_EQ(sys::reg::create_key(sys::reg::hive::local_machine, product_key), 0u);
  // false runs first, because the TEST key is created in the second pass and never removed.
  for (const bool test_key : {false, true}) {
    SCOPED_TRACE(test_key ? "with TEST" : "without TEST");
    if (test_key) ASSERT_EQ(sys::reg::create_key(sys::reg::hive::local_machine, product_key + u"\\TEST"), 0u);
    cFolder again(u"Protection");
    collect_protection_status(again);
    const cNode* registry = child(again, "Write test to registry");
    ASSERT_TRUE(registry);
    EXPECT_EQ(child(*registry, "Write test to company registry") != nullptr, test_key);
  }
}

TEST(CollectorsTest, ProductSecurityIniRecordsPortsAndErrors) {
  test::TempRoot root;
  const std::string path = root.path() + "/DoDizoveDarev.txt";
  ASSERT_EQ(write_product_security_ini(path), 0u);
  // Each port records 1 or 0, and a 0 needs a matching connect- entry holding 1225 in Errors.
  for (const char* port : {"Port-27275", "Port-18821", "Port-7754"}) {
    const std::u16string v = sys::ini::read_string(path, u"Ports", sys::utf8_to_utf16(port), u"?");
    EXPECT_TRUE(v == u"0" || v == u"1") << port;
    if (v == u"0") {
      // port + 5 skips Port-, so Port-27275 gives connect-27275.
      const std::string key = std::string("connect-") + (port + 5);
      EXPECT_EQ(sys::ini::read_string(path, u"Errors", sys::utf8_to_utf16(key), u""), u"1225");
    }
  }
  EXPECT_NE(sys::ini::read_string(path, u"Main", u"AV", u"?"), u"?");
  EXPECT_NE(sys::ini::read_string(path, u"Main", u"FW", u"?"), u"?");
  // No product values are written in this root yet, so the registry step records 2.
  EXPECT_EQ(sys::ini::read_string(path, u"Errors", u"RegistryBase", u""), u"2");

  // The product version comes from the view the installation writes (the native one).
  const std::u16string key = product::registry_subkey(product::own_product_id());
  ASSERT_EQ(sys::reg::write_value(sys::reg::hive::local_machine, key, u"Version", sys::reg::value::sz(u"1.2.3.4")), 0u);
  ASSERT_EQ(sys::reg::write_value(sys::reg::hive::local_machine, key, u"SetupVersion", sys::reg::value::dword(7)), 0u);
  ASSERT_EQ(write_product_security_ini(path), 0u);
  EXPECT_EQ(sys::ini::read_string(path, u"Main", u"Version", u""), u"1.2.3.4.7");
  // The rewrite keeps no Errors entries from the first write: with the key present, RegistryBase
  // and both version steps record nothing.
  for (const char16_t* step : {u"RegistryBase", u"Version", u"SetupVersion"})
    EXPECT_EQ(sys::ini::read_string(path, u"Errors", step, u"none"), u"none") << sys::utf16_to_utf8(step);
}

TEST(CollectorsTest, DriversOfAKernelWithoutModulesComeFromSysModule) {
  test::TempRoot root;
  // proc exists but holds no modules list, so the report falls back to sys/module.
  root.write_file("/proc/.keep", "");
  root.write_file("/sys/module/ext4/initstate", "live\n");
  root.write_file("/sys/module/crc32c/parameters/.keep", "");
  collector_sources s;
  s.proc = root.path() + "/proc";
  s.sysfs = root.path() + "/sys";
  set_sources(s);
  const std::string report = driver_list_report();
  set_sources({});
  // Rows are sorted by name. A module with an initstate file shows its content (live), one without
  // shows Builtin, and size and users stay empty.
  EXPECT_EQ(report, "Module\tSize\tUsed by\tState\ncrc32c\t\t\tBuiltin\next4\t\t\tlive\n");
}

TEST(CollectorsTest, TextReportsListWhatTheySay) {
  const std::string processes = process_list_report();
  // The pid must start a line or follow a tab, with a tab after it, so that it matches as a whole
  // field.
  EXPECT_NE(processes.find("\t" + std::to_string(getpid()) + "\t") == std::string::npos &&
                processes.find("\n" + std::to_string(getpid()) + "\t") == std::string::npos,
            true);
  EXPECT_NE(driver_list_report().find("Module\t"), std::string::npos);
  EXPECT_FALSE(service_list_report().empty());
  const std::string networks = network_list_report();
  // A machine without networks may give an empty report, which is allowed.
  if (!networks.empty()) {
    EXPECT_EQ(networks.rfind("Network:\nName: ", 0), 0u);
  }
  EXPECT_NE(system_summary_report().find("OS information"), std::string::npos);
}

}  // namespace
}  // namespace qmo::support
