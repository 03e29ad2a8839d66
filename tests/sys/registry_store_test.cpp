/*
 * Exercises the registry store end to end: the value encoding helpers, hive name parsing, and the
 * database-backed calls that read, write, enumerate, delete and copy keys and report Windows-style
 * result codes. The fixture points HOME at a fake home below a temporary root. The local machine,
 * classes root and users hives therefore share one database there, while the current-user hive
 * gets its own. Busy timeout and read-cache lifetime are process-wide settings, so the fixture
 * resets them around every test. Later tests start child processes to race writers, kill one
 * inside a transaction, hold the write lock, or change the store behind the parent's cached reads.
 * The parent then checks what each reader sees.
 */
#include "sys/registry/registry_store.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "common/test_support.h"
#include "sys/registry/reg_text.h"
#include "sys/text/utf.h"
#include "sys/core/win_codes.h"

namespace fs = std::filesystem;
using namespace qmo::sys::reg;
namespace win = qmo::sys::win;

namespace {

// Short aliases for the four hives used throughout; the tests also rely on the first three sharing
// one database file.
constexpr hive HKLM = hive::local_machine;
constexpr hive HKCU = hive::current_user;
constexpr hive HKCR = hive::classes_root;
constexpr hive HKU = hive::users;

// Every store call takes UTF-16, so test text written as UTF-8 goes through this conversion first.
std::u16string u16(const std::string& s) { return qmo::sys::utf8_to_utf16(s); }

// Each test gets its own TempRoot, so database files created by one test are not seen by the next.
class RegistryStoreTest : public ::testing::Test {
 protected:
  // HOME is saved so TearDown can put it back; the fake value makes the user database resolve
  // below the temporary root at the path user_db() builds.
  void SetUp() override {
    // The user database follows HOME below the machine root; keep XDG out of the way.
    saved_home_ = getenv("HOME") ? std::optional<std::string>(getenv("HOME")) : std::nullopt;
    // user_db() hard-codes this home directory, so the two strings must change together.
    setenv("HOME", "/home/tester", 1);
    unsetenv("XDG_DATA_HOME");
    // The busy timeout is shared by all threads, so each test starts from the same long wait
    // before any test lowers it.
    set_busy_timeout(30000);
  }
  // Puts the process-wide settings back to what the other tests assume, including a 1000
  // read-cache lifetime that one test changes several times.
  void TearDown() override {
    if (saved_home_) setenv("HOME", saved_home_->c_str(), 1);
    set_busy_timeout(30000);
    set_read_cache_lifetime(1000);
  }
  // Must equal what database_path returns for the machine hives, which
  // HivesLiveInTheirDatabasesWithTheirModes checks.
  std::string machine_db() const { return root_.path("/var/lib/pelbase/registry.db"); }
  std::string user_db() const { return root_.path("/home/tester/.local/share/pelbase/registry.db"); }

  qmo::test::TempRoot root_;
  std::optional<std::string> saved_home_;
};

// A failed read records a non-fatal failure naming the key and returns a default value. The
// caller's comparison then fails too, and the rest of the test keeps running.
value read_or_die(hive h, std::u16string_view key, std::u16string_view name, view v = view::native) {
  value out;
  EXPECT_EQ(read_value(h, key, name, out, v), 0u) << qmo::sys::utf16_to_utf8(key);
  return out;
}

}  // namespace

TEST(RegistryValue, HelpersBuildRegistryBytesAndReadThemBack) {
  // REG_SZ data is UTF-16LE plus a two-byte terminator: "ab" becomes 'a',0,'b',0,0,0, six bytes.
  value s = value::sz(u"ab");
  EXPECT_EQ(s.type, REG_SZ);
  EXPECT_EQ(s.data, (std::vector<uint8_t>{'a', 0, 'b', 0, 0, 0}));
  EXPECT_EQ(s.text(), u"ab");
  EXPECT_EQ(value::sz(u"%x%", REG_EXPAND_SZ).text(), u"%x%");

  // With five bytes, text() takes the two whole code units 'h' and 'i' and drops the lone trailing
  // byte.
  value unterminated{REG_SZ, {'h', 0, 'i', 0, 'x'}};  // no terminator, odd trailing byte
  EXPECT_EQ(unterminated.text(), u"hi");

  // DWORD data is little-endian: 0x01020304 is stored as 4,3,2,1.
  EXPECT_EQ(value::dword(0x01020304).data, (std::vector<uint8_t>{4, 3, 2, 1}));
  EXPECT_EQ(value::dword(42).dword_value(), 42u);
  EXPECT_EQ(value::qword(0x1122334455667788ull).qword_value(), 0x1122334455667788ull);
  EXPECT_EQ(value::binary("\x01\x02", 2).data, (std::vector<uint8_t>{1, 2}));

  std::vector<std::u16string> list{u"one", u"two"};
  value m = value::multi_sz(list);
  // Each string keeps its own terminator and the list ends with one more: (3+1)+(3+1)+1 = 9 units,
  // 18 bytes.
  EXPECT_EQ(m.data.size(), (4 + 4 + 1) * 2u);
  EXPECT_EQ(m.texts(), list);
  // An empty list reads back as no strings, not as one empty string.
  EXPECT_EQ(value::multi_sz({}).texts(), std::vector<std::u16string>{});

  // Accessors refuse other types and wrong sizes.
  EXPECT_FALSE(value::dword(1).text());
  // Accessors check the byte count as well as the type: eight bytes are no DWORD, and a three-byte
  // REG_DWORD fails the same way.
  EXPECT_FALSE(value::qword(1).dword_value());
  EXPECT_FALSE(value::dword(1).qword_value());
  EXPECT_FALSE((value{REG_DWORD, {1, 2, 3}}).dword_value());
  // texts() is only for REG_MULTI_SZ; a REG_SZ value yields nothing.
  EXPECT_FALSE(s.texts());
}

// Full and short hive names parse in any letter case. A suffixed name, an empty string and a hive
// outside the four all give nullopt.
TEST(RegistryValue, HiveNamesParseInBothForms) {
  struct {
    const char16_t* text;
    std::optional<hive> expected;
  } cases[] = {
      {u"HKEY_LOCAL_MACHINE", HKLM}, {u"hklm", HKLM}, {u"HKCU", HKCU}, {u"hkey_classes_root", HKCR},
      {u"HKU", HKU},   {u"HKEY_USERS", HKU},  {u"HKLM2", std::nullopt}, {u"", std::nullopt},
      {u"HKEY_CURRENT_CONFIG", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(qmo::sys::utf16_to_utf8(c.text));
    EXPECT_EQ(parse_hive(c.text), c.expected);
  }
  EXPECT_EQ(std::u16string(hive_name(HKLM)), u"HKEY_LOCAL_MACHINE");
  // hive_name answers an out-of-range hive with an empty string rather than failing.
  EXPECT_EQ(std::u16string(hive_name(static_cast<hive>(7))), u"");
}

TEST_F(RegistryStoreTest, EveryValueTypeRoundTrips) {
  // Covers each helper plus raw forms: REG_NONE with no bytes, a type number the helpers do not
  // know, and an empty string. Type and bytes must come back exactly as written.
  const value values[] = {
      value::sz(u"C:\\Program Files\\Norve"), value::sz(u"%ProgramData%", REG_EXPAND_SZ),
      value::dword(0xDEADBEEF), value::qword(1ull << 40), value::binary("\0\xff\x10", 3),
      value::multi_sz({u"a", u"", u"c"}), value{REG_NONE, {}}, value{0x1234, {9}}, value::sz(u""),
  };
  for (size_t i = 0; i < std::size(values); ++i) {
    SCOPED_TRACE(i);
    // Names v0, v1, … are built from '0' + i, which stays a digit only while the array holds at
    // most ten entries.
    std::u16string name = u"v" + std::u16string(1, static_cast<char16_t>(u'0' + i));
    ASSERT_EQ(write_value(HKLM, u"SOFTWARE\\Test", name, values[i]), 0u);
    EXPECT_EQ(read_or_die(HKLM, u"SOFTWARE\\Test", name), values[i]);
  }
  // Overwriting replaces type and data.
  ASSERT_EQ(write_value(HKLM, u"SOFTWARE\\Test", u"v0", value::dword(7)), 0u);
  // The second write to v0 changed its type from REG_SZ to REG_DWORD, and the read shows only the
  // new pair.
  EXPECT_EQ(read_or_die(HKLM, u"SOFTWARE\\Test", u"v0"), value::dword(7));
}

TEST_F(RegistryStoreTest, NamesCompareWithoutCaseAndKeepTheirFirstSpelling) {
  // The first write fixes the stored spelling of each key and of the value name.
  ASSERT_EQ(write_value(HKLM, u"Software\\Norve Software\\Norve", u"ProgramFolder", value::sz(u"/opt/x")), 0u);
  EXPECT_EQ(read_or_die(HKLM, u"SOFTWARE\\NORVE SOFTWARE\\norve", u"PROGRAMFOLDER").text(), u"/opt/x");
  // Same path and name in other cases: this updates the existing entry instead of adding a second
  // one.
  ASSERT_EQ(write_value(HKLM, u"SOFTWARE\\norve software\\NORVE", u"programfolder", value::sz(u"/opt/y")), 0u);
  std::vector<std::u16string> keys;
  ASSERT_EQ(enum_subkeys(HKLM, u"software", keys), 0u);
  // Only one subkey despite three spellings, and it keeps the spelling of the first write.
  EXPECT_EQ(keys, std::vector<std::u16string>{u"Norve Software"});
  std::vector<named_value> vals;
  ASSERT_EQ(enum_values(HKLM, u"Software\\Norve Software\\Norve", vals), 0u);
  ASSERT_EQ(vals.size(), 1u);
  EXPECT_EQ(vals[0].name, u"ProgramFolder");
  EXPECT_EQ(vals[0].val.text(), u"/opt/y");

  // Letters beyond ASCII: pairs that must meet, and look-alikes that must stay apart.
  struct {
    const char* written;
    const char* read;
    bool same;
  } cases[] = {
      {"\xC3\x84rger", "\xC3\xA4RGER", true},                 // Ä / ä
      {"\xC5\x81\xC3\xB3\x64\xC5\xBA", "\xC5\x82\xC3\x93\x44\xC5\xB9", true},  // Łódź / łÓDŹ
      {"\xCE\xA3\xCE\xAC", "\xCF\x83\xCE\x86", true},          // Σά / σΆ
      {"\xCE\xA3", "\xCF\x82", true},                          // Σ / final ς
      {"\xD0\x94\xD0\x81", "\xD0\xB4\xD1\x91", true},          // ДЁ / дё
      {"\xC3\x9F", "SS", false},                               // ß is not SS
      {"I", "\xC4\xB1", false},                                // I is not dotless ı
  };
  // Each case writes under its own key, then reads with the other spelling. Matching pairs must be
  // found (0); look-alikes must report 2.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.written);
    // The spelling is used for both key and value name, so case folding is checked at both levels.
    ASSERT_EQ(write_value(HKCU, u"Fold\\" + u16(c.written), u16(c.written), value::dword(1)), 0u);
    value out;
    EXPECT_EQ(read_value(HKCU, u"FOLD\\" + u16(c.read), u16(c.read), out), c.same ? 0u : 2u);
  }
}

TEST_F(RegistryStoreTest, KeyPathsIgnoreEmptyLevelsAndRejectBadArguments) {
  // Leading, doubled and trailing separators are dropped, so this names A\B, and the write also
  // creates A as an intermediate key.
  ASSERT_EQ(write_value(HKLM, u"\\A\\\\B\\", u"x", value::dword(1)), 0u);
  EXPECT_EQ(read_or_die(HKLM, u"A\\B", u"x"), value::dword(1));
  EXPECT_EQ(key_exists(HKLM, u"A"), 0u);

  value out;
  // A hive and a view value that the store does not accept are refused with invalid parameter.
  EXPECT_EQ(read_value(static_cast<hive>(0x80000005u), u"A", u"x", out), win::kInvalidParameter);
  EXPECT_EQ(write_value(HKLM, u"A", u"x", value::dword(1), static_cast<view>(0x0300)), win::kInvalidParameter);
  // One path component may hold at most 255 characters: 256 is refused, 255 accepted.
  EXPECT_EQ(create_key(HKLM, std::u16string(256, u'k')), win::kInvalidParameter);
  EXPECT_EQ(create_key(HKLM, std::u16string(255, u'k')), 0u);
  // Keys go 512 levels deep, as the registry allows, and no deeper: a path costs at most that many
  // levels wherever it is used (creation, export, deletion).
  std::u16string deep = u"Deep";
  // "Deep" plus 511 "\k" parts gives exactly 512 levels.
  for (int i = 1; i < 512; ++i) deep += u"\\k";
  EXPECT_EQ(create_key(HKLM, deep), 0u);
  EXPECT_EQ(write_value(HKLM, deep, u"x", value::dword(1)), 0u);
  EXPECT_EQ(create_key(HKLM, deep + u"\\one-more"), win::kInvalidParameter);
  EXPECT_EQ(write_value(HKLM, deep + u"\\one-more", u"x", value::dword(1)), win::kInvalidParameter);
  // "SOFTWARE" plus the 511 "\k" parts is 512 levels. The 32-bit view inserts WOW6432Node after
  // SOFTWARE, giving 513, so the call is refused.
  EXPECT_EQ(create_key(HKLM, u"SOFTWARE" + deep.substr(4), view::wow64_32), win::kInvalidParameter)
      << "the redirection would make it one level too deep";
  // delete_tree refuses a hive's root, whether given as empty or as separators only, and in the
  // 32-bit view too.
  EXPECT_EQ(delete_tree(HKLM, u""), win::kInvalidParameter);
  EXPECT_EQ(delete_tree(HKLM, u"\\\\"), win::kInvalidParameter);
  EXPECT_EQ(delete_tree(HKCR, u"", view::wow64_32), win::kInvalidParameter);
}

TEST_F(RegistryStoreTest, MissingDatabaseReadsAsMissingAndCreatesNothing) {
  value out;
  std::vector<std::u16string> keys;
  std::vector<named_value> vals;
  // With no database file, reads, enumeration and deletes all report not found and do not create
  // the file.
  EXPECT_EQ(read_value(HKLM, u"SOFTWARE\\X", u"v", out), win::kFileNotFound);
  EXPECT_EQ(key_exists(HKLM, u"SOFTWARE\\X"), win::kFileNotFound);
  EXPECT_EQ(enum_values(HKCU, u"SOFTWARE\\X", vals), win::kFileNotFound);
  EXPECT_EQ(delete_value(HKLM, u"SOFTWARE\\X", u"v"), win::kFileNotFound);
  EXPECT_EQ(delete_tree(HKCU, u"SOFTWARE\\X"), win::kFileNotFound);
  // A hive's root is always there, even before the first write.
  EXPECT_EQ(key_exists(HKLM, u""), 0u);
  EXPECT_EQ(enum_subkeys(HKLM, u"", keys), 0u);
  EXPECT_TRUE(keys.empty());
  // Neither the machine directory nor the user directory appeared, so the failed calls above
  // created nothing on disk.
  EXPECT_FALSE(fs::exists(root_.path("/var")));
  EXPECT_FALSE(fs::exists(root_.path("/home")));
}

TEST_F(RegistryStoreTest, HivesLiveInTheirDatabasesWithTheirModes) {
  EXPECT_EQ(database_path(HKLM), machine_db());
  // Classes root and users resolve to the machine file; only the current user has a separate one.
  EXPECT_EQ(database_path(HKCR), machine_db());
  EXPECT_EQ(database_path(HKU), machine_db());
  EXPECT_EQ(database_path(HKCU), user_db());

  // A 0077 mask would strip group and other bits. The expected 0644 machine file proves the store
  // sets modes itself. 0600 user file and 0700 user directory are checked the same way.
  umask(0077);  // the store sets its modes regardless of the creator's mask
  ASSERT_EQ(write_value(HKLM, u"K", u"v", value::dword(1)), 0u);
  ASSERT_EQ(write_value(HKCR, u"K", u"v", value::dword(2)), 0u);
  ASSERT_EQ(write_value(HKU, u"K", u"v", value::dword(3)), 0u);
  ASSERT_EQ(write_value(HKCU, u"K", u"v", value::dword(4)), 0u);
  // Restored before the stat checks so later file creation in this process uses the usual mask.
  umask(0022);
  struct stat st{};
  ASSERT_EQ(stat(machine_db().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  ASSERT_EQ(stat(user_db().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(fs::path(user_db()).parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // Same key and value name, four separate hives.
  const hive hives[] = {HKLM, HKCR, HKU, HKCU};
  // Hive i was written the value i + 1 in the order above. Distinct values therefore prove each
  // hive keeps its own K\v, although three of them share a file.
  for (uint32_t i = 0; i < 4; ++i) EXPECT_EQ(read_or_die(hives[i], u"K", u"v"), value::dword(i + 1));
}

TEST_F(RegistryStoreTest, ThirtyTwoBitViewRedirectsSoftwareAndClasses) {
  // In the 32-bit view, a path under SOFTWARE is stored under SOFTWARE\WOW6432Node, as the native
  // read below shows.
  ASSERT_EQ(write_value(HKLM, u"SOFTWARE\\Norve Software\\Norve", u"ProgramFolder", value::sz(u"/opt/32"),
                        view::wow64_32),
            0u);
  EXPECT_EQ(read_or_die(HKLM, u"SOFTWARE\\WOW6432Node\\Norve Software\\Norve", u"ProgramFolder").text(), u"/opt/32");

  // The program-folder lookup: default view, then 64-bit, then 32-bit; only the third finds it.
  value out;
  // The native and 64-bit views look at the unredirected path, so both miss.
  EXPECT_EQ(read_value(HKLM, u"SOFTWARE\\Norve Software\\Norve", u"ProgramFolder", out), win::kFileNotFound);
  EXPECT_EQ(read_value(HKLM, u"SOFTWARE\\Norve Software\\Norve", u"ProgramFolder", out, view::wow64_64),
            win::kFileNotFound);
  EXPECT_EQ(read_value(HKLM, u"SOFTWARE\\Norve Software\\Norve", u"ProgramFolder", out, view::wow64_32), 0u);

  // Already redirected paths are not redirected twice; other branches are not redirected at all.
  EXPECT_EQ(key_exists(HKLM, u"SOFTWARE\\Wow6432Node\\Norve Software", view::wow64_32), 0u);
  // Only SOFTWARE is redirected on this hive; SYSTEM\X lands where its path says.
  ASSERT_EQ(write_value(HKLM, u"SYSTEM\\X", u"v", value::dword(1), view::wow64_32), 0u);
  EXPECT_EQ(key_exists(HKLM, u"SYSTEM\\X"), 0u);
  std::vector<std::u16string> keys;
  // Enumeration in the 32-bit view lists the redirected children, not the unredirected ones.
  ASSERT_EQ(enum_subkeys(HKLM, u"SOFTWARE", keys, view::wow64_32), 0u);
  EXPECT_EQ(keys, std::vector<std::u16string>{u"Norve Software"});

  ASSERT_EQ(write_value(HKCR, u"NorvePersistentStorage", u"VeltanEnabled", value::dword(1), view::wow64_32), 0u);
  EXPECT_EQ(read_or_die(HKCR, u"WOW6432Node\\NorvePersistentStorage", u"VeltanEnabled"), value::dword(1));
  EXPECT_EQ(key_exists(HKCR, u"NorvePersistentStorage"), win::kFileNotFound);
}

TEST_F(RegistryStoreTest, DeleteTreeRemovesExactlyTheSubtree) {
  // Siblings whose names extend the deleted key's name (with characters below and above "\") stay.
  const char16_t* keys[] = {u"A\\K", u"A\\K\\C1", u"A\\K\\C1\\D", u"A\\K\\C2", u"A\\K!", u"A\\K0", u"A\\K~",
                            u"A\\KK", u"A\\J"};
  for (auto k : keys) ASSERT_EQ(write_value(HKLM, k, u"v", value::dword(1)), 0u);
  // The same key in classes root shares the file but must survive the deletion below.
  ASSERT_EQ(write_value(HKCR, u"A\\K", u"v", value::dword(1)), 0u);
  // The path is given in lower case; the match folds case.
  ASSERT_EQ(delete_tree(HKLM, u"a\\k"), 0u);
  for (auto k : keys) {
    SCOPED_TRACE(qmo::sys::utf16_to_utf8(k));
    // A key is expected gone only if it is A\K itself or lies below "A\K\"; names that merely
    // start with "A\K" stay.
    bool gone = std::u16string_view(k) == u"A\\K" || std::u16string_view(k).starts_with(u"A\\K\\");
    EXPECT_EQ(key_exists(HKLM, k), gone ? win::kFileNotFound : 0u);
  }
  EXPECT_EQ(key_exists(HKCR, u"A\\K"), 0u);  // another hive of the same file
  // A second delete finds nothing, so the first removed the key itself as well.
  EXPECT_EQ(delete_tree(HKLM, u"A\\K"), win::kFileNotFound);

  // Value names fold case too: "V" removes "v", the second delete finds nothing, and the key
  // stays.
  EXPECT_EQ(delete_value(HKLM, u"A\\J", u"V"), 0u);
  EXPECT_EQ(delete_value(HKLM, u"A\\J", u"v"), win::kFileNotFound);
  EXPECT_EQ(key_exists(HKLM, u"A\\J"), 0u);
}

TEST_F(RegistryStoreTest, EnumerationListsDirectChildrenInCaseInsensitiveOrder) {
  // gamma\deep makes gamma appear as a child while deep, one level further down, must not.
  for (auto k : {u"P\\beta", u"P\\Alpha", u"P\\gamma\\deep", u"P\\Delta"}) ASSERT_EQ(create_key(HKLM, k), 0u);
  for (auto n : {u"b", u"A", u"", u"C"}) ASSERT_EQ(write_value(HKLM, u"P", n, value::dword(0)), 0u);
  std::vector<std::u16string> keys;
  ASSERT_EQ(enum_subkeys(HKLM, u"P", keys), 0u);
  // Sorted by folded name: plain code-unit order would put Alpha and Delta before beta.
  EXPECT_EQ(keys, (std::vector<std::u16string>{u"Alpha", u"beta", u"Delta", u"gamma"}));
  std::vector<named_value> vals;
  ASSERT_EQ(enum_values(HKLM, u"P", vals), 0u);
  std::vector<std::u16string> names;
  for (auto& v : vals) names.push_back(v.name);
  // The empty-named default value sorts first, then by folded name.
  EXPECT_EQ(names, (std::vector<std::u16string>{u"", u"A", u"b", u"C"}));
  ASSERT_EQ(enum_values(HKLM, u"P\\Alpha", vals), 0u);
  EXPECT_TRUE(vals.empty());
  EXPECT_EQ(enum_subkeys(HKLM, u"Q", keys), win::kFileNotFound);
  EXPECT_EQ(enum_values(HKLM, u"Q", vals), win::kFileNotFound);
}

TEST_F(RegistryStoreTest, CopyTreeMergesRecursivelyAcrossDatabases) {
  // The source lives in the user database and the destination in the machine database, so the copy
  // crosses files.
  ASSERT_EQ(write_value(HKCU, u"Src", u"top", value::dword(1)), 0u);
  ASSERT_EQ(write_value(HKCU, u"Src\\Sub\\Deeper", u"deep", value::sz(u"d")), 0u);
  ASSERT_EQ(write_value(HKLM, u"Dst", u"top", value::dword(99)), 0u);
  ASSERT_EQ(write_value(HKLM, u"Dst", u"kept", value::dword(5)), 0u);

  // Copy merges: destination values with a source twin are overwritten (top 99 becomes 1), others
  // stay (kept).
  ASSERT_EQ(copy_tree(HKCU, u"Src", HKLM, u"Dst"), 0u);
  EXPECT_EQ(read_or_die(HKLM, u"Dst", u"top"), value::dword(1));
  EXPECT_EQ(read_or_die(HKLM, u"Dst", u"kept"), value::dword(5));
  EXPECT_EQ(read_or_die(HKLM, u"Dst\\Sub\\Deeper", u"deep").text(), u"d");
  std::vector<std::u16string> keys;
  // Case differs from the copied key's spelling; the lookup still finds Sub and its single child.
  ASSERT_EQ(enum_subkeys(HKLM, u"Dst\\sub", keys), 0u);
  EXPECT_EQ(keys, std::vector<std::u16string>{u"Deeper"});

  // Within one file, and into a sibling whose name starts like the source.
  ASSERT_EQ(copy_tree(HKLM, u"Dst", HKLM, u"Dst2"), 0u);
  // Dst2 begins with "Dst" but is not inside it, so the copy is allowed.
  EXPECT_EQ(read_or_die(HKLM, u"Dst2\\Sub\\Deeper", u"deep").text(), u"d");

  // A destination inside the source, or the source itself in another case, is refused.
  EXPECT_EQ(copy_tree(HKLM, u"Dst", HKLM, u"DST\\Sub\\Inner"), win::kInvalidParameter);
  EXPECT_EQ(copy_tree(HKLM, u"Dst", HKLM, u"dst"), win::kInvalidParameter);
  // A missing source reports not found and creates no destination key.
  EXPECT_EQ(copy_tree(HKLM, u"Missing", HKLM, u"Other"), win::kFileNotFound);
  EXPECT_EQ(key_exists(HKLM, u"Other"), win::kFileNotFound);
}

TEST_F(RegistryStoreTest, TransactionCommitsOrRollsBackEverything) {
  {
    // Without commit, leaving scope rolls back. The transaction covers the whole machine file, so
    // the classes-root write is undone too.
    transaction t(HKLM);
    ASSERT_EQ(t.status(), 0u);
    ASSERT_EQ(write_value(HKLM, u"T", u"a", value::dword(1)), 0u);
    ASSERT_EQ(write_value(HKCR, u"T", u"b", value::dword(2)), 0u);  // same file: inside it too
  }
  value out;
  EXPECT_EQ(read_value(HKLM, u"T", u"a", out), win::kFileNotFound);
  EXPECT_EQ(read_value(HKCR, u"T", u"b", out), win::kFileNotFound);
  {
    transaction t(HKLM);
    ASSERT_EQ(write_value(HKLM, u"T", u"a", value::dword(1)), 0u);
    {
      // An inner transaction left uncommitted undoes only its own write; the outer one carries on.
      transaction inner(HKLM);
      ASSERT_EQ(inner.status(), 0u);
      ASSERT_EQ(write_value(HKLM, u"T", u"undone", value::dword(3)), 0u);
    }
    {
      transaction inner(HKLM);
      ASSERT_EQ(write_value(HKLM, u"T", u"kept", value::dword(4)), 0u);
      // A committed inner transaction keeps its write pending until the outer one commits.
      EXPECT_EQ(inner.commit(), 0u);
    }
    EXPECT_EQ(t.commit(), 0u);
    // Committing the same transaction twice is refused.
    EXPECT_EQ(t.commit(), win::kInvalidParameter);
  }
  EXPECT_EQ(read_or_die(HKLM, u"T", u"a"), value::dword(1));
  EXPECT_EQ(read_or_die(HKLM, u"T", u"kept"), value::dword(4));
  EXPECT_EQ(read_value(HKLM, u"T", u"undone", out), win::kFileNotFound);
}

TEST_F(RegistryStoreTest, OtherThreadsWaitForATransactionOrReportBusy) {
  ASSERT_EQ(create_key(HKLM, u"T"), 0u);
  // The open transaction holds the write lock on the machine file until commit or destruction.
  transaction t(HKLM);
  ASSERT_EQ(t.status(), 0u);
  ASSERT_EQ(write_value(HKLM, u"T", u"mine", value::dword(1)), 0u);

  // A short wait so the other thread gives up quickly instead of waiting 30 s.
  set_busy_timeout(100);
  uint32_t busy_rc = 0, read_rc = 0;
  std::thread([&] {
    value out;
    read_rc = read_value(HKLM, u"T", u"mine", out);  // readers see the last commit, not wait
    busy_rc = write_value(HKLM, u"T", u"theirs", value::dword(2));
  }).join();
  // The reader saw the last commit, which does not have "mine" yet.
  EXPECT_EQ(read_rc, win::kFileNotFound);
  EXPECT_EQ(busy_rc, win::kBusy);

  set_busy_timeout(30000);
  uint32_t waited_rc = 1;
  std::thread other([&] { waited_rc = write_value(HKLM, u"T", u"theirs", value::dword(2)); });
  // Gives the thread time to start waiting on the lock before the commit releases it.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(t.commit(), 0u);
  other.join();
  // The waiting write succeeded once the lock was free, and both values are present.
  EXPECT_EQ(waited_rc, 0u);
  EXPECT_EQ(read_or_die(HKLM, u"T", u"mine"), value::dword(1));
  EXPECT_EQ(read_or_die(HKLM, u"T", u"theirs"), value::dword(2));
}

TEST_F(RegistryStoreTest, DamagedDatabaseIsReportedAndLeftAlone) {
  struct {
    const char* name;
    std::string content;
  } cases[] = {
      {"garbage", std::string(8192, '\x5a')},
      {"truncated header", std::string("SQLite format 3\0garbage", 23)},
  };
  // Both contents are rejected: pure filler, and a file that starts with the SQLite header string
  // but is cut off after 23 bytes.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Drops open connections so this case opens the file just written, not one kept from the
    // previous case.
    qmo::sys::reg::close_all();
    root_.write_file("/var/lib/pelbase/registry.db", c.content);
    value out;
    std::vector<std::u16string> keys;
    EXPECT_EQ(read_value(HKLM, u"SOFTWARE\\X", u"v", out), win::kRegistryCorrupt);
    EXPECT_EQ(write_value(HKLM, u"SOFTWARE\\X", u"v", value::dword(1)), win::kRegistryCorrupt);
    EXPECT_EQ(create_key(HKCR, u"X"), win::kRegistryCorrupt);
    EXPECT_EQ(enum_subkeys(HKLM, u"", keys), win::kRegistryCorrupt);
    transaction t(HKLM);
    EXPECT_EQ(t.status(), win::kRegistryCorrupt);
    // Every call failed without changing the file or creating a write-ahead log beside it.
    EXPECT_EQ(qmo::test::read_file(machine_db()), c.content);
    EXPECT_FALSE(fs::exists(machine_db() + "-wal"));
  }
}

TEST_F(RegistryStoreTest, ForeignSqliteFileIsNotTakenOver) {
  // A valid SQLite file that is not ours: make one with the store itself, then stamp another id.
  ASSERT_EQ(write_value(HKLM, u"K", u"v", value::dword(1)), 0u);
  // Closes connections so the bytes read next are complete on disk and no open connection keeps
  // using them.
  close_all();
  std::string bytes = qmo::test::read_file(machine_db());
  ASSERT_GT(bytes.size(), 100u);
  // Offset 68 of the SQLite header holds the application id. The flipped bits keep the file valid
  // SQLite but no longer marked as the store's.
  bytes[68] ^= 0x55;  // the application id in the file header
  root_.write_file("/var/lib/pelbase/registry.db", bytes);
  // The write is refused and the file's bytes stay as they were.
  EXPECT_EQ(write_value(HKLM, u"K", u"w", value::dword(2)), win::kRegistryCorrupt);
  EXPECT_EQ(qmo::test::read_file(machine_db()), bytes);
}

TEST_F(RegistryStoreTest, UnopenableDatabaseGivesAccessDenied) {
  // A directory in the file's place cannot be opened as a database; the store reports access
  // denied and leaves it.
  fs::create_directories(machine_db());  // a folder where the file should be
  value out;
  EXPECT_EQ(read_value(HKLM, u"K", u"v", out), win::kAccessDenied);
  EXPECT_EQ(write_value(HKLM, u"K", u"v", value::dword(1)), win::kAccessDenied);
  EXPECT_TRUE(fs::is_directory(machine_db()));
}

TEST_F(RegistryStoreTest, MachineRootChangeIsSeenWithoutClosing) {
  ASSERT_EQ(write_value(HKLM, u"K", u"v", value::dword(1)), 0u);
  {
    // The new TempRoot has no K, so the read must miss even though the store was open on the first
    // root.
    qmo::test::TempRoot other;  // switches PELBASE_ROOT
    value out;
    EXPECT_EQ(read_value(HKLM, u"K", u"v", out), win::kFileNotFound);
    {
      // Switching back without close_all must still reach the first root's database.
      qmo::sys::ScopedMachineRoot back(root_.path());  // no close_all on this switch
      EXPECT_EQ(read_or_die(HKLM, u"K", u"v"), value::dword(1));
    }
    // This write goes to the other root, so the first root still holds 1 afterwards.
    ASSERT_EQ(write_value(HKLM, u"K", u"v", value::dword(2)), 0u);
  }
  EXPECT_EQ(read_or_die(HKLM, u"K", u"v"), value::dword(1));
}

// ---- Several processes ----

QMO_TEST_CHILD(reg_writer) {
  // argv: prefix count
  if (argc < 2) return 2;
  // argv holds only the arguments after the child's name: the prefix, then the count.
  std::u16string prefix = qmo::sys::utf8_to_utf16(argv[0]);
  int count = std::atoi(argv[1]);
  for (int i = 0; i < count; ++i) {
    std::u16string name = prefix + qmo::sys::utf8_to_utf16(std::to_string(i));
    // Every value in its own key as well, so that key creation races too.
    if (write_value(HKLM, u"SOFTWARE\\Shared\\" + name, name, value::dword(static_cast<uint32_t>(i))) != 0)
      return 10;
    // Exit codes 10 and 11 tell which of the two writes failed.
    if (write_value(HKLM, u"SOFTWARE\\Shared", name, value::dword(static_cast<uint32_t>(i))) != 0) return 11;
  }
  return 0;
}

QMO_TEST_CHILD(reg_crash_after_commit) {
  // Committed on its own, outside any transaction, before the process dies.
  if (write_value(HKLM, u"Crash", u"committed", value::dword(7)) != 0) return 10;
  {
    transaction t(HKLM);
    if (write_value(HKLM, u"Crash", u"uncommitted", value::dword(8)) != 0) return 11;
    // SIGKILL ends the process inside the transaction, so its destructor never runs; 12 is
    // returned only if the signal somehow returned.
    raise(SIGKILL);
  }
  return 12;
}

QMO_TEST_CHILD(reg_hold_lock) {
  // argv: marker file, milliseconds
  if (argc < 2) return 2;
  transaction t(HKLM);
  // The write inside the transaction takes the write lock before the marker tells the parent so.
  if (t.status() || write_value(HKLM, u"Held", u"v", value::dword(1))) return 10;
  std::ofstream(argv[0]) << "locked";
  std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(argv[1])));
  // Returning without commit makes the transaction roll back as it is destroyed, so Held\v never
  // becomes visible.
  return 0;  // leaves without commit
}

TEST_F(RegistryStoreTest, TwoProcessesWritingAtOnceLoseNothing) {
  int rc_a = -1, rc_b = -1;
  // Each child writes 500 values, each into a new key and into the shared key, so key creation and
  // value writes race between processes.
  std::thread a([&] { rc_a = qmo::test::run_program(qmo::test::child_command("reg_writer", {"a", "500"})); });
  std::thread b([&] { rc_b = qmo::test::run_program(qmo::test::child_command("reg_writer", {"b", "500"})); });
  a.join();
  b.join();
  ASSERT_EQ(rc_a, 0);
  ASSERT_EQ(rc_b, 0);
  std::vector<named_value> vals;
  ASSERT_EQ(enum_values(HKLM, u"SOFTWARE\\Shared", vals), 0u);
  // Two children × 500 gives 1000 values and 1000 subkeys; any lost write shows as a smaller
  // count.
  EXPECT_EQ(vals.size(), 1000u);
  std::vector<std::u16string> keys;
  ASSERT_EQ(enum_subkeys(HKLM, u"SOFTWARE\\Shared", keys), 0u);
  EXPECT_EQ(keys.size(), 1000u);
  // Spot-checks every 37th index from both children instead of all 1000.
  for (int i = 0; i < 500; i += 37) {
    for (const char* p : {"a", "b"}) {
      std::u16string name = u16(p + std::to_string(i));
      EXPECT_EQ(read_or_die(HKLM, u"SOFTWARE\\Shared\\" + name, name), value::dword(static_cast<uint32_t>(i)));
    }
  }
}

TEST_F(RegistryStoreTest, CommittedWriteSurvivesAKilledProcess) {
  // A child killed by a signal is reported as 128 plus the signal number.
  EXPECT_EQ(qmo::test::run_program(qmo::test::child_command("reg_crash_after_commit")), 128 + SIGKILL);
  EXPECT_EQ(read_or_die(HKLM, u"Crash", u"committed"), value::dword(7));
  value out;
  EXPECT_EQ(read_value(HKLM, u"Crash", u"uncommitted", out), win::kFileNotFound);
  // The write succeeds, so the killed transaction left no lock behind.
  EXPECT_EQ(write_value(HKLM, u"Crash", u"after", value::dword(9)), 0u);  // no lock left behind
}

TEST_F(RegistryStoreTest, WriterReportsBusyWhileAnotherProcessHoldsTheLock) {
  ASSERT_EQ(create_key(HKLM, u"Held"), 0u);
  std::string marker = root_.path("/locked");
  int child_rc = -1;
  std::thread child([&] {
    child_rc = qmo::test::run_program(qmo::test::child_command("reg_hold_lock", {marker, "1500"}));
  });
  // Waits up to 5 s (500 × 10 ms) for the child to report that it holds the lock.
  for (int i = 0; i < 500 && !fs::exists(marker); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(fs::exists(marker));
  // 200 ms is much shorter than the child's 1500 ms hold, so this write must give up busy.
  set_busy_timeout(200);
  EXPECT_EQ(write_value(HKLM, u"Held", u"mine", value::dword(2)), win::kBusy);
  set_busy_timeout(30000);
  // With a 30 s wait, the write outlasts the child's hold and succeeds.
  EXPECT_EQ(write_value(HKLM, u"Held", u"mine", value::dword(2)), 0u);  // waits for the child
  child.join();
  EXPECT_EQ(child_rc, 0);
  value out;
  // The child left without commit, so its value was rolled back.
  EXPECT_EQ(read_value(HKLM, u"Held", u"v", out), win::kFileNotFound);  // the child never committed
}

// The machine database belongs to root and is 0644; the suite's user processes read it, with or
// without the service holding it open at the time.
TEST_F(RegistryStoreTest, UserReadsTheMachineHiveWithAndWithoutAWriterOpen) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  // Other users need to traverse the temporary root to reach the machine database.
  ASSERT_EQ(chmod(root_.path().c_str(), 0755), 0);
  const auto read_as_user = [](uint32_t expected) {
    return qmo::test::run_in_child([expected] {
      close_all();
      // Drops to an unprivileged group and user; 90 reports that this failed.
      if (setgid(65534) != 0 || setuid(65534) != 0) return 90;
      value out;
      const uint32_t rc = read_value(HKLM, u"SOFTWARE\\Shared", u"v", out);
      // A failure code is folded into 1..64 so it fits an exit status and can never read as
      // success.
      if (rc != 0) return static_cast<int>(rc % 64) + 1;
      if (out != value::dword(expected)) return 80;
      // The file is 0644 and owned by root, so the same user must be refused a write.
      if (write_value(HKLM, u"SOFTWARE\\Shared", u"v", value::dword(0)) != win::kAccessDenied) return 81;
      return 0;
    });
  };
  // Written and closed by a process that has ended: nobody holds the database open.
  ASSERT_EQ(qmo::test::run_in_child([] {
              // Written and closed in a child that then ends, so no connection to the file stays
              // open.
              const uint32_t rc = write_value(HKLM, u"SOFTWARE\\Shared", u"v", value::dword(1));
              close_all();  // as a process that ends normally does
              return static_cast<int>(rc);
            }),
            0);
  EXPECT_EQ(read_as_user(1), 0) << "with no writer open";

  // This process writes again and keeps its connection: the reader sees the newest commit.
  ASSERT_EQ(write_value(HKLM, u"SOFTWARE\\Shared", u"v", value::dword(2)), 0u);
  EXPECT_EQ(read_as_user(2), 0) << "with the writer open";
  ASSERT_EQ(write_value(HKLM, u"SOFTWARE\\Shared", u"v", value::dword(3)), 0u);
  EXPECT_EQ(read_as_user(3), 0) << "after another commit";
}

// ---- Reads answered from the cache stay coherent ----

// One change made by another process; the parent's next read must show it, though it read the
// same names just before.
QMO_TEST_CHILD(reg_change) {
  if (argc < 1) return 2;
  const std::string op = argv[0];
  // 99 is returned for an operation name that matches none below.
  uint32_t rc = 99;
  if (op == "set") {
    rc = write_value(HKLM, u"Watched", u"v", value::dword(2));
  } else if (op == "retype") {
    rc = write_value(HKLM, u"Watched", u"v", value::sz(u"two"));
  } else if (op == "create") {
    rc = write_value(HKLM, u"Watched", u"absent", value::dword(5));
  } else if (op == "delete-value") {
    rc = delete_value(HKLM, u"Watched", u"v");
  } else if (op == "delete-key") {
    rc = delete_tree(HKLM, u"Watched");
  } else if (op == "move-key") {
    rc = copy_tree(HKLM, u"Watched", HKLM, u"Moved");
    // A move is a copy followed by deleting the source, two separate writes.
    if (!rc) rc = delete_tree(HKLM, u"Watched");
  } else if (op == "import") {
    // Imports registry text that sets v to 3 and adds the value "absent".
    rc = import_bytes("Windows Registry Editor Version 5.00\r\n\r\n[HKEY_LOCAL_MACHINE\\Watched]\r\n"
                      "\"v\"=dword:00000003\r\n\"absent\"=\"now\"\r\n");
  } else if (op == "transaction") {
    transaction t(HKLM);
    rc = t.status();
    if (!rc) rc = write_value(HKLM, u"Watched", u"v", value::dword(4));
    if (!rc) rc = write_value(HKCR, u"Watched", u"c", value::dword(4));
    if (!rc) rc = t.commit();
  } else if (op == "rollback") {
    // Never committed: the write of 9 is rolled back as t is destroyed, and the exit code is the
    // status 0.
    transaction t(HKLM);
    rc = t.status();
    if (!rc) rc = write_value(HKLM, u"Watched", u"v", value::dword(9));
  }
  return static_cast<int>(rc);
}

TEST_F(RegistryStoreTest, ReadAfterAnotherProcessChangedTheStoreSeesTheChange) {
  struct expect {
    hive h;
    const char16_t* key;
    const char16_t* name;
    uint32_t rc;
    value val;
  };
  // A default value stands in where the read must fail and out is not compared.
  const value none;
  struct {
    const char* op;
    std::vector<expect> after;
  } cases[] = {
      {"set", {{HKLM, u"Watched", u"v", 0, value::dword(2)}}},
      {"retype", {{HKLM, u"Watched", u"v", 0, value::sz(u"two")}}},
      {"create", {{HKLM, u"Watched", u"absent", 0, value::dword(5)}}},
      {"delete-value", {{HKLM, u"Watched", u"v", win::kFileNotFound, none}}},
      {"delete-key", {{HKLM, u"Watched", u"v", win::kFileNotFound, none}}},
      {"move-key",
       {{HKLM, u"Watched", u"v", win::kFileNotFound, none}, {HKLM, u"Moved", u"v", 0, value::dword(1)}}},
      {"import", {{HKLM, u"Watched", u"v", 0, value::dword(3)}, {HKLM, u"watched", u"ABSENT", 0, value::sz(u"now")}}},
      {"transaction", {{HKLM, u"Watched", u"v", 0, value::dword(4)}, {HKCR, u"Watched", u"c", 0, value::dword(4)}}},
      {"rollback", {{HKLM, u"Watched", u"v", 0, value::dword(1)}}},
  };
  // Cleanup may find nothing to delete, so success and not found are both accepted.
  const auto gone = [](uint32_t rc) { return rc == 0 || rc == win::kFileNotFound; };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.op);
    ASSERT_TRUE(gone(delete_tree(HKLM, u"Moved")));
    ASSERT_TRUE(gone(delete_tree(HKCR, u"Watched")));
    ASSERT_TRUE(gone(delete_tree(HKLM, u"Watched")));
    // Every case starts with only Watched\v = 1.
    ASSERT_EQ(write_value(HKLM, u"Watched", u"v", value::dword(1)), 0u);
    // Every name read twice, so that the second answer came from wherever reads are kept.
    for (int i = 0; i < 2; ++i)
      for (const auto& e : c.after) {
        value out;
        (void)read_value(e.h, e.key, e.name, out);
      }
    // The child changes the store from another process; the parent's next reads must not return
    // what it read just before.
    ASSERT_EQ(qmo::test::run_program(qmo::test::child_command("reg_change", {c.op})), 0);
    for (const auto& e : c.after) {
      SCOPED_TRACE(qmo::sys::utf16_to_utf8(std::u16string(e.key) + u"\\" + e.name));
      value out;
      EXPECT_EQ(read_value(e.h, e.key, e.name, out), e.rc);
      // The case "rollback" expects the original 1, showing an uncommitted change is not seen
      // either.
      if (e.rc == 0) EXPECT_EQ(out, e.val);
    }
  }
}

TEST_F(RegistryStoreTest, ReadsInsideATransactionSeeItsWorkAndOtherThreadsDoNot) {
  ASSERT_EQ(write_value(HKLM, u"T", u"v", value::dword(1)), 0u);
  EXPECT_EQ(read_or_die(HKLM, u"T", u"v"), value::dword(1));
  const auto other_thread_reads = [] {
    value out;
    // The read runs on a fresh thread, which does not share the transaction of the thread that
    // opened it.
    std::thread([&] { EXPECT_EQ(read_value(HKLM, u"T", u"v", out), 0u); }).join();
    return out;
  };
  EXPECT_EQ(other_thread_reads(), value::dword(1));
  {
    transaction t(HKLM);
    ASSERT_EQ(write_value(HKLM, u"T", u"v", value::dword(2)), 0u);
    // Inside its transaction, this thread reads its own uncommitted write, while the other thread
    // still sees the last commit.
    EXPECT_EQ(read_or_die(HKLM, u"T", u"v"), value::dword(2));
    EXPECT_EQ(other_thread_reads(), value::dword(1));
  }
  // Leaving scope without commit restores 1 for this thread too.
  EXPECT_EQ(read_or_die(HKLM, u"T", u"v"), value::dword(1));  // rolled back
  {
    transaction t(HKLM);
    ASSERT_EQ(write_value(HKLM, u"T", u"v", value::dword(3)), 0u);
    ASSERT_EQ(t.commit(), 0u);
  }
  EXPECT_EQ(read_or_die(HKLM, u"T", u"v"), value::dword(3));
  EXPECT_EQ(other_thread_reads(), value::dword(3));
}

// A read that starts after a write returned shows that write or a later one, in every thread.
TEST_F(RegistryStoreTest, ThreadsReadingWhileAnotherWritesNeverGoBack) {
  ASSERT_EQ(write_value(HKLM, u"Counter", u"n", value::dword(0)), 0u);
  constexpr uint32_t kWrites = 150;
  std::atomic<uint32_t> written{0};
  std::atomic<bool> failed{false};
  std::vector<std::thread> readers;
  for (int r = 0; r < 2; ++r) {
    readers.emplace_back([&] {
      uint32_t last = 0;
      while (!failed) {
        // floor is loaded before the read starts, so the value read must be at least floor and no
        // older than this reader's last read.
        const uint32_t floor = written.load();
        value out;
        if (read_value(HKLM, u"Counter", u"n", out) != 0 || !out.dword_value()) {
          failed = true;
          break;
        }
        const uint32_t seen = *out.dword_value();
        if (seen < floor || seen < last) {
          ADD_FAILURE() << "read " << seen << " after " << floor << " was written and " << last << " was read";
          failed = true;
        }
        last = seen;
        // Stops after a read that began once all writes had returned.
        if (floor == kWrites) break;
      }
    });
  }
  // The writer stops early once any reader has failed.
  for (uint32_t i = 1; i <= kWrites && !failed; ++i) {
    if (write_value(HKLM, u"Counter", u"n", value::dword(i)) != 0) {
      ADD_FAILURE() << "write " << i << " failed";
      failed = true;
    }
    // Published only after write_value returns, so floor never counts a write still in progress.
    written = i;
  }
  for (auto& t : readers) t.join();
  EXPECT_FALSE(failed);
}

// SQL run on the database file directly bypasses the change counter: the store says such a write is
// seen once the library writes anything, or after the cache lifetime.
TEST_F(RegistryStoreTest, WriteThatBypassesTheLibraryIsSeenAfterALibraryWriteOrTheLifetime) {
  ASSERT_EQ(write_value(HKLM, u"Outside", u"v", value::dword(1)), 0u);
  const auto write_directly = [this](uint32_t n) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2(machine_db().c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    // n must be a single digit so the literal stays four bytes: n = 2 gives 02 00 00 00, the
    // little-endian DWORD 2.
    const std::string sql = "UPDATE vals SET data=X'0" + std::to_string(n) + "000000' WHERE fold=X'0076'";
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    // Exactly one row must match; otherwise the direct write missed the value.
    EXPECT_EQ(sqlite3_changes(db), 1);
    sqlite3_close(db);
  };
  // A long lifetime, so only a library write can make the parent drop its cached answer.
  set_read_cache_lifetime(3600 * 1000);
  EXPECT_EQ(read_or_die(HKLM, u"Outside", u"v"), value::dword(1));
  write_directly(2);
  // Still the cached answer: this is what makes the other coherence tests meaningful.
  EXPECT_EQ(read_or_die(HKLM, u"Outside", u"v"), value::dword(1));
  // The child writes through the library, and afterwards the parent sees the direct write too.
  ASSERT_EQ(qmo::test::run_program(qmo::test::child_command("reg_change", {"create"})), 0);
  EXPECT_EQ(read_or_die(HKLM, u"Outside", u"v"), value::dword(2));

  // With a 20 lifetime, polling up to 1000 times at 5 ms must see the direct write once the cached
  // answer expires.
  set_read_cache_lifetime(20);
  write_directly(3);
  value out;
  for (int i = 0; i < 1000 && !(read_value(HKLM, u"Outside", u"v", out) == 0 && out == value::dword(3)); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(out, value::dword(3));

  set_read_cache_lifetime(0);  // off: every read goes to the database
  write_directly(4);
  // With the lifetime at zero, the very next read shows the direct write.
  EXPECT_EQ(read_or_die(HKLM, u"Outside", u"v"), value::dword(4));
}
