/*
 * Tests the product layer: brand identity from a product id, registry subkeys and folders,
 * placeholder and environment expansion, temporary file names, install GUIDs, installer state,
 * installed components and product-info version parsing. Each test builds a qmo::test::TempRoot
 * that supplies the registry values and the file tree the lookups read, and common app data
 * resolves to its /var/lib. Failures surface as error or fatal, each carrying a code and a
 * message. The find_ variants return a result with has_value, code and message instead of
 * throwing. Identity and the framework flag come from own_identity, and many lookups use its
 * product id, so fixtures register folders under that id's subkey.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <tuple>

#include "base/exceptions.h"
#include "base/product.h"
#include "base/text.h"
#include "build_config.h"
#include "common/test_support.h"
#include "pelbase/product.h"
#include "sys/registry/registry_store.h"

namespace fs = std::filesystem;
namespace reg = qmo::sys::reg;
namespace product = qmo::product;
using qmo::to_narrow;
using qmo::to_wide;
using qmo::exceptions::error;
using qmo::exceptions::fatal;

namespace {

const std::u16string kNorveKey = u"SOFTWARE\\Norve Software\\Norve";
const std::u16string kSetupKey = u"Software\\ORMEK Software\\Norve";

// Sets an environment variable for the scope of the object.
class ScopedEnv {
 public:
  // The previous value, if any, is saved before the change. A null value unsets the variable
  // instead of setting it to empty.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      setenv(name, value, 1);
    else
      unsetenv(name);
  }
  // Restores the saved value, or removes the variable when none existed, so tests do not leak
  // environment changes.
  ~ScopedEnv() {
    if (old_)
      setenv(name_.c_str(), old_->c_str(), 1);
    else
      unsetenv(name_.c_str());
  }

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Passes only if fn throws E with exactly this code and message. Returning normally adds a
// failure, and an exception of another type propagates and fails the test.
template <typename E, typename Fn>
void expect_throw(Fn&& fn, int32_t code, const std::string& message) {
  try {
    fn();
    ADD_FAILURE() << "no exception, expected: " << message;
  } catch (const E& e) {
    EXPECT_EQ(e.code(), code);
    EXPECT_EQ(e.message(), message);
  }
}

void put(reg::hive h, const std::u16string& key, const std::u16string& name, const reg::value& v,
         reg::view view = reg::view::native) {
  // ASSERT in a void helper returns only from the helper, so a failed write is reported and the
  // calling test goes on.
  ASSERT_EQ(reg::write_value(h, key, name, v, view), 0u);
}

std::string common_app_data(const qmo::test::TempRoot& root) { return root.path("/var/lib"); }

}  // namespace

// The last two rows take their own product id, folder and settings file from brand 2, while
// keeping the persistent storage key of brand 1.
TEST(ProductIdentity, BrandTableAndDerivedNames) {
  struct Case {
    const char16_t* id;
    int32_t brand;
    const char* company;
    const char* short_company;
    const char* legal;
    const char* prefix;
    int32_t index;
    const char* own_id;
    const char* folder;
    const char* settings;
    const char* persistent;
  } cases[] = {
      {u"norve-av", 1, "Norve Software", "Norve", "Norve Software", "qmo", 0, "norve-av", "Norve", "norve5.ini",
       "NorvePersistentStorage"},
      {u"qel-av", 2, "QEL", "QEL", "QEL Technologies", "qel", 1, "qel-av", "Antivirus", "settings.ini",
       "QelPersistentStorage"},
      {u"lunet-veltan", 3, "Lunet", "Lunet", "Lunet", "lnu", 2, "qel-av", "Antivirus", "settings.ini",
       "NorvePersistentStorage"},
      {u"ostrale-x", 4, "Ostrale", "Ostrale", "Ostrale", "ost", 0, "qel-av", "Antivirus", "settings.ini",
       "NorvePersistentStorage"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(to_narrow(std::u16string(c.id)));
    const product::identity id = product::identity_from_product_id(c.id);
    EXPECT_EQ(id.brand, c.brand);
    EXPECT_EQ(id.product_id, c.id);
    EXPECT_EQ(to_narrow(id.company_name), c.company);
    EXPECT_EQ(to_narrow(id.short_company_name), c.short_company);
    EXPECT_EQ(to_narrow(id.legal_company_name), c.legal);
    EXPECT_EQ(to_narrow(id.code_prefix), c.prefix);
    // Brand 4 has index 0, so the index is not the brand number minus one.
    EXPECT_EQ(id.brand_index, c.index);
    EXPECT_FALSE(id.framework_in_use);
    EXPECT_EQ(to_narrow(product::own_product_id(id.brand)), c.own_id);
    EXPECT_EQ(to_narrow(product::product_folder_name(id.brand)), c.folder);
    EXPECT_EQ(to_narrow(product::settings_file_name(id.brand)), c.settings);
    EXPECT_EQ(to_narrow(product::persistent_storage_key(id.brand)), c.persistent);
  }
}

TEST(ProductIdentity, UnknownBrandIsRefused) {
  // The brand word must match exactly: no "-", another case, or a prefix of a word are all refused.
  for (const char16_t* id : {u"norve", u"", u"Norve-av", u"nor-av", u"-av", u"acme-av"}) {
    SCOPED_TRACE(to_narrow(std::u16string(id)));
    // Refusal is fatal with code 0, and the message quotes the id.
    expect_throw<fatal>([&] { (void)product::identity_from_product_id(id); }, 0,
                        "Unable to deduce brand from product identifier '" + to_narrow(std::u16string(id)) + "'!");
  }
}

TEST(ProductIdentity, OwnIdentityComesFromTheVersionNote) {
  qmo::test::TempRoot root;
  const product::identity& id = product::own_identity();
  EXPECT_EQ(to_narrow(id.product_id), PELBASE_PRODUCT_ID);
  EXPECT_EQ(to_narrow(id.company_name), PELBASE_COMPANY_NAME);
  EXPECT_FALSE(id.framework_in_use);
  // own_identity returns a reference to one object, so both calls give the same address.
  EXPECT_EQ(&product::own_identity(), &id);  // built once
  EXPECT_EQ(to_narrow(product::company_registry_subkey()), std::string("SOFTWARE\\") + PELBASE_COMPANY_NAME);
}

TEST(ProductIdentity, FrameworkFlagNeedsADwordOfOne) {
  struct Case {
    const char* name;
    std::optional<reg::value> value;
    bool in_use;
  } cases[] = {
      {"missing", std::nullopt, false},
      {"dword 1", reg::value::dword(1), true},
      {"dword 2", reg::value::dword(2), false},
      {"text 1", reg::value::sz(u"1"), false},
      {"qword 1", reg::value::qword(1), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    qmo::test::TempRoot root;
    const product::identity expected = product::identity_from_product_id(to_wide(PELBASE_PRODUCT_ID));
    // The flag lives under classes root, in a key named by the short company name followed by
    // "PersistentStorage". Only a dword equal to 1 sets it, and text "1", qword 1 and dword 2 all
    // leave it false.
    if (c.value) put(reg::hive::classes_root, expected.short_company_name + u"PersistentStorage", u"VeltanEnabled", *c.value);
    // Each case has a fresh root, and the expectation requires own_identity to reflect that root's
    // value.
    EXPECT_EQ(product::own_identity().framework_in_use, c.in_use);
  }
}

TEST(ProductRegistry, SubkeysOfTheProductTable) {
  struct Case {
    const char16_t* id;
    const char16_t* subkey;
  } cases[] = {
      {u"norve-av", u"SOFTWARE\\Norve Software\\Norve"},
      {u"qel-av", u"SOFTWARE\\QEL\\Antivirus"},
      {u"norve-veltan", u"SYSTEM\\Software\\Norve Software\\Veltan"},
      {u"qel-veltan", u"SYSTEM\\Software\\QEL\\Veltan"},
      {u"lunet-veltan", u"SYSTEM\\Software\\Lunet\\Veltan"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(to_narrow(std::u16string(c.id)));
    // The framework-style ids map under "SYSTEM\\Software", the others under "SOFTWARE".
    EXPECT_EQ(product::registry_subkey(c.id), c.subkey);
    EXPECT_TRUE(product::is_known_product(c.id));
  }
  EXPECT_FALSE(product::is_known_product(u"lunet-av"));
  // An id missing from the table is not known, and asking for its subkey is fatal with code 0.
  expect_throw<fatal>([] { (void)product::registry_subkey(u"lunet-av"); }, 0,
                      "Unable to determine registry subkey for product 'lunet-av'!");
}

TEST(ProductFolders, ProgramFolderFromAnyOfTheThreeViews) {
  struct Case {
    const char* name;
    std::optional<reg::view> view;
  } cases[] = {{"native view", reg::view::native}, {"64-bit view", reg::view::wow64_64},
               {"32-bit view only", reg::view::wow64_32}, {"nowhere", std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    qmo::test::TempRoot root;
    if (c.view) {
      // The same key written in only one view is still found, because the lookup tries all three
      // views.
      put(reg::hive::local_machine, kNorveKey, u"ProgramFolder", reg::value::sz(u"/opt/p"), *c.view);
      put(reg::hive::local_machine, kNorveKey, u"DataFolder", reg::value::sz(u"/var/d"), *c.view);
      EXPECT_EQ(product::program_folder(u"norve-av"), u"/opt/p");
      EXPECT_EQ(product::data_folder(u"norve-av"), u"/var/d");
    } else {
      // With no view holding the value, the lookup throws error 192 naming the product.
      expect_throw<error>([] { (void)product::program_folder(u"norve-av"); }, 192,
                          "Unable to determine program folder of product 'norve-av'!");
    }
  }
}

TEST(ProductFolders, DataFolderDefaultsOnlyForTheTwoProducts) {
  qmo::test::TempRoot root;
  // Without registry values, the first two products default to common app data plus company and
  // folder. The veltan product has no default and throws 192.
  EXPECT_EQ(to_narrow(product::data_folder(u"norve-av")), common_app_data(root) + "/Norve Software/Norve");
  EXPECT_EQ(to_narrow(product::data_folder(u"qel-av")), common_app_data(root) + "/QEL/Antivirus");
  expect_throw<error>([] { (void)product::data_folder(u"norve-veltan"); }, 192, "Unable to determine data folder!");

  const std::string company = PELBASE_COMPANY_NAME;
  EXPECT_EQ(to_narrow(product::company_data_folder()), common_app_data(root) + "/" + company);
  // The persistent data folder nests "Persistent Data" and the product folder under the company
  // data folder.
  EXPECT_EQ(to_narrow(product::persistent_data_folder()),
            common_app_data(root) + "/" + company + "/Persistent Data/" + PELBASE_PRODUCT_FOLDER);
}

TEST(ProductFolders, KnownFolderFailureNamesTheIdentifier) {
  qmo::test::TempRoot root;
  // The test expects identifier 35 to resolve to common app data. Identifier 99 must fail with a
  // non-zero code and a message naming the identifier.
  EXPECT_EQ(to_narrow(product::known_folder(35)), common_app_data(root));
  try {
    (void)product::known_folder(99);
    ADD_FAILURE() << "no exception";
  } catch (const error& e) {
    EXPECT_NE(e.code(), 0);
    EXPECT_EQ(e.message(), "Unable to retrieve a path of the known folder (99)!");
  }
}

// A root with the product's folders registered and the names used by the expansion cases.
class ExpansionTest : public ::testing::Test {
 protected:
  // Registers both folders under the own product's subkey in the fixture's root. Members are
  // destroyed in reverse order, so the environment is restored before the root goes away.
  void SetUp() override {
    const std::u16string key = product::registry_subkey(product::own_identity().product_id);
    put(reg::hive::local_machine, key, u"ProgramFolder", reg::value::sz(u"/opt/prog"));
    put(reg::hive::local_machine, key, u"DataFolder", reg::value::sz(u"/var/data"));
  }
  qmo::test::TempRoot root_;
  ScopedEnv user_{"QMO_TEST_USER", "alice"};
  ScopedEnv unset_{"QMO_TEST_UNSET", nullptr};
};

TEST_F(ExpansionTest, TemplatesExpand) {
  const std::u16string company = to_wide(PELBASE_COMPANY_NAME);
  const std::u16string lib = to_wide(common_app_data(root_));
  struct Case {
    const char16_t* text;
    // Placeholders may mix product names and environment variables. For example
    // "%QmoDataDirectory%/log/%QMO_TEST_USER%-x.log" becomes "/var/data" + "/log/" + "alice" +
    // "-x.log". The Root and Native names both give the program folder, and a repeated placeholder
    // expands each time.
    std::u16string expected;
  } cases[] = {
      {u"", u""},
      {u"%QmoDataDirectory%/log", u"/var/data/log"},
      {u"%QmoDataDirectory%/log/%QMO_TEST_USER%-x.log", u"/var/data/log/alice-x.log"},
      {u"%qmo_test_user%", u"alice"},  // names are matched without regard to case as a fallback
      {u"%QmoProgramDirectoryRoot%|%QmoProgramDirectoryNative%", u"/opt/prog|/opt/prog"},
      {u"%QmoCompanyDataDirectory%", lib + u"/" + company},
      {u"%QmoCompanyRegistrySubkey%", u"SOFTWARE\\" + company},
      {u"%QmoPersistentRegistrySubkey%", product::persistent_storage_key()},
      {u"%QmoPersistentDataPath%", product::persistent_data_folder()},
      {u"%CSIDL_COMMON_APPDATA%/x", lib + u"/x"},
      {u"%QmoDataDirectory%%QmoDataDirectory%", u"/var/data/var/data"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(to_narrow(std::u16string(c.text)));
    EXPECT_EQ(product::expand_placeholders(c.text), c.expected);
  }
}

TEST_F(ExpansionTest, OwnerTableValuesLoseTheirQuotes) {
  product::placeholder_expander ex;
  // Names can be added with or without the surrounding "%". Every double quote in a value is
  // removed, not just the outer ones, so n"a"me becomes name.
  ex.add(u"OutDir", u"\"/tmp/out dir\"");
  ex.add(u"%Name%", u"n\"a\"me");
  EXPECT_EQ(ex.expand(u"%OutDir%/%Name%.txt"), u"/tmp/out dir/name.txt");
  // The environment comes first: a variable of the same name wins over the table.
  ex.add(u"QMO_TEST_USER", u"bob");
  EXPECT_EQ(ex.expand(u"%QMO_TEST_USER%"), u"alice");
}

TEST_F(ExpansionTest, WhatCannotBeExpandedThrows) {
  struct Case {
    const char16_t* text;
    const char* message;
  } cases[] = {
      {u"%Nope%/x", "unable to expand %Nope%/x"},
      {u"%QMO_TEST_UNSET%", "unable to expand %QMO_TEST_UNSET%"},
      {u"50% off", "unable to expand 50% off"},
      {u"%QmoDataDirectory%/%Nope%", "unable to expand /var/data/%Nope%"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    // Failures use code -1. The message shows the text after the expansions that succeeded, so the
    // last case already contains /var/data.
    expect_throw<error>([&] { (void)product::expand_placeholders(c.text); }, -1, c.message);
  }
}

TEST(Expansion, FailedLookupLeavesItsPlaceholder) {
  qmo::test::TempRoot root;  // no program folder registered
  // The program folder lookup fails, so its placeholder stays in the text quoted by the message.
  expect_throw<error>([] { (void)product::expand_placeholders(u"%QmoProgramDirectoryRoot%/bin"); }, -1,
                      "unable to expand %QmoProgramDirectoryRoot%/bin");
}

TEST(Expansion, EnvironmentFormsFollowWindows) {
  ScopedEnv set{"QMO_TEST_SET", "v"};
  ScopedEnv unset{"QMO_TEST_UNSET", nullptr};
  struct Case {
    const char16_t* text;
    const char16_t* lenient;
  } cases[] = {
      {u"a%QMO_TEST_SET%b", u"avb"},
      {u"%QMO_TEST_UNSET%%QMO_TEST_SET%", u"%QMO_TEST_UNSET%v"},  // the closing "%" opens the next name
      {u"%%QMO_TEST_SET%", u"%v"},
      {u"100%", u"100%"},
      {u"%QMO_TEST_SET", u"%QMO_TEST_SET"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(to_narrow(std::u16string(c.text)));
    // The lenient form leaves unset names, a lone "%" and an unterminated name as they are. In
    // "%%QMO_TEST_SET%" the first "%" stays, and the rest becomes "v".
    EXPECT_EQ(product::expand_environment_lenient(c.text), c.lenient);
  }
  EXPECT_EQ(product::expand_environment(u"x/%QMO_TEST_SET%"), u"x/v");
  // The strict form throws code 203 when any name is unset, quoting the source text.
  expect_throw<error>([] { (void)product::expand_environment(u"x/%QMO_TEST_UNSET%"); }, 203,
                      "Unable to expand all environment variables for source 'x/%QMO_TEST_UNSET%'!");
  // A 40000-character input must fail with the message that quotes the string.
  const std::u16string huge(40000, u'a');
  try {
    (void)product::expand_environment(huge);
    ADD_FAILURE() << "no exception";
  } catch (const error& e) {
    EXPECT_EQ(e.message().rfind("Unable to expand environment variables for string '", 0), 0u);
  }
}

TEST(TemporaryFiles, NamesAreFreshAndDistinct) {
  qmo::test::TempRoot root;
  ScopedEnv tmp{"TMP", (root.path("/scratch/a/b")).c_str()};
  const std::u16string folder = product::temp_folder();
  EXPECT_EQ(to_narrow(folder), root.path("/scratch/a/b"));
  EXPECT_TRUE(fs::is_directory(root.path("/scratch/a/b")));

  // A name that is taken (file or folder) is never handed out.
  const std::u16string a = product::temp_file_name(folder);
  const std::u16string b = product::temp_file_name(folder);
  EXPECT_NE(a, b);
  // Names are "qmo", 16 lowercase hex digits and ".tmp". Two calls differ, and neither call
  // creates the file.
  const std::regex shape(root.path("/scratch/a/b") + "/qmo[0-9a-f]{16}\\.tmp");
  EXPECT_TRUE(std::regex_match(to_narrow(a), shape)) << to_narrow(a);
  EXPECT_TRUE(std::regex_match(to_narrow(b), shape)) << to_narrow(b);
  EXPECT_FALSE(fs::exists(to_narrow(a)));
  EXPECT_FALSE(fs::exists(to_narrow(b)));
}

TEST(TemporaryFiles, FolderFailuresAreReported) {
  qmo::test::TempRoot root;
  root.write_file("/blocker", "x");
  {
    // A regular file in the path makes directory creation fail, and the message names the path.
    ScopedEnv tmp{"TMP", root.path("/blocker/sub").c_str()};
    try {
      (void)product::temp_folder();
      ADD_FAILURE() << "no exception";
    } catch (const error& e) {
      EXPECT_EQ(e.message(), "Unable to create directory '" + root.path("/blocker/sub") + "'!");
    }
  }
  {
    // TMP unset and TEMP empty: the machine root's tmp.
    ScopedEnv tmp{"TMP", nullptr};
    // An empty TEMP counts as unset, like TMP and TMPDIR.
    ScopedEnv temp{"TEMP", ""};
    ScopedEnv tmpdir{"TMPDIR", nullptr};
    EXPECT_EQ(to_narrow(product::temp_folder()), root.path("/tmp"));
  }
}

TEST(InstallGuid, FormatBits) {
  struct Case {
    uint64_t a, b;
    const char* text;
  } cases[] = {
      {0x0123456789ABCDEFull, 0x1122334455667788ull, "89abcdef-4567-4123-8877-665544332211"},
      {~0ull, ~0ull, "ffffffff-ffff-4fff-bfff-ffffffffffff"},
      {0, 0, "00000000-0000-4000-8000-000000000000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(to_narrow(product::make_install_guid(c.a, c.b)), c.text);
  }
}

TEST(InstallGuid, StoredGuidWinsAndNothingIsWritten) {
  qmo::test::TempRoot root;
  const std::u16string key = product::persistent_storage_key();
  // With no stored GUID, a random version-4 GUID is drawn, stamped with the current time and given
  // no uninstall time.
  const auto drawn = product::persistent_install_guid();
  EXPECT_TRUE(std::regex_match(to_narrow(drawn.guid),
                               std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  EXPECT_LE(std::abs(drawn.created - static_cast<int64_t>(std::time(nullptr))), 5);
  EXPECT_FALSE(drawn.uninstall_time.has_value());
  // A second call draws a different GUID, and GUID stays absent (code 2), so nothing was written.
  EXPECT_NE(product::persistent_install_guid().guid, drawn.guid);
  reg::value probe;
  EXPECT_EQ(reg::read_value(reg::hive::classes_root, key, u"GUID", probe), 2u);

  put(reg::hive::classes_root, key, u"GUID", reg::value::sz(u"stored-guid"));
  auto r = product::persistent_install_guid();
  EXPECT_EQ(r.guid, u"stored-guid");
  EXPECT_EQ(r.created, 0);  // no GuidCreated

  // GuidCreated is read from text as a number of seconds.
  put(reg::hive::classes_root, key, u"GuidCreated", reg::value::sz(u"1700000000"));
  put(reg::hive::classes_root, key, u"AvUninstallTimestamp", reg::value::dword(5));
  r = product::persistent_install_guid();
  EXPECT_EQ(r.created, 1700000000);
  EXPECT_FALSE(r.uninstall_time.has_value());  // only a quadword counts

  put(reg::hive::classes_root, key, u"AvUninstallTimestamp", reg::value::qword(1800000000));
  // A qword uninstall timestamp is returned as is.
  EXPECT_EQ(product::persistent_install_guid().uninstall_time, 1800000000);
}

// An installation laid out the way "pelbase setup" does it.
class InstallerStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Lays out a setup folder registered under the setup key, the program and data folders under
    // the own product's subkey, and an existing program directory.
    setup_ = root_.path("/opt/setup");
    put(reg::hive::local_machine, kSetupKey, u"SetupFolder", reg::value::sz(to_wide(setup_)));
    const std::u16string key = product::registry_subkey(product::own_identity().product_id);
    put(reg::hive::local_machine, key, u"ProgramFolder", reg::value::sz(to_wide(root_.path("/opt/prog"))));
    put(reg::hive::local_machine, key, u"DataFolder", reg::value::sz(to_wide(root_.path("/var/data"))));
    fs::create_directories(root_.path("/opt/prog"));
  }
  qmo::test::TempRoot root_;
  std::string setup_;
};

TEST_F(InstallerStateTest, SetupIniGivesEditionAndIdentity) {
  struct Case {
    const char* edition_line;
    int32_t edition;
  } cases[] = {{"Edition=3\n", 3}, {"Edition=0\n", 1}, {"Edition=-4\n", 1}, {"", 1}, {"Edition=x\n", 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.edition_line);
    root_.write_file("/opt/setup/setup.ini", std::string("[Common]\nGUID=g-1\n") + c.edition_line +
                                                 "SubEdition=7\nBuildId=b42\nCookie=ck\nPsh=p\nGclid=gc\n\n[Parts]\n");
    const auto s = product::read_installer_state();
    EXPECT_FALSE(s.framework);
    EXPECT_EQ(s.edition, c.edition);
    EXPECT_EQ(s.guid, u"g-1");
    EXPECT_EQ(s.sub_edition, 7);
    EXPECT_EQ(s.build_id, u"b42");
    EXPECT_EQ(s.cookie, u"ck");
    EXPECT_EQ(s.psh, u"p");
    EXPECT_EQ(s.gclid, u"gc");
    EXPECT_EQ(to_narrow(s.setup_folder), setup_);
    // basProductInfo returns the same edition as an unsigned value.
    EXPECT_EQ(basProductInfo(), static_cast<uint32_t>(c.edition));
  }
  // The product information record combines the registry folders with setup.ini's GUID and build
  // id.
  const auto info = product::collect_product_information();
  EXPECT_EQ(to_narrow(info.program_folder), root_.path("/opt/prog"));
  EXPECT_EQ(to_narrow(info.data_folder), root_.path("/var/data"));
  EXPECT_EQ(info.install_guid, u"g-1");
  EXPECT_EQ(info.build_id, u"b42");
}

TEST_F(InstallerStateTest, MissingStateGivesNoEdition) {
  // setup.ini missing, then no setup folder registered at all.
  EXPECT_EQ(basProductInfo(), 0xFFFFFFFFu);
  EXPECT_EQ(product::product_edition(), -1);
  const auto state = product::find_installer_state();
  EXPECT_FALSE(state);
  // The failed result carries code 2 and names the missing file, and read_installer_state throws
  // exactly that code and message.
  EXPECT_EQ(state.code(), 2);
  EXPECT_EQ(state.message(), "Unable to read '" + setup_ + "/setup.ini'!");
  expect_throw<error>([] { (void)product::read_installer_state(); }, 2, state.message());
  ASSERT_EQ(reg::delete_value(reg::hive::local_machine, kSetupKey, u"SetupFolder"), 0u);
  EXPECT_EQ(basProductInfo(), 0xFFFFFFFFu);
  // The older key is a fallback.
  put(reg::hive::local_machine, kSetupKey + u"\\4.0", u"Norve4ProgramFolder", reg::value::sz(to_wide(root_.path("/old"))));
  root_.write_file("/old/setup/setup.ini", "[Common]\nEdition=2\n");
  EXPECT_EQ(basProductInfo(), 2u);
}

TEST(ProductLookups, WhatIsNotInstalledIsAnAnswerNotAnException) {
  qmo::test::TempRoot root;  // nothing registered
  using answer = std::tuple<bool, int32_t, std::string>;
  // Turns any find_ result into a tuple, so one comparison checks presence, code and message
  // together.
  const auto of = [](const auto& r) { return answer(r.has_value(), r.code(), r.message()); };
  struct Case {
    const char* name;
    std::function<answer()> lookup;
    int32_t code;
    const char* message;
  };
  const Case cases[] = {
      {"program folder", [&] { return of(product::find_program_folder(u"norve-av")); }, 192,
       "Unable to determine program folder of product 'norve-av'!"},
      {"data folder without a default", [&] { return of(product::find_data_folder(u"norve-veltan")); }, 192,
       "Unable to determine data folder!"},
      {"setup folder", [&] { return of(product::find_setup_folder()); }, 2, "Unable to determine setup folder!"},
      {"installer state", [&] { return of(product::find_installer_state()); }, 2, "Unable to determine setup folder!"},
      {"known folder", [&] { return of(product::find_known_folder(99)); }, 2,
       "Unable to retrieve a path of the known folder (99)!"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.lookup(), answer(false, c.code, c.message));
  }
  EXPECT_TRUE(product::installed_components().empty());
  EXPECT_FALSE(product::is_component_installed(u"scanner"));
  EXPECT_EQ(product::product_edition(), -1);

  // The record holds what there is: the default data folder, a drawn GUID, the root's machine id.
  root.write_file("/etc/machine-id", "sandbox-machine\n");
  const auto info = product::collect_product_information();
  EXPECT_EQ(info.edition, -1);
  EXPECT_EQ(info.program_folder, u"");
  // The data folder falls back to its default, while the program folder stays empty.
  EXPECT_EQ(info.data_folder, product::data_folder());
  EXPECT_EQ(info.install_guid.size(), 36u);
  EXPECT_EQ(info.machine_id, u"sandbox-machine");
  // The hardware id is expected to be 64 characters.
  EXPECT_EQ(info.hardware_id.size(), 64u);
}

TEST_F(InstallerStateTest, ComponentsWithACountAreInstalled) {
  // Only entries with a positive count are installed, kept in file order: scanner and mail. A zero
  // count, a non-numeric value and the comment line are skipped.
  root_.write_file("/opt/prog/Components.ini", "[Components]\nscanner=1\nfirewall=0\nmail=2\n; note\nbad=x\n");
  const auto names = product::installed_components();
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(names[0], u"scanner");
  EXPECT_EQ(names[1], u"mail");
  // Component names are compared without regard to case.
  EXPECT_TRUE(product::is_component_installed(u"SCANNER"));
  EXPECT_FALSE(product::is_component_installed(u"firewall"));
  EXPECT_FALSE(product::is_component_installed(u"absent"));
}

TEST(InstallerState, FrameworkStateFiles) {
  qmo::test::TempRoot root;
  const product::identity expected = product::identity_from_product_id(to_wide(PELBASE_PRODUCT_ID));
  // With the framework flag set, state comes from the framework ini under common app data instead
  // of setup.ini.
  put(reg::hive::classes_root, expected.short_company_name + u"PersistentStorage", u"VeltanEnabled", reg::value::dword(1));
  ASSERT_TRUE(product::own_identity().framework_in_use);
  const std::string own = to_narrow(product::own_product_id());
  const std::string folder = "/var/lib/" + to_narrow(expected.company_name) + "/Veltan";
  // The section named by the own product id gives the folder, GUID and cookie. The ".product"
  // section gives the edition, and the ".groups" section gives components, where 0 means not
  // installed.
  root.write_file(folder + "/veltan.ini", "[" + own + "]\nproduct-dir=/opt/fw\ninstall_guid=fw-guid\ncookie=c9\n[" +
                                              own + ".product]\nEdition=5\n[" + own + ".groups]\nscanner=1\nmail=0\n");
  root.write_file(folder + "/common/" + own + "/product-info.xml",
                  "<?xml version=\"1.0\"?>\n<product-info><name>x</name><version> 4.3.2.1 </version></product-info>\n");
  const auto s = product::read_installer_state();
  EXPECT_TRUE(s.framework);
  EXPECT_EQ(s.program_folder, u"/opt/fw");
  EXPECT_EQ(s.guid, u"fw-guid");
  EXPECT_EQ(s.cookie, u"c9");
  EXPECT_EQ(s.edition, 5);
  EXPECT_EQ(s.product_version, u"4.3.2.1");
  EXPECT_EQ(basProductInfo(), 5u);
  EXPECT_TRUE(product::is_component_installed(u"scanner"));
  EXPECT_FALSE(product::is_component_installed(u"mail"));
}

TEST(ProductInfoXml, OnlyTheVersionElementOfTheRootCounts) {
  struct Case {
    const char* xml;
    const char16_t* version;
  } cases[] = {
      {"<product-info><version>1.2.3.4</version></product-info>", u"1.2.3.4"},
      {"\xEF\xBB\xBF<?xml version='1.0'?><!-- c --><product-info a='>'>\n <version>\n65535.0.0.9\n</version>"
       "</product-info>",
       u"65535.0.0.9"},
      {"<product-info><x><version>9.9.9.9</version></x><version>1.0.0.0</version></product-info>", u"1.0.0.0"},
      {"<product-info><version>1.2.3</version></product-info>", u""},
      {"<product-info><version>65536.0.0.0</version></product-info>", u""},
      {"<product-info><version>1.2.3.4x</version></product-info>", u""},
      {"<product-info><version>1.<!--x-->2.3.4</version></product-info>", u""},
      {"<!DOCTYPE x [<!ENTITY e 'a'>]><product-info><version>1.2.3.4</version></product-info>", u""},
      {"<other><version>1.2.3.4</version></other>", u""},
      {"<product-info><version>1.2.3.4</product-info>", u""},
      {"<product-info><version>1.2.3.4</version>", u""},
      {"", u""},
  };
  // Only a version element directly under a product-info root counts, and it needs exactly four
  // numbers of at most 65535. A byte-order mark, a declaration, comments, an attribute containing
  // ">" and surrounding whitespace are accepted. A nested version, three parts, 65536, trailing
  // text, a comment inside, a DOCTYPE, another root, unclosed elements or empty input all give an
  // empty string.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.xml);
    EXPECT_EQ(product::read_product_info_version(c.xml), c.version);
  }
}
