// Factory reset in a sandbox installation: the real settings module, real files.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/settings_access.h"
#include "base/text.h"
#include "common/log_capture.h"
#include "common/test_support.h"
#include "pelbase/reset.h"
#include "qmoCmnBS/qmoCmnBS.h"
#include "sys/registry/registry_store.h"

namespace fs = std::filesystem;
namespace reg = qmo::sys::reg;

namespace {

// Sandbox folders: root_.path() places them below the temporary root, and data() and program()
// join a file name onto them.
constexpr const char* kData = "/var/lib/Norve Software/Norve";
constexpr const char* kProgram = "/opt/Norve Software/Norve";

// The files that the second reset flag deletes. Every test checks each of them, including the one
// in a subfolder.
const std::vector<std::string> kComponentFiles = {
    "EmailShield.ini",  "IMShield.ini",       "P2PShield.ini",      "NetworkShield.ini",
    "ScriptShield.ini", "FileSystemShield.ini", "WebShield.ini",    "AntiRansomwareShield.ini",
    "AntiSpamShield.ini", "BehaviorShield.ini", "ExchangeShield.ini", "SharepointShield.ini",
    "IDP.ini",          "datascan/datascan.ini"};

// Reads an integer from the main settings store. The fallback of -99 lets a test tell a missing
// key from a stored 0, which the default-value checks after a reset rely on.
int32_t setting(const char16_t* section, const char16_t* key, int32_t fallback = -99) {
  return qmo::settings::read_int(
      qmo::settings::NorvePropertyPath(qmo::settings::predefined_store::settings, section, key), fallback);
}

// An installation whose user changed settings, with the installer's copies beside them.
class FactoryResetTest : public ::testing::Test {
 protected:
  // The main file holds the user's choice (UserChoice=7) and the values a reset must carry over.
  // settings.ori is the installer's copy, with UserChoice=1 and a key only it has. The .ori files
  // under fw are factory firewall files that a reset copies over the user's .xml files.
  void SetUp() override {
    // The program folder must be registered before the common library starts, because the init
    // below derives the sandbox folders from it.
    ASSERT_EQ(reg::write_value(reg::hive::local_machine, u"SOFTWARE\\Norve Software\\Norve", u"ProgramFolder",
                               reg::value::sz(qmo::to_wide(root_.path(kProgram)))),
              0u);
    // The common library computes the product folders of this root.
    ASSERT_EQ(cmnbInit(false), 0);
    // Init and free run back to back so that nothing stays open into the tests.
    ASSERT_EQ(cmnbFree(0), 0);
    root_.write_file(data("norve5.ini"),
                     "[Common]\nInstallTime=1700000000\nPropertyCommunity=0\nUserChoice=7\n"
                     "[PassiveMode]\nActive=1\nDisabledProviders=a;b\n[Languages]\nEngine=1031\n");
    root_.write_file(program("setup/settings.ori"), "[Common]\nUserChoice=1\nFactoryOnly=1\n");
    root_.write_file(program("setup/Proxy.ini"), "[Proxy]\nHost=p\n");
    for (const auto& f : kComponentFiles) root_.write_file(data(f), "[S]\nK=1\n");
    // These are user files that a full reset deletes, or overwrites in the case of fw/rules.xml.
    // The content "user" lets the tests see whether a file was replaced.
    for (const char* f : {"vez_gconfig.xml", "vez_lconfig.xml", "fw/NetProfiles.xml", "fw/rules.xml"})
      root_.write_file(data(f), "user");
    root_.write_file(data("fw/rules.ori"), "factory rules");
    root_.write_file(data("fw/config.ori"), "factory config");
  }
  std::string data(const std::string& name) const { return std::string(kData) + "/" + name; }
  std::string program(const std::string& name) const { return std::string(kProgram) + "/" + name; }
  bool exists(const std::string& below_root) const { return fs::exists(root_.path(below_root)); }

  // Temporary root for each test. Files written through it land below it, not in the system
  // folders.
  qmo::test::TempRoot root_;
};

TEST_F(FactoryResetTest, FlagsChooseWhatHappens) {
  // Each case gives the two reset arguments and whether the component files must be gone
  // afterwards. Because the first flag is 0 in both cases, the settings, the proxy file and the
  // firewall files must survive either way.
  struct flags_case {
    const char* what;
    uint32_t reset, delete_components;
    bool components_gone;
  };
  const flags_case cases[] = {
      {"nothing", 0, 0, false},
      {"component files only", 0, 1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Running SetUp again rewrites every file, so a case never sees the deletions made by the case
    // before it.
    SetUp();
    EXPECT_EQ(basResetToFactorySettings(c.reset, c.delete_components), 0);
    for (const auto& f : kComponentFiles) EXPECT_EQ(exists(data(f)), !c.components_gone) << f;
    EXPECT_EQ(setting(u"Common", u"UserChoice"), 7) << "the settings stay";
    EXPECT_TRUE(exists(data("vez_lconfig.xml")));
    EXPECT_TRUE(exists(program("setup/Proxy.ini")));
    EXPECT_EQ(qmo::test::read_file(root_.path(data("fw/rules.xml"))), "user");
  }
}

TEST_F(FactoryResetTest, ResetReplacesSettingsAndKeepsTheInstallationsOwnValues) {
  // The settings module has the user's file cached when the reset replaces it.
  ASSERT_EQ(setting(u"Common", u"UserChoice"), 7);
  // Flags (1, 0) replace the main file with the installer's copy but leave the component files
  // alone.
  EXPECT_EQ(basResetToFactorySettings(1, 0), 0);

  EXPECT_EQ(setting(u"Common", u"UserChoice"), 1) << "the installer's copy is in place";
  EXPECT_EQ(setting(u"Common", u"FactoryOnly"), 1);
  // These values come from the user's file. The installer's copy has none of them, so finding them
  // shows they were carried over the reset.
  EXPECT_EQ(setting(u"Common", u"InstallTime"), 1700000000) << "kept over the reset";
  EXPECT_EQ(setting(u"Common", u"PropertyCommunity"), 0);
  EXPECT_EQ(setting(u"PassiveMode", u"Active"), 1);
  EXPECT_EQ(setting(u"Languages", u"Engine"), 1031);
  std::u16string providers;
  // Text values are kept too: "a;b" comes back unchanged, and read_text returns 0 on success.
  EXPECT_EQ(qmo::settings::read_text(qmo::settings::NorvePropertyPath(qmo::settings::predefined_store::settings,
                                                                      u"PassiveMode", u"DisabledProviders"),
                                     providers),
            0u);
  EXPECT_EQ(providers, u"a;b");
  // Values that were absent are written with their defaults.
  EXPECT_EQ(setting(u"Common", u"ShowChrome"), 0);
  EXPECT_EQ(setting(u"PassiveMode", u"Locked"), 0);

  for (const auto& f : kComponentFiles) EXPECT_TRUE(exists(data(f))) << "second flag not set: " << f;
  // The full reset deletes the XML configuration files, the proxy file and the network profiles,
  // and copies fw/rules.ori and fw/config.ori over their .xml files. config.xml did not exist
  // before, so its content proves the copy happened.
  EXPECT_FALSE(exists(data("vez_gconfig.xml")));
  EXPECT_FALSE(exists(data("vez_lconfig.xml")));
  EXPECT_FALSE(exists(program("setup/Proxy.ini")));
  EXPECT_FALSE(exists(data("fw/NetProfiles.xml")));
  EXPECT_EQ(qmo::test::read_file(root_.path(data("fw/rules.xml"))), "factory rules");
  EXPECT_EQ(qmo::test::read_file(root_.path(data("fw/config.xml"))), "factory config");
}

TEST_F(FactoryResetTest, MissingOrDamagedInstallerCopyChangesNothing) {
  struct Case {
    const char* what;
    bool present;
    std::string content;
    int32_t code;
  };
  // Each case leaves settings.ori missing or unreadable and expects the reset to stop with that
  // code before touching any file. The explicit lengths keep the embedded zero bytes in the
  // strings.
  const Case cases[] = {
      {"missing", false, "", 2},
      {"random bytes", true, std::string("\x8f\x00\xc3\x28garbage\xff", 12), 1392},
      {"UTF-16 of odd length", true, std::string("\xFF\xFE[\0S\0]", 7), 1392},
  };
  // The main file is read once: every case must leave it alone, so one snapshot serves all three.
  const std::string main_before = qmo::test::read_file(root_.path(data("norve5.ini")));
  // There is no SetUp per case: a failed reset changes nothing, so the sandbox is still the
  // fixture's.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.present)
      root_.write_file(program("setup/settings.ori"), c.content);
    else
      fs::remove(root_.path(program("setup/settings.ori")));
    qmo::test::LogCapture log;
    EXPECT_EQ(basResetToFactorySettings(1, 1), c.code);
    EXPECT_EQ(qmo::test::read_file(root_.path(data("norve5.ini"))), main_before) << "the user's file stays";
    // The log line names the source and the target and embeds the case's code, for example "...
    // false (2)" when the copy is missing.
    EXPECT_TRUE(log.contains("base", "Copy ini (" + root_.path(program("setup/settings.ori")) + "," +
                                         root_.path(data("norve5.ini")) + ") false (" + std::to_string(c.code) + ")"));
    // Both flags were set, yet the component files and the other user files remain, so the failure
    // stops every later step.
    for (const auto& f : kComponentFiles) EXPECT_TRUE(exists(data(f))) << f;
    EXPECT_TRUE(exists(data("vez_lconfig.xml")));
    EXPECT_TRUE(exists(program("setup/Proxy.ini")));
    EXPECT_EQ(qmo::test::read_file(root_.path(data("fw/rules.xml"))), "user");
  }
}

TEST_F(FactoryResetTest, StepsAfterTheMainFileLogTheirFailuresAndGoOn) {
  qmo::test::LogCapture log;
  // The reset returns 0 even though one firewall copy fails; that failure is only logged.
  EXPECT_EQ(basResetToFactorySettings(1, 1), 0);
  // Firewall defaults that the installer did not leave are logged.
  EXPECT_TRUE(log.contains("base", "Copy ini (" + root_.path(data("fw/ports.ori")) + "," +
                                       root_.path(data("fw/ports.xml")) + ") false (2)"));
  for (const auto& f : kComponentFiles) EXPECT_FALSE(exists(data(f))) << f;
  EXPECT_FALSE(exists(data("vez_lconfig.xml")));
  EXPECT_EQ(qmo::test::read_file(root_.path(data("fw/rules.xml"))), "factory rules");

  // A second reset finds the files gone and says so.
  EXPECT_EQ(basResetToFactorySettings(0, 1), 0);
  // Each missing component file gets its own log line with code 2, and the return value is still
  // 0.
  EXPECT_TRUE(log.contains("base", "Deleting ini (EmailShield.ini) false (2)"));
}

// Kept values come back whole: a time after 2038 does not fit 32 bits, and the numbers beside it
// keep their own values.
TEST_F(FactoryResetTest, KeptTimeAfter2038ComesBackWhole) {
  using qmo::settings::NorvePropertyPath;
  using qmo::settings::predefined_store;
  // Each case rewrites the main file with one install time. 0x100000000 is 4294967296, one past
  // the largest unsigned 32-bit value, so a 32-bit read would lose it.
  struct c {
    const char* name;
    uint64_t install_time;
  } cases[] = {{"2100-01-01", 4102444800u}, {"the largest 32-bit number plus one", 0x100000000u},
               {"a time before 2038", 1700000000u}};
  for (const auto& t : cases) {
    SCOPED_TRACE(t.name);
    root_.write_file(data("norve5.ini"), "[Common]\nInstallTime=" + std::to_string(t.install_time) +
                                             "\nUserChoice=7\n[Languages]\nEngine=1031\n");
    // Every case expects UserChoice 1 again, so the loop relies on settings.ori still being in
    // place after each reset.
    EXPECT_EQ(basResetToFactorySettings(1, 0), 0);
    uint64_t kept = 0;
    // The value is read as an unsigned 64-bit number, because an int32 read through setting()
    // could not return values like 4294967296.
    EXPECT_EQ(qmo::settings::read_u64(NorvePropertyPath(predefined_store::settings, u"Common", u"InstallTime"), kept, 0),
              0u);
    EXPECT_EQ(kept, t.install_time);
    EXPECT_EQ(setting(u"Languages", u"Engine"), 1031);
    EXPECT_EQ(setting(u"Common", u"UserChoice"), 1) << "the installer's copy is in place";
  }
}

}  // namespace
