// pelbase support pack: the host command around the package writer.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "common/test_support.h"

namespace fs = std::filesystem;

namespace {

// Optional external readers. The checks that use them are skipped when they are not installed.
constexpr const char* kUnzip = "/usr/bin/unzip";
constexpr const char* k7z = "/usr/bin/7z";
// access with X_OK reports whether the file exists and may be executed by this process.
bool have_program(const char* path) { return ::access(path, X_OK) == 0; }

// Runs the host's pack command from inside a temporary root and reads back what was written, both
// the archive's entry names and the files left in a folder.
class SupportPackTest : public ::testing::Test {
 protected:
  // Runs `script` with the host as $0 in the test's root folder; both outputs are collected.
  int sh(const std::string& script, std::vector<std::string> args, std::string* out) {
    // The cd makes the relative package and input paths in each test resolve inside the root. If
    // the cd fails, exit 99 stops the script before the host runs anywhere else.
    std::vector<std::string> argv{"/bin/sh", "-c", "cd \"$PACK_DIR\" || exit 99; " + script,
                                  qmo::test::bin_dir() + "/pelbase"};
    argv.insert(argv.end(), args.begin(), args.end());
    ::setenv("PACK_DIR", root_.path().c_str(), 1);
    return qmo::test::run_program(argv, out);
  }
  // unzip -Z1 prints one entry name per line. The names are sorted so they can be compared with a
  // sorted list.
  std::vector<std::string> names_in(const std::string& archive) {
    std::string out;
    EXPECT_EQ(qmo::test::run_program({kUnzip, "-Z1", archive}, &out), 0) << out;
    std::vector<std::string> names;
    // When the text ends with a newline, at lands exactly on out.size() and the loop stops without
    // adding an empty name. A last line with no newline is taken whole, through npos.
    for (size_t at = 0; at < out.size();) {
      const size_t end = out.find('\n', at);
      names.push_back(out.substr(at, end - at));
      at = end == std::string::npos ? out.size() : end + 1;
    }
    std::sort(names.begin(), names.end());
    return names;
  }
  // Lists the plain names in a folder, sorted, so a test can prove that no temporary or partial
  // file was left beside the package.
  std::vector<std::string> files_in(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  qmo::test::TempRoot root_;
};

}  // namespace

TEST_F(SupportPackTest, PacksFoldersAndFilesUnderTheNamesBelowTheirParents) {
  // The fixed seed gives the same 100000 bytes every run, and random bytes barely compress.
  std::mt19937 gen(5);
  std::string random(100000, '\0');
  for (char& c : random) c = static_cast<char>(gen());
  root_.write_file("/data/dir/a.txt", "alpha\n");
  root_.write_file("/data/dir/sub/b.log", std::string(300000, 'b'));
  root_.write_file("/data/dir/sub/deeper/c.bin", random);
  root_.write_file("/data/single.txt", "single\n");
  // The pack must skip the link. It does not appear in the expected names below.
  fs::create_symlink(root_.path("/data/dir/a.txt"), root_.path("/data/dir/link"));  // left out
  // Each argument's entries are named from below its parent folder. So "data/dir/" gives "dir/…",
  // and "data/./single.txt" gives "single.txt".
  const std::vector<std::string> expected = {"dir/a.txt", "dir/sub/b.log", "dir/sub/deeper/c.bin", "single.txt"};

  struct variant {
    const char* name;
    std::vector<std::string> options;
    std::string password;
  };
  // The same inputs are packed three ways: plain, encrypted with zip64 records, and on one thread.
  // Each must produce the same entry names.
  for (const variant& v : std::vector<variant>{{"plain", {}, ""},
                                               {"encrypted zip64", {"--password", "s3cret", "--zip64"}, "s3cret"},
                                               {"one thread", {"--threads", "1"}, ""}}) {
    SCOPED_TRACE(v.name);
    fs::create_directories(root_.path("/out"));
    std::vector<std::string> args = {"out/pack.zip", "data/dir/", "data/./single.txt"};
    args.insert(args.end(), v.options.begin(), v.options.end());
    std::string out;
    ASSERT_EQ(sh("\"$0\" support pack \"$@\"", args, &out), 0) << out;
    // The bytes in come to 400013, the sum of the four files: 6 ("alpha\n"), 300000, 100000 and 7
    // ("single\n").
    EXPECT_EQ(out, "out/pack.zip: 4 entries, 400013 bytes in, " +
                       std::to_string(fs::file_size(root_.path("/out/pack.zip"))) + " bytes out\n");
    EXPECT_EQ(files_in(root_.path("/out")), std::vector<std::string>{"pack.zip"});  // no temporary left
    // The finished package may be read and written only by its owner (mode 0600).
    EXPECT_EQ(fs::status(root_.path("/out/pack.zip")).permissions(), fs::perms::owner_read | fs::perms::owner_write);
    const std::string archive = root_.path("/out/pack.zip");
    if (have_program(kUnzip)) {
      EXPECT_EQ(names_in(archive), expected);
      std::vector<std::string> argv = {kUnzip, "-tq"};
      // The encrypted variant needs its password for unzip's test to pass.
      if (!v.password.empty()) argv.insert(argv.end(), {"-P", v.password});
      argv.push_back(archive);
      EXPECT_EQ(qmo::test::run_program(argv, &out), 0) << out;
    }
    // 7z checks only the encrypted package, as a second reader of its encryption.
    if (have_program(k7z) && !v.password.empty()) {
      EXPECT_EQ(qmo::test::run_program({k7z, "t", "-bd", "-y", "-p" + v.password, archive}, &out), 0) << out;
      EXPECT_NE(out.find("Everything is Ok"), std::string::npos) << out;
    }
    // Removing /out gives each variant an empty folder, so the files_in check above sees only that
    // run's package.
    fs::remove_all(root_.path("/out"));
  }
}

TEST_F(SupportPackTest, FailureLeavesNoPackageAndBadUsageShowsTheUsage) {
  root_.write_file("/data/a.txt", "alpha\n");
  std::string out;
  // The first path exists and the second does not. The whole pack fails with exit 1 and names the
  // missing file on one line.
  EXPECT_EQ(sh("\"$0\" support pack \"$@\" 2>&1", {"pack.zip", "data/a.txt", "data/missing.txt"}, &out), 1);
  EXPECT_EQ(out.rfind("pelbase: support: ", 0), 0u) << out;
  EXPECT_NE(out.find("missing.txt"), std::string::npos) << out;
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
  // Only the input folder is left, so neither a package nor its temporary file stayed behind.
  EXPECT_EQ(files_in(root_.path()), std::vector<std::string>{"data"});

  // A package name with no paths to pack is bad usage: exit 2 with the usage.
  EXPECT_EQ(sh("\"$0\" support pack \"$@\" 2>&1", {"pack.zip"}, &out), 2);
  EXPECT_NE(out.find("Usage:"), std::string::npos) << out;
}

TEST_F(SupportPackTest, InterruptLeavesAValidPackageOfWhatWasComplete) {
  if (!have_program(kUnzip)) GTEST_SKIP() << "no unzip";
  root_.write_file("/data/a.txt", "alpha\n");
  root_.write_file("/data/huge.bin", "");
  // The size is 8 << 30 bytes (8 GiB), far too much to pack before the interrupt arrives.
  fs::resize_file(root_.path("/data/huge.bin"), uint64_t{8} << 30);  // sparse; minutes to pack whole
  std::string out;
  // The interrupt comes once the package is under way (its temporary file exists); a guard ends a
  // command that ignored it.
  const int rc = sh("\"$0\" support pack pack.zip data/a.txt data/huge.bin --zip64 2>&1 & pid=$!; "
                    "while ! ls pack.zip.*.tmp >/dev/null 2>&1; do sleep 0.05; done; sleep 0.3; "
                    "kill -INT $pid; (sleep 120; kill -KILL $pid) >/dev/null 2>&1 & guard=$!; "
                    "wait $pid; rc=$?; kill $guard; exit $rc",
                    {}, &out);
  // Interrupted, the command exits 1 with code 995 and keeps a package of the entries completed
  // before the signal.
  EXPECT_EQ(rc, 1) << out;
  EXPECT_NE(out.find("(code 995)"), std::string::npos) << out;
  // a.txt is given first and is complete before the interrupt comes during huge.bin, so it is the
  // only entry.
  EXPECT_EQ(names_in(root_.path("/pack.zip")), std::vector<std::string>{"a.txt"});
  EXPECT_EQ(qmo::test::run_program({kUnzip, "-tq", root_.path("/pack.zip")}, &out), 0) << out;
  // The temporary file is gone, and only the package remains beside the input folder.
  EXPECT_EQ(files_in(root_.path()), (std::vector<std::string>{"data", "pack.zip"}));
}

TEST_F(SupportPackTest, InterruptBeforeAnyEntryIsCompleteKeepsTheOldPackage) {
  // An earlier package sits at the target name, and it must survive an interrupted run untouched.
  root_.write_file("/pack.zip", "the complete package of an earlier run");
  root_.write_file("/data/huge.bin", "");
  fs::resize_file(root_.path("/data/huge.bin"), uint64_t{8} << 30);  // sparse; minutes to pack whole
  std::string out;
  // Same interrupt script as above, but huge.bin is the only input, so no entry can be complete
  // when SIGINT arrives.
  const int rc = sh("\"$0\" support pack pack.zip data/huge.bin --zip64 2>&1 & pid=$!; "
                    "while ! ls pack.zip.*.tmp >/dev/null 2>&1; do sleep 0.05; done; sleep 0.3; "
                    "kill -INT $pid; (sleep 120; kill -KILL $pid) >/dev/null 2>&1 & guard=$!; "
                    "wait $pid; rc=$?; kill $guard; exit $rc",
                    {}, &out);
  EXPECT_EQ(rc, 1) << out;
  EXPECT_NE(out.find("nothing was written (code 995)"), std::string::npos) << out;
  // With no entry complete, no "0 entries" summary is printed. The line says instead that nothing
  // was written.
  EXPECT_EQ(out.find("0 entries"), std::string::npos) << out;
  EXPECT_EQ(qmo::test::read_file(root_.path("/pack.zip")), "the complete package of an earlier run");
  EXPECT_EQ(files_in(root_.path()), (std::vector<std::string>{"data", "pack.zip"}));
}

// On Linux a backslash is a character of a name; readers of packages take it for a separator, so
// such a file could only come back under another name: it is refused before anything is written.
TEST_F(SupportPackTest, ANameWithABackslashIsRefusedWithItsName) {
  // back\slash.txt sits next to a folder named back holding other.txt. A reader would take the
  // first file for back/slash.txt, inside that folder.
  root_.write_file("/data/odd/back\\slash.txt", "b");
  root_.write_file("/data/odd/back/other.txt", "o");
  std::string out;
  // The refusal is a failure with exit 1. The files_in check below shows that neither a package
  // nor a temporary file was created.
  EXPECT_EQ(sh("\"$0\" support pack \"$@\" 2>&1", {"pack.zip", "data/odd"}, &out), 1);
  EXPECT_NE(out.find("back\\slash.txt: a name with a backslash cannot be kept in a package"), std::string::npos) << out;
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
  EXPECT_EQ(files_in(root_.path()), std::vector<std::string>{"data"});
}
