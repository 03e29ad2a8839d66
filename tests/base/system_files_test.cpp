// Folders, temporary-file clean-up, the moved-files folder and access lists, on real files.
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/system_utils.h"
#include "base/text.h"
#include "common/test_support.h"
#include "pelbase/system.h"
#include "qmoCmnBS/qmoCmnBS.h"
#include "sys/security/accounts.h"
#include "sys/sync/clock.h"
#include "sys/registry/registry_store.h"

namespace fs = std::filesystem;

namespace {

using qmo::to_narrow;
using qmo::to_wide;

// One hour in nanoseconds, the unit of now_ns and of the "now" argument of empty_temp_folder;
// 3.6e12 fits easily in int64_t.
constexpr int64_t kHourNs = 3600LL * 1000000000LL;

// Creates any missing parent folders first, then writes or overwrites the file with the given
// content.
void touch(const std::string& path, const std::string& content = "x") {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path) << content;
}

// Sets the modification time (the change time becomes "now": the kernel sets it on every change).
void set_mtime(const std::string& path, int64_t ns) {
  timespec times[2];
  // times[0] is the access time; UTIME_OMIT leaves it unchanged, so its tv_sec does not matter.
  times[0].tv_sec = 0;
  times[0].tv_nsec = UTIME_OMIT;
  // The nanoseconds split into seconds and a remainder: 1,500,000,000 gives 1 s and 500,000,000
  // ns.
  times[1].tv_sec = ns / 1000000000;
  times[1].tv_nsec = ns % 1000000000;
  // AT_SYMLINK_NOFOLLOW gives a link its own time rather than changing its target's. The ASSERT
  // leaves only this helper, not the calling test.
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// Collects the names only, not full paths, of the folder's direct entries, sorted by the set.
// Nothing below those entries is listed, and a missing folder makes directory_iterator throw.
std::set<std::string> names_in(const std::string& folder) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(folder)) out.insert(e.path().filename().string());
  return out;
}

// ---- basValidatePath

TEST(ValidatePathTest, CreatesMissingLevelsOfFoldersAndFilePaths) {
  // basValidatePath returns 0 after it creates every missing level. With the folder flag false, it
  // creates only the part before the last separator. A regular file at the full folder path gives
  // 183, a file standing in for a level in between gives 3, and a null path gives 87.
  qmo::test::TempRoot root;
  const std::string base = root.path("/v");
  touch(base + "/blocker");
  struct c {
    const char* name;
    std::string path;
    bool folder;
    int32_t rc;
    std::string must_exist;  // a folder that must exist afterwards ("" none)
  } cases[] = {
      {"folder with missing levels", base + "/a/b/c", true, 0, base + "/a/b/c"},
      {"folder with trailing separator", base + "/t/u/", true, 0, base + "/t/u"},
      {"file path: only its folder", base + "/f/g/file.txt", false, 0, base + "/f/g"},
      {"file path without a folder", "relative-file.txt", false, 0, ""},
      {"a file in place of the folder", base + "/blocker", true, 183, ""},
      {"a file in place of a level: the path is not found", base + "/blocker/x/y", true, 3, ""},
      {"a file in place of a level of a file path", base + "/blocker/x/file.txt", false, 3, ""},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.name);
    EXPECT_EQ(basValidatePath(to_wide(t.path).c_str(), t.folder), t.rc);
    // An empty must_exist means the row has nothing to look for afterwards.
    if (!t.must_exist.empty()) {
      EXPECT_TRUE(fs::is_directory(t.must_exist));
    }
  }
  EXPECT_FALSE(fs::exists(base + "/f/g/file.txt")) << "a file path never creates the file";
  EXPECT_FALSE(fs::exists("relative-file.txt"));
  // The blocking file must survive the refused calls as a regular file.
  EXPECT_TRUE(fs::is_regular_file(base + "/blocker"));
  EXPECT_EQ(basValidatePath(nullptr, true), 87);
}

TEST(ValidatePathTest, FilePathInAnExistingFolderCreatesNothing) {
  qmo::test::TempRoot root;
  const std::string folder = root.path("/exists");
  fs::create_directories(folder);
  // The root is listed before the calls, to show afterwards that nothing was created beside the
  // folder.
  const auto before = names_in(root.path());
  // Only the missing "new" level is made, never the file itself.
  EXPECT_EQ(basValidatePath(to_wide(folder + "/new/file.txt").c_str(), false), 0);
  EXPECT_TRUE(fs::is_directory(folder + "/new"));
  // The folder already exists, so this call succeeds without creating anything.
  EXPECT_EQ(basValidatePath(to_wide(folder + "/file.txt").c_str(), false), 0);
  EXPECT_EQ(names_in(folder), std::set<std::string>{"new"});
  EXPECT_EQ(names_in(root.path()), before);
}

TEST(ValidatePathTest, ReportsTheCodeOfAFolderItMayNotCreate) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a child as another user";
  qmo::test::TempRoot root;
  // Mode 0755 on the root and on the folder lets the other user reach "locked" but not write into
  // it, so creating "a" must be refused.
  chmod(root.path().c_str(), 0755);
  const std::string locked = root.path("/locked");
  fs::create_directories(locked);
  chmod(locked.c_str(), 0755);
  EXPECT_EQ(qmo::test::run_in_child([&] {
              // The group changes before the user, because once setuid drops root a setgid would
              // be refused. 90 marks a failed switch and differs from the expected 5.
              if (setgid(65534) != 0 || setuid(65534) != 0) return 90;
              return basValidatePath(to_wide(locked + "/a/b").c_str(), true);
            }),
            5);
  // The refusal leaves no partial level behind.
  EXPECT_FALSE(fs::exists(locked + "/a"));
}

// ---- Temporary folder clean-up

TEST(TempCleanupTest, RecognisesTheUnpackerNames) {
  // A matching name is "unp" followed by one or more digits and optionally ".tmp" in any case.
  // There is no match with letters among the digits, another extension, no digits, anything after
  // ".tmp", anything before "unp" or a dash.
  struct c {
    const char* name;
    bool match;
  } cases[] = {
      {"unp123.tmp", true}, {"unp77", true},      {"UNP42.TMP", true},   {"unp1.Tmp", true},
      {"unp12a.tmp", false}, {"unp5.log", false}, {"unp", false},        {"unp.tmp", false},
      {"unp5.tmp.x", false}, {"xunp5", false},    {"unp-5", false},      {"un5", false},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.name);
    EXPECT_EQ(qmo::base::is_unpack_temp_name(to_wide(t.name)), t.match);
  }
}

// Fixture with one folder to clean inside the test's temporary root.
class TempCleanupFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = root_.path("/tmpfolder");
    fs::create_directories(dir_);
  }
  std::string at(const std::string& name) const { return dir_ + "/" + name; }
  qmo::test::TempRoot root_;
  std::string dir_;
};

TEST_F(TempCleanupFolder, RemovesOldMatchingEntriesAndKeepsTheRest) {
  // Read once, so that all times below are measured from the same instant.
  const int64_t real_now = qmo::sys::now_ns();
  for (const char* n : {"unp123.tmp", "unp77", "UNP42.TMP", "unp12a.tmp", "unp5.log", "other.tmp", "unp9.tmp"})
    touch(at(n));
  // A folder with content, which only the recursive pass can remove.
  touch(at("unp55/inner/deep.txt"));  // a folder with content
  fs::create_directories(at("unp56"));  // an empty folder
  const std::string outside = root_.path("/outside");
  touch(outside + "/keep.txt");
  // The link points at a folder outside; removing it must leave keep.txt in place.
  fs::create_directory_symlink(outside, at("unp66"));
  // Newer than the age by its modification time, although its change time is old enough.
  set_mtime(at("unp9.tmp"), real_now + 10 * kHourNs);

  // "Now" is 3 hours ahead with an age of 1 hour: everything made just now is 2 hours old.
  const int64_t now = real_now + 3 * kHourNs;
  // The first pass is not recursive. Every old matching file goes, and so do the empty folder and
  // the link. unp55 still has content, so the result is kCleanupSomeFailed. unp9.tmp stays because
  // its modification time lies 10 hours after real_now, which is 7 hours past "now".
  EXPECT_EQ(qmo::base::empty_temp_folder(to_wide(dir_), 1, false, now), qmo::base::kCleanupSomeFailed)
      << "the folder with content cannot go without the recursive flag";
  EXPECT_EQ(names_in(dir_), (std::set<std::string>{"unp12a.tmp", "unp5.log", "other.tmp", "unp9.tmp", "unp55"}));
  EXPECT_TRUE(fs::exists(outside + "/keep.txt")) << "a link is removed, never followed";

  // The recursive pass removes unp55 with its content and reports kCleanupDone. The names that do
  // not match, and unp9.tmp, remain.
  EXPECT_EQ(qmo::base::empty_temp_folder(to_wide(dir_), 1, true, now), qmo::base::kCleanupDone);
  EXPECT_EQ(names_in(dir_), (std::set<std::string>{"unp12a.tmp", "unp5.log", "other.tmp", "unp9.tmp"}));
}

TEST_F(TempCleanupFolder, BothTimesMustBeOlderThanTheAge) {
  const int64_t real_now = qmo::sys::now_ns();
  touch(at("unp1"));
  // Setting the time also moves the change time to about real_now, so at real_now the entry is not
  // yet one hour old. Two hours later both times are old enough and it goes. Both calls return
  // kCleanupDone, whether or not anything was removed.
  set_mtime(at("unp1"), real_now - 48 * kHourNs);  // old content, but changed (its time set) just now
  EXPECT_EQ(qmo::base::empty_temp_folder(to_wide(dir_), 1, true, real_now), qmo::base::kCleanupDone);
  EXPECT_TRUE(fs::exists(at("unp1")));
  EXPECT_EQ(qmo::base::empty_temp_folder(to_wide(dir_), 1, true, real_now + 2 * kHourNs), qmo::base::kCleanupDone);
  EXPECT_FALSE(fs::exists(at("unp1")));
}

TEST_F(TempCleanupFolder, AnAgeBeyondTheClockKeepsEverything) {
  touch(at("unp1"));
  // With the largest 32-bit age nothing counts as old enough.
  EXPECT_EQ(qmo::base::empty_temp_folder(to_wide(dir_), 0xFFFFFFFFu, true, qmo::sys::now_ns()),
            qmo::base::kCleanupDone);
  EXPECT_TRUE(fs::exists(at("unp1")));
  // A folder that does not exist is also reported as kCleanupDone.
  EXPECT_EQ(qmo::base::empty_temp_folder(to_wide(root_.path("/missing")), 1, true, qmo::sys::now_ns()),
            qmo::base::kCleanupDone);
}

TEST_F(TempCleanupFolder, ExportCleansTheProductsTemporaryFolder) {
  // The export cleans the folder that TMP names, and the test points TMP at its own folder.
  const char* old_tmp = getenv("TMP");
  // The value is copied now because setenv may invalidate the pointer getenv returned.
  const std::string saved = old_tmp ? old_tmp : "";
  setenv("TMP", dir_.c_str(), 1);
  touch(at("unp1.tmp"));
  touch(at("unp1a.tmp"));
  // With age 0 the matching unp1.tmp goes at once; unp1a.tmp fails the name rule and stays.
  const uint32_t rc = basEmptyNorveTempFolder(0, false);
  // TMP is restored before any check, so a failing expectation still leaves the environment as it
  // was.
  if (old_tmp) setenv("TMP", saved.c_str(), 1); else unsetenv("TMP");
  EXPECT_EQ(rc, 1u);
  EXPECT_EQ(names_in(dir_), std::set<std::string>{"unp1a.tmp"});
}

// ---- The moved-files folder

TEST(MoveFolderTest, StoredValueElseDataFolder) {
  qmo::test::TempRoot root;
  // cmnbInit must succeed before basGetMoveFolder. Each returned string is released with
  // basFreeMoveFolder, which also accepts null, and cmnbFree closes the test. When no value is
  // stored, and also when the stored value is empty, the folder is the data path plus "/moved". A
  // non-empty MovedFolder value is returned as stored.
  ASSERT_EQ(cmnbInit(false), 0);
  char16_t* folder = basGetMoveFolder();
  ASSERT_NE(folder, nullptr);
  EXPECT_EQ(std::u16string(folder), std::u16string(fsGetNorveDataPath()) + u"/moved");
  basFreeMoveFolder(folder);

  // The key under which the MovedFolder value is written.
  const std::u16string key = u"SOFTWARE\\Norve Software\\Norve";
  ASSERT_EQ(qmo::sys::reg::write_value(qmo::sys::reg::hive::local_machine, key, u"MovedFolder",
                                       qmo::sys::reg::value::sz(u"/srv/quarantine/moved")),
            0u);
  folder = basGetMoveFolder();
  ASSERT_NE(folder, nullptr);
  EXPECT_EQ(std::u16string(folder), u"/srv/quarantine/moved");
  basFreeMoveFolder(folder);

  ASSERT_EQ(qmo::sys::reg::write_value(qmo::sys::reg::hive::local_machine, key, u"MovedFolder",
                                       qmo::sys::reg::value::sz(u"")),
            0u);
  folder = basGetMoveFolder();
  ASSERT_NE(folder, nullptr);
  EXPECT_EQ(std::u16string(folder), std::u16string(fsGetNorveDataPath()) + u"/moved") << "an empty value counts as none";
  basFreeMoveFolder(folder);
  basFreeMoveFolder(nullptr);
  cmnbFree(0);
}

// ---- Access lists, read back with getfacl

std::string getfacl(const std::string& path) {
  std::string out;
  // --omit-header drops the "# file", "# owner" and "# group" lines. --absolute-names keeps the
  // leading slash without a warning. --numeric prints ids instead of names, so the expected texts
  // use uid 65534 directly. getfacl ends its listing with an empty line, hence the trailing "\n\n"
  // in those texts.
  const int rc = qmo::test::run_program({"/usr/bin/getfacl", "--omit-header", "--absolute-names", "--numeric", path}, &out);
  EXPECT_EQ(rc, 0) << "getfacl (Debian package acl) must be installed";
  return out;
}

// Runs setfacl with the given arguments and returns its exit code.
int setfacl(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"/usr/bin/setfacl"};
  argv.insert(argv.end(), args.begin(), args.end());
  return qmo::test::run_program(argv);
}

class AccessListTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The tests read each list back with getfacl, so without it they are skipped rather than
    // failed.
    if (!fs::exists("/usr/bin/getfacl")) GTEST_SKIP() << "getfacl is missing (Debian package acl)";
    dir_ = root_.path("/acl");
    fs::create_directories(dir_);
    // Mode 0755 on the root and on the folder lets children that run as other users reach the
    // files.
    chmod(root_.path().c_str(), 0755);
    chmod(dir_.c_str(), 0755);
  }
  std::string at(const std::string& name) const { return dir_ + "/" + name; }
  qmo::test::TempRoot root_;
  std::string dir_;
};

// The most specific entry decides for a user and the mask caps the named ones, so every entry gets
// the rights; no entry is removed.
TEST_F(AccessListTest, EveryEntryOfAFileGetsFullAccess) {
  // The file starts at mode 0440, with a named user at r--, a named group at --- and a mask of
  // r--. The call returns 1, and afterwards every entry, the mask included, is rwx while the named
  // entries are still listed.
  touch(at("f"));
  chmod(at("f").c_str(), 0440);
  ASSERT_EQ(setfacl({"-m", "u:65534:r--,g:65534:---,m::r--", at("f")}), 0);
  EXPECT_EQ(basEnableWriteAccessToEveryone(to_wide(at("f")).c_str()), 1);
  EXPECT_EQ(getfacl(at("f")),
            "user::rwx\nuser:65534:rwx\ngroup::rwx\ngroup:65534:rwx\nmask::rwx\nother::rwx\n\n");
}

// Afterwards every local user may write: the owner of a read-only file, a named user, a member of
// the owning group and anyone else, each in a process of its own.
TEST_F(AccessListTest, EveryLocalUserMayWriteAfterwards) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run children as other users";
  // Ids above the system range, so that each counts as a local user. The group id differs from
  // each user's own id.
  const uint32_t base = qmo::sys::sys_uid_max() + 5000;
  const uint32_t owner = base, named = base + 1, member = base + 2, stranger = base + 3, group = base + 10;
  const std::string file = at("shared.dat");
  touch(file);
  ASSERT_EQ(chown(file.c_str(), owner, group), 0);
  // Read-only even for its owner, so writing needs the changed list.
  chmod(file.c_str(), 0444);
  // A named entry and a mask of r-- would refuse that user a write.
  ASSERT_EQ(setfacl({"-m", "u:" + std::to_string(named) + ":r--,m::r--", file}), 0);
  const std::string folder = at("shared");
  fs::create_directories(folder);
  ASSERT_EQ(chown(folder.c_str(), owner, group), 0);
  // With mode 0555, no one could create files in the folder before the call.
  chmod(folder.c_str(), 0555);
  ASSERT_EQ(setfacl({"-m", "u:" + std::to_string(named) + ":r-x", folder}), 0);
  ASSERT_EQ(basEnableWriteAccessToEveryone(to_wide(file).c_str()), 1);
  ASSERT_EQ(basEnableWriteAccessToEveryone(to_wide(folder).c_str()), 1);
  struct c {
    const char* name;
    uint32_t uid, gid;
  } cases[] = {{"owner", owner, owner}, {"named user", named, named}, {"group member", member, group},
               {"anyone else", stranger, stranger}};
  for (const auto& t : cases) {
    SCOPED_TRACE(t.name);
    EXPECT_EQ(qmo::test::run_in_child([&] {
                // Supplementary groups go first, then the group, then the user, because after
                // setuid the others could no longer change. 90 marks a failed switch. 1 means
                // writing the file was refused, and 2 means creating a file in the folder was.
                if (setgroups(0, nullptr) != 0 || setgid(t.gid) != 0 || setuid(t.uid) != 0) return 90;
                const int fd = open(file.c_str(), O_WRONLY | O_CLOEXEC);
                if (fd < 0) return 1;
                close(fd);
                // Named after the uid, so each child creates its own file and O_EXCL never clashes
                // with an earlier child's.
                const std::string made = folder + "/by-" + std::to_string(t.uid);
                const int created = open(made.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
                if (created < 0) return 2;
                close(created);
                return 0;
              }),
              0);
  }
}

TEST_F(AccessListTest, FolderPassesTheAccessOnToWhatIsCreatedInIt) {
  const std::string folder = at("d");
  fs::create_directories(folder);
  chmod(folder.c_str(), 0750);
  // For a folder the call also adds default entries, the list that new files and folders inside it
  // take over.
  EXPECT_EQ(basEnableWriteAccessToEveryone(to_wide(folder).c_str()), 1);
  EXPECT_EQ(getfacl(folder),
            "user::rwx\ngroup::rwx\nother::rwx\ndefault:user::rwx\ndefault:group::rwx\ndefault:other::rwx\n\n");
  // A file made later with the usual creation mode: the default list, not the umask, decides.
  const mode_t old_mask = umask(077);
  const int fd = open((folder + "/later.txt").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0666);
  // Restored at once so that the umask change does not reach later code.
  umask(old_mask);
  ASSERT_GE(fd, 0);
  close(fd);
  struct stat st{};
  ASSERT_EQ(stat((folder + "/later.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0077, 0066u) << "every local user may write the new file";
}

TEST_F(AccessListTest, FolderKeepsItsOwnInheritableEntriesWithFullAccess) {
  const std::string folder = at("d2");
  fs::create_directories(folder);
  // The folder's own default entry for user 65534 must be kept and raised to rwx, next to a
  // default mask that is also rwx.
  ASSERT_EQ(setfacl({"-d", "-m", "u:65534:r-x", folder}), 0);
  EXPECT_EQ(basEnableWriteAccessToEveryone(to_wide(folder).c_str()), 1);
  const std::string acl = getfacl(folder);
  // "\nother::rwx\n" is searched with its leading newline so that the line "default:other::rwx"
  // cannot match it.
  for (const char* entry : {"default:user::rwx\n", "default:user:65534:rwx\n", "default:group::rwx\n",
                            "default:mask::rwx\n", "default:other::rwx\n", "\nother::rwx\n"}) {
    SCOPED_TRACE(entry);
    EXPECT_NE(acl.find(entry), std::string::npos) << acl;
  }
}

// basSetFilePermission replaces the whole list with only owner, group and other entries. All three
// get the same rights, taken from the access mask as the row labels name it, and the named entry
// disappears.
TEST_F(AccessListTest, SetFilePermissionReplacesTheWholeList) {
  struct c {
    const char* name;
    uint32_t mask;
    const char* perms;
  } cases[] = {
      {"generic read", 0x80000000u, "r--"},
      {"generic all", 0x10000000u, "rwx"},
      {"file generic read and write", 0x120089u | 0x120116u, "rw-"},
      {"read data and execute", 0x1u | 0x20u, "r-x"},
      {"append only", 0x4u, "-w-"},
      {"nothing", 0u, "---"},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.name);
    // Each row first adds a named entry again, so every row shows that the named entry is removed.
    touch(at("p"));
    ASSERT_EQ(setfacl({"-m", "u:65534:rwx", at("p")}), 0);
    EXPECT_TRUE(basSetFilePermission(to_wide(at("p")).c_str(), t.mask));
    const std::string p = t.perms;
    EXPECT_EQ(getfacl(at("p")), "user::" + p + "\ngroup::" + p + "\nother::" + p + "\n\n");
  }
  const std::string folder = at("pd");
  fs::create_directories(folder);
  ASSERT_EQ(setfacl({"-d", "-m", "u:65534:rwx", folder}), 0);
  // On a folder the default entries are removed as well, leaving only the three base entries.
  EXPECT_TRUE(basSetFilePermission(to_wide(folder).c_str(), 0x10000000u));
  EXPECT_EQ(getfacl(folder), "user::rwx\ngroup::rwx\nother::rwx\n\n") << "the inheritable entries go too";
}

TEST_F(AccessListTest, MissingPathChangesNothing) {
  // A missing path gives 0 or false and creates nothing, not even the missing "missing" folder. A
  // null path is handled the same way.
  EXPECT_EQ(basEnableWriteAccessToEveryone(to_wide(at("missing/f")).c_str()), 0);
  EXPECT_FALSE(basSetFilePermission(to_wide(at("missing")).c_str(), 0x10000000u));
  EXPECT_EQ(basEnableWriteAccessToEveryone(nullptr), 0);
  EXPECT_FALSE(basSetFilePermission(nullptr, 0x10000000u));
  EXPECT_EQ(names_in(dir_), std::set<std::string>{});
}

TEST_F(AccessListTest, FileTheCallerMayNotChangeStaysAsItWas) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a child as another user";
  const std::string folder = at("owned");
  fs::create_directories(folder);
  touch(folder + "/f");
  chmod((folder + "/f").c_str(), 0666);  // even writable content does not make the list the caller's
  const std::string folder_before = getfacl(folder);
  const std::string file_before = getfacl(folder + "/f");
  // The child runs as user 65534, which owns neither the folder nor the file. Each of the four
  // calls must refuse, and the lists read afterwards must match those read before.
  EXPECT_EQ(qmo::test::run_in_child([&] {
              if (setgid(65534) != 0 || setuid(65534) != 0) return 90;
              const bool all_refused = basEnableWriteAccessToEveryone(to_wide(folder).c_str()) == 0 &&
                                       basEnableWriteAccessToEveryone(to_wide(folder + "/f").c_str()) == 0 &&
                                       !basSetFilePermission(to_wide(folder).c_str(), 0x10000000u) &&
                                       !basSetFilePermission(to_wide(folder + "/f").c_str(), 0x10000000u);
              return all_refused ? 0 : 1;
            }),
            0);
  EXPECT_EQ(getfacl(folder), folder_before);
  EXPECT_EQ(getfacl(folder + "/f"), file_before);
}

}  // namespace
