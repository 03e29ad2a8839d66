/*
 * Tests the POSIX file layer of qmo::sys, whose calls return Windows-style error codes with 0 for
 * success. Replacements go through pending_file, which writes a temporary file beside the target
 * and commits it in place; a failed or abandoned write leaves the old content and no temporary
 * file behind. Reading calls bound the size and refuse folders, FIFOs and devices. Folder calls
 * walk paths level by level, and calls taking a folder descriptor do not follow links. lock_file
 * serialises read-modify-write cycles across threads and processes; several tests fork or run
 * child programs, some as an unprivileged user.
 */
#include "sys/files/file_io.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/test_support.h"
#include "sys/files/lock_file.h"
#include "sys/files/unique_fd.h"
#include "sys/core/win_codes.h"

namespace fs = std::filesystem;
namespace sys = qmo::sys;
namespace win = qmo::sys::win;

namespace {

// User and group id taken by the unprivileged children; the ownership checks compare against it
// too.
constexpr uid_t kNobody = 65534;

// Each test gets its own TempRoot, and the helpers take names relative to it.
class FileIoTest : public ::testing::Test {
 protected:
  // Everything below the root may be reached by the unprivileged user of the permission tests.
  void SetUp() override { ASSERT_EQ(chmod(root_.path().c_str(), 0755), 0); }

  std::string at(const std::string& name) const { return root_.path() + "/" + name; }
  void write(const std::string& name, const std::string& content) const { root_.write_file("/" + name, content); }
  std::string read(const std::string& name) const { return qmo::test::read_file(at(name)); }
  uint32_t mode_of(const std::string& name) const {
    struct stat st {};
    EXPECT_EQ(lstat(at(name).c_str(), &st), 0) << name;
    // Keeps the permission bits together with setuid, setgid and sticky. lstat reports a link's
    // own mode, not its target's.
    return st.st_mode & 07777;
  }
  // The names in a folder: a temporary file left behind shows here.
  std::set<std::string> names_in(const std::string& folder) const {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(at(folder))) out.insert(e.path().filename().string());
    return out;
  }
  // Runs fn in a child process as an unprivileged user; its result is the child's exit code.
  static int as_nobody(const std::function<int()>& fn) {
    return qmo::test::run_in_child([&] {
      if (setgid(kNobody) != 0 || setuid(kNobody) != 0) return 90;
      return fn();
    });
  }

  qmo::test::TempRoot root_;
};

// Only root can switch to the nobody user, so these tests are skipped otherwise.
#define SKIP_UNLESS_ROOT() \
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user"

// ---------------------------------------------------------------------------------------------
// Replacing

TEST_F(FileIoTest, ReplaceKeepsModeAndOwnerAndReplacesLinksNotTheirTargets) {
  write("d/private", "old");
  ASSERT_EQ(chmod(at("d/private").c_str(), 0600), 0);
  // The refuse policy covers a target the caller may not write; here the caller can write it, so
  // the result is 0.
  EXPECT_EQ(sys::replace_file(at("d/private"), "new", sys::unwritable_file::refuse), 0u);
  EXPECT_EQ(read("d/private"), "new");
  // The 0600 mode set on the old file carries over to the replacement.
  EXPECT_EQ(mode_of("d/private"), 0600u);

  // A link in the final place is replaced; the file it pointed to is untouched.
  write("elsewhere", "outside");
  ASSERT_EQ(symlink(at("elsewhere").c_str(), at("d/link").c_str()), 0);
  // d/link names a link to elsewhere, and the link itself is what gets replaced.
  EXPECT_EQ(sys::replace_file(at("d/link"), "mine", sys::unwritable_file::refuse), 0u);
  EXPECT_FALSE(fs::is_symlink(at("d/link")));
  EXPECT_EQ(read("d/link"), "mine");
  EXPECT_EQ(read("elsewhere"), "outside");
  // Only the two names remain, so the temporary file used for the write is gone.
  EXPECT_EQ(names_in("d"), (std::set<std::string>{"link", "private"}));

  // chown needs root, so the ownership part runs only there.
  if (geteuid() == 0) {
    // A privileged writer gives the new version back to the old one's owner.
    ASSERT_EQ(chown(at("d/private").c_str(), kNobody, kNobody), 0);
    EXPECT_EQ(sys::replace_file(at("d/private"), "again", sys::unwritable_file::refuse), 0u);
    struct stat st {};
    ASSERT_EQ(stat(at("d/private").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, kNobody);
    EXPECT_EQ(st.st_gid, kNobody);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
  }
}

TEST_F(FileIoTest, NewFilesTakeTheModeLessTheUmaskUnlessExact) {
  // The umask is changed in a child, so the test process keeps its own.
  const int rc = qmo::test::run_in_child([&] {
    // umask 027 gives 0666 & ~027 = 0640 for the usual case. The exact request keeps 0644, and
    // create_file_once keeps 0604 even though the umask would clear other-read.
    umask(027);
    if (sys::replace_file(at("usual"), "x", sys::unwritable_file::refuse, {.bits = 0666}) != 0) return 1;
    if (sys::replace_file(at("exact"), "x", sys::unwritable_file::refuse, {.bits = 0644, .exact = true}) != 0) return 2;
    if (sys::create_file_once(at("once"), "x", 0604) != 0) return 3;
    return 0;
  });
  ASSERT_EQ(rc, 0);
  EXPECT_EQ(mode_of("usual"), 0640u);
  EXPECT_EQ(mode_of("exact"), 0644u);
  EXPECT_EQ(mode_of("once"), 0604u);
}

TEST_F(FileIoTest, UnwritableFileIsRefusedOrReplacedAsThePolicySays) {
  SKIP_UNLESS_ROOT();
  // The folder may be written by the unprivileged user, the file may not.
  write("open/settings", "root's");
  ASSERT_EQ(chmod(at("open").c_str(), 0777), 0);
  ASSERT_EQ(chmod(at("open/settings").c_str(), 0644), 0);

  // The child's exit code is the replace_file result: 5 when nobody may not write the file. With
  // refuse, both the content and the folder listing stay unchanged.
  EXPECT_EQ(as_nobody([&] {
              return static_cast<int>(
                  sys::replace_file(at("open/settings"), "nobody's", sys::unwritable_file::refuse));
            }),
            5);
  EXPECT_EQ(read("open/settings"), "root's");
  EXPECT_EQ(names_in("open"), std::set<std::string>{"settings"});

  // With replace, the writable folder lets nobody put a new file in place of root's; the old
  // file's 0644 mode carries over.
  EXPECT_EQ(as_nobody([&] {
              return static_cast<int>(
                  sys::replace_file(at("open/settings"), "nobody's", sys::unwritable_file::replace));
            }),
            0);
  EXPECT_EQ(read("open/settings"), "nobody's");
  EXPECT_EQ(mode_of("open/settings"), 0644u);
  EXPECT_EQ(names_in("open"), std::set<std::string>{"settings"});
}

TEST_F(FileIoTest, FailedReplaceLeavesTheOldFileAndNoTemporaryFile) {
  write("d/file", "old");
  fs::create_directories(at("d/folder"));
  ASSERT_EQ(mkfifo(at("d/fifo").c_str(), 0644), 0);
  struct refused {
    const char* name;
    const char* path;
    uint32_t code;
  } cases[] = {
      {"a folder in the final place", "d/folder", 5},
      {"a FIFO in the final place", "d/fifo", 5},
      {"a missing folder", "d/missing/file", 3},
      {"a name ending in a slash", "d/", 123},
  };
  // Each refused target returns its code; the listing below then shows that no temporary file was
  // left.
  for (const refused& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sys::replace_file(at(c.path), "new", sys::unwritable_file::refuse), c.code);
  }
  EXPECT_EQ(names_in("d"), (std::set<std::string>{"fifo", "file", "folder"}));

  // A write that fails half-way (here: past the file size limit) leaves the old file as it was.
  const int rc = qmo::test::run_in_child([&] {
    // SIGXFSZ is ignored so that a write past RLIMIT_FSIZE fails with an error instead of killing
    // the child. The 4096-byte limit lets the 8192-byte write start and then fail part-way.
    signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{4096, 4096};
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return 90;
    return static_cast<int>(sys::replace_file(at("d/file"), std::string(8192, 'x'), sys::unwritable_file::refuse));
  });
  EXPECT_EQ(rc, static_cast<int>(win::kFileTooLarge));
  EXPECT_EQ(read("d/file"), "old");

  // An abandoned new version leaves nothing either.
  {
    // The file is opened and written but never committed, so leaving the scope abandons it. The
    // old content stays and the temporary file goes.
    sys::pending_file pending;
    ASSERT_EQ(pending.open(at("d/file"), sys::unwritable_file::refuse), 0u);
    ASSERT_EQ(pending.write("never seen"), 0u);
  }
  EXPECT_EQ(read("d/file"), "old");
  EXPECT_EQ(names_in("d"), (std::set<std::string>{"fifo", "file", "folder"}));

  if (geteuid() == 0) {
    // A folder that may not be written.
    fs::create_directories(at("closed"));
    EXPECT_EQ(as_nobody([&] { return static_cast<int>(sys::replace_file(at("closed/file"), "x", sys::unwritable_file::refuse)); }), 5);
    EXPECT_TRUE(names_in("closed").empty());
  }
}

TEST_F(FileIoTest, CreateOnceLetsExactlyOneRacerWin) {
  // Six children race to create the same key, each with 64 KiB of its own letter. They exit 0 on a
  // win, 1 on finding the file already there, and 2 on any other code.
  constexpr int kRacers = 6;
  std::vector<pid_t> children;
  for (int i = 0; i < kRacers; ++i) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      const uint32_t rc = sys::create_file_once(at("key"), std::string(64 * 1024, static_cast<char>('a' + i)), 0600);
      if (rc != 0 && rc != win::kFileExists) fprintf(stderr, "racer %d: create_file_once gave %u\n", i, rc);
      _exit(rc == 0 ? 0 : rc == win::kFileExists ? 1 : 2);
    }
    children.push_back(pid);
  }
  int winners = 0;
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    // Exit 2 means a racer got an error other than already-exists.
    ASSERT_NE(WEXITSTATUS(status), 2);
    winners += WEXITSTATUS(status) == 0;
  }
  EXPECT_EQ(winners, 1);
  const std::string content = read("key");
  ASSERT_EQ(content.size(), 64u * 1024);
  // Every byte equals the first one, so the file holds one racer's content whole, not a mix.
  EXPECT_EQ(content.find_first_not_of(content[0]), std::string::npos);
  // Only key remains, so the losers left no temporary file.
  EXPECT_EQ(names_in(""), std::set<std::string>{"key"});
}

TEST_F(FileIoTest, CopyNewKeepsContentAndTimeAndNeverTakesAnExistingName) {
  write("src/a.bin", std::string(70000, 'q') + "end");
  // Access and modification times are both set to a fixed second, so the copy's mtime can be
  // compared exactly.
  const struct timespec when[2] = {{1600000000, 0}, {1600000000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, at("src/a.bin").c_str(), when, 0), 0);
  ASSERT_EQ(qmo::sys::copy_file_new(at("src/a.bin"), at("copy.bin")), 0u);
  EXPECT_EQ(read("copy.bin"), read("src/a.bin"));
  struct stat st {};
  ASSERT_EQ(stat(at("copy.bin").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1600000000);
  // The copy has no group or other permission bits.
  EXPECT_EQ(mode_of("copy.bin") & 077, 0u);

  write("taken.bin", "kept");
  ASSERT_EQ(symlink(at("linked.bin").c_str(), at("link.bin").c_str()), 0);
  struct refusal {
    const char* name;
    std::string source, target;
    uint32_t code;
  };
  // An existing name and a link both give 80. Missing source parts give 2 or 3, as path_error
  // tells them apart, and a source folder gives 5.
  const refusal refusals[] = {
      {"target exists", at("src/a.bin"), at("taken.bin"), 80},
      {"target is a link", at("src/a.bin"), at("link.bin"), 80},
      {"source missing", at("src/none.bin"), at("n1.bin"), 2},
      {"source folder missing", at("nofolder/none.bin"), at("n2.bin"), 3},
      {"source is a folder", at("src"), at("n3.bin"), 5},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(qmo::sys::copy_file_new(r.source, r.target), r.code);
  }
  EXPECT_EQ(read("taken.bin"), "kept");
  // The dangling link's target was never created, so nothing was written through the link.
  EXPECT_FALSE(fs::exists(at("linked.bin")));
  for (const char* name : {"n1.bin", "n2.bin", "n3.bin"}) EXPECT_FALSE(fs::exists(at(name))) << name;
}

TEST_F(FileIoTest, PublishNeverReplaces) {
  write("partial", "done");
  write("taken", "first");
  // publish_file moves partial to the new name only when that name is free. Otherwise it returns
  // kAlreadyExists and leaves both files as they were.
  EXPECT_EQ(sys::publish_file(at("partial"), at("taken")), win::kAlreadyExists);
  EXPECT_EQ(read("taken"), "first");
  EXPECT_EQ(sys::publish_file(at("partial"), at("final")), 0u);
  EXPECT_EQ(read("final"), "done");
  EXPECT_FALSE(fs::exists(at("partial")));
}

// ---------------------------------------------------------------------------------------------
// Reading

TEST_F(FileIoTest, BoundedReadTakesOnlyRegularFilesWithinTheBound) {
  write("ten", "0123456789");
  fs::create_directories(at("folder"));
  ASSERT_EQ(mkfifo(at("fifo").c_str(), 0644), 0);
  // The bound is the largest size allowed: ten bytes pass at bound 10 and give 223 at bound 9.
  // FIFOs and devices give 2, as a missing file does, and the FIFO is refused without blocking on
  // open.
  struct read_case {
    const char* name;
    std::string path;
    size_t bound;
    uint32_t code;
  } cases[] = {
      {"within the bound", at("ten"), 10, 0},
      {"over the bound", at("ten"), 9, 223},
      {"missing file", at("none"), 10, 2},
      {"missing folder", at("none/ten"), 10, 3},
      {"folder", at("folder"), 10, 5},
      {"FIFO: refused without waiting for a writer", at("fifo"), 10, 2},
      {"device", "/dev/zero", 10, 2},
  };
  for (const read_case& c : cases) {
    SCOPED_TRACE(c.name);
    // out starts with stale text, so the test can see it cleared on failure and replaced on
    // success.
    std::string out = "stale";
    EXPECT_EQ(sys::read_whole_file(c.path, out, c.bound), c.code);
    EXPECT_EQ(out, c.code == 0 ? "0123456789" : "");
  }

  // Files whose size the system does not know beforehand are read to their end all the same.
  std::string status;
  // /proc files report a size of 0, so reading must go on to end of file rather than stop at the
  // stated size.
  ASSERT_EQ(sys::read_whole_file("/proc/self/status", status, 1 << 20), 0u);
  EXPECT_NE(status.find("\nPid:"), std::string::npos);
}

TEST_F(FileIoTest, HeadAndPiecesReadWhatTheyPromise) {
  std::string big(150 * 1024, '\0');
  // i * 7 cut to a char gives a pattern that varies from byte to byte, so a read at the wrong
  // offset would not match.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  write("big", big);

  sys::file_head head;
  // Reads at most 100 bytes, but reports the full size and whether the file is regular.
  ASSERT_EQ(sys::read_file_head(at("big"), 100, head), 0u);
  EXPECT_TRUE(head.regular);
  EXPECT_EQ(head.size, big.size());
  EXPECT_EQ(head.bytes, big.substr(0, 100));

  ASSERT_EQ(mkfifo(at("fifo").c_str(), 0644), 0);
  // A FIFO is reported as not regular, and nothing is read from it; the call returns without a
  // writer.
  ASSERT_EQ(sys::read_file_head(at("fifo"), 100, head), 0u);
  EXPECT_FALSE(head.regular);
  EXPECT_TRUE(head.bytes.empty());

  // From an offset without moving the descriptor's position; the sink's code ends the reading.
  sys::unique_fd fd;
  sys::file_facts facts;
  ASSERT_EQ(sys::open_for_reading(at("big"), fd, facts), 0u);
  EXPECT_EQ(facts.kind, sys::file_kind::regular);
  std::string got;
  // The third argument is the starting offset. The sink returns 0 to keep reading.
  ASSERT_EQ(sys::read_chunks(fd.get(), [&](std::string_view piece) { got += piece; return 0u; }, 1000), 0u);
  EXPECT_EQ(got, big.substr(1000));
  // The position is still 0, so read_chunks reads by offset and does not move the descriptor.
  EXPECT_EQ(lseek(fd.get(), 0, SEEK_CUR), 0);
  size_t pieces = 0;
  // A non-zero code from the sink stops the reading at the second piece and is returned as the
  // result.
  EXPECT_EQ(sys::read_chunks(fd.get(), [&](std::string_view) { return ++pieces == 2 ? 1234u : 0u; }), 1234u);
  EXPECT_EQ(pieces, 2u);

  // A link is refused where links are not to be followed.
  ASSERT_EQ(symlink(at("big").c_str(), at("link").c_str()), 0);
  // Passing false forbids following a link in the final name.
  EXPECT_EQ(sys::open_for_reading(at("link"), fd, facts, false), win::kCantResolveFilename);
}

TEST_F(FileIoTest, MissingNamesTellAFileFromAFolder) {
  write("d/file", "x");
  // For ENOENT, path_error looks at the parent. A missing name in an existing folder gives
  // kFileNotFound; a missing parent, or a parent that is a file, gives kPathNotFound.
  EXPECT_EQ(sys::path_error(ENOENT, at("d/none")), win::kFileNotFound);
  EXPECT_EQ(sys::path_error(ENOENT, at("none/none")), win::kPathNotFound);
  EXPECT_EQ(sys::path_error(ENOENT, at("d/file/none")), win::kPathNotFound);
  // Other errno values map as usual, whatever exists on disk.
  EXPECT_EQ(sys::path_error(EACCES, at("d/none")), win::kAccessDenied);
}

// ---------------------------------------------------------------------------------------------
// Folders

TEST_F(FileIoTest, CreateFoldersMakesEveryLevelAndReportsWhatIsInTheWay) {
  const int rc = qmo::test::run_in_child([&] {
    // umask 0 makes the modes seen exactly those asked for: 0750 for the last level and 0711 for
    // each level made above it.
    umask(0);
    return static_cast<int>(sys::create_folders(at("a/b/c/"), 0750, 0711));
  });
  ASSERT_EQ(rc, 0);
  EXPECT_EQ(mode_of("a"), 0711u);
  EXPECT_EQ(mode_of("a/b"), 0711u);
  EXPECT_EQ(mode_of("a/b/c"), 0750u);
  // An existing folder is success and keeps its mode.
  EXPECT_EQ(sys::create_folders(at("a/b/c"), 0700), 0u);
  EXPECT_EQ(mode_of("a/b/c"), 0750u);

  write("a/file", "x");
  // A file in the place of the last level gives kAlreadyExists. A file in the place of a middle
  // level gives kPathNotFound, and so does an empty path.
  EXPECT_EQ(sys::create_folders(at("a/file")), win::kAlreadyExists);
  EXPECT_EQ(sys::create_folders(at("a/file/sub/deeper")), win::kPathNotFound);
  EXPECT_EQ(sys::create_folders(""), win::kPathNotFound);
  // create_folder makes only one level. A missing parent gives kPathNotFound, and an existing
  // folder is success.
  EXPECT_EQ(sys::create_folder(at("a/file")), win::kAlreadyExists);
  EXPECT_EQ(sys::create_folder(at("x/y")), win::kPathNotFound);
  EXPECT_EQ(sys::create_folder(at("a/b")), 0u);
  EXPECT_EQ(read("a/file"), "x");
}

// Deep paths are made in one walk down: a full-path call per level made the work grow with the cube
// of the depth.
TEST_F(FileIoTest, CreateFoldersMakesDeepPathsInOneWalk) {
  const std::string level = "/dddddddddd";
  std::string deep = at("deep");
  // 300 levels of 11 characters each put 3300 characters below deep.
  for (int i = 0; i < 300; ++i) deep += level;
  ASSERT_EQ(sys::create_folders(deep), 0u);
  ASSERT_EQ(sys::create_folders(deep + "/"), 0u) << "an existing path is success";
  EXPECT_TRUE(fs::is_directory(deep));
  // Links to folders are followed, and "." and ".." mean what they always do.
  fs::create_directories(at("real"));
  ASSERT_EQ(symlink(at("real").c_str(), at("via").c_str()), 0);
  // In via/./x/../y/z, x is made under real, .. returns to real, and then y/z is made, so both
  // real/x and real/y/z exist.
  ASSERT_EQ(sys::create_folders(at("via/./x/../y/z")), 0u);
  EXPECT_TRUE(fs::is_directory(at("real/y/z")));
  EXPECT_TRUE(fs::is_directory(at("real/x")));
  // Relative paths start in the working folder.
  const int rc = qmo::test::run_in_child([&] {
    // 99 keeps a failed chdir apart from any code create_folders returns.
    if (chdir(at("").c_str()) != 0) return 99;
    return static_cast<int>(sys::create_folders("rel/a/b"));
  });
  EXPECT_EQ(rc, 0);
  EXPECT_TRUE(fs::is_directory(at("rel/a/b")));
}

// Standard input and other streams give one bounded line, and nothing after it is taken.
TEST_F(FileIoTest, ReadLineTakesOneBoundedLine) {
  // The bound counts line bytes without the ending: eight characters then a line feed fit a bound
  // of 8, while nine give 223 with an empty line. A carriage return before the line feed is
  // dropped as well.
  struct line_case {
    const char* name;
    std::string input;
    size_t bound;
    uint32_t code;
    std::string line;
  } cases[] = {
      {"line feed", "secret\nrest", 16, 0, "secret"},
      {"carriage return and line feed", "secret\r\nrest", 16, 0, "secret"},
      {"end of stream", "secret", 16, 0, "secret"},
      {"empty stream", "", 16, 0, ""},
      {"exactly the bound", "12345678\n", 8, 0, "12345678"},
      {"over the bound", "123456789\n", 8, 223, ""},
      {"zero bytes never end a line", std::string(64, '\0'), 8, 223, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);
    sys::unique_fd reader(pipe_fds[0]), writer(pipe_fds[1]);
    // All input is written and the writer closed before reading, so the reader sees end of stream
    // after it.
    ASSERT_EQ(sys::write_all(writer.get(), c.input), 0u);
    writer.reset();
    std::string line = "stale";
    EXPECT_EQ(sys::read_line(reader.get(), c.bound, line), c.code);
    EXPECT_EQ(line, c.line);
    // Rows with text after the line check that read_line took the line ending and nothing more.
    if (c.input.ends_with("rest")) {
      std::string rest;
      ASSERT_EQ(sys::read_to_end(reader.get(), 64, rest), 0u);
      EXPECT_EQ(rest, "rest") << "the line leaves what follows it in the stream";
    }
  }
  // A device that never ends a line stops at the bound.
  sys::unique_fd zero(open("/dev/zero", O_RDONLY | O_CLOEXEC));
  std::string line;
  // /dev/zero never gives a line feed, and zero bytes do not end a line, so read_line stops at
  // 4096 bytes with kFileTooLarge.
  EXPECT_EQ(sys::read_line(zero.get(), 4096, line), win::kFileTooLarge);
}

// Outside input named as a file is taken only when it is a regular file whose size is its content.
TEST_F(FileIoTest, DataFilesAreRegularFilesThatAreNotGenerated) {
  write("plain", "x");
  fs::create_directories(at("folder"));
  ASSERT_EQ(mkfifo(at("fifo").c_str(), 0644), 0);
  // Every entry opens, but only the plain file counts as data. A folder, a FIFO, /dev/null and
  // /proc entries are all rejected by is_data_file.
  struct kind_case {
    std::string path;
    bool data;
  } cases[] = {
      {at("plain"), true}, {at("folder"), false}, {at("fifo"), false}, {"/dev/null", false},
      {"/proc/self/status", false}, {"/proc/self/cmdline", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    sys::unique_fd fd;
    sys::file_facts facts;
    ASSERT_EQ(sys::open_for_reading(c.path, fd, facts), 0u);
    EXPECT_EQ(sys::is_data_file(facts), c.data);
  }
  if (fs::exists("/sys/kernel/mm/transparent_hugepage/enabled")) {
    sys::unique_fd fd;
    sys::file_facts facts;
    ASSERT_EQ(sys::open_for_reading("/sys/kernel/mm/transparent_hugepage/enabled", fd, facts), 0u);
    // This check runs only where the file exists; open_for_reading should mark it as generated.
    EXPECT_TRUE(facts.generated);
  }
}

TEST_F(FileIoTest, FoldersBelowADescriptorNeverFollowLinks) {
  fs::create_directories(at("target"));
  fs::create_directories(at("outside"));
  ASSERT_EQ(symlink(at("outside").c_str(), at("target/link").c_str()), 0);
  write("target/file", "x");
  sys::unique_fd target;
  ASSERT_EQ(sys::open_folder(at("target"), target), 0u);
  // A missing name and a file both give kPathNotFound. target still holds the folder opened first,
  // so a failed open leaves it valid.
  EXPECT_EQ(sys::open_folder(at("missing"), target), win::kPathNotFound);
  EXPECT_EQ(sys::open_folder(at("target/file"), target), win::kPathNotFound);
  ASSERT_TRUE(target);

  sys::unique_fd inner;
  // Levels below the descriptor are created as needed. A link or a file on the way gives
  // kPathNotFound, and .. gives kInvalidName; outside stays empty, so nothing was made through the
  // link.
  EXPECT_EQ(sys::open_folders_in(target.get(), "link/sub", 0755, inner), win::kPathNotFound);
  EXPECT_EQ(sys::open_folders_in(target.get(), "file/sub", 0755, inner), win::kPathNotFound);
  EXPECT_EQ(sys::open_folders_in(target.get(), "x/../y", 0755, inner), win::kInvalidName);
  EXPECT_TRUE(fs::is_empty(at("outside")));

  ASSERT_EQ(sys::open_folders_in(target.get(), "new/deeper", 0755, inner), 0u);
  sys::pending_file file;
  // open_in names the file relative to the folder that inner holds.
  ASSERT_EQ(file.open_in(inner.get(), "leaf", sys::unwritable_file::refuse), 0u);
  ASSERT_EQ(file.write("inside"), 0u);
  ASSERT_EQ(file.commit(), 0u);
  EXPECT_EQ(read("target/new/deeper/leaf"), "inside");
}

// ---------------------------------------------------------------------------------------------
// Descriptors and lock files

TEST(UniqueFdTest, OwnsExactlyOneDescriptor) {
  // F_GETFD fails on a closed descriptor, so it shows whether a number is still open.
  const auto is_open = [](int fd) { return fcntl(fd, F_GETFD) != -1; };
  int raw = -1;
  {
    sys::unique_fd a(open("/dev/null", O_RDONLY | O_CLOEXEC));
    raw = a.get();
    ASSERT_TRUE(a);
    sys::unique_fd b(std::move(a));
    // A moved-from unique_fd is empty.
    EXPECT_FALSE(a);
    EXPECT_EQ(b.get(), raw);
    b = sys::unique_fd(open("/dev/null", O_RDONLY | O_CLOEXEC));
    EXPECT_FALSE(is_open(raw)) << "the replaced descriptor is closed";
    raw = b.get();
  }
  EXPECT_FALSE(is_open(raw)) << "the descriptor is closed with its owner";

  sys::unique_fd c(open("/dev/null", O_RDONLY | O_CLOEXEC));
  // release gives up ownership without closing. The number is then closed by a new unique_fd,
  // whose close returns 0.
  const int kept = c.release();
  EXPECT_FALSE(c);
  EXPECT_TRUE(is_open(kept));
  EXPECT_EQ(sys::unique_fd(kept).close(), 0u);
  EXPECT_FALSE(is_open(kept));
}

// Child entry that runs as a separate process. argv[0] is the path given to child_command, and the
// exit code is the lock result.
QMO_TEST_CHILD(try_lock) {
  sys::lock_file lock;
  return static_cast<int>(lock.try_acquire(argv[0]));
}

QMO_TEST_CHILD(wait_for_lock) {
  sys::lock_file lock;
  return static_cast<int>(lock.acquire(argv[0]));
}

TEST_F(FileIoTest, LockFileExcludesEveryOtherHolder) {
  const std::string path = at("settings.ini");
  sys::lock_file first;
  // try_acquire returns at once; 0 means the lock is now held.
  ASSERT_EQ(first.try_acquire(path), 0u);
  EXPECT_TRUE(first.held());
  const std::string lock_path = sys::lock_file::lock_path_for(path);
  // The lock file lives under /dev/shm with a fixed prefix, not beside the protected file.
  EXPECT_EQ(lock_path.rfind("/dev/shm/pelbase-lock-", 0), 0u) << lock_path;
  EXPECT_TRUE(fs::exists(lock_path));
  EXPECT_FALSE(fs::exists(path)) << "the protected file need not exist and is not made";

  // Another holder in this process, and another process.
  sys::lock_file second;
  // A second lock_file in the same process is refused too, so the lock excludes holders, not only
  // processes. The child's exit code 32 is its own try_acquire result.
  EXPECT_EQ(second.try_acquire(path), win::kSharingViolation);
  EXPECT_FALSE(second.held());
  EXPECT_EQ(qmo::test::run_program(qmo::test::child_command("try_lock", {path})), 32);

  // A waiting holder gets the lock once it is given up.
  std::atomic<bool> waited_out{false};
  int waiter = -1;
  std::thread t([&] {
    waiter = qmo::test::run_program(qmo::test::child_command("wait_for_lock", {path}));
    waited_out = true;
  });
  // first still holds the lock, so the waiting child cannot have finished yet.
  EXPECT_FALSE(waited_out.load());
  // Releasing lets the waiting child's acquire return 0.
  first.release();
  t.join();
  EXPECT_EQ(waiter, 0);
  EXPECT_EQ(qmo::test::run_program(qmo::test::child_command("try_lock", {path})), 0);

  // Released locks leave nothing behind, beside the file or in the lock folder; a missing folder is
  // a missing path.
  EXPECT_FALSE(fs::exists(lock_path));
  // Checks that the root holds no leftover name containing lock.
  for (const auto& name : names_in(".")) EXPECT_EQ(name.find("lock"), std::string::npos) << name;
  // A path whose folder is missing gives kPathNotFound rather than a lock.
  EXPECT_EQ(second.acquire(at("missing/x.ini")), win::kPathNotFound);
}

// One file has one lock whatever path names it: relative, with "." and "..", through a linked
// folder. The last name is not followed (writers replace a link there).
TEST_F(FileIoTest, LockFileIsTheSameForEveryPathOfAFile) {
  fs::create_directories(at("real/sub"));
  fs::create_directory_symlink(at("real"), at("link"));
  const std::string file = at("real/settings.ini");
  sys::lock_file held;
  ASSERT_EQ(held.acquire(file), 0u);
  // Each other spelling resolves to the same lock path, so a second holder is refused.
  for (const std::string& other : {at("link/settings.ini"), at("real/sub/../settings.ini"), at("./real/settings.ini")}) {
    SCOPED_TRACE(other);
    EXPECT_EQ(sys::lock_file::lock_path_for(other), sys::lock_file::lock_path_for(file));
    sys::lock_file again;
    EXPECT_EQ(again.try_acquire(other), win::kSharingViolation);
  }
  sys::lock_file other_file;
  // A different file in the same folder gets its own lock.
  EXPECT_EQ(other_file.try_acquire(at("real/other.ini")), 0u);
  fs::create_symlink(file, at("real/alias.ini"));
  sys::lock_file alias;
  EXPECT_EQ(alias.try_acquire(at("real/alias.ini")), 0u) << "a link in the last place is a name of its own";
}

// Each of 40 rounds takes the lock, reads the counter and writes it back one higher. An exit code
// of 1, 2 or 3 tells which step failed.
QMO_TEST_CHILD(count_under_lock) {
  for (int i = 0; i < 40; ++i) {
    sys::lock_file lock;
    if (lock.acquire(argv[0]) != 0) return 1;
    std::string text;
    if (sys::read_whole_file(argv[0], text, 64) != 0) return 2;
    if (sys::replace_file(argv[0], std::to_string(std::stoi(text) + 1), sys::unwritable_file::refuse) != 0) return 3;
  }
  return 0;
}

// Holders remove the lock file on release while others wait on it: whoever wakes on a removed file
// starts over, so a read-modify-write under the lock never loses an update across processes and
// threads.
TEST_F(FileIoTest, LockFileRemovedOnReleaseStillExcludesEveryone) {
  const std::string counter = at("counter");
  ASSERT_EQ(sys::replace_file(counter, "0", sys::unwritable_file::refuse), 0u);
  // Three processes and two threads each add 40, so a total of 200 means no increment was lost.
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int p = 0; p < 3; ++p)
    threads.emplace_back([&] {
      if (qmo::test::run_program(qmo::test::child_command("count_under_lock", {counter})) != 0) ++failures;
    });
  for (int t = 0; t < 2; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 40; ++i) {
        sys::lock_file lock;
        std::string text;
        if (lock.acquire(counter) != 0 || sys::read_whole_file(counter, text, 64) != 0 ||
            sys::replace_file(counter, std::to_string(std::stoi(text) + 1), sys::unwritable_file::refuse) != 0)
          ++failures;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(qmo::test::read_file(counter), "200");
  // The lock file does not outlive the last holder.
  EXPECT_FALSE(fs::exists(sys::lock_file::lock_path_for(counter)));
  for (const auto& name : names_in(".")) EXPECT_EQ(name.find("lock"), std::string::npos) << name;
}

}  // namespace

TEST_F(FileIoTest, TemporaryFilesOfKilledWritersAreRemovedByTheNextWriter) {
  // Counts the names in the root that temporary_target maps back to target, that is, the temporary
  // files of that file.
  const auto temporaries_of = [&](const std::string& target) {
    size_t n = 0;
    for (const auto& name : names_in("")) n += sys::temporary_target(name) == target ? 1 : 0;
    return n;
  };
  // The child opens a pending_file and writes to it, then leaves through _exit. _exit skips
  // destructors, so the temporary file stays behind as a killed writer would leave it.
  const auto killed_writer = [&](const std::string& name) {
    return qmo::test::run_in_child([&] {
      sys::pending_file f;
      if (f.open(at(name), sys::unwritable_file::refuse) != 0 || f.write("half") != 0) return 1;
      _exit(0);  // no commit, no abandon: as if killed
    });
  };
  write("settings.ini", "old");
  // This name ends in .tmp but does not have the form of a temporary file, so it must survive.
  write("settings.ini.notes.tmp", "not a temporary file of the service");
  ASSERT_EQ(killed_writer("settings.ini"), 0);
  ASSERT_EQ(killed_writer("other.ini"), 0);
  ASSERT_EQ(temporaries_of("settings.ini"), 1u);

  // The next writer of the file takes the leftover away; its own temporary file is locked.
  sys::pending_file live;
  // Opening a new pending_file for settings.ini removes the killed writer's leftover. The count
  // stays 1 because the live writer has made its own temporary file.
  ASSERT_EQ(live.open(at("settings.ini"), sys::unwritable_file::refuse), 0u);
  EXPECT_EQ(temporaries_of("settings.ini"), 1u) << "only the live writer's own";
  // A second writer meanwhile leaves the live one's file alone.
  ASSERT_EQ(sys::replace_file(at("settings.ini"), "new", sys::unwritable_file::refuse), 0u);
  EXPECT_EQ(temporaries_of("settings.ini"), 1u);
  ASSERT_EQ(live.write("live"), 0u);
  // The live writer commits after that replace, so its content wins and its temporary file goes.
  EXPECT_EQ(live.commit(), 0u);
  EXPECT_EQ(read("settings.ini"), "live");
  EXPECT_EQ(temporaries_of("settings.ini"), 0u);
  EXPECT_EQ(temporaries_of("other.ini"), 1u) << "a leftover of another file waits for a writer of that file";
  EXPECT_TRUE(fs::exists(at("settings.ini.notes.tmp")));
}

TEST_F(FileIoTest, TemporaryTargetsAreRecognisedByForm) {
  // A temporary name is the target, a dot, six letters or digits, and .tmp in lower case. Any
  // other form, or an empty target, gives an empty result.
  struct Case {
    const char* name;
    const char* target;
  };
  const Case cases[] = {{"a.ini.Ab12Cd.tmp", "a.ini"}, {"x.Ab12Cd.tmp", "x"},  {"a.ini.Ab12C.tmp", ""},
                        {"a.ini.Ab-2Cd.tmp", ""},      {"a.ini.Ab12Cd.TMP", ""}, {".Ab12Cd.tmp", ""},
                        {"a.iniAb12Cd.tmp", ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sys::temporary_target(c.name), c.target);
  }
}

TEST_F(FileIoTest, ReadingBelowAFolderNeverFollowsLinks) {
  write("in/a/file.ini", "inside");
  write("outside.ini", "outside");
  fs::create_symlink(at("outside.ini"), at("in/link.ini"));
  fs::create_directory_symlink(at("in/a"), at("in/linked"));
  ASSERT_EQ(mkfifo(at("in/fifo").c_str(), 0600), 0);
  sys::unique_fd folder;
  ASSERT_EQ(sys::open_folder(at("in"), folder), 0u);
  // read_whole_file_in resolves the relative name below the folder. A link at any level gives
  // kCantResolveFilename, a folder kAccessDenied, and a FIFO kFileNotFound. A file in a middle
  // place gives kPathNotFound, while .. or an empty segment gives kInvalidName.
  struct Case {
    const char* relative;
    uint32_t code;
    const char* content;
  };
  const Case cases[] = {
      {"a/file.ini", 0, "inside"},
      {"link.ini", win::kCantResolveFilename, ""},
      {"linked/file.ini", win::kCantResolveFilename, ""},
      {"a", win::kAccessDenied, ""},
      {"fifo", win::kFileNotFound, ""},
      {"missing", win::kFileNotFound, ""},
      {"none/file.ini", win::kPathNotFound, ""},
      {"a/file.ini/x", win::kPathNotFound, ""},
      {"../outside.ini", win::kInvalidName, ""},
      {"a//file.ini", win::kInvalidName, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.relative);
    std::string out = "stale";
    EXPECT_EQ(sys::read_whole_file_in(folder.get(), c.relative, out, 100), c.code);
    EXPECT_EQ(out, c.content);
  }
  std::string out;
  // The bound applies here too: the six-byte file does not fit in 5.
  EXPECT_EQ(sys::read_whole_file_in(folder.get(), "a/file.ini", out, 5), win::kFileTooLarge);
}

TEST_F(FileIoTest, StagingFoldersMoveIntoPlaceAndGoWhole) {
  write("target/kept.ini", "old");
  ASSERT_EQ(chmod(at("target/kept.ini").c_str(), 0600), 0);
  write("outside.ini", "outside");
  fs::create_symlink(at("outside.ini"), at("target/link.ini"));
  fs::create_directories(at("target/folder.ini"));
  sys::unique_fd target;
  ASSERT_EQ(sys::open_folder(at("target"), target), 0u);
  std::string name;
  sys::unique_fd staging;
  // Makes a folder with a temporary name below target, mode 0700, and returns both its name and a
  // descriptor to it.
  ASSERT_EQ(sys::create_staging_folder(target.get(), ".stage", name, staging), 0u);
  EXPECT_EQ(sys::temporary_target(name), ".stage");
  EXPECT_EQ(mode_of("target/" + name), 0700u);
  for (const char* leaf : {"kept.ini", "link.ini", "folder.ini"}) {
    sys::pending_file f;
    ASSERT_EQ(f.open_in(staging.get(), leaf, sys::unwritable_file::refuse), 0u);
    ASSERT_EQ(f.write(std::string("new ") + leaf), 0u);
    ASSERT_EQ(f.commit(), 0u);
  }
  // move_file_in moves a file between the two folder descriptors, replacing what is in the final
  // place.
  EXPECT_EQ(sys::move_file_in(staging.get(), "kept.ini", target.get(), "kept.ini"), 0u);
  EXPECT_EQ(read("target/kept.ini"), "new kept.ini");
  EXPECT_EQ(mode_of("target/kept.ini"), 0600u) << "the replaced file's bits carry over";
  EXPECT_EQ(sys::move_file_in(staging.get(), "link.ini", target.get(), "link.ini"), 0u);
  EXPECT_FALSE(fs::is_symlink(at("target/link.ini")));
  EXPECT_EQ(read("outside.ini"), "outside");
  // A folder in the final place is refused with kAccessDenied, so folder.ini stays in staging.
  EXPECT_EQ(sys::move_file_in(staging.get(), "folder.ini", target.get(), "folder.ini"), win::kAccessDenied);

  // Locked while held: a sweep leaves it; once let go, a sweep takes it with its content.
  const auto is_stage = [](std::string_view n) { return sys::temporary_target(n) == ".stage"; };
  // The sweep returns how many entries it removed: 0 while the descriptor is open, then 1 once it
  // is closed, when the whole folder goes together with folder.ini inside it.
  EXPECT_EQ(sys::remove_abandoned_temporaries(target.get(), is_stage), 0u);
  EXPECT_TRUE(fs::exists(at("target/" + name + "/folder.ini")));
  staging.reset();
  EXPECT_EQ(sys::remove_abandoned_temporaries(target.get(), is_stage), 1u);
  EXPECT_FALSE(fs::exists(at("target/" + name)));
  EXPECT_TRUE(fs::exists(at("outside.ini")));
}

TEST_F(FileIoTest, RemoveTreeTakesLinksAsNames) {
  write("tree/a/b/c.txt", "c");
  write("kept/file.txt", "kept");
  // This link inside the tree points at kept. Only the link is removed, so kept/file.txt survives.
  fs::create_directory_symlink(at("kept"), at("tree/a/link"));
  sys::unique_fd root;
  ASSERT_EQ(sys::open_folder(root_.path(), root), 0u);
  EXPECT_EQ(sys::remove_tree_in(root.get(), "tree"), 0u);
  EXPECT_FALSE(fs::exists(at("tree")));
  EXPECT_EQ(read("kept/file.txt"), "kept");
  EXPECT_EQ(sys::remove_tree_in(root.get(), "tree"), 0u) << "missing is success";
  // .. is refused with kInvalidName, so the call cannot reach above the folder.
  EXPECT_EQ(sys::remove_tree_in(root.get(), ".."), win::kInvalidName);
}

namespace {

TEST(FileSizeTest, FollowsTheFileAsItGrowsAndFailsOnAClosedDescriptor) {
  qmo::test::TempRoot root;
  const std::string path = root.path() + "/grows.bin";
  // O_CREAT with mode 0600 makes an empty file, so the first size is 0.
  sys::unique_fd fd(open(path.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600));
  ASSERT_TRUE(fd.valid());
  uint64_t size = 99;
  EXPECT_EQ(sys::file_size(fd.get(), size), 0u);
  EXPECT_EQ(size, 0u);
  ASSERT_EQ(sys::write_all(fd.get(), "twelve bytes"), 0u);
  EXPECT_EQ(sys::file_size(fd.get(), size), 0u);
  EXPECT_EQ(size, 12u);
  const int raw = fd.get();
  fd.reset();
  // After reset closes it, raw is a stale number. file_size then fails and sets size to 0 rather
  // than leaving the earlier 12.
  EXPECT_NE(sys::file_size(raw, size), 0u);
  EXPECT_EQ(size, 0u);
}

}  // namespace
