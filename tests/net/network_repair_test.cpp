// The repair of the sockets provider catalogs on the real config store of a machine root of the
// test's own: removal of entries whose library is gone, renumbering, counts, both views, the check
// that changes nothing, and the configured reset command.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/settings_access.h"
#include "build_config.h"
#include "common/test_support.h"
#include "net/network_repair.h"
#include "pelbase/net.h"
#include "qmoCmnBS/qmoCmnBS.h"
#include "sys/process/environment.h"
#include "sys/files/file_io.h"
#include "sys/registry/reg_text.h"
#include "sys/registry/registry_store.h"
#include "sys/text/utf.h"

namespace qmo::net_repair {
namespace {

namespace reg = sys::reg;
using action = catalog_change::action;

// Every key the tests write or read hangs below kParams in the local-machine hive. The two catalog
// key names match the values write_catalog_names stores as the current catalogs.
constexpr reg::hive kHive = reg::hive::local_machine;
const std::u16string kParams(kParametersKey);
const std::u16string kNameSpaceKey = kParams + u"\\NameSpace_Catalog5";
const std::u16string kProtocolKey = kParams + u"\\Protocol_Catalog9";

std::u16string u16(const std::string& s) { return sys::utf8_to_utf16(s); }
std::string u8(const std::u16string& s) { return sys::utf16_to_utf8(s); }

// One entry as a test writes it: its key name, and its library (a name below the test's library
// folder, made to exist or not), or none.
struct entry {
  // The key name, which sets the entry's place in the numbering.
  std::string name;
  // nullopt writes no library value at all. An empty string stores the provider folder itself,
  // which exists.
  std::optional<std::string> library;  // "%LIBS%/<x>" style text, stored as it is
  // When false, the library path is stored but no file is made for it, so the repair sees the
  // library as missing.
  bool exists = true;
};

class NetworkRepairTest : public ::testing::Test {
 protected:
  // Each test starts with its own provider folder, and the environment variable is set to it.
  void SetUp() override { fresh_libraries(); }

  // An empty folder of provider libraries, which %PELBASE_TEST_PROVIDERS% names.
  void fresh_libraries() {
    // A new numbered folder is used on each call, so a library file made by an earlier case (a.so,
    // say) is absent when a later case marks it missing.
    libs_below_root_ = "/usr/lib/providers/" + std::to_string(++library_sets_);
    libs_ = root_.path(libs_below_root_);
    ASSERT_EQ(sys::create_folders(libs_), 0u);
    ASSERT_EQ(sys::set_environment_value("PELBASE_TEST_PROVIDERS", libs_), 0u);
  }
  // The variable is removed so it does not stay set for tests that run later in the same process.
  void TearDown() override { (void)sys::remove_environment_value("PELBASE_TEST_PROVIDERS"); }

  // Deletes everything the tests write below System, so the next case starts empty; a result of 2
  // passes as well as 0.
  static void clear_store() {
    const uint32_t rc = reg::delete_tree(kHive, u"System");
    ASSERT_TRUE(rc == 0 || rc == 2) << rc;
  }

  // The repair finds both catalogs through these two values. The tests in which they are missing
  // or not text show the repair refusing to run.
  void write_catalog_names() {
    ASSERT_EQ(reg::write_value(kHive, kParams, u"Current_Protocol_Catalog", reg::value::sz(u"Protocol_Catalog9")), 0u);
    ASSERT_EQ(reg::write_value(kHive, kParams, u"Current_NameSpace_Catalog", reg::value::sz(u"NameSpace_Catalog5")), 0u);
  }

  // The 32-bit view keeps its entries and count under the plain names, and the 64-bit view uses
  // the same names with "64" appended.
  static std::u16string entries_key(catalog_kind kind, catalog_view view) {
    return (kind == catalog_kind::name_space ? kNameSpaceKey : kProtocolKey) +
           (view == catalog_view::bits32 ? u"\\Catalog_Entries" : u"\\Catalog_Entries64");
  }
  static std::u16string count_name(catalog_view view) {
    return view == catalog_view::bits32 ? u"Num_Catalog_Entries" : u"Num_Catalog_Entries64";
  }

  // Writes the entries of one catalog in one view, the libraries that exist, and the count. Every
  // entry also carries a value of its own ("Tag" = its original name) to follow it through renames.
  void write_entries(catalog_kind kind, catalog_view view, const std::vector<entry>& entries, uint32_t count) {
    // Besides "Tag", each entry gets a Sub\Deep subkey, so a rename has to move the whole subtree;
    // read_entries checks that it arrived.
    const std::u16string key = entries_key(kind, view);
    for (const auto& e : entries) {
      const std::u16string k = key + u"\\" + u16(e.name);
      ASSERT_EQ(reg::write_value(kHive, k, u"Tag", reg::value::sz(u16(e.name))), 0u);
      ASSERT_EQ(reg::write_value(kHive, k + u"\\Sub", u"Deep", reg::value::dword(1)), 0u);
      if (!e.library) continue;
      const std::string stored = "%PELBASE_TEST_PROVIDERS%/" + *e.library;
      // A file is made only for an existing, non-empty library name. The empty name stores the
      // folder path, which already exists.
      if (e.exists && !e.library->empty()) root_.write_file(libs_below_root_ + "/" + *e.library, "ELF");
      if (kind == catalog_kind::name_space) {
        ASSERT_EQ(reg::write_value(kHive, k, u"LibraryPath", reg::value::sz(u16(stored), reg::REG_EXPAND_SZ)), 0u);
      } else {
        // A protocol item stores the path first, ended by a NUL, followed by other bytes. The
        // repair has to take the path up to that NUL.
        std::string packed = stored;
        packed.push_back('\0');
        packed += "\x01\x02 provider data";
        ASSERT_EQ(reg::write_value(kHive, k, u"PackedCatalogItem", reg::value::binary(packed.data(), packed.size())), 0u);
      }
    }
    const std::u16string parent = kind == catalog_kind::name_space ? kNameSpaceKey : kProtocolKey;
    // The count is written as given and not derived from the entries, so a case can store a count
    // that disagrees with them.
    ASSERT_EQ(reg::write_value(kHive, parent, count_name(view), reg::value::dword(count)), 0u);
  }

  // Entry name -> its "Tag" (the name it was written under), with the subkey checked on the way.
  static std::map<std::string, std::string> read_entries(catalog_kind kind, catalog_view view) {
    std::map<std::string, std::string> out;
    std::vector<std::u16string> names;
    // A missing entries key gives an empty map, which is also the expected result once every entry
    // is removed.
    if (reg::enum_subkeys(kHive, entries_key(kind, view), names) != 0) return out;
    for (const auto& n : names) {
      const std::u16string k = entries_key(kind, view) + u"\\" + n;
      reg::value tag, deep;
      EXPECT_EQ(reg::read_value(kHive, k, u"Tag", tag), 0u);
      EXPECT_EQ(reg::read_value(kHive, k + u"\\Sub", u"Deep", deep), 0u) << u8(n);
      // An entry without a readable Tag shows as "?", so a missing value fails the map comparison.
      out[u8(n)] = u8(tag.text().value_or(u"?"));
    }
    return out;
  }

  // nullopt means no count value exists in that view.
  static std::optional<uint32_t> read_count(catalog_kind kind, catalog_view view) {
    reg::value v;
    if (reg::read_value(kHive, kind == catalog_kind::name_space ? kNameSpaceKey : kProtocolKey, count_name(view), v) != 0)
      return std::nullopt;
    return v.dword_value();
  }

  // The whole kParams tree is exported as text; equal snapshots before and after show that nothing
  // was written.
  static std::u16string snapshot() {
    std::u16string text;
    EXPECT_EQ(reg::export_text(kHive, kParams, text), 0u);
    return text;
  }

  // Every path of the test lies below this root, including the provider folders.
  test::TempRoot root_;
  std::string libs_;
  std::string libs_below_root_;
  // Counts fresh_libraries calls, and each call's folder is named after this number.
  int library_sets_ = 0;
};

const char* view_name(catalog_view v) { return v == catalog_view::bits32 ? "32-bit" : "64-bit"; }
const char* kind_name(catalog_kind k) { return k == catalog_kind::name_space ? "name-space" : "protocol"; }

TEST_F(NetworkRepairTest, CatalogsLoseMissingProvidersAndCloseTheGapsInBothViews) {
  struct repair_case {
    const char* name;
    std::vector<entry> entries;
    uint32_t stored_count;
    std::map<std::string, std::string> after;  // entry name -> original name
    uint32_t count;
    std::vector<std::pair<action, std::string>> changes;  // what, entry
  };
  // In `after`, each entry name maps to its Tag, the name it was written under: {"000000000002",
  // "000000000003"} means entry 3 now sits at place 2. `changes` lists removals first, then
  // renames in ascending order, then the count. For "the first is gone", entry 1 goes, 2 becomes
  // 1, 3 becomes 2, and the count drops from 3 to 2.
  const std::vector<repair_case> cases = {
      {"the second of three is gone",
       {{"000000000001", "a.so"}, {"000000000002", "b.so", false}, {"000000000003", "c.so"}},
       3,
       {{"000000000001", "000000000001"}, {"000000000002", "000000000003"}},
       2,
       {{action::remove, "000000000002"}, {action::rename, "000000000003"}, {action::count, ""}}},
      {"intact and contiguous: nothing is written", 
       {{"000000000001", "a.so"}, {"000000000002", "b.so"}},
       2,
       {{"000000000001", "000000000001"}, {"000000000002", "000000000002"}},
       2,
       {}},
      {"the first is gone",
       {{"000000000001", "a.so", false}, {"000000000002", "b.so"}, {"000000000003", "c.so"}},
       3,
       {{"000000000001", "000000000002"}, {"000000000002", "000000000003"}},
       2,
       {{action::remove, "000000000001"}, {action::rename, "000000000002"}, {action::rename, "000000000003"},
        {action::count, ""}}},
      {"a gap left by an earlier removal is closed",
       {{"000000000001", "a.so"}, {"000000000004", "d.so"}},
       4,
       {{"000000000001", "000000000001"}, {"000000000002", "000000000004"}},
       2,
       {{action::rename, "000000000004"}, {action::count, ""}}},
      {"a wrong count alone is corrected",
       {{"000000000001", "a.so"}, {"000000000002", "b.so"}},
       7,
       {{"000000000001", "000000000001"}, {"000000000002", "000000000002"}},
       2,
       {{action::count, ""}}},
      {"an entry without a library keeps its place",
       {{"000000000001", "a.so", false}, {"000000000002", std::nullopt}, {"000000000003", "c.so"}},
       3,
       {{"000000000001", "000000000002"}, {"000000000002", "000000000003"}},
       2,
       {{action::remove, "000000000001"}, {action::rename, "000000000002"}, {action::rename, "000000000003"},
        {action::count, ""}}},
      {"a library that is a folder exists",
       {{"000000000001", ""}, {"000000000002", "b.so", false}},
       2,
       {{"000000000001", "000000000001"}},
       1,
       {{action::remove, "000000000002"}, {action::count, ""}}},
      {"all gone",
       {{"000000000001", "a.so", false}, {"000000000002", "b.so", false}},
       2,
       {},
       0,
       {{action::remove, "000000000001"}, {action::remove, "000000000002"}, {action::count, ""}}},
  };
  // These entries would be changed if the repair touched them (entry 1's library is missing and
  // there is a gap before entry 3), so finding two of each afterwards shows the repair kept to its
  // own view and catalog.
  const std::vector<entry> other = {{"000000000001", "x.so", false}, {"000000000003", "y.so"}};
  // Every case runs for each view and each catalog kind, 8 × 2 × 2 = 32 repairs in all.
  for (const catalog_view view : {catalog_view::bits32, catalog_view::bits64}) {
    const catalog_view other_view = view == catalog_view::bits32 ? catalog_view::bits64 : catalog_view::bits32;
    for (const catalog_kind kind : {catalog_kind::name_space, catalog_kind::protocol}) {
      for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + ", " + view_name(view) + " " + kind_name(kind) + " catalog");
        const catalog_kind other_kind = kind == catalog_kind::name_space ? catalog_kind::protocol : catalog_kind::name_space;
        {
          // One transaction for the whole fixture keeps the case quick.
          reg::transaction setup(kHive);
          ASSERT_EQ(setup.status(), 0u);
          // The order matters: the store is cleared and a new provider folder made before entries
          // and library files are written into them.
          clear_store();
          fresh_libraries();
          write_catalog_names();
          write_entries(kind, view, c.entries, c.stored_count);
          // The other view's entries and the other catalog are no business of this repair.
          write_entries(kind, other_view, other, 2);
          write_entries(other_kind, other_view, other, 2);
          ASSERT_EQ(setup.commit(), 0u);
        }

        std::vector<catalog_change> changes;
        // The repair reports its changes in `changes` and returns 0 on success.
        ASSERT_EQ(repair_catalogs(view, false, changes), 0u);
        EXPECT_EQ(read_entries(kind, view), c.after);
        EXPECT_EQ(read_count(kind, view), c.count);
        ASSERT_EQ(changes.size(), c.changes.size());
        for (size_t i = 0; i < changes.size(); ++i) {
          EXPECT_EQ(changes[i].what, c.changes[i].first) << i;
          EXPECT_EQ(u8(changes[i].entry), c.changes[i].second) << i;
          EXPECT_EQ(changes[i].view, view);
          EXPECT_EQ(changes[i].catalog, kind);
          if (changes[i].what == action::count) {
            EXPECT_EQ(changes[i].count, c.count);
          }
          if (changes[i].what == action::remove) {
            // A removal reports the library with the variable already expanded, so the path starts
            // with the provider folder.
            EXPECT_EQ(changes[i].library.rfind(libs_ + "/", 0), 0u);
          }
        }
        EXPECT_EQ(read_entries(kind, other_view).size(), 2u);
        EXPECT_EQ(read_entries(other_kind, other_view).size(), 2u);

        // A second repair finds nothing left to do.
        changes.clear();
        // The renumbered entries and the corrected count now agree, so a second run must find no
        // change at all.
        ASSERT_EQ(repair_catalogs(view, false, changes), 0u);
        EXPECT_TRUE(changes.empty());
      }
    }
  }
}

TEST_F(NetworkRepairTest, CheckReportsTheRepairAndChangesNothing) {
  write_catalog_names();
  for (const catalog_view view : {catalog_view::bits32, catalog_view::bits64}) {
    write_entries(catalog_kind::name_space, view, {{"000000000001", "a.so", false}, {"000000000002", "b.so"}}, 2);
    write_entries(catalog_kind::protocol, view,
                  {{"000000000001", "p.so"}, {"000000000002", "q.so", false}, {"000000000003", "r.so"}}, 3);
  }
  // Both views hold the same faults. Name-space: remove 1, rename 2, set the count. Protocol:
  // remove 2, rename 3, set the count. That makes 6 changes per view and 12 in all.
  const std::u16string before = snapshot();
  const stack_repair checked = fix_network_stack(true, true);
  EXPECT_EQ(checked.result, 0u);
  EXPECT_EQ(snapshot(), before);
  EXPECT_EQ(checked.changes.size(), 12u);

  // The real repair must report exactly the changes the check predicted, and it does change the
  // store.
  const stack_repair repaired = fix_network_stack(false, false);
  EXPECT_EQ(repaired.result, 0u);
  EXPECT_EQ(repaired.changes, checked.changes);
  EXPECT_NE(snapshot(), before);
  // describe phrases a check as "would …" and a repair in the past tense. The first line belongs
  // to the 32-bit name-space catalog, which is reported first.
  EXPECT_EQ(describe(checked, true).substr(0, describe(checked, true).find('\n')),
            "32-bit name-space catalog: would remove 000000000001, library missing: " + libs_ + "/a.so");
  const std::string done = describe(repaired, false);
  EXPECT_NE(done.find("64-bit protocol catalog: renumbered 000000000003 as 000000000002\n"), std::string::npos) << done;
  EXPECT_NE(done.find("64-bit protocol catalog: count set to 2\n"), std::string::npos) << done;
  // A third pass after the repair finds nothing and says so in its single line.
  EXPECT_EQ(describe(fix_network_stack(false, true), true), "Nothing to repair in the catalogs.\n");
}

TEST_F(NetworkRepairTest, CatalogNamesAndEntriesThatCannotBeRead) {
  std::vector<catalog_change> changes;
  // No catalogs at all: nothing to repair, nothing said.
  testing::internal::CaptureStdout();
  EXPECT_EQ(repair_catalogs(catalog_view::bits64, false, changes), 0u);
  EXPECT_EQ(basFixNetworkStack(0), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");

  struct name_case {
    const char* name;
    std::optional<reg::value> protocol, name_space;
    uint32_t result;
    std::string said;
  };
  // A missing name value gives result 2 and a value that is not text gives 1629. Each prints its
  // message once, as one line.
  const std::vector<name_case> cases = {
      {"no protocol catalog", std::nullopt, reg::value::sz(u"NameSpace_Catalog5"), 2, kNoProtocolCatalog},
      {"no name-space catalog", reg::value::sz(u"Protocol_Catalog9"), std::nullopt, 2, kNoNameSpaceCatalog},
      {"a catalog name that is no text", reg::value::dword(9), reg::value::sz(u"NameSpace_Catalog5"), 1629,
       kNoProtocolCatalog},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clear_store();
    ASSERT_EQ(reg::create_key(kHive, kParams), 0u);
    if (c.protocol) {
      ASSERT_EQ(reg::write_value(kHive, kParams, u"Current_Protocol_Catalog", *c.protocol), 0u);
    }
    if (c.name_space) {
      ASSERT_EQ(reg::write_value(kHive, kParams, u"Current_NameSpace_Catalog", *c.name_space), 0u);
    }
    testing::internal::CaptureStdout();
    EXPECT_EQ(repair_catalogs(catalog_view::bits64, false, changes), c.result);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.said + "\n");
  }

  // A protocol entry whose item is not binary stops the protocol catalog's repair, which leaves it
  // as it was; the name-space catalog is repaired all the same.
  clear_store();
  write_catalog_names();
  write_entries(catalog_kind::name_space, catalog_view::bits64, {{"000000000001", "a.so", false}, {"000000000002", "b.so"}}, 2);
  write_entries(catalog_kind::protocol, catalog_view::bits64,
                {{"000000000001", "p.so", false}, {"000000000002", "q.so"}, {"000000000003", "r.so"}}, 3);
  // Entry 3's item is rewritten as text instead of binary. The protocol repair then fails with
  // 1629 and leaves all three entries, even the one whose library is missing, while the name-space
  // catalog is still repaired. basFixNetworkStack returns the same result.
  const std::u16string odd = entries_key(catalog_kind::protocol, catalog_view::bits64) + u"\\000000000003";
  ASSERT_EQ(reg::write_value(kHive, odd, u"PackedCatalogItem", reg::value::sz(u"/x")), 0u);
  changes.clear();
  EXPECT_EQ(repair_catalogs(catalog_view::bits64, false, changes), 1629u);
  EXPECT_EQ(read_entries(catalog_kind::protocol, catalog_view::bits64).size(), 3u);
  EXPECT_EQ(read_entries(catalog_kind::name_space, catalog_view::bits64),
            (std::map<std::string, std::string>{{"000000000001", "000000000002"}}));
  EXPECT_EQ(basFixNetworkStack(0), 1629);

  // An entry of an odd name whose new position is taken by another entry would merge the two: the
  // catalog is left as it was instead.
  clear_store();
  write_catalog_names();
  // Both libraries exist, but "0" comes first and its new name 000000000001 is already taken. The
  // repair returns 183 and leaves both entries and their Tags as they were.
  write_entries(catalog_kind::name_space, catalog_view::bits64, {{"0", "a.so"}, {"000000000001", "b.so"}}, 2);
  changes.clear();
  EXPECT_EQ(repair_catalogs(catalog_view::bits64, false, changes), 183u);
  EXPECT_EQ(read_entries(catalog_kind::name_space, catalog_view::bits64),
            (std::map<std::string, std::string>{{"0", "0"}, {"000000000001", "000000000001"}}));

  // Paths that cannot be judged keep their entries: an unknown variable, a path of 260 characters,
  // a path that is no UTF-8 text.
  clear_store();
  write_catalog_names();
  const std::u16string ns = entries_key(catalog_kind::name_space, catalog_view::bits64);
  // An unknown variable, a path of "/" plus 259 characters (260 in all), and Latin-1 bytes that
  // are not valid UTF-8. None of these can be judged, so each entry stays. The stored counts match
  // the entries, so no count change is reported either.
  ASSERT_EQ(reg::write_value(kHive, ns + u"\\000000000001", u"LibraryPath", reg::value::sz(u"%NO_SUCH_VARIABLE_HERE%/x.so")), 0u);
  ASSERT_EQ(reg::write_value(kHive, ns + u"\\000000000002", u"LibraryPath", reg::value::sz(u"/" + std::u16string(259, u'x'))), 0u);
  const std::u16string pr = entries_key(catalog_kind::protocol, catalog_view::bits64);
  const char latin1[] = "/nowhere/\xE9t\xE9.so";
  ASSERT_EQ(reg::write_value(kHive, pr + u"\\000000000001", u"PackedCatalogItem", reg::value::binary(latin1, sizeof latin1)), 0u);
  ASSERT_EQ(reg::write_value(kHive, kNameSpaceKey, u"Num_Catalog_Entries64", reg::value::dword(2)), 0u);
  ASSERT_EQ(reg::write_value(kHive, kProtocolKey, u"Num_Catalog_Entries64", reg::value::dword(1)), 0u);
  changes.clear();
  EXPECT_EQ(repair_catalogs(catalog_view::bits64, false, changes), 0u);
  EXPECT_TRUE(changes.empty());
}

TEST_F(NetworkRepairTest, ResetRunsTheConfiguredCommandWithoutAShell) {
  // The root library takes the installation's folders (where the settings live) from this root.
  ASSERT_EQ(cmnbInit(false), 0);
  // The destructor calls cmnbFree on every exit from the test, including the early return of a
  // failed ASSERT.
  struct root_library_release {
    ~root_library_release() { cmnbFree(0); }
  } release;
  ASSERT_EQ(sys::create_folders(root_.path("/var/lib/" PELBASE_COMPANY_NAME "/" PELBASE_PRODUCT_FOLDER)), 0u);
  const settings::NorvePropertyPath setting(settings::predefined_store::config, u"NetworkRepair", u"ResetCommand");
  // A catalog the 64-bit pass cannot read, so that a result of 0 is the command's own.
  ASSERT_EQ(reg::create_key(kHive, kParams), 0u);
  // The space and "$(id)" in the name survive only if no shell touches the argument, so a file
  // with exactly this name shows that the command ran as given.
  const std::string marker = root_.path("/tmp") + "/reset ran $(id)";
  struct reset_case {
    const char* name;
    std::string line;
    int32_t result;
    bool marker_made;
  };
  // An empty command and a program that cannot be started both keep the repair's 2. /bin/false
  // gives 1627, and the touch command gives 0 and makes the marker.
  const std::vector<reset_case> cases = {
      {"no command configured: the repair's result", "", 2, false},
      {"a program that does not exist", libs_ + "/no-such-reset" + " catalog reset", 2, false},
      {"a command that fails", "/bin/false", 1627, false},
      {"a command that succeeds, its argument taken literally", "/usr/bin/touch \"" + marker + "\"", 0, true},
  };
  ASSERT_EQ(sys::create_folders(root_.path("/tmp")), 0u);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(settings::write_text(setting, u16(c.line)), 0u);
    testing::internal::CaptureStdout();
    EXPECT_EQ(basFixNetworkStack(1), c.result);
    // Whatever the command does, the no-protocol line is printed exactly once per call.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), std::string(kNoProtocolCatalog) + "\n") << "once, as a line";
    EXPECT_EQ(sys::path_taken(marker), c.marker_made);
    // Checking runs nothing.
    if (c.marker_made) {
      ASSERT_EQ(sys::remove_file(marker), 0u);
      testing::internal::CaptureStdout();
      // In a check, the configured command is reported in reset_command and described as "would
      // run", but reset_ran stays false and no marker appears.
      const stack_repair checked = fix_network_stack(true, true);
      (void)testing::internal::GetCapturedStdout();
      EXPECT_FALSE(checked.reset_ran);
      EXPECT_EQ(checked.reset_command, u16(c.line));
      EXPECT_FALSE(sys::path_taken(marker));
      EXPECT_NE(describe(checked, true).find("would run the reset command: /usr/bin/touch"), std::string::npos);
    }
  }
  // Without reset no command runs.
  testing::internal::CaptureStdout();
  // Without the reset flag the repair's own 2 comes back and the configured command does not run.
  EXPECT_EQ(basFixNetworkStack(0), 2);
  (void)testing::internal::GetCapturedStdout();
  EXPECT_FALSE(sys::path_taken(marker));
}

TEST_F(NetworkRepairTest, HostChecksAndRepairs) {
  write_catalog_names();
  write_entries(catalog_kind::protocol, catalog_view::bits64,
                {{"000000000001", "p.so"}, {"000000000002", "q.so", false}, {"000000000003", "r.so"}}, 3);
  // The built program runs as a child process with --root set to this test's root, so it reads and
  // writes the same store.
  const std::string pelbase = test::bin_dir() + "/pelbase";
  const std::u16string before = snapshot();
  std::string out;
  // --check prints one line per change and exits 0, and the snapshot proves it wrote nothing.
  ASSERT_EQ(test::run_program({pelbase, "--root", root_.path(), "netfix", "--check"}, &out), 0);
  EXPECT_EQ(out,
            "64-bit protocol catalog: would remove 000000000002, library missing: " + libs_ + "/q.so\n"
            "64-bit protocol catalog: would renumber 000000000003 as 000000000002\n"
            "64-bit protocol catalog: would set the count to 2\n");
  EXPECT_EQ(snapshot(), before);
  ASSERT_EQ(test::run_program({pelbase, "--root", root_.path(), "netfix"}, &out), 0);
  EXPECT_EQ(read_entries(catalog_kind::protocol, catalog_view::bits64),
            (std::map<std::string, std::string>{{"000000000001", "000000000001"}, {"000000000002", "000000000003"}}));
  ASSERT_EQ(test::run_program({pelbase, "--root", root_.path(), "netfix", "--check"}, &out), 0);
  EXPECT_EQ(out, "Nothing to repair in the catalogs.\n");
  // An unexpected argument makes the program exit with 2.
  EXPECT_EQ(test::run_program({pelbase, "--root", root_.path(), "netfix", "extra"}, &out), 2);

  ASSERT_EQ(reg::delete_value(kHive, kParams, u"Current_Protocol_Catalog"), 0u);
  // A missing catalog name makes the check exit with 1.
  EXPECT_EQ(test::run_program({pelbase, "--root", root_.path(), "netfix", "--check"}, &out), 1);
  // One line per problem, and no "nothing to repair" after a pass that failed.
  EXPECT_EQ(out, std::string(kNoProtocolCatalog) + "\n");
}

}  // namespace
}  // namespace qmo::net_repair
