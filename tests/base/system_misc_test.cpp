// Memory figures, the browser engine version, boot-time scans, installed components, scan areas on
// network drives and the secure desktop rules.
#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/system_utils.h"
#include "base/text.h"
#include "common/test_support.h"
#include "pelbase/system.h"
#include "sys/registry/registry_store.h"

namespace {

using qmo::to_narrow;
using qmo::to_wide;
namespace reg = qmo::sys::reg;

TEST(PhysMemoryTest, ReportsConsistentFigures) {
  uint64_t total = 0, range = 0;
  // basGetPhysMemoryStatus returns the available physical memory and writes, through the two
  // pointers, the total and the size of the process address range. Both pointers may be null.
  const uint64_t available = basGetPhysMemoryStatus(&total, &range);
  EXPECT_GT(total, 0u);
  EXPECT_GT(available, 0u);
  EXPECT_LE(available, total);
  EXPECT_GT(range, 1ull << 32) << "a 64-bit process has far more than 4 GiB of addresses";
  EXPECT_GT(basGetPhysMemoryStatus(nullptr, nullptr), 0u);
}

class IeVersionTest : public ::testing::Test {
 protected:
  static constexpr const char16_t* kKey = u"Software\\Microsoft\\Internet Explorer";
  // Writes a value under the key in the chosen registry view, the 64-bit one by default. The
  // ASSERT leaves only this helper.
  void put(const char16_t* name, const reg::value& v, reg::view view = reg::view::wow64_64) {
    ASSERT_EQ(reg::write_value(reg::hive::local_machine, kKey, name, v, view), 0u);
  }
  qmo::test::TempRoot root_;
};

// Each row overwrites svcVersion and reads it back. Three dot-separated numbers are needed;
// further parts are ignored, and blanks before a number are accepted. Fewer numbers, letters, an
// overflowing number or a value that is not text give 13. The last row has 17 characters, 34 bytes
// before its terminator, which is over 32 bytes, so it is skipped as if missing (2).
// "11.0.9600.17843" has 15 characters, 30 bytes plus a 2-byte terminator, and fits.
TEST_F(IeVersionTest, ParsesTheStoredVersionText) {
  struct c {
    const char* name;
    reg::value value;
    int32_t rc;
    uint32_t major, minor, build;
  } cases[] = {
      {"three numbers", reg::value::sz(u"11.0.9600"), 0, 11, 0, 9600},
      {"more parts ignored", reg::value::sz(u"11.0.9600.17843"), 0, 11, 0, 9600},
      {"blanks before numbers", reg::value::sz(u" 9. 10. 3"), 0, 9, 10, 3},
      {"two numbers", reg::value::sz(u"11.0"), 13, 0, 0, 0},
      {"not numbers", reg::value::sz(u"a.b.c"), 13, 0, 0, 0},
      {"number too large", reg::value::sz(u"1.2.99999999999"), 13, 0, 0, 0},
      {"not a text", reg::value::dword(11), 13, 0, 0, 0},
      {"longer than the 32-byte buffer: skipped", reg::value::sz(u"11.0.9600.1784399"), 2, 0, 0, 0},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.name);
    put(u"svcVersion", t.value);
    uint32_t major = 0, minor = 0, build = 0;
    EXPECT_EQ(basGetIeVersion(&major, &minor, &build, true), t.rc);
    // The numbers are compared only on success, since the failing rows carry no expected values.
    if (t.rc == 0) {
      EXPECT_EQ(major, t.major);
      EXPECT_EQ(minor, t.minor);
      EXPECT_EQ(build, t.build);
    }
  }
}

TEST_F(IeVersionTest, TriesTheThreeValuesInOrderInTheChosenView) {
  uint32_t major = 0, minor = 0, build = 0;
  // Once values are stored, the last argument picks the view: true reads the 64-bit values and
  // false the 32-bit ones. Version exists only in the 64-bit view and svcUpdateVersion only in the
  // 32-bit one, so each view finds its own. A stored svcVersion is preferred over Version, and a
  // null major pointer gives 87.
  EXPECT_EQ(basGetIeVersion(&major, &minor, &build, true), 2) << "nothing stored: the value is missing";
  put(u"Version", reg::value::sz(u"9.11.1"));
  put(u"svcUpdateVersion", reg::value::sz(u"10.0.5"), reg::view::wow64_32);
  ASSERT_EQ(basGetIeVersion(&major, &minor, &build, true), 0);
  EXPECT_EQ(major, 9u);
  ASSERT_EQ(basGetIeVersion(&major, &minor, &build, false), 0);
  EXPECT_EQ(major, 10u) << "the 32-bit view has its own values";
  put(u"svcVersion", reg::value::sz(u"11.0.9600"));
  ASSERT_EQ(basGetIeVersion(&major, &minor, &build, true), 0);
  EXPECT_EQ(major, 11u);
  EXPECT_EQ(basGetIeVersion(nullptr, &minor, &build, true), 87);
}

TEST(BootTimeScanTest, SchedulesQueriesAndUnschedulesThroughTheEngineLoader) {
  qmo::test::TempRoot root;
  EXPECT_FALSE(basIsScheduledBts());
  struct params {
    PB_BTS_PARAMETERS head;
    uint32_t drives;
  } p{{sizeof(params)}, 0x7};
  EXPECT_EQ(basScheduleBts(&p.head), 0);
  EXPECT_TRUE(basIsScheduledBts());
  EXPECT_EQ(basUnscheduleBts(), 0);
  EXPECT_FALSE(basIsScheduledBts());
  EXPECT_EQ(basUnscheduleBts(), 0) << "unscheduling nothing is fine";
  EXPECT_EQ(basScheduleBts(nullptr), 0) << "an empty parameter block";
  EXPECT_TRUE(basIsScheduledBts());
  PB_BTS_PARAMETERS short_block{2};
  EXPECT_EQ(basScheduleBts(&short_block), 87);
}

TEST(ComponentInstalledTest, ReadsTheComponentsFileOfTheProgramFolder) {
  qmo::test::TempRoot root;
  const std::string program = root.path("/opt/norve");
  // The ProgramFolder value gives the program folder, and its Components.ini gives each component
  // a number. Any nonzero number is reported as 1, Mail=2 included. Zero, an unknown name, an
  // empty name and a null name give 0.
  root.write_file("/opt/norve/Components.ini", "[Components]\nScanner=1\nFirewall=0\nMail=2\n");
  ASSERT_EQ(reg::write_value(reg::hive::local_machine, u"SOFTWARE\\Norve Software\\Norve", u"ProgramFolder",
                             reg::value::sz(to_wide(program))),
            0u);
  struct c {
    const char16_t* component;
    int32_t installed;
  } cases[] = {{u"Scanner", 1}, {u"Mail", 1}, {u"Firewall", 0}, {u"Unknown", 0}, {u"", 0}};
  for (const auto& t : cases) {
    SCOPED_TRACE(to_narrow(t.component));
    EXPECT_EQ(basIsComponentInstalled(t.component), t.installed);
  }
  EXPECT_EQ(basIsComponentInstalled(nullptr), 0);
}

// ---- Scan areas

class fake_mounts final : public qmo::base::drive_resolver {
 public:
  // Stands in for the system mount table: mounts maps each mount point to a type, flags and a
  // source. Type 4 is the only type network_name accepts. Flags 2 are set on /mnt/keep, the mount
  // that the "marked not to be rewritten" row uses.
  struct mount {
    uint32_t type;
    uint32_t flags;
    std::u16string source;
  };
  std::map<std::u16string, mount> mounts{
      {u"/mnt/share", {4, 0, u"//server/share"}},
      {u"/mnt/keep", {4, 2, u"//server/keep"}},
      {u"/mnt/nfs", {4, 0, u"host:/export"}},
      {u"/", {3, 0, u"/dev/sda1"}},
  };
  // Picks the longest mount point that prefixes the area and ends at a '/' or at the end of the
  // area. "/" matches any absolute area, so best is never null after the first check. For
  // "/mnt/shared/x", a 'd' follows "/mnt/share", so the root is "/". A relative or empty area
  // gives 87.
  uint32_t drive_root(const std::u16string& area, std::u16string& root, uint32_t& length, uint32_t& type,
                      uint32_t& flags) const override {
    if (area.empty() || area[0] != u'/') return 87;
    const std::u16string* best = nullptr;
    for (const auto& [point, m] : mounts) {
      const bool prefix = area.compare(0, point.size(), point) == 0 &&
                          (point == u"/" || area.size() == point.size() || area[point.size()] == u'/');
      if (prefix && (!best || point.size() > best->size())) best = &point;
    }
    root = *best;
    length = static_cast<uint32_t>(best->size());
    type = mounts.at(*best).type;
    flags = mounts.at(*best).flags;
    return 0;
  }
  // Returns 2 for an unknown root and 50 for a mount whose type is not 4; otherwise it returns the
  // source.
  uint32_t network_name(const std::u16string& root, std::u16string& name) const override {
    auto it = mounts.find(root);
    if (it == mounts.end()) return 2;
    if (it->second.type != 4) return 50;
    name = it->second.source;
    return 0;
  }
};

// The list holds ';'-separated areas, quoted or not. An area on a network mount has its mount
// point replaced by the network source, and the rest is kept. "/mnt/share/docs" gives root
// "/mnt/share", length 10, and becomes "//server/share/docs". The result tells whether anything
// changed. An unquoted area runs to the end of the list, separators included.
TEST(UserAreasTest, RewritesAreasOnNetworkMountsAndKeepsTheRest) {
  const fake_mounts mounts;
  struct c {
    const char* name;
    std::u16string list;
    bool changed;
    std::u16string result;
  } cases[] = {
      {"quoted network and local areas", u"\"/mnt/share/docs\";\"/home/u\"", true, u"\"//server/share/docs\";\"/home/u\""},
      {"separator kept after the last", u"\"/mnt/nfs/a\";", true, u"\"host:/export/a\";"},
      {"one unquoted area takes the whole list", u"/mnt/share/a;b", true, u"//server/share/a;b"},
      {"the mount point itself", u"\"/mnt/share\"", true, u"\"//server/share\""},
      {"unclosed quote", u"\"/mnt/share/x", true, u"\"//server/share/x"},
      {"marked not to be rewritten", u"\"/mnt/keep/a\";\"/mnt/share/b\"", true, u"\"/mnt/keep/a\";\"//server/share/b\""},
      {"only local areas", u"\"/home/u\";\"/var\"", false, u"\"/home/u\";\"/var\""},
      {"similar name is not the mount", u"\"/mnt/shared/x\"", false, u"\"/mnt/shared/x\""},
      {"empty quoted area", u"\"\";\"/mnt/nfs\"", true, u"\"\";\"host:/export\""},
      {"relative area", u"docs", false, u"docs"},
      {"empty list", u"", false, u""},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.name);
    std::u16string out;
    EXPECT_EQ(qmo::base::expand_user_areas(t.list, mounts, out), t.changed);
    EXPECT_EQ(out, t.result);
  }
}

TEST(UserAreasTest, ExportOwnsAndReleasesTheResult) {
  // Local folders are never network mounts on the machines that run the tests.
  const std::u16string list = u"\"/\";\"/proc\"";
  // Starts non-null so that the test sees the pointer set to null.
  char16_t* result = reinterpret_cast<char16_t*>(0x1);
  // With PB_AREAS_NULL_WHEN_SAME and no change, null comes back. With 0 a copy comes back even
  // when nothing changed, and PB_AREAS_RELEASE frees that copy and sets the pointer to null.
  EXPECT_EQ(basExpandUserAreas(list.c_str(), &result, PB_AREAS_NULL_WHEN_SAME), 0);
  EXPECT_EQ(result, nullptr) << "no change with flag 2: the caller keeps its list";
  ASSERT_EQ(basExpandUserAreas(list.c_str(), &result, 0), 0);
  ASSERT_NE(result, nullptr);
  EXPECT_EQ(std::u16string(result), list);
  EXPECT_EQ(basExpandUserAreas(nullptr, &result, PB_AREAS_RELEASE), 0);
  EXPECT_EQ(result, nullptr);

  // A null list without the release flag gives 160, and so does the release flag with no result
  // pointer. A null result pointer without flags is accepted.
  EXPECT_EQ(basExpandUserAreas(nullptr, &result, 0), 160);
  EXPECT_EQ(basExpandUserAreas(list.c_str(), nullptr, PB_AREAS_RELEASE), 160);
  EXPECT_EQ(basExpandUserAreas(list.c_str(), nullptr, 0), 0);
}

// ---- Secure desktop

std::atomic<int> g_calls{0};
// Identity of the thread that last ran doubled; g_calls counts its runs.
std::atomic<std::thread::id> g_thread{};

// Records its call and its thread, then returns twice its argument.
uint32_t doubled(uintptr_t value) {
  g_calls.fetch_add(1);
  g_thread = std::this_thread::get_id();
  return static_cast<uint32_t>(value * 2);
}

// Calls CallOnSecureDesktop again from inside a running call, with the fallback taken from its
// argument.
uint32_t nested(uintptr_t fallback) { return CallOnSecureDesktop(doubled, 1, fallback != 0); }

TEST(SecureDesktopTest, RunsOnAWorkerOnlyWithTheFallback) {
  g_calls = 0;
  // A null function gives 160. Without the fallback the call returns 120 here and never runs the
  // function. With the fallback the function runs once on another thread, and its result, 42, is
  // returned.
  EXPECT_EQ(CallOnSecureDesktop(nullptr, 0, true), 160u);
  EXPECT_EQ(CallOnSecureDesktop(doubled, 21, false), 120u) << "no secure desktop exists here";
  EXPECT_EQ(g_calls.load(), 0);
  EXPECT_EQ(CallOnSecureDesktop(doubled, 21, true), 42u);
  EXPECT_EQ(g_calls.load(), 1);
  EXPECT_NE(g_thread.load(), std::this_thread::get_id()) << "the function runs on the worker thread";
}

TEST(SecureDesktopTest, OneCallAtATime) {
  // While one call runs, another returns 32 without running its function. The inner call made by
  // nested gets 32, which the outer call passes on, and the second thread's call below gets 32
  // too.
  EXPECT_EQ(CallOnSecureDesktop(nested, 1, true), 32u) << "a nested call from inside the function";
  // Another thread's call while one is running.
  static std::atomic<int> stage{0};
  stage = 0;
  // blocker sets stage to 1 once it runs, then holds the first call open until the test sets stage
  // to 2.
  auto blocker = [](uintptr_t) -> uint32_t {
    stage = 1;
    while (stage.load() != 2) std::this_thread::yield();
    return 7;
  };
  uint32_t first = 0;
  std::thread t([&] { first = CallOnSecureDesktop(blocker, 0, true); });
  while (stage.load() != 1) std::this_thread::yield();
  // Made while blocker still holds the first call.
  EXPECT_EQ(CallOnSecureDesktop(doubled, 1, true), 32u);
  stage = 2;
  t.join();
  EXPECT_EQ(first, 7u);
  EXPECT_EQ(CallOnSecureDesktop(doubled, 5, true), 10u) << "free again once the first call ended";
}

}  // namespace
