/*
 * Drives the pelbase host binary as a child process through /bin/sh and checks its exit status and
 * its text output. Each test owns a fresh temporary machine root held by the fixture. The helpers
 * differ only in the shell script that wraps the host: run merges standard error into the captured
 * text, run_stderr keeps standard error alone, and run_shell takes any script with the host as $0.
 * Tests that need an installation first call setup with --root and --local-services, and later
 * commands in the same test reach that installation without repeating --root.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "build_config.h"
#include "common/test_support.h"

namespace fs = std::filesystem;

namespace {

// Runs the pelbase host in the test's machine root; standard error goes to the output too.
struct Result {
  // The value run_program returns for the shell, which passes on the host's exit status because
  // the host is the last command in the script.
  int status;
  std::string out;
};

class PelbaseCliTest : public ::testing::Test {
 protected:
  // Within the script, "$0" is the host path and "$@" is the caller's arguments, each quoted, so
  // an argument with spaces or backslashes reaches the host as a single word.
  Result run(std::vector<std::string> args) { return run_shell("\"$0\" \"$@\" 2>&1", std::move(args)); }
  // Standard error alone (standard output dropped).
  Result run_stderr(std::vector<std::string> args) {
    // The order of the redirections matters: 2>&1 first points standard error at the captured
    // pipe, and only then does >/dev/null move standard output away. Swapped, both streams would
    // be dropped.
    return run_shell("\"$0\" \"$@\" 2>&1 >/dev/null", std::move(args));
  }
  Result run_shell(const std::string& script, std::vector<std::string> args) {
    // With sh -c, the first word after the script becomes $0 and the rest become $1 onwards, so
    // the host path lands in $0 and the appended args in "$@".
    std::vector<std::string> argv{"/bin/sh", "-c", script, qmo::test::bin_dir() + "/pelbase"};
    argv.insert(argv.end(), args.begin(), args.end());
    Result r;
    // run_program fills r.out with what the shell wrote to its standard output and returns the
    // status that the tests compare with 0, 1 or 2.
    r.status = qmo::test::run_program(argv, &r.out);
    return r;
  }
  // Gives each test its own temporary tree; path() names its top, and path("/x") names a place
  // below it.
  qmo::test::TempRoot root_;
};

TEST_F(PelbaseCliTest, SetupMakesAnInstallationThatInfoShows) {
  Result setup = run({"setup", "--root", root_.path(), "--local-services"});
  ASSERT_EQ(setup.status, 0) << setup.out;
  // The build_config.h macros must be string literals, because they are joined with the
  // surrounding literals at compile time.
  const std::string program = root_.path("/opt/" PELBASE_COMPANY_NAME "/" PELBASE_PRODUCT_FOLDER);
  const std::string data = root_.path("/var/lib/" PELBASE_COMPANY_NAME "/" PELBASE_PRODUCT_FOLDER);
  // These three files and folders are among those setup creates under the program and data folders
  // of the root.
  for (const auto& p : {program + "/setup/setup.ini", program + "/Components.ini", data + "/log"}) {
    SCOPED_TRACE(p);
    EXPECT_TRUE(fs::exists(p));
  }

  Result info = run({"info"});
  ASSERT_EQ(info.status, 0) << info.out;
  // Each info label is padded to 16 columns. For example, "ProductId" has 9 characters plus 7
  // spaces, and "Program folder" has 14 characters plus 2 spaces. A change in the padding breaks
  // these finds.
  EXPECT_NE(info.out.find("ProductId       " PELBASE_PRODUCT_ID), std::string::npos) << info.out;
  EXPECT_NE(info.out.find("Program folder  " + program), std::string::npos) << info.out;
  EXPECT_NE(info.out.find("Data folder     " + data), std::string::npos) << info.out;
  EXPECT_NE(info.out.find("Log folder      " + data + "/log"), std::string::npos) << info.out;

  // A sandbox's outside services point at this machine, in the settings and in their factory copy.
  EXPECT_EQ(run({"settings", "get", "avdef://config/Diagnostics/PingHost"}).out, "127.0.0.1\n");
  EXPECT_EQ(run({"settings", "get", "avdef://config/Diagnostics/TraceRouteHost"}).out, "127.0.0.1\n");
  EXPECT_EQ(run({"settings", "get", "avcfg://settings/Support/ExternalAddressUrl"}).out, "http://127.0.0.1:9/\n");
  // reset --settings rewrites the settings from the factory copy. Reading the address again
  // afterwards shows that the copy carries the local value too.
  ASSERT_EQ(run({"reset", "--settings"}).status, 0);
  EXPECT_EQ(run({"settings", "get", "avcfg://settings/Support/ExternalAddressUrl"}).out, "http://127.0.0.1:9/\n");

  // A second setup keeps the installation's identity.
  Result guid1 = run({"reg", "query", "HKCR\\NorvePersistentStorage", "--value", "GUID"});
  // This second setup runs without --root and must reuse the existing installation, not create a
  // new one.
  ASSERT_EQ(run({"setup"}).status, 0);
  Result guid2 = run({"reg", "query", "HKCR\\NorvePersistentStorage", "--value", "GUID"});
  // The status of the first query is checked only here, but the query has already run before the
  // second setup, so the comparison that follows is between GUIDs read before and after it.
  EXPECT_EQ(guid1.status, 0) << guid1.out;
  EXPECT_EQ(guid1.out, guid2.out);
}

// No setup runs in this test, so the temporary root holds no installation for info to read.
TEST_F(PelbaseCliTest, InfoWithoutInstallationFailsWithOneLine) {
  Result info = run({"info"});
  EXPECT_NE(info.status, 0);
  // rfind(prefix, 0) only tries a match that starts at position 0, which makes it a starts-with
  // test. It returns 0 only when the output begins with the prefix.
  EXPECT_EQ(info.out.rfind("pelbase: info: ", 0), 0u) << info.out;
  // The first newline must be the last character, so the message is exactly one line.
  EXPECT_EQ(info.out.find('\n'), info.out.size() - 1) << "one line: " << info.out;
}

TEST_F(PelbaseCliTest, RegAddQueryExportDeleteImport) {
  // The DWORD 42 comes back in hexadecimal in the query below, as 0x2a (2×16+10).
  ASSERT_EQ(run({"reg", "add", "HKLM\\SOFTWARE\\Test", "--value", "Count", "--type", "REG_DWORD", "--data", "42"}).status, 0);
  // Stores a non-ASCII UTF-8 string, so the export and import below must carry it through their
  // UTF-16 encoding unchanged.
  ASSERT_EQ(run({"reg", "add", "HKLM\\SOFTWARE\\Test\\Sub", "--value", "Name", "--data", "K\xC3\xA4se"}).status, 0);
  // The key is given in lower case here but was created in mixed case, so the lookup must ignore
  // letter case.
  Result q = run({"reg", "query", "hklm\\software\\test"});
  ASSERT_EQ(q.status, 0) << q.out;
  EXPECT_NE(q.out.find("Count    REG_DWORD    0x2a"), std::string::npos) << q.out;
  // Querying the parent key lists its Sub subkey as well as its own values.
  EXPECT_NE(q.out.find("\\Sub"), std::string::npos) << q.out;

  const std::string file = root_.path("/export.reg");
  ASSERT_EQ(run({"reg", "export", "HKLM\\SOFTWARE\\Test", file}).status, 0);
  const std::string bytes = qmo::test::read_file(file);
  // Guards the substr below against a file shorter than the two-byte mark.
  ASSERT_GE(bytes.size(), 2u);
  EXPECT_EQ(bytes.substr(0, 2), "\xFF\xFE") << "UTF-16LE with a byte-order mark";

  // Deleting the parent key removes Sub with it, so the query must fail and the import is the only
  // way the value can come back.
  ASSERT_EQ(run({"reg", "delete", "HKLM\\SOFTWARE\\Test"}).status, 0);
  EXPECT_NE(run({"reg", "query", "HKLM\\SOFTWARE\\Test"}).status, 0);
  ASSERT_EQ(run({"reg", "import", file}).status, 0);
  Result back = run({"reg", "query", "HKLM\\SOFTWARE\\Test\\Sub", "--value", "Name"});
  EXPECT_NE(back.out.find("K\xC3\xA4se"), std::string::npos) << back.out;
}

TEST_F(PelbaseCliTest, BadArgumentsGiveOneLineWithTheCode) {
  // Covers an unknown hive, a DWORD with trailing non-digits, and an import file that cannot be
  // opened. Each is a failure (exit 1), not bad usage (exit 2).
  const std::vector<std::vector<std::string>> cases = {
      {"reg", "query", "HKXX\\Software"},
      {"reg", "add", "HKLM\\SOFTWARE\\T", "--value", "v", "--type", "REG_DWORD", "--data", "12x"},
      {"reg", "import", "/nonexistent/file.reg"},
  };
  for (const auto& c : cases) {
    // The trace names the command and its subcommand, so a failing case can be told apart from the
    // others.
    SCOPED_TRACE(c[0] + (c.size() > 1 ? " " + c[1] : ""));
    Result r = run(c);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out.rfind("pelbase: " + c[0] + ": ", 0), 0u) << r.out;
    EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << "one line: " << r.out;
  }
}

// One success and two refusals. Each whole output is compared exactly, including the code and the
// library's own reason text.
TEST_F(PelbaseCliTest, ExpandPrintsTheTextOrOneLineWithTheCodeAndReason) {
  // Per case: the host arguments, the expected exit status, and the exact combined output.
  const struct {
    std::vector<std::string> args;
    int status;
    std::string out;
  } cases[] = {
      {{"expand", "%QmoCompanyRegistrySubkey%/\xC3\xBC"}, 0, "SOFTWARE\\" PELBASE_COMPANY_NAME "/\xC3\xBC\n"},
      {{"expand", "x/%PELBASE_CLI_TEST_UNSET%"},
       1,
       "pelbase: expand: unable to expand x/%PELBASE_CLI_TEST_UNSET%: The data is not valid (code 13)\n"},
      {{"expand", "--strict-env", "%QmoCompanyRegistrySubkey%"},
       1,
       "pelbase: expand: Unable to expand all environment variables for source '%QmoCompanyRegistrySubkey%'!: An "
       "environment variable cannot be found (code 203)\n"},
  };
  // Case one expands %QmoCompanyRegistrySubkey% and passes the UTF-8 suffix through. Case two
  // names an environment variable that the test leaves unset, which gives code 13. In case three,
  // --strict-env makes the same variable that case one expands fail with code 203.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    Result r = run(c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
  }
}

TEST_F(PelbaseCliTest, SubmitInspectShowsTheRecordsOfASubmittedSample) {
  ASSERT_EQ(run({"setup", "--root", root_.path(), "--local-services"}).status, 0);
  const std::string sample = root_.path("/sample.txt");
  root_.write_file("/sample.txt", "sample content\n");
  // Adds a custom NOTE property. inspect shows it below as its own record.
  Result submitted = run({"submit", sample, "--type", "cli test", "--prop", "NOTE=demo"});
  ASSERT_EQ(submitted.status, 0) << submitted.out;
  // Setup without a --root was never run here, so the spool is found under the test root only
  // because of the setup above.
  const fs::path spool = root_.path("/var/lib/" PELBASE_COMPANY_NAME "/" PELBASE_PRODUCT_FOLDER "/spool/suspic");
  std::vector<fs::path> containers;
  // The spool must hold exactly one container, the one this submit created.
  for (const auto& e : fs::directory_iterator(spool)) containers.push_back(e.path());
  ASSERT_EQ(containers.size(), 1u);

  Result inspect = run({"submit", "inspect", containers[0].string()});
  ASSERT_EQ(inspect.status, 0) << inspect.out;
  // Text records are shown with their byte length. NAME is 2×(characters+1), so a 20-character
  // path gives 42. In the same way, "cli test" is 8 characters, giving 18, and "demo" gives 10
  // with its zero bytes shown as dots. SIZE is a 4-byte field holding 15, the length of "sample
  // content\n" (14 characters plus the newline). DATA shows those same 15 bytes with the newline
  // as a dot.
  for (const std::string& line : {"NAME        " + std::to_string(2 * (sample.size() + 1)) + "  \"" + sample + "\"\n",
                                  std::string("TYPE        18  \"cli test\"\n"), std::string("SIZE         4  15 (0xf)\n"),
                                  std::string("NOTE        10  d.e.m.o...\n"),
                                  std::string("DATA        15  sample content.\n"),
                                  std::string("hash matches the content\n")}) {
    EXPECT_NE(inspect.out.find(line), std::string::npos) << line << "in:\n" << inspect.out;
  }

  // A container cut short is refused as a whole.
  const std::string cut = root_.path("/cut.suspic");
  // Works on a copy, so the container in the spool stays intact.
  fs::copy_file(containers[0], cut);
  // Dropping just the last byte is enough to make inspect refuse the whole file with code 1392 and
  // print none of its records.
  fs::resize_file(cut, fs::file_size(cut) - 1);
  Result damaged = run({"submit", "inspect", cut});
  EXPECT_EQ(damaged.status, 1);
  EXPECT_EQ(damaged.out, "pelbase: submit: " + cut + ": not a submission container, or a damaged one (code 1392)\n");
}

TEST_F(PelbaseCliTest, EveryCommandHasHelp) {
  // Help is a success: exit 0, with the usage text at the very start of the merged output.
  for (const char* cmd : {"setup", "info", "reg"}) {
    SCOPED_TRACE(cmd);
    Result r = run({cmd, "--help"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.rfind("Usage:", 0), 0u) << r.out;
  }
}

// Every command ends one way: exit 0 on success; on failure exit 1 and one line on standard error,
// "pelbase: COMMAND: ... (code N)"; on bad usage exit 2 with the command's usage on standard error.
TEST_F(PelbaseCliTest, BadUsageExitsTwoWithTheUsageOnStandardError) {
  // Covers no arguments, an unknown command, missing or unknown subcommands, missing operands, and
  // an option with no value after it. The host must treat every one as bad usage.
  const std::vector<std::vector<std::string>> cases = {
      {}, {"nonsense"}, {"settings"}, {"settings", "bogus", "x"}, {"reg"}, {"reg", "query"},
      {"text", "version"}, {"submit", "inspect"}, {"password"}, {"reg", "add", "HKLM\\SOFTWARE\\T", "--data"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.empty() ? "(none)" : c[0] + (c.size() > 1 ? " " + c[1] : ""));
    // run_stderr proves that the usage goes to standard error. Usage printed on standard output
    // would leave r.out without "Usage:".
    Result r = run_stderr(c);
    EXPECT_EQ(r.status, 2);
    // Either the line naming the problem or the usage itself may come first.
    EXPECT_EQ(r.out.rfind("pelbase: ", 0) == 0 || r.out.rfind("Usage: ", 0) == 0, true) << r.out;
    EXPECT_NE(r.out.find("Usage:"), std::string::npos) << r.out;
  }
}

// Faults a user met from outside, each of which reported a success, a misleading text or hung: each
// now fails with exit 1, one line on standard error that names the command and the code, and leaves
// nothing behind (no container in the spool, no value stored).
TEST_F(PelbaseCliTest, RefusedInputFailsWithOneLineAndChangesNothing) {
  // Needs an installation so that submit, settings and password have stores to refuse writing
  // into.
  ASSERT_EQ(run({"setup", "--root", root_.path(), "--local-services"}).status, 0);
  const std::string sample = root_.path("/sample.txt"), missing = root_.path("/missing"), folder = root_.path("/tmp");
  root_.write_file("/sample.txt", "sample\n");
  const std::string big = root_.path("/big.bin");
  root_.write_file("/big.bin", "");
  fs::resize_file(big, 32000001);  // sparse: one byte over what a sample may have
  const std::string fifo = root_.path("/fifo");
  // Nothing ever opens the FIFO for writing, so a reader that opened it and waited for data would
  // hang this test.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string key = "HKLM\\SOFTWARE\\Refused", setting = "avcfg://settings/Common/Refused";
  std::vector<std::string> listen{"notify", "listen"};
  // Sixty-four names is one more than the 63 events that notify listen accepts.
  for (int i = 0; i < 64; ++i) listen.push_back("Refused" + std::to_string(i));
  // Statistics go by default from one installation in eight, picked by the installation's random
  // GUID: "never" makes the refusal below the same for every installation.
  ASSERT_EQ(run({"settings", "set", "avdef://config/Common/SendStatsFilter", "0", "--type", "u32"}).status, 0);

  // Per case: the host arguments, the code that must end the line, and a piece of text the line
  // must contain.
  const struct {
    std::vector<std::string> args;
    uint32_t code;
    std::string says;  // in the line
  } cases[] = {
      {{"submit", missing}, 2, missing + ": no such file or folder"},
      {{"submit", folder}, 5, folder + ": a folder, not a file"},
      {{"submit", fifo}, 2, fifo + ": not a regular file"},  // never blocks on a FIFO without a writer
      {{"submit", "/dev/zero"}, 2, "not a regular file"},
      {{"submit", "/dev/null"}, 2, "not a regular file"},
      {{"submit", "/proc/self/status"}, 2, "not a regular file"},
      {{"submit", big}, 223, "larger than the 32000000 bytes"},
      {{"submit", sample, "--kind", "3"}, 1223, "does not take part"},
      {{"submit", sample, "--prop", "BADTAGLONG=1"}, 87, "'BADTAGLONG' is not a tag"},
      {{"submit", sample, "--file-prop", "FILE=" + missing}, 2, missing + ": no such file or folder"},
      {{"submit", sample, "--flags", "-1"}, 87, "'-1' is not a number"},
      {{"submit", "inspect", missing}, 2, "no such file or folder"},
      {{"submit", "inspect", "/dev/zero"}, 2, "not a regular file"},
      {{"submit", "inspect", fifo}, 2, "not a regular file"},
      {{"reg", "import", folder}, 5, "a folder, not a file"},
      {{"reg", "import", "/dev/zero"}, 2, "not a regular file"},
      {{"reg", "import", fifo}, 2, "not a regular file"},
      {{"reg", "add", key, "--value", "q", "--type", "REG_QWORD", "--data", "-1"}, 87, "'-1' is not a number"},
      {{"reg", "add", key, "--value", "q", "--type", "REG_DWORD", "--data", "4294967296"}, 87, "is not a number"},
      {{"reg", "add", key, "--value", "q", "--type", "REG_DWORD", "--data", " 5"}, 87, "is not a number"},
      {{"reg", "add", key, "--value", "m", "--type", "REG_MULTI_SZ", "--data", "a\\0\\0b"}, 87, "empty text"},
      {{"reg", "add", key, "--value", "m", "--type", "REG_MULTI_SZ", "--data", "a\\0"}, 87, "empty text"},
      {{"reg", "add", key, "--value", "u", "--data", "a\xFF" "b"}, 1113, "not valid UTF-8"},
      {{"reg", "add", key, "--value", "b", "--type", "REG_BINARY", "--data", "-1"}, 87, "not a hex byte"},
      {{"settings", "set", setting, "99999999999999999999", "--type", "u64"}, 87, "is not a number"},
      {{"settings", "set", setting, " -5", "--type", "u64"}, 87, "is not a number"},
      {{"settings", "set", setting, "-5", "--type", "u32"}, 87, "is not a number"},
      {{"settings", "set", setting, "2147483648", "--type", "int"}, 87, "is not a number"},
      {{"settings", "set", setting, "a\x80" "b"}, 1113, "not valid UTF-8"},
      {{"settings", "get", setting}, 2, setting + ": no such value"},
      {{"text", "version", "1.2.3.4.5"}, 13, "not a four-part version"},
      {{"text", "bytes", "-1"}, 87, "is not a number"},
      {{"decode", "b?!!!!"}, 13, "not a text"},
      {{"decode", "x?QQA="}, 1392, "not an encoded text"},
      {{"imex", "import", missing, "--mask", "1"}, 3, missing + ": no such file or folder"},
      {{"imex", "export", sample + "/x.pkg", "--mask", "1"}, 183, sample + " is a file, not a folder"},
      {{"imex", "export", folder, "--mask", "1"}, 5, folder + ": a folder, not a file"},
      {{"acl", "set", missing, "0x80000000"}, 2, missing + ": no such file or folder"},
      {{"exec", "/bin/false"}, 1, "failed with exit code 1"},
      {{"exec", "/bin/sh -c \"exit 7\""}, 1, "failed with exit code 7"},
      {listen, 4, "at most 63 events"},
  };
  for (const auto& c : cases) {
    // Every case has at least two arguments, so reading args[1] is always in range. The third is
    // used only when present.
    SCOPED_TRACE(c.args[0] + " " + c.args[1] + " " + (c.args.size() > 2 ? c.args[2] : ""));
    // run_stderr keeps standard error alone, so the checks below also prove that nothing in the
    // message went to standard output.
    Result r = run_stderr(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out.rfind("pelbase: " + c.args[0] + ": ", 0), 0u) << r.out;
    // For example, code 87 must end the line with " (code 87)\n".
    const std::string end = " (code " + std::to_string(c.code) + ")\n";
    // Requiring a size larger than the ending makes sure some message text stands before the code.
    EXPECT_TRUE(r.out.size() > end.size() && r.out.compare(r.out.size() - end.size(), end.size(), end) == 0) << r.out;
    EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << "one line: " << r.out;
    EXPECT_NE(r.out.find(c.says), std::string::npos) << r.out;
  }

  const fs::path spool = root_.path("/var/lib/" PELBASE_COMPANY_NAME "/" PELBASE_PRODUCT_FOLDER "/spool/suspic");
  // The spool folder may not exist when no submission ever succeeded. That passes the check as
  // well as an empty spool does.
  EXPECT_TRUE(!fs::exists(spool) || fs::is_empty(spool)) << "nothing refused reaches the spool";
  // Exit 1 shows that the key or value is missing, and that the query did not fail as bad usage.
  EXPECT_EQ(run({"reg", "query", key, "--value", "q"}).status, 1) << "no refused value is stored";
  EXPECT_EQ(run({"settings", "get", setting}).status, 1);
}

TEST_F(PelbaseCliTest, ExecSucceedsAndSaysTheExitCode) {
  // Success is reported on the output too, with the exit code and the command line.
  Result r = run({"exec", "/bin/true"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "Finished with exit code 0: /bin/true\n");
}

// A relative machine root is made absolute before anything uses it, so the folders the library
// names and setup stores do not depend on the folder the command started in.
TEST_F(PelbaseCliTest, RelativeRootIsMadeAbsolute) {
  // Installs under the absolute root first, so that info has something to show when it is reached
  // through a relative path.
  ASSERT_EQ(run({"setup", "--root", root_.path(), "--local-services"}).status, 0);
  const fs::path root(root_.path());
  // $1 is the root's parent folder, passed as the one argument below. From there, --root ./NAME/.
  // is relative and ends in a dot, and it must still resolve to the same absolute folder.
  const std::string script = "cd \"$1\" && \"$0\" --root ./" + root.filename().string() + "/. info 2>&1";
  Result r = run_shell(script, {root.parent_path().string()});
  EXPECT_EQ(r.status, 0) << r.out;
  // lexically_normal turns the expected root into the plain form the host must print, with no "."
  // parts left.
  EXPECT_NE(r.out.find("Machine root    " + root.lexically_normal().string() + "\n"), std::string::npos) << r.out;
}

// Standard input gives at most one bounded line, whatever stands behind it.
TEST_F(PelbaseCliTest, PasswordFromStandardInputIsBounded) {
  ASSERT_EQ(run({"setup", "--root", root_.path(), "--local-services"}).status, 0);
  // /dev/zero gives endless zero bytes and never a newline, so only the byte limit ends the read.
  Result r = run_shell("\"$0\" \"$@\" </dev/zero 2>&1", {"password", "set", "-"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "pelbase: password: the password read from standard input is longer than 4096 bytes (code 223)\n");
}

}  // namespace

namespace {

// The support commands follow the convention too: bad usage exits 2 with the usage, a failure says
// what went wrong in words, and pack has a help of its own.
TEST_F(PelbaseCliTest, SupportCommandsSayWhatWentWrong) {
  // This setup has no --local-services. The support commands below do not depend on it.
  ASSERT_EQ(run({"setup", "--root", root_.path()}).status, 0);
  // A word, a negative number, an empty string and a number with trailing characters: the host
  // must reject each as usage, not run with a partial parse.
  for (const char* depth : {"abc", "-5", "", "2x"}) {
    SCOPED_TRACE(std::string("--depth '") + depth + "'");
    Result r = run_stderr({"support", "tree", "--depth", depth});
    EXPECT_EQ(r.status, 2) << r.out;
    EXPECT_NE(r.out.find("Usage:"), std::string::npos) << r.out;
  }
  // Writing a file inside makes /out exist as a folder for the build targets below.
  root_.write_file("/out/.keep", "");
  // The target is an existing folder, once with a trailing slash and once without. Both must fail
  // with code 575, not write a package inside the folder.
  for (const std::string& target : {root_.path("/out/"), root_.path("/out")}) {
    SCOPED_TRACE(target);
    Result r = run_stderr({"support", "build", target, "--flags", "0"});
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find("cannot be created"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("(code 575)"), std::string::npos) << r.out;
  }
  Result help = run({"support", "pack", "--help"});
  EXPECT_EQ(help.status, 0);
  // pack's help begins with its own usage line and leaves out the other support subcommands.
  EXPECT_EQ(help.out.rfind("Usage:\n  pelbase support pack OUT.zip PATH...", 0), 0u) << help.out;
  EXPECT_EQ(help.out.find("support list"), std::string::npos) << help.out;
}

TEST_F(PelbaseCliTest, SupportBuildWritesOneLineWhenPipedAndInfoWritesTheFile) {
  ASSERT_EQ(run({"setup", "--root", root_.path(), "--local-services"}).status, 0);
  const std::string log = "/var/lib/" PELBASE_COMPANY_NAME "/" PELBASE_PRODUCT_FOLDER "/log";
  // A file planted in the log folder must end up in the package under log/, as the listing below
  // checks.
  root_.write_file(log + "/unp77x-i-1.mdmp", "planted dump");
  const std::string package = root_.path("/out/p.zip");
  root_.write_file("/out/.keep", "");

  // The test's run captures output through a pipe, so no standard stream is a terminal.
  Result build = run({"support", "build", package, "--flags", "0x4"});
  ASSERT_EQ(build.status, 0) << build.out;
  // No progress line when nothing is a terminal: the one result line only.
  EXPECT_EQ(std::count(build.out.begin(), build.out.end(), '\n'), 1) << build.out;
  // The one line starts with the package path, followed by the result.
  EXPECT_EQ(build.out.rfind(package + ": ", 0), 0u) << build.out;
  EXPECT_EQ(build.out.find('\r'), std::string::npos);
  // The content check runs only where unzip is installed. Elsewhere the test still checks the exit
  // status and the output line.
  if (access("/usr/bin/unzip", X_OK) == 0) {
    std::string listing;
    EXPECT_EQ(qmo::test::run_program({"/usr/bin/unzip", "-l", package}, &listing), 0);
    EXPECT_NE(listing.find("log/unp77x-i-1.mdmp"), std::string::npos) << listing;
    EXPECT_NE(listing.find("Support.log"), std::string::npos) << listing;
  }

  // The folders before the package name do not exist and are not created, so the build fails with
  // code 3.
  Result missing = run({"support", "build", root_.path("/nowhere/sub/p.zip"), "--flags", "0"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.out.find("(code 3)"), std::string::npos) << missing.out;

  const std::string info_path = root_.path("/out/info.txt");
  Result info = run({"support", "info", info_path, "--email", "a@example.org", "--comment", "slow"});
  ASSERT_EQ(info.status, 0) << info.out;
  const std::string bytes = qmo::test::read_file(info_path);
  // The file must begin with "Email=a@", each character stored as two bytes with a zero high byte
  // (UTF-16LE). The string is given with a length of 16 so that the zero bytes stay inside it.
  EXPECT_EQ(bytes.rfind(std::string("E\0m\0a\0i\0l\0=\0a\0@\0", 16), 0), 0u);
}

}  // namespace
