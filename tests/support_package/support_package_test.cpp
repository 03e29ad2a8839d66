/*
 * Builds support packages end to end and checks them with readers other than the one the code
 * uses: Python's zipfile, unzip and 7z where installed, plus sys::zip::read_archive. The fixture
 * registers a temporary program folder, creates the product's log folder and a package folder, and
 * calls init_support; each build goes through generate_report_file with category flags, and
 * TearDown calls clean_support. Cancellation goes through terminate_support from a second thread
 * that waits on progress(), with PKG_TEST_SLEEP slowing the build's commands. Further tests cover
 * the exported bas and pbh entry points, crash dump selection through a recording package_sink,
 * the support information file, the resource listing and the version texts.
 */
#include "support/support_package.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <sstream>
#include <thread>

#include "base/product_folders.h"
#include "base/product_identity.h"
#include "base/settings_access.h"
#include "common/test_support.h"
#include "pelbase/internal/host_interface.h"
#include "pelbase/support.h"
#include "support/support_log.h"
#include "sys/process/environment.h"
#include "sys/files/file_io.h"
#include "sys/files/folder_listing.h"
#include "sys/registry/registry_store.h"
#include "sys/text/utf.h"
#include "sys/archive/zip.h"

namespace qmo::support {
namespace {

namespace reg = sys::reg;

// Lists an archive with Python's zipfile (a reader written from the format alone): one line per
// entry, "name|size|crc|flags|create_system|extract_version|sha1 of the content"; the password, when
// given, decrypts. Exit 3 when an entry cannot be read.
constexpr const char* kZipLister = R"PY(
import hashlib, sys, zipfile
pwd = sys.argv[2].encode() if len(sys.argv) > 2 else None
with zipfile.ZipFile(sys.argv[1]) as z:
    for i in z.infolist():
        data = z.read(i, pwd=pwd)
        print("%s|%d|%08x|%d|%d|%d|%s" % (i.filename, i.file_size, i.CRC, i.flag_bits, i.create_system,
                                          i.extract_version, hashlib.sha1(data).hexdigest()))
)PY";

// Absolute paths; have_program tells the tests whether each reader is installed, and only Python
// is required.
constexpr const char* kPython = "/usr/bin/python3";
constexpr const char* kUnzip = "/usr/bin/unzip";
constexpr const char* k7z = "/usr/bin/7z";

bool have_program(const char* path) { return access(path, X_OK) == 0; }

struct listed_entry {
  std::string size, flags, extract_version, sha1;
};

// name -> entry, in archive order in `order`; empty when Python could not read it.
std::map<std::string, listed_entry> python_listing(const std::string& zip, const std::string& password,
                                                   std::vector<std::string>* order = nullptr) {
  // Without Python no listing can be made, so the test fails instead of passing on an empty map.
  if (!have_program(kPython)) {
    ADD_FAILURE() << kPython << " is missing (scripts/deps.sh installs it)";
    return {};
  }
  // The script is written beside the archive and removed after the run.
  const std::string script = zip + ".py";
  EXPECT_EQ(sys::replace_file(script, kZipLister, sys::unwritable_file::refuse), 0u);
  std::vector<std::string> argv = {kPython, script, zip};
  if (!password.empty()) argv.push_back(password);
  std::string out;
  std::map<std::string, listed_entry> entries;
  const int rc = test::run_program(argv, &out);
  (void)sys::remove_file(script);
  // A nonzero exit, such as zipfile raising on a wrong password, yields an empty map, which
  // callers read as "could not read".
  if (rc != 0) return entries;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    std::vector<std::string> f;
    std::istringstream fields(line);
    for (std::string x; std::getline(fields, x, '|');) f.push_back(x);
    // Lines without exactly seven fields are skipped.
    if (f.size() != 7) continue;
    // Kept fields: size, flag bits, extract version and content hash; the CRC and create_system
    // columns are dropped.
    entries[f[0]] = {f[1], f[3], f[5], f[6]};
    if (order) order->push_back(f[0]);
  }
  return entries;
}

std::string sha1_of(const std::string& content) {
  std::string out;
  // The pid keeps the scratch name apart from other test processes running at the same time.
  const std::string path = "/tmp/pkg_sha1_" + std::to_string(getpid());
  EXPECT_EQ(sys::replace_file(path, content, sys::unwritable_file::refuse), 0u);
  // sha1sum prints the hex digest and then the file name; cut keeps only the 40 hex characters.
  test::run_program({"/bin/sh", "-c", "sha1sum < '" + path + "' | cut -c1-40"}, &out);
  (void)sys::remove_file(path);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

class SupportPackageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    (void)clean_support();
    // No artificial delay unless a test asks for one.
    ASSERT_EQ(sys::set_environment_value("PKG_TEST_SLEEP", "0"), 0u);
    program_ = root_.path("/opt/prog");
    ASSERT_EQ(sys::create_folders(program_), 0u);
    // The program folder is recorded in this registry value under the product's own subkey; the
    // resource listing below expects paths inside program_.
    ASSERT_EQ(reg::write_value(reg::hive::local_machine, product::registry_subkey(product::own_identity().product_id),
                               u"ProgramFolder", reg::value::sz(sys::utf8_to_utf16(program_))),
              0u);
    data_ = sys::utf16_to_utf8(product::data_folder());
    log_ = data_ + "/log";
    out_ = root_.path("/out");
    ASSERT_EQ(sys::create_folders(log_), 0u);
    ASSERT_EQ(sys::create_folders(out_), 0u);
    ASSERT_EQ(init_support(), 0u);
  }
  void TearDown() override {
    (void)clean_support();
    set_support_log_folder(u"");
  }

  uint32_t build(const std::string& name, uint32_t flags, bool password = false) {
    // Packages are always written into out_, so leftovers() sees anything a build left there.
    return generate_report_file(sys::utf8_to_utf16(out_ + "/" + name), flags, password);
  }
  std::string support_log() const { return test::read_file(log_ + "/support.log"); }
  // What is in the package folder besides the packages themselves (temporary files, the working folder).
  std::vector<std::string> leftovers() const {
    std::vector<sys::folder_entry> entries;
    EXPECT_EQ(sys::list_folder(out_, entries), 0u);
    std::vector<std::string> names;
    for (const auto& e : entries)
      if (!e.name.ends_with(".zip")) names.push_back(e.name);
    return names;
  }

  test::TempRoot root_;
  std::string program_, data_, log_, out_;
};

TEST_F(SupportPackageTest, PackagesReadBackWithIndependentReaders) {
  // write_file takes a path below the root, so the root prefix is cut from the absolute log
  // folder.
  root_.write_file(log_.substr(root_.path().size()) + "/unp1234x-i-1.mdmp", "dump bytes");
  root_.write_file(log_.substr(root_.path().size()) + "/product.log", "a log line\n");
  root_.write_file("/opt/prog/resources/a/b.txt", "abc");
  struct row {
    const char* name;
    bool use_password;
    const char16_t* setting;  // avdef://config/Support/PackagePassword, or none
    std::string expected_password;
  };
  const row rows[] = {
      {"plain", false, nullptr, ""},
      {"default password", true, nullptr, "wrelo!BintakMozzqa"},
      {"password from the settings", true, u"Other pw 2", "Other pw 2"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // With no setting the build falls back to its built-in default, which is the middle row's
    // expected password.
    const settings::NorvePropertyPath setting(settings::predefined_store::config, u"Support", u"PackagePassword");
    if (r.setting)
      ASSERT_EQ(settings::write_text(setting, r.setting), 0u);
    else
      ASSERT_EQ(settings::remove_value(setting), 0u);
    const std::string zip = out_ + "/p.zip";
    // Every category whose entry is checked below is requested, and a password only for the last
    // two rows.
    ASSERT_EQ(build("p.zip", kBuildReportTree | kBuildLogs | kBuildMinidumps | kBuildProductIni | kBuildUiResources,
                    r.use_password),
              0u);

    std::vector<std::string> order;
    const auto entries = python_listing(zip, r.expected_password, &order);
    ASSERT_FALSE(entries.empty()) << "Python's zipfile could not read the package";
    for (const char* name : {"xmltree.xml", "log/unp1234x-i-1.mdmp", "DoDizoveDarev.txt", "Resources/UiResources.txt"})
      EXPECT_TRUE(entries.count(name)) << name;
    // The support log is the last entry in the archive.
    EXPECT_EQ(order.back(), "Support.log");
    EXPECT_EQ(entries.at("log/unp1234x-i-1.mdmp").sha1, sha1_of("dump bytes"));
    // ZIP general-purpose flag bits: 8 is bit 3 (sizes in a trailing data descriptor), and 9 adds
    // bit 0 for encryption.
    EXPECT_EQ(entries.at("log/unp1234x-i-1.mdmp").flags, r.use_password ? "9" : "8");
    // The log folder was copied twice: once in the package, and no refusal of the second copy.
    EXPECT_EQ(std::count_if(order.begin(), order.end(), [](const auto& n) { return n.ends_with("/product.log"); }), 1);
    EXPECT_EQ(support_log().find("ZIP error"), std::string::npos) << support_log();

    if (r.use_password) {
      // A wrong password must make the read fail, which shows the entries really are encrypted.
      EXPECT_TRUE(python_listing(zip, "not the password").empty());
    } else {
      std::vector<sys::zip::entry> ours;
      ASSERT_EQ(sys::zip::read_archive(test::read_file(zip), ours), 0u);
      const auto listing = std::find_if(ours.begin(), ours.end(), [](const auto& e) { return e.name == "Resources/UiResources.txt"; });
      ASSERT_NE(listing, ours.end());
      // Each resource line is the path, " - " and the hash of the file's content, here the content
      // "abc".
      EXPECT_NE(listing->content.find(program_ + "/resources/a/b.txt - a9993e364706816aba3e25717850c26c9cd0d89d\n"),
                std::string::npos)
          << listing->content;
      // No libcef.so is written into the program folder, yet the listing names it with the failure
      // text in place of a hash.
      EXPECT_NE(listing->content.find(program_ + "/libcef.so - Computing hash failed.\n"), std::string::npos);
    }
    const std::string pw = r.expected_password;
    if (have_program(kUnzip)) {
      std::vector<std::string> argv = {kUnzip, "-tq"};
      // An empty password passes no -P, so the plain row is tested unencrypted.
      if (!pw.empty()) argv.insert(argv.end(), {"-P", pw});
      argv.push_back(zip);
      EXPECT_EQ(test::run_program(argv), 0);
    }
    if (have_program(k7z)) {
      std::string out;
      // With "-p" and nothing after it, 7z is given an empty password on the command line.
      EXPECT_EQ(test::run_program({k7z, "t", "-bd", "-y", "-p" + pw, zip}, &out), 0) << out;
      EXPECT_NE(out.find("Everything is Ok"), std::string::npos) << out;
    }
    // Each row must leave only packages behind, and its package is removed so the next row builds
    // a new one.
    EXPECT_TRUE(leftovers().empty());
    ASSERT_EQ(sys::remove_file(zip), 0u);
  }
}

TEST_F(SupportPackageTest, ResultCodes) {
  const std::string previous = "an older package";
  struct row {
    const char* name;
    std::function<void()> before;
    std::string package;  // below the root
    uint32_t flags;
    uint32_t expected;
    // When false, the path must hold nothing or still hold the older package's bytes.
    bool package_left;  // a new package at the path afterwards
  };
  const row rows[] = {
      {"flags 0 add only the support log", [] {}, "/out/only_log.zip", 0, 0, true},
      {"the package's parent folder is missing", [] {}, "/out/missing/sub/p.zip", 0, 3, false},
      {"a folder stands at the package path",
       [&] { ASSERT_EQ(sys::create_folders(out_ + "/taken.zip"), 0u); }, "/out/taken.zip", 0, 575, false},
      {"cancelled before anything was added",
       [&] {
         root_.write_file("/out/old.zip", previous);
         // Cancelling before the build means it adds nothing and leaves the existing file
         // untouched.
         terminate_support();
       },
       "/out/old.zip", kBuildLogs, 995, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    (void)clean_support();
    ASSERT_EQ(init_support(), 0u);
    r.before();
    const std::string path = root_.path(r.package);
    EXPECT_EQ(generate_report_file(sys::utf8_to_utf16(path), r.flags, false), r.expected);
    if (r.package_left) {
      std::vector<sys::zip::entry> entries;
      ASSERT_EQ(sys::zip::read_archive(test::read_file(path), entries), 0u);
      ASSERT_EQ(entries.size(), 1u);
      EXPECT_EQ(entries[0].name, "Support.log");
    } else {
      // Either no file is there or it is unchanged.
      EXPECT_FALSE(sys::is_regular_file(path) && test::read_file(path) != previous);
    }
    EXPECT_TRUE(leftovers().empty());
    // The working folder is gone after every outcome, failures included.
    EXPECT_FALSE(sys::is_directory(out_ + "/SupportToolTmp"));
  }
  // The cancelled build never replaced the older package.
  EXPECT_EQ(test::read_file(out_ + "/old.zip"), previous);

  // Outside a build an addition has no package: the writer's refusal is logged, the call succeeds.
  EXPECT_EQ(PackageAddFile(u"x.txt", sys::utf8_to_utf16(log_ + "/support.log").c_str(), nullptr, 0), 0);
  EXPECT_NE(support_log().find("ZIP error: Caller: faulty arguments"), std::string::npos);
  // A null source path is rejected with 87, and a folder given as the source with 2.
  EXPECT_EQ(PackageAddFile(u"x.txt", nullptr, nullptr, 0), 87);
  EXPECT_EQ(PackageAddFile(u"x.txt", sys::utf8_to_utf16(out_).c_str(), nullptr, 0), 2);

  // Exported entry points: the upload calls return 120 whatever the state, and a second clean in a
  // row returns 21, as does a build after the clean.
  EXPECT_EQ(basInitSupport(), 1247);
  EXPECT_EQ(basUploadSupportPackage(nullptr, nullptr), 120);
  EXPECT_EQ(basCleanSupport(), 0);
  EXPECT_EQ(basCleanSupport(), 21);
  EXPECT_EQ(basGenerateReportFile(sys::utf8_to_utf16(out_ + "/n.zip").c_str(), 0, 0, nullptr), 21);
  EXPECT_EQ(basUploadSupportFiles(nullptr, nullptr), 120);
  EXPECT_EQ(basTerminateSupport(), 0);
}

TEST_F(SupportPackageTest, CancelFromAnotherThreadKeepsTheCompletedEntries) {
  // Sixty seconds of delay in the build's commands, so the cancel lands while the logs category
  // still runs.
  ASSERT_EQ(sys::set_environment_value("PKG_TEST_SLEEP", "60"), 0u);
  std::thread canceller([] {
    (void)test::eventually([] {
      const build_progress p = progress();
      // Cancel only after at least one entry has been completed.
      return p.running && p.entries > 0;
    });
    terminate_support();
  });
  const auto start = std::chrono::steady_clock::now();
  const uint32_t rc = build("c.zip", kBuildReportTree | kBuildLogs);
  canceller.join();
  // A cancelled build returns 995 and keeps the package holding what was finished.
  EXPECT_EQ(rc, 995u);
  // The command of the "logs" category was ended, not waited for.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(50));
  std::vector<sys::zip::entry> entries;
  ASSERT_EQ(sys::zip::read_archive(test::read_file(out_ + "/c.zip"), entries), 0u);
  ASSERT_GE(entries.size(), 1u);
  // The report tree is added before the logs, so it is the entry that survived.
  EXPECT_EQ(entries[0].name, "xmltree.xml");
  if (have_program(kUnzip)) EXPECT_EQ(test::run_program({kUnzip, "-tq", out_ + "/c.zip"}), 0);
  EXPECT_TRUE(leftovers().empty());
  // The flag stays set until the next init: the next build adds nothing, says it was cancelled and
  // leaves no empty package.
  EXPECT_EQ(build("d.zip", 0), 995u);
  // path_taken rather than is_regular_file: nothing at all may be left at that path.
  EXPECT_FALSE(sys::path_taken(out_ + "/d.zip"));
}

TEST_F(SupportPackageTest, SupportLogSizeRuleAtItsEdge) {
  const struct {
    const char* name;
    uint64_t size;
    bool survives;
  } rows[] = {{"at the limit", kSupportLogLimit, true}, {"one byte more", kSupportLogLimit + 1, false}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // The support log is filled to exactly the limit, then to one byte past it.
    ASSERT_EQ(sys::replace_file(log_ + "/support.log", std::string(r.size, 'x'), sys::unwritable_file::refuse), 0u);
    ASSERT_EQ(build("l.zip", 0), 0u);
    const std::string log = support_log();
    // A log at the limit keeps its contents and the build appends to it; one byte over, the old
    // contents are dropped.
    EXPECT_EQ(log.starts_with("xxxx"), r.survives) << log.substr(0, 2000);
    EXPECT_NE(log.find("End generating support package"), std::string::npos);
    // Appending pushes a surviving log past the limit, while a dropped one stays below it.
    EXPECT_EQ(log.size() > kSupportLogLimit, r.survives);
  }
}

TEST_F(SupportPackageTest, FullMemoryDumpIsTheCrashControlDumpFile) {
  // Backslashes, as in the registry path the code looks up.
  const std::u16string key = u"System\\CurrentControlSet\\Control\\CrashControl";
  const std::string dump = root_.path("/dumps/MEMORY.DMP");
  root_.write_file("/dumps/MEMORY.DMP", std::string(40000, 'm'));
  ASSERT_EQ(sys::set_environment_value("PKG_TEST_DUMPS", root_.path("/dumps")), 0u);
  // REG_EXPAND_SZ: the %PKG_TEST_DUMPS% reference must be expanded from the environment value set
  // just above.
  ASSERT_EQ(reg::write_value(reg::hive::local_machine, key, u"DumpFile",
                             reg::value::sz(u"%PKG_TEST_DUMPS%/MEMORY.DMP", reg::REG_EXPAND_SZ)),
            0u);
  ASSERT_EQ(build("f.zip", kBuildFullDump), 0u);
  const auto entries = python_listing(out_ + "/f.zip", "");
  ASSERT_TRUE(entries.count("FullMemoryDump.dmp"));
  EXPECT_EQ(entries.at("FullMemoryDump.dmp").sha1, sha1_of(std::string(40000, 'm')));
  // Version 45 and the Zip64 end record signature show the full dump is written as Zip64, even
  // though 40000 bytes would fit without it.
  EXPECT_EQ(entries.at("FullMemoryDump.dmp").extract_version, "45");
  EXPECT_NE(test::read_file(out_ + "/f.zip").find(std::string("PK\x06\x06", 4)), std::string::npos);

  // Without the value the step fails alone: logged, and the package still holds the support log.
  ASSERT_EQ(reg::delete_value(reg::hive::local_machine, key, u"DumpFile"), 0u);
  ASSERT_EQ(build("g.zip", kBuildFullDump), 0u);
  EXPECT_NE(support_log().find("(GenerateFulldumps)"), std::string::npos);
  // The single entry is the support log.
  EXPECT_EQ(python_listing(out_ + "/g.zip", "").size(), 1u);
}

TEST_F(SupportPackageTest, AFailedWriteLeavesNoPackage) {
  std::string noise(1 << 20, '\0');
  uint32_t x = 12345;
  // Deterministic pseudo-random bytes from a linear congruential step, keeping the top byte of the
  // 32-bit state each time.
  for (char& c : noise) c = static_cast<char>((x = x * 1103515245u + 12345u) >> 24);
  root_.write_file("/dumps/MEMORY.DMP", noise);
  ASSERT_EQ(reg::write_value(reg::hive::local_machine, u"System\\CurrentControlSet\\Control\\CrashControl", u"DumpFile",
                             reg::value::sz(sys::utf8_to_utf16(root_.path("/dumps/MEMORY.DMP")))),
            0u);
  // An earlier package at the target path must survive a failed build.
  root_.write_file("/out/f.zip", "the package of an earlier build");
  // A file size limit makes the package's writes fail part way, as a full disk would.
  const int status = test::run_in_child([&] {
    // Ignoring SIGXFSZ turns writes past the limit into errors instead of killing the child.
    signal(SIGXFSZ, SIG_IGN);
    const struct rlimit limit = {256 * 1024, 256 * 1024};
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return 10;
    const uint32_t rc = build("f.zip", kBuildFullDump);
    // Distinct child codes tell which wrong outcome happened (success, cancellation or 18); any
    // other failure code passes.
    if (rc == 0) return 11;
    if (rc == 995) return 12;
    if (rc == 18) return 13;
    return 0;
  });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(test::read_file(out_ + "/f.zip"), "the package of an earlier build");
  EXPECT_TRUE(leftovers().empty());
}

// Another user who may write the package's folder made "SupportToolTmp" first and put folders where
// the build's temporary files go: the build uses a new private folder of its own and leaves theirs.
TEST_F(SupportPackageTest, WorkingFolderIsNewAndPrivateWhateverOthersMadeBefore) {
  // Acting as another user needs root.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  // The root must be traversable by the unprivileged user who plants the folders.
  ASSERT_EQ(chmod(root_.path().c_str(), 0755), 0);
  const std::string planted = out_ + "/SupportToolTmp";
  // Sticky as /tmp is, and not: there others could even rename a private folder away.
  for (const mode_t mode : {01777, 0777}) {
    SCOPED_TRACE(mode);
    ASSERT_EQ(chmod(out_.c_str(), mode), 0);
    const int status = test::run_in_child([&] {
      // The child becomes uid and gid 65534 with no supplementary groups; 90 means that step
      // failed.
      if (setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0)
        return 90;
      // Umask 0 so the planted folders really get mode 0777.
      umask(0);
      if (mkdir(planted.c_str(), 0777) != 0) return 1;
      // Folders under the names of the build's temporary files, so writing to those paths would
      // fail if the build reused this folder.
      for (const char* name : {"/xmltree.xml", "/DoDizoveDarev.txt"})
        if (mkdir((planted + name).c_str(), 0777) != 0) return 2;
      return 0;
    });
    ASSERT_EQ(status, 0);
    // The working folder of a build that was killed: nobody holds it any more, the next build in
    // that folder sweeps it.
    if (mode == 01777) root_.write_file("/out/SupportToolTmp.k1lLed.tmp/xmltree.xml", std::string(1000, 'x'));

    ASSERT_EQ(build("w.zip", kBuildReportTree | kBuildProductIni), 0u);
    const auto entries = python_listing(out_ + "/w.zip", "");
    EXPECT_TRUE(entries.count("xmltree.xml"));
    EXPECT_TRUE(entries.count("DoDizoveDarev.txt"));
    std::vector<sys::folder_entry> theirs;
    ASSERT_EQ(sys::list_folder(planted, theirs), 0u);
    // The other user's folder is untouched: both planted subfolders remain.
    EXPECT_EQ(theirs.size(), 2u);
    // Only the planted folder is left, and the stale working folder from the sticky round is gone.
    EXPECT_EQ(leftovers(), std::vector<std::string>{"SupportToolTmp"});
    struct stat st {};
    ASSERT_EQ(stat((out_ + "/w.zip").c_str(), &st), 0);
    // The package itself can be read and written by its owner alone.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    // Cleared for the next mode, since the planted folder belongs to the other user.
    ASSERT_EQ(test::run_program({"/bin/rm", "-rf", planted, out_ + "/w.zip"}), 0);
  }
}

// A name that a listing saw as a plain file may be a link by the time it is packed: the package
// takes the file the name holds then, never what a link points to.
TEST_F(SupportPackageTest, ALinkPutInPlaceOfAFileIsNotFollowed) {
  root_.write_file("/secret/root-only.txt", "root's secret");
  root_.write_file("/plain/file.txt", "plain");
  ASSERT_EQ(symlink(root_.path("/secret/root-only.txt").c_str(), root_.path("/plain/link.txt").c_str()), 0);
  ASSERT_EQ(sys::set_environment_value("PKG_TEST_SLEEP", "60"), 0u);
  // 99 marks a result that was never set.
  uint32_t through_link = 99, plain = 99;
  std::thread adder([&] {
    // Once the build is under way, as a task of the job would.
    (void)test::eventually([] {
      const build_progress p = progress();
      return p.running && p.entries > 0;
    });
    // Both calls ask for a copy first; the link must be refused with 2 and the plain file accepted
    // with 0.
    through_link = package_add_file(u"link.txt", root_.path("/plain/link.txt"), u"extra/", true);
    plain = package_add_file(u"file.txt", root_.path("/plain/file.txt"), u"extra/", true);
    // Cancelling once both additions are done ends the build with 995, as in the cancel test.
    terminate_support();
  });
  root_.write_file(log_.substr(root_.path().size()) + "/product.log", "a log line\n");
  const uint32_t rc = build("l.zip", kBuildLogs);
  adder.join();
  EXPECT_EQ(rc, 995u);
  EXPECT_EQ(through_link, 2u);
  EXPECT_EQ(plain, 0u);
  const auto entries = python_listing(out_ + "/l.zip", "");
  EXPECT_TRUE(entries.count("extra/file.txt"));
  // The link's target never enters the package.
  EXPECT_FALSE(entries.count("extra/link.txt"));
  EXPECT_TRUE(leftovers().empty());
}

// A file the package cannot hold is refused on its size, before anything of it is read or copied:
// a sparse file of gigabytes costs neither time nor disk space.
TEST_F(SupportPackageTest, AFileTooLargeForThePackageIsRefusedBeforeItIsRead) {
  const std::string huge = log_ + "/huge.dmp";
  root_.write_file(log_.substr(root_.path().size()) + "/huge.dmp", "");
  // A sparse 5 GiB file: truncate sets the size without writing any data.
  ASSERT_EQ(truncate(huge.c_str(), int64_t{5} << 30), 0);
  root_.write_file(log_.substr(root_.path().size()) + "/small.dmp", "a small dump");
  // With a file size limit a copy of the file would fail at once: only a refusal by size passes.
  const int status = test::run_in_child([&] {
    signal(SIGXFSZ, SIG_IGN);
    // 64 MiB per file: copying the huge file would hit the limit, so success means it was refused
    // by its size alone.
    const struct rlimit limit = {64 << 20, 64 << 20};
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return 10;
    return build("s.zip", kBuildMinidumps) == 0 ? 0 : 11;
  });
  EXPECT_EQ(status, 0);
  const auto entries = python_listing(out_ + "/s.zip", "");
  EXPECT_TRUE(entries.count("log/small.dmp"));
  EXPECT_FALSE(entries.count("log/huge.dmp"));
  // The refusal is logged with the file's path.
  EXPECT_NE(support_log().find("ZIP error: Error writing to file (" + huge + ")"), std::string::npos) << support_log();
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(SupportPackageTest, ATreeThatCannotBeWrittenSaysWhy) {
  ASSERT_EQ(sys::create_folders(root_.path("/tmp")), 0u);
  char* text = nullptr;
  char* failure = nullptr;
  // The folder for the tree file does not exist, so the call returns 29 and a failure text.
  EXPECT_EQ(pbhSupportTree(root_.path("/missing/dir/x.xml").c_str(), -1, &text, &failure), 29);
  ASSERT_TRUE(failure);
  EXPECT_STREQ(failure, "Error: unable to open file for writing");
  // Both texts are released with pbhFreeText, text included although the call failed.
  pbhFreeText(text);
  pbhFreeText(failure);
}

// Records what enters the package.
class RecordingPackage : public package_sink {
 public:
  // Records folder plus entry in call order; each call must ask for a copy first.
  uint32_t add_file(const std::u16string& entry, const std::string&, const std::u16string& folder, bool copy_first) override {
    EXPECT_TRUE(copy_first);
    names.push_back(sys::utf16_to_utf8(folder + entry));
    return 0;
  }
  // A folder that does not exist, since only the selected names are checked.
  std::string working_folder() const override { return "/nonexistent"; }
  const std::atomic<bool>& cancelled() const override { return cancel; }
  std::vector<std::string> names;
  std::atomic<bool> cancel{false};
};

TEST(CrashDumpSelection, ByNameOutsideBetaByExtensionTimeAndBudgetInBeta) {
  test::TempRoot root;
  const std::string log = root.path("/log");
  // Upload time in nanoseconds; each file's time is an offset from it.
  const int64_t upload = 1'700'000'000LL * 1'000'000'000LL;
  struct file {
    const char* name;
    uint64_t size;
    int64_t age_s;  // seconds after the last upload (negative: before)
  };
  // Sizes are sparse: only the beta budget (128 MiB) looks at them.
  const file files[] = {
      {"unp1x-i-1.mdmp", 10, 100}, {"old.dmp", 10, -100},        {"new.DMP", 60 << 20, 300},
      {"newer.dmp", 60 << 20, 400}, {"newest.dmp", 60 << 20, 500}, {"dmpnotes.txt", 10, 100},
      {"app.log", 10, 100},
      // Readable reports beside dumps go with their dumps; one whose dump is gone is a file like others.
      {"unp1x-i-1.mdmp.txt", 10, 100}, {"newest.dmp.txt", 10, 500}, {"old.dmp.txt", 10, 500},
      {"unp9x-unhandled.mdmp.txt", 10, 600},
      // Dumps still being written, or abandoned by a killed writer: never packed.
      {"unp5x-unhandled.mdmp.Ab12Cd.tmp", 10, 600}, {"unp6i-unhandled.mdmp.partial", 10, 600},
  };
  // A folder whose name ends in .dmp, and further below a link named link.dmp, appear in no
  // expected list.
  ASSERT_EQ(sys::create_folders(log + "/folder.dmp"), 0u);
  for (const auto& f : files) {
    const std::string path = log + "/" + f.name;
    root.write_file("/log/" + std::string(f.name), "");
    ASSERT_EQ(truncate(path.c_str(), static_cast<off_t>(f.size)), 0);
    const int64_t when = upload + f.age_s * 1'000'000'000LL;
    // Access and modification times are both set to whole seconds.
    const struct timespec times[2] = {{when / 1'000'000'000LL, 0}, {when / 1'000'000'000LL, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  }
  ASSERT_EQ(symlink((log + "/app.log").c_str(), (log + "/link.dmp").c_str()), 0);

  // Outside beta, new.DMP is absent because the name match is case-sensitive, and the .tmp and
  // .partial files are left out although their names contain dmp.
  const struct {
    const char* name;
    bool beta, full_dumps;
    std::vector<std::string> expected;
  } rows[] = {
      {"outside beta: every file whose name contains dmp", false, false,
       {"log/dmpnotes.txt", "log/newer.dmp", "log/newest.dmp", "log/newest.dmp.txt", "log/old.dmp", "log/old.dmp.txt",
        "log/unp1x-i-1.mdmp", "log/unp1x-i-1.mdmp.txt", "log/unp9x-unhandled.mdmp.txt"}},
      {"beta: newest first within the budget, each with its report", true, false,
       {"log/newest.dmp", "log/newest.dmp.txt", "log/newer.dmp"}},
      {"beta with full dumps: the newest first, then the budget", true, true,
       {"log/newest.dmp", "log/newest.dmp.txt", "log/newer.dmp"}},
  };
  // In beta, dumps are taken newest first while they fit 128 MiB: newest.dmp and newer.dmp take
  // 120 MiB, and new.DMP would bring the total to 180, so it is left out.
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    RecordingPackage package;
    ASSERT_EQ(add_crash_dumps(package, log, r.beta, upload, r.full_dumps), 0u);
    std::vector<std::string> got = package.names;
    // Outside beta only the set is compared; in beta the order is the selection order, newest
    // first.
    if (!r.beta) std::sort(got.begin(), got.end());
    EXPECT_EQ(got, r.expected);
  }
  RecordingPackage none;
  // A missing log folder returns 2 and adds nothing.
  EXPECT_EQ(add_crash_dumps(none, root.path("/missing"), false, 0, false), 2u);
}

TEST_F(SupportPackageTest, SupportInformationFile) {
  // This setting supplies the e-mail when the call is given none.
  ASSERT_EQ(settings::write_text(settings::NorvePropertyPath(settings::predefined_store::settings, u"Common", u"AccountEmail"),
                                 u"account@example.org"),
            0u);
  // The VersionType value the file must show comes from this definition file.
  root_.write_file("/opt/prog/setup/config.def", "[common]\nVersionType=beta\n");
  const std::string path = out_ + "/info.txt";
  struct row {
    const char* name;
    const char16_t* email;
    const char16_t* subject;
    std::vector<std::string> first_lines;
  };
  const row rows[] = {
      {"given e-mail and subject", u"me@example.org", u"Slow scan",
       {"Email=me@example.org", "Comment=two\nlines", "Subject=Slow scan", "Type=7"}},
      {"e-mail from the settings, no subject", nullptr, nullptr, {"Email=account@example.org", "Comment=two\nlines"}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // The arguments are path, e-mail, comment, subject and type; the second row passes a null
    // e-mail and subject.
    ASSERT_EQ(basGenerateSupportInfo(sys::utf8_to_utf16(path).c_str(), r.email, u"two\nlines", r.subject, 7), 0);
    const std::string bytes = test::read_file(path);
    ASSERT_EQ(bytes.size() % 2, 0u);
    // UTF-16 little endian with no byte order mark.
    EXPECT_NE(bytes.substr(0, 2), std::string("\xFF\xFE"));
    std::u16string text;
    for (size_t i = 0; i < bytes.size(); i += 2)
      text.push_back(static_cast<char16_t>(static_cast<uint8_t>(bytes[i]) | static_cast<uint8_t>(bytes[i + 1]) << 8));
    std::vector<std::string> lines;
    const std::string utf8 = sys::utf16_to_utf8(text);
    for (size_t at = 0; at < utf8.size();) {
      const size_t end = utf8.find("\r\n", at);
      // Splitting only at CR LF keeps the comment's bare LF inside one line.
      ASSERT_NE(end, std::string::npos) << "every line ends with CR LF";
      lines.push_back(utf8.substr(at, end - at));
      at = end + 2;
    }
    ASSERT_GE(lines.size(), r.first_lines.size());
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + r.first_lines.size()), r.first_lines);
    std::vector<std::string> keys;
    // For each remaining line, keep the key together with its equals sign.
    for (size_t i = r.first_lines.size(); i < lines.size(); ++i) keys.push_back(lines[i].substr(0, lines[i].find('=') + 1));
    const std::vector<std::string> rest = {"GeoIPCountryShort=", "VersionType=",    "OS version=",      "OS locale=",
                                           "Norve language=",    "Program version=", "Vps version=",     "Process path="};
    // GUID and Product stand before these when the installation's identity can be read.
    std::vector<std::string> tail(keys.end() - static_cast<ptrdiff_t>(rest.size()), keys.end());
    // The last eight keys are fixed and appear in this order.
    EXPECT_EQ(tail, rest);
    EXPECT_NE(utf8.find("VersionType=beta\r\n"), std::string::npos);
    EXPECT_NE(utf8.find("Norve language=en-US\r\n"), std::string::npos);
  }
  // A missing folder returns 3.
  EXPECT_EQ(basGenerateSupportInfo(sys::utf8_to_utf16(out_ + "/missing/info.txt").c_str(), nullptr, nullptr, nullptr, 0), 3);
}

TEST(ResourceListing, LinksAreListedWithoutBeingFollowed) {
  test::TempRoot root;
  root.write_file("/res/a.txt", "abc");
  root.write_file("/outside/secret.txt", "secret");
  ASSERT_EQ(symlink(root.path("/outside/secret.txt").c_str(), root.path("/res/b-link").c_str()), 0);
  ASSERT_EQ(symlink(root.path("/outside").c_str(), root.path("/res/c-folder-link").c_str()), 0);
  // Both links, one to a file and one to a folder, get the note instead of a hash, so nothing
  // outside the listed folder is read.
  EXPECT_EQ(resource_listing({root.path("/res")}, {}),
            root.path("/res/a.txt") + " - a9993e364706816aba3e25717850c26c9cd0d89d\n" + root.path("/res/b-link") +
                " - Symbolic link, not followed.\n" + root.path("/res/c-folder-link") + " - Symbolic link, not followed.\n");
}

TEST(SupportVersionText, ProgramAndDefinitionsVersions) {
  const struct {
    uint32_t number;
    const char* program;
    const char* definitions;
  } rows[] = {
      {0xFFFFFFFFu, "4294967295.4294967295.4294967295", "ffffff-ff"},
      {0x0A0B0C0Du, "10.11.3085", "0a0b0c-d"},
      {0x80051234u, "5.0.4660", "800512-34"},
      {0, "0.0.0", "000000-0"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.program);
    EXPECT_EQ(program_version_text(r.number), r.program);
    // Definitions text: the top 24 bits as six hex digits, a dash, then the low byte in hex
    // without padding, so 0x0A0B0C0D gives 0a0b0c and d.
    EXPECT_EQ(definitions_version_text(r.number), r.definitions);
  }
}

}  // namespace
}  // namespace qmo::support
