// The host in a sandbox installation, given what an adversarial user would give it: planted links,
// hostile environment folders, damaged stores and packages. Only outcomes are checked here (success
// or failure, and what the files hold afterwards), not the wording of messages.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "build_config.h"
#include "common/test_support.h"

namespace fs = std::filesystem;

namespace {

class PelbaseHostileInputTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(run({"setup", "--root", root_.path(), "--local-services"}), 0); }

  // The host's exit status; `env` entries ("NAME=value") are set for the one run.
  int run(std::vector<std::string> args, const std::vector<std::string>& env = {}) {
    std::vector<std::string> argv{"/usr/bin/env"};
    argv.insert(argv.end(), env.begin(), env.end());
    argv.insert(argv.end(), {"/bin/sh", "-c", "\"$0\" \"$@\" >/dev/null 2>&1", qmo::test::bin_dir() + "/pelbase"});
    argv.insert(argv.end(), args.begin(), args.end());
    return qmo::test::run_program(argv);
  }
  std::string data(const std::string& name) const {
    return root_.path("/var/lib/" PELBASE_COMPANY_NAME "/" PELBASE_PRODUCT_FOLDER "/" + name);
  }
  std::string setup(const std::string& name) const {
    return root_.path("/opt/" PELBASE_COMPANY_NAME "/" PELBASE_PRODUCT_FOLDER "/setup/" + name);
  }
  std::string read(const std::string& path) const { return qmo::test::read_file(path); }

  qmo::test::TempRoot root_;
};

TEST_F(PelbaseHostileInputTest, PlantedLinksAreNeverWrittenThrough) {
  root_.write_file("/victim", "victim");
  const std::string out = root_.path("/out.reg");
  // A link at the export's final name and at a name its temporary file could have.
  fs::create_symlink(root_.path("/victim"), out);
  fs::create_symlink(root_.path("/victim"), out + ".tmp");
  ASSERT_EQ(run({"reg", "export", "HKLM\\SOFTWARE", out}), 0);
  EXPECT_EQ(read(root_.path("/victim")), "victim");
  EXPECT_FALSE(fs::is_symlink(out)) << "the link is replaced by the export";
  EXPECT_EQ(read(out).substr(0, 2), "\xFF\xFE");
}

TEST_F(PelbaseHostileInputTest, HomeFullOfDotsStaysInsideTheRoot) {
  const std::string outside = "/tmp/pelbase-escape-" + std::to_string(::getpid());
  fs::remove_all(outside);
  (void)run({"reg", "add", "HKCU\\Software\\Escape", "--value", "v", "--data", "1"},
            {"HOME=/../../../../.." + outside});
  EXPECT_FALSE(fs::exists(outside)) << "nothing was made outside the root";
  fs::remove_all(outside);
}

TEST_F(PelbaseHostileInputTest, PasswordStoreRefusesWhatIsNotAPasswordOrAHash) {
  ASSERT_EQ(run({"password", "set", "secret"}), 0);
  const std::string before = read(data("qmoResp.dat"));
  // The library's own tests hold the full tables; here one of each kind, through the host.
  const std::vector<std::vector<std::string>> refused = {
      {"password", "set", "MD5HASHFOLLOWS"},
      {"password", "hash", "abc"},
      {"password", "set", "a\xff" "b"},
  };
  for (const auto& args : refused) {
    SCOPED_TRACE(args[1] + " " + args[2]);
    EXPECT_NE(run(args), 0);
    EXPECT_EQ(read(data("qmoResp.dat")), before);
  }
  // A damaged store is an error, never "no password".
  root_.write_file(data("qmoResp.dat").substr(root_.path().size()), "abc");
  EXPECT_NE(run({"password", "set", "new"}), 0);
  EXPECT_EQ(read(data("qmoResp.dat")), "abc");
}

TEST_F(PelbaseHostileInputTest, ResetWithoutAUsableInstallerCopyChangesNothing) {
  ASSERT_EQ(run({"settings", "set", "avcfg://settings/Common/UserChoice", "7"}), 0);
  const std::string before = read(data("norve5.ini"));
  root_.write_file(setup("settings.ori").substr(root_.path().size()), std::string("\x8f\xff random \0 bytes", 18));
  EXPECT_NE(run({"reset", "--settings"}), 0);
  EXPECT_EQ(read(data("norve5.ini")), before);
  fs::remove(setup("settings.ori"));
  EXPECT_NE(run({"reset", "--settings"}), 0);
  EXPECT_EQ(read(data("norve5.ini")), before);
}

TEST_F(PelbaseHostileInputTest, ImportTakesOnlyTheChosenItemsOwnRegularFiles) {
  ASSERT_EQ(run({"password", "set", "secret"}), 0);
  ASSERT_EQ(run({"settings", "set", "avcfg://settings/Common/UserChoice", "7"}), 0);
  const std::string store = read(data("qmoResp.dat"));
  const std::string settings = read(data("norve5.ini"));
  // The manifest claims the password store for the file shield's item.
  root_.write_file("/u1/settings.manifest", "[Settings]\nFileSystemShield=qmoResp.dat\n");
  root_.write_file("/u1/qmoResp.dat", std::string(20, '\x11'));
  (void)run({"imex", "import", root_.path("/u1"), "--mask", "0x2"});
  EXPECT_EQ(read(data("qmoResp.dat")), store);
  // A link in the unpacked folder is not followed.
  root_.write_file("/secret", "[Secret]\nShadow=1\n");
  root_.write_file("/u2/settings.manifest", "[Settings]\nScan_Tasks=norve5.ini\n");
  fs::create_symlink(root_.path("/secret"), root_.path("/u2/norve5.ini"));
  EXPECT_NE(run({"imex", "import", root_.path("/u2"), "--mask", "0x1"}), 0);
  EXPECT_EQ(read(data("norve5.ini")), settings);
}

}  // namespace
