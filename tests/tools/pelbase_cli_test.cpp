#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "build_config.h"
#include "common/test_support.h"

namespace fs = std::filesystem;

namespace {

// Runs the pelbase host in the test's machine root; standard error goes to the output too.
struct Result {
  int status;
  std::string out;
};

class PelbaseCliTest : public ::testing::Test {
 protected:
  Result run(std::vector<std::string> args) {
    std::vector<std::string> argv{"/bin/sh", "-c", "\"$0\" \"$@\" 2>&1", qmo::test::bin_dir() + "/pelbase"};
    argv.insert(argv.end(), args.begin(), args.end());
    Result r;
    r.status = qmo::test::run_program(argv, &r.out);
    return r;
  }
  qmo::test::TempRoot root_;
};

TEST_F(PelbaseCliTest, SetupMakesAnInstallationThatInfoShows) {
  Result setup = run({"setup", "--root", root_.path()});
  ASSERT_EQ(setup.status, 0) << setup.out;
  const std::string program = root_.path("/opt/" PELBASE_COMPANY_NAME "/" PELBASE_PRODUCT_FOLDER);
  const std::string data = root_.path("/var/lib/" PELBASE_COMPANY_NAME "/" PELBASE_PRODUCT_FOLDER);
  for (const auto& p : {program + "/setup/setup.ini", program + "/Components.ini", data + "/log"}) {
    SCOPED_TRACE(p);
    EXPECT_TRUE(fs::exists(p));
  }

  Result info = run({"info"});
  ASSERT_EQ(info.status, 0) << info.out;
  EXPECT_NE(info.out.find("ProductId       " PELBASE_PRODUCT_ID), std::string::npos) << info.out;
  EXPECT_NE(info.out.find("Program folder  " + program), std::string::npos) << info.out;
  EXPECT_NE(info.out.find("Data folder     " + data), std::string::npos) << info.out;
  EXPECT_NE(info.out.find("Log folder      " + data + "/log"), std::string::npos) << info.out;

  // A second setup keeps the installation's identity.
  Result guid1 = run({"reg", "query", "HKCR\\NorvePersistentStorage", "--value", "GUID"});
  ASSERT_EQ(run({"setup"}).status, 0);
  Result guid2 = run({"reg", "query", "HKCR\\NorvePersistentStorage", "--value", "GUID"});
  EXPECT_EQ(guid1.status, 0) << guid1.out;
  EXPECT_EQ(guid1.out, guid2.out);
}

TEST_F(PelbaseCliTest, InfoWithoutInstallationFailsWithOneLine) {
  Result info = run({"info"});
  EXPECT_NE(info.status, 0);
  EXPECT_EQ(info.out.rfind("pelbase: error ", 0), 0u) << info.out;
  EXPECT_EQ(info.out.find('\n'), info.out.size() - 1) << "one line: " << info.out;
}

TEST_F(PelbaseCliTest, RegAddQueryExportDeleteImport) {
  ASSERT_EQ(run({"reg", "add", "HKLM\\SOFTWARE\\Test", "--value", "Count", "--type", "REG_DWORD", "--data", "42"}).status, 0);
  ASSERT_EQ(run({"reg", "add", "HKLM\\SOFTWARE\\Test\\Sub", "--value", "Name", "--data", "K\xC3\xA4se"}).status, 0);
  Result q = run({"reg", "query", "hklm\\software\\test"});
  ASSERT_EQ(q.status, 0) << q.out;
  EXPECT_NE(q.out.find("Count    REG_DWORD    0x2a"), std::string::npos) << q.out;
  EXPECT_NE(q.out.find("\\Sub"), std::string::npos) << q.out;

  const std::string file = root_.path("/export.reg");
  ASSERT_EQ(run({"reg", "export", "HKLM\\SOFTWARE\\Test", file}).status, 0);
  const std::string bytes = qmo::test::read_file(file);
  ASSERT_GE(bytes.size(), 2u);
  EXPECT_EQ(bytes.substr(0, 2), "\xFF\xFE") << "UTF-16LE with a byte-order mark";

  ASSERT_EQ(run({"reg", "delete", "HKLM\\SOFTWARE\\Test"}).status, 0);
  EXPECT_NE(run({"reg", "query", "HKLM\\SOFTWARE\\Test"}).status, 0);
  ASSERT_EQ(run({"reg", "import", file}).status, 0);
  Result back = run({"reg", "query", "HKLM\\SOFTWARE\\Test\\Sub", "--value", "Name"});
  EXPECT_NE(back.out.find("K\xC3\xA4se"), std::string::npos) << back.out;
}

TEST_F(PelbaseCliTest, BadArgumentsGiveOneLineWithTheCode) {
  const std::vector<std::vector<std::string>> cases = {
      {"nonsense"},
      {"reg", "query", "HKXX\\Software"},
      {"reg", "add", "HKLM\\SOFTWARE\\T", "--value", "v", "--type", "REG_DWORD", "--data", "12x"},
      {"reg", "import", "/nonexistent/file.reg"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c[0] + (c.size() > 1 ? " " + c[1] : ""));
    Result r = run(c);
    EXPECT_NE(r.status, 0);
    EXPECT_EQ(r.out.rfind("pelbase: error ", 0), 0u) << r.out;
  }
}

TEST_F(PelbaseCliTest, EveryCommandHasHelp) {
  for (const char* cmd : {"setup", "info", "reg"}) {
    SCOPED_TRACE(cmd);
    Result r = run({cmd, "--help"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.rfind("Usage:", 0), 0u) << r.out;
  }
}

}  // namespace
