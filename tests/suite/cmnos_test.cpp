/*
 * Exercises the file layer of qmoCmnOS.h on a POSIX system: opening with dispositions and share
 * modes, reading, writing, seeking, times and attributes, folder creation and removal, raw-path
 * opens, drive-root lookup and UTF-16 to UTF-8 conversion. FileLayerTest gives each test a fresh
 * TempRoot folder and helpers that map a relative name onto it and pass UTF-16 paths to
 * dep_fsOpenFileX. Each call returns a status that is 0 on success, and the tests pin the exact
 * nonzero codes; an open that fails leaves QFS_INVALID_HANDLE in its handle. The mount-table test
 * feeds fixed text to the parsing helpers of mount_table.h instead of reading the system's table.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "common/test_support.h"
#include "mount_table.h"
#include "qmoCmnOS.h"
#include "sys/text/utf.h"

namespace fs = std::filesystem;

namespace {

// All file-layer paths are UTF-16, while the tests build them as UTF-8 strings.
std::u16string u16(const std::string& s) { return qmo::sys::utf8_to_utf16(s); }

class FileLayerTest : public ::testing::Test {
 protected:
  // Absolute path under the test's temp root; the name may contain "/" to reach nested entries.
  std::string at(const std::string& name) const { return root_.path() + "/" + name; }
  void write(const std::string& name, const std::string& content) const {
    root_.write_file("/" + name, content);
  }
  std::string content(const std::string& name) const { return qmo::test::read_file(at(name)); }

  // Keeps flags last with a default of 0, while dep_fsOpenFileX takes them before the handle
  // pointer.
  uint32_t open(const std::string& name, uint32_t access, uint32_t share, uint32_t disposition,
                QFS_HANDLE* handle, uint32_t flags = 0) const {
    return dep_fsOpenFileX(u16(at(name)).c_str(), access, share, disposition, flags, handle);
  }

  // Each test gets its own fixture object, and with it a root of its own.
  qmo::test::TempRoot root_;
};

constexpr uint32_t kRead = QFS_GENERIC_READ;
constexpr uint32_t kWrite = QFS_GENERIC_WRITE;
constexpr uint32_t kReadWrite = QFS_GENERIC_READ | QFS_GENERIC_WRITE;

TEST_F(FileLayerTest, OpenDispositions) {
  struct Case {
    const char* name;
    uint32_t disposition;
    uint32_t access;
    bool exists;
    uint32_t expected;
    const char* content_after;  // nullptr: the file must not exist afterwards
  };
  // Read-only access combined with a truncating disposition is refused with 87 and leaves "old" in
  // place. The raw disposition values 0 and 6 are refused the same way.
  const Case cases[] = {
      {"create new, missing", QFS_CREATE_NEW, kReadWrite, false, 0, ""},
      {"create new, existing", QFS_CREATE_NEW, kReadWrite, true, 80, "old"},
      {"create always, missing", QFS_CREATE_ALWAYS, kWrite, false, 0, ""},
      {"create always, existing", QFS_CREATE_ALWAYS, kWrite, true, 0, ""},
      {"create always, read only", QFS_CREATE_ALWAYS, kRead, true, 87, "old"},
      {"open existing, missing", QFS_OPEN_EXISTING, kRead, false, 2, nullptr},
      {"open existing, existing", QFS_OPEN_EXISTING, kReadWrite, true, 0, "old"},
      {"open always, missing", QFS_OPEN_ALWAYS, kReadWrite, false, 0, ""},
      {"open always, existing", QFS_OPEN_ALWAYS, kReadWrite, true, 0, "old"},
      {"truncate existing, missing", QFS_TRUNCATE_EXISTING, kWrite, false, 2, nullptr},
      {"truncate existing, existing", QFS_TRUNCATE_EXISTING, kWrite, true, 0, ""},
      {"truncate existing, read only", QFS_TRUNCATE_EXISTING, kRead, true, 87, "old"},
      {"disposition 0", 0, kRead, true, 87, "old"},
      {"disposition 6", 6, kRead, true, 87, "old"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own name (f0, f1, ...), so a file one case creates cannot count as
    // existing in a later case.
    std::string name = "f" + std::to_string(n++);
    if (c.exists) write(name, "old");
    // Preset to 12345 so the test can see that the call overwrote it, either with a handle or with
    // QFS_INVALID_HANDLE.
    QFS_HANDLE h = 12345;
    EXPECT_EQ(open(name, c.access, 0, c.disposition, &h), c.expected);
    if (c.expected == 0) {
      EXPECT_GE(h, 0);
      EXPECT_EQ(dep_fsCloseFile(h), 0u);
    } else {
      EXPECT_EQ(h, QFS_INVALID_HANDLE);
    }
    // A null content_after checks that a failed open did not create the file as a side effect.
    if (c.content_after)
      EXPECT_EQ(content(name), c.content_after);
    else
      EXPECT_FALSE(fs::exists(at(name)));
  }
}

// A path names a file: a FIFO (without a writer it would block the opener forever), a device or a
// generated file of /proc is no file of that name, for reading or writing alike. A regular file
// opened after them blocks and reads as usual.
TEST_F(FileLayerTest, OpenTakesOnlyRegularFilesWithoutBlocking) {
  // The FIFO has no writer, so a blocking open of it would never return.
  ASSERT_EQ(mkfifo(at("fifo").c_str(), 0600), 0);
  struct Case {
    std::string path;
    uint32_t access;
    uint32_t disposition;
  } cases[] = {
      {at("fifo"), kRead, QFS_OPEN_EXISTING},    {at("fifo"), kWrite, QFS_OPEN_EXISTING},
      {at("fifo"), kWrite, QFS_CREATE_ALWAYS},   {"/dev/zero", kRead, QFS_OPEN_EXISTING},
      {"/dev/null", kRead, QFS_OPEN_EXISTING},   {"/proc/self/status", kRead, QFS_OPEN_EXISTING},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + std::to_string(c.access));
    QFS_HANDLE h = 12345;
    // Both share flags are given so that no refusal can come from sharing; every case must fail
    // with 2, the same code as a missing file.
    EXPECT_EQ(dep_fsOpenFileX(u16(c.path).c_str(), c.access, QFS_FILE_SHARE_READ | QFS_FILE_SHARE_WRITE, c.disposition, 0, &h),
              2u);
    EXPECT_EQ(h, QFS_INVALID_HANDLE);
  }
  write("plain", "content");
  QFS_HANDLE h = QFS_INVALID_HANDLE;
  ASSERT_EQ(open("plain", kRead, QFS_FILE_SHARE_READ, QFS_OPEN_EXISTING, &h), 0u);
  // The handle is used directly as a file descriptor; O_NONBLOCK must be clear on a regular file.
  EXPECT_EQ(fcntl(static_cast<int>(h), F_GETFL) & O_NONBLOCK, 0);
  EXPECT_EQ(dep_fsCloseFile(h), 0u);
}

TEST_F(FileLayerTest, OpenRefusesBadPaths) {
  QFS_HANDLE h;
  // A missing parent folder gives 3 both when opening and when creating, unlike the 2 of a missing
  // file.
  EXPECT_EQ(open("no/such/folder/f", kRead, 0, QFS_OPEN_EXISTING, &h), 3u);
  EXPECT_EQ(open("no-folder/f", kReadWrite, 0, QFS_CREATE_NEW, &h), 3u);
  // An empty path, a null path and a null handle pointer are each refused with 87.
  EXPECT_EQ(dep_fsOpenFileX(u"", kRead, 0, QFS_OPEN_EXISTING, 0, &h), 87u);
  EXPECT_EQ(dep_fsOpenFileX(nullptr, kRead, 0, QFS_OPEN_EXISTING, 0, &h), 87u);
  EXPECT_EQ(dep_fsOpenFileX(u"x", kRead, 0, QFS_OPEN_EXISTING, 0, nullptr), 87u);
  // The path ends in an unpaired high surrogate, which has no UTF-8 form; the create is refused
  // with 123.
  const char16_t lone_surrogate[] = {u'/', u't', u'm', u'p', u'/', 0xD800, 0};
  EXPECT_EQ(dep_fsOpenFileX(lone_surrogate, kReadWrite, 0, QFS_CREATE_NEW, 0, &h), 123u);

  // A folder opens only with backup semantics.
  ASSERT_EQ(dep_fsCreateFolderX(u16(at("dir")).c_str()), 0u);
  // Opening a folder without QFS_FILE_FLAG_BACKUP_SEMANTICS is refused with 5.
  EXPECT_EQ(open("dir", kRead, 0, QFS_OPEN_EXISTING, &h), 5u);
  ASSERT_EQ(open("dir", kRead, 0, QFS_OPEN_EXISTING, &h, QFS_FILE_FLAG_BACKUP_SEMANTICS), 0u);
  EXPECT_EQ(dep_fsCloseFile(h), 0u);
}

TEST_F(FileLayerTest, ReadWriteSeekAndTruncate) {
  QFS_HANDLE h;
  ASSERT_EQ(open("data", kReadWrite, 0, QFS_CREATE_NEW, &h), 0u);
  uint32_t count = 0;
  ASSERT_EQ(dep_fsWriteFile(h, "hello world", 11, &count), 0u);
  EXPECT_EQ(count, 11u);
  uint64_t pos = 99, size = 0;
  // Seeking 5 back from the end of the 11-byte file gives position 6; pos starts at 99 to show
  // that it was written.
  ASSERT_EQ(dep_fsSetFilePointer(h, -5, QFS_FILE_END, &pos), 0u);
  EXPECT_EQ(pos, 6u);
  char buffer[32] = {};
  // Only the 5 bytes past position 6 remain, although the buffer holds 32.
  ASSERT_EQ(dep_fsReadFile(h, buffer, sizeof buffer, &count), 0u);
  EXPECT_EQ(count, 5u);
  EXPECT_EQ(std::string(buffer, count), "world");
  ASSERT_EQ(dep_fsReadFile(h, buffer, sizeof buffer, &count), 0u);
  EXPECT_EQ(count, 0u);  // end of file is success with nothing read

  // A position before the start is refused with 131, and the unknown origin 7 with 87.
  EXPECT_EQ(dep_fsSetFilePointer(h, -1, QFS_FILE_BEGIN, &pos), 131u);
  EXPECT_EQ(dep_fsSetFilePointer(h, 0, 7, &pos), 87u);
  // A null position output is allowed. Truncating at position 5 leaves "hello", which the size and
  // the final content confirm.
  ASSERT_EQ(dep_fsSetFilePointer(h, 5, QFS_FILE_BEGIN, nullptr), 0u);
  ASSERT_EQ(dep_fsSetEndOfFile(h), 0u);
  ASSERT_EQ(dep_fsGetFileSizeHandle(h, &size), 0u);
  EXPECT_EQ(size, 5u);
  ASSERT_EQ(dep_fsFlushFile(h), 0u);

  // A duplicate shares the file position.
  QFS_HANDLE copy;
  // The duplicate moves the shared position to 1; a zero move from the current position on h then
  // reports 1.
  ASSERT_EQ(dep_fsDuplicateFile(h, &copy), 0u);
  ASSERT_EQ(dep_fsSetFilePointer(copy, 1, QFS_FILE_BEGIN, nullptr), 0u);
  ASSERT_EQ(dep_fsSetFilePointer(h, 0, QFS_FILE_CURRENT, &pos), 0u);
  EXPECT_EQ(pos, 1u);
  EXPECT_EQ(dep_fsCloseFile(copy), 0u);
  EXPECT_EQ(dep_fsCloseFile(h), 0u);
  EXPECT_EQ(content("data"), "hello");

  // The invalid handle is refused with 6 by read, write and close alike.
  EXPECT_EQ(dep_fsReadFile(QFS_INVALID_HANDLE, buffer, 1, &count), 6u);
  EXPECT_EQ(dep_fsWriteFile(QFS_INVALID_HANDLE, buffer, 1, &count), 6u);
  EXPECT_EQ(dep_fsCloseFile(QFS_INVALID_HANDLE), 6u);
}

TEST_F(FileLayerTest, SharingModes) {
  struct Case {
    const char* name;
    uint32_t first_access, first_share, second_access, second_share;
    uint32_t expected;
  };
  const uint32_t R = QFS_FILE_SHARE_READ, W = QFS_FILE_SHARE_WRITE;
  // The second open is refused with 32 when its access is not allowed by the first open's share
  // flags, or when the first open's access is not allowed by its own share flags. In the second
  // row, the first open writes while the second shares only reading, so 32; in the third, the
  // second shares writing as well, so 0.
  const Case cases[] = {
      {"writer sharing readers vs writer", kReadWrite, R, kReadWrite, R, 32},
      {"writer sharing readers vs reader refusing writers", kReadWrite, R, kRead, R, 32},
      {"writer sharing readers vs reader sharing writers", kReadWrite, R, kRead, R | W, 0},
      {"writer sharing writers vs writer sharing writers", kWrite, R | W, kWrite, R | W, 0},
      {"writer sharing writers vs exclusive writer", kWrite, R | W, kWrite, R, 32},
      {"reader refusing writers vs exclusive writer", kRead, R, kWrite, R, 32},
      {"reader refusing writers vs reader", kRead, R, kRead, R, 0},
  };
  write("shared", "content");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QFS_HANDLE first, second;
    // Both handles are closed before the next case, so each case starts with the file unopened.
    ASSERT_EQ(open("shared", c.first_access, c.first_share, QFS_OPEN_EXISTING, &first), 0u);
    EXPECT_EQ(open("shared", c.second_access, c.second_share, QFS_OPEN_EXISTING, &second), c.expected);
    if (c.expected == 0) dep_fsCloseFile(second);
    dep_fsCloseFile(first);
  }
}

TEST_F(FileLayerTest, RefusedOpenLeavesHeldFileIntact) {
  write("held", "precious");
  QFS_HANDLE holder, dup, other;
  ASSERT_EQ(open("held", kReadWrite, QFS_FILE_SHARE_READ, QFS_OPEN_EXISTING, &holder), 0u);
  // Both truncating opens are refused with 32 and "precious" survives, so the share check comes
  // before any truncation.
  EXPECT_EQ(open("held", kWrite, 0, QFS_CREATE_ALWAYS, &other), 32u);
  EXPECT_EQ(open("held", kWrite, 0, QFS_TRUNCATE_EXISTING, &other), 32u);
  EXPECT_EQ(content("held"), "precious");

  // The lock belongs to the open file: it lasts while a duplicate is open.
  ASSERT_EQ(dep_fsDuplicateFile(holder, &dup), 0u);
  ASSERT_EQ(dep_fsCloseFile(holder), 0u);
  EXPECT_EQ(open("held", kWrite, 0, QFS_OPEN_EXISTING, &other), 32u);
  ASSERT_EQ(dep_fsCloseFile(dup), 0u);
  ASSERT_EQ(open("held", kWrite, 0, QFS_OPEN_EXISTING, &other), 0u);
  dep_fsCloseFile(other);
}

TEST_F(FileLayerTest, SharingHoldsAcrossProcesses) {
  write("locked", "x");
  QFS_HANDLE holder;
  ASSERT_EQ(open("locked", kReadWrite, QFS_FILE_SHARE_READ, QFS_OPEN_EXISTING, &holder), 0u);
  std::string path = at("locked");
  // The child succeeds only if a writing open is refused with 32 while a fully sharing reader is
  // admitted, so the lock is visible to another process.
  int status = qmo::test::run_in_child([&] {
    QFS_HANDLE h;
    uint32_t writer = dep_fsOpenFileX(u16(path).c_str(), kReadWrite, QFS_FILE_SHARE_READ, QFS_OPEN_EXISTING, 0, &h);
    uint32_t reader = dep_fsOpenFileX(u16(path).c_str(), kRead, QFS_FILE_SHARE_READ | QFS_FILE_SHARE_WRITE,
                                      QFS_OPEN_EXISTING, 0, &h);
    return writer == 32 && reader == 0 ? 0 : 1;
  });
  EXPECT_EQ(status, 0);
  dep_fsCloseFile(holder);
}

// The tests count time in 100-nanosecond ticks: seconds are multiplied by 10000000 and nanoseconds
// divided by 100, and this offset is added to the result.
constexpr uint64_t kUnixEpochFiletime = 116444736000000000ull;

TEST_F(FileLayerTest, FileTimesAndAttributes) {
  write("timed", "12345");
  struct timespec times[2] = {{1000000000, 123456789}, {1234567890, 500}};  // access, write
  ASSERT_EQ(utimensat(AT_FDCWD, at("timed").c_str(), times, 0), 0);
  QFS_HANDLE h;
  ASSERT_EQ(open("timed", kRead, QFS_FILE_SHARE_READ, QFS_OPEN_EXISTING, &h), 0u);
  QFS_FILE_INFO info;
  ASSERT_EQ(dep_fsGetFileInfoHandle(h, &info), 0u);
  dep_fsCloseFile(h);
  // 123456789 ns becomes 1234567 ticks with the last 89 ns dropped, and the 500 ns of the write
  // time become 5 ticks.
  EXPECT_EQ(info.last_access_time, kUnixEpochFiletime + 1000000000ull * 10000000 + 1234567);
  EXPECT_EQ(info.last_write_time, kUnixEpochFiletime + 1234567890ull * 10000000 + 5);
  // Creation and change happened during this test, so they lie within a minute of now.
  uint64_t now = kUnixEpochFiletime + static_cast<uint64_t>(time(nullptr)) * 10000000;
  for (uint64_t t : {info.creation_time, info.change_time}) {
    // Each time may lie up to 1 s (10000000 ticks) after now and up to 60 s (600000000 ticks)
    // before it.
    EXPECT_LE(t, now + 10000000);
    EXPECT_GE(t + 600000000ull, now);
  }
  EXPECT_LE(info.creation_time, info.change_time);
  EXPECT_EQ(info.size, 5u);
  EXPECT_EQ(info.attributes, QFS_FILE_ATTRIBUTE_NORMAL);

  struct Case {
    const char* name;
    uint32_t expected_code;
    uint32_t expected_attributes;
  };
  // The name starts with a dot, which the table below expects to read as hidden.
  write(".hidden", "");
  write("readonly", "");
  ASSERT_EQ(chmod(at("readonly").c_str(), 0444), 0);
  ASSERT_EQ(dep_fsCreateFolderX(u16(at("folder")).c_str()), 0u);
  // A missing leaf gives 2, while a missing parent, or a regular file used as a parent, gives 3.
  // On failure, attributes changes from its starting 0 to QFS_INVALID_FILE_ATTRIBUTES.
  const Case cases[] = {
      {"timed", 0, QFS_FILE_ATTRIBUTE_NORMAL},
      {".hidden", 0, QFS_FILE_ATTRIBUTE_HIDDEN},
      {"readonly", 0, QFS_FILE_ATTRIBUTE_READONLY},
      {"folder", 0, QFS_FILE_ATTRIBUTE_DIRECTORY},
      {"missing", 2, QFS_INVALID_FILE_ATTRIBUTES},
      {"missing/child", 3, QFS_INVALID_FILE_ATTRIBUTES},
      {"timed/child", 3, QFS_INVALID_FILE_ATTRIBUTES},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    uint32_t attributes = 0;
    EXPECT_EQ(dep_fsGetFileAttributesX(u16(at(c.name)).c_str(), &attributes), c.expected_code);
    EXPECT_EQ(attributes, c.expected_attributes);
  }
}

TEST_F(FileLayerTest, FoldersAndDeletion) {
  // Every missing level is created, and a trailing slash is accepted.
  EXPECT_EQ(dep_fsCreateFolderX(u16(at("a/b/c/")).c_str()), 0u);
  EXPECT_TRUE(fs::is_directory(at("a/b/c")));
  EXPECT_EQ(dep_fsCreateFolderX(u16(at("a/b")).c_str()), 0u);  // existing folder is success
  write("a/file", "x");
  // A file in the folder's place is refused with 183, and a file in the middle of the path with 3.
  EXPECT_EQ(dep_fsCreateFolderX(u16(at("a/file")).c_str()), 183u);
  EXPECT_EQ(dep_fsCreateFolderX(u16(at("a/file/sub")).c_str()), 3u);

  // A non-empty folder gives 145, a file gives 267 and a missing name gives 2; only the empty
  // a/b/c is removed.
  EXPECT_EQ(dep_fsRemoveFolder(u16(at("a/b")).c_str()), 145u);
  EXPECT_EQ(dep_fsRemoveFolder(u16(at("a/file")).c_str()), 267u);
  EXPECT_EQ(dep_fsRemoveFolder(u16(at("a/none")).c_str()), 2u);
  EXPECT_EQ(dep_fsRemoveFolder(u16(at("a/b/c")).c_str()), 0u);
  EXPECT_FALSE(fs::exists(at("a/b/c")));

  // Deleting a folder as a file gives 5; a missing file gives 2 and a missing parent gives 3.
  EXPECT_EQ(dep_fsDeleteFile(u16(at("a/b")).c_str()), 5u);
  EXPECT_EQ(dep_fsDeleteFile(u16(at("a/none")).c_str()), 2u);
  EXPECT_EQ(dep_fsDeleteFile(u16(at("none/none")).c_str()), 3u);
  write("target", "kept");
  fs::create_symlink(at("target"), at("a/link"));
  // Only the link is removed; the file it points to keeps "kept".
  EXPECT_EQ(dep_fsDeleteFile(u16(at("a/link")).c_str()), 0u);
  EXPECT_EQ(content("target"), "kept");
  EXPECT_EQ(dep_fsDeleteFile(u16(at("a/file")).c_str()), 0u);
  EXPECT_FALSE(fs::exists(at("a/file")));
}

TEST_F(FileLayerTest, RecursiveRemovalNeverLeavesTheFolder) {
  // The tree has nested folders, a hidden file, links to a folder and a file outside it, and a
  // dangling link.
  write("outside/keep.txt", "outside");
  write("tree/one.txt", "1");
  write("tree/sub/two.txt", "2");
  write("tree/sub/deeper/.three", "3");
  fs::create_symlink(at("outside"), at("tree/sub/link-to-folder"));
  fs::create_symlink(at("outside/keep.txt"), at("tree/link-to-file"));
  fs::create_symlink(at("nowhere"), at("tree/dangling"));

  // Without the root flag only the content goes.
  ASSERT_EQ(dep_fsRemoveFolderRecursive(u16(at("tree")).c_str(), 0), 0u);
  EXPECT_TRUE(fs::is_directory(at("tree")));
  EXPECT_TRUE(fs::is_empty(at("tree")));
  EXPECT_EQ(content("outside/keep.txt"), "outside");

  write("tree/sub/two.txt", "2");
  fs::create_symlink(at("outside"), at("tree/sub/link-to-folder"));
  // 0x30001 removes the tree itself as well; symlink_status makes a leftover link count as
  // existing too.
  ASSERT_EQ(dep_fsRemoveFolderRecursive(u16(at("tree")).c_str(), 0x30001), 0u);
  EXPECT_FALSE(fs::exists(fs::symlink_status(at("tree"))));
  EXPECT_EQ(content("outside/keep.txt"), "outside");

  // A link given as the folder: removed as a link with the root flag, refused without it.
  fs::create_symlink(at("outside"), at("folder-link"));
  // 0x30000 and 0x30001 differ only in the lowest bit, and only 0x30001 removes the link itself;
  // neither touches the folder it points to.
  EXPECT_EQ(dep_fsRemoveFolderRecursive(u16(at("folder-link")).c_str(), 0x30000), 267u);
  EXPECT_EQ(dep_fsRemoveFolderRecursive(u16(at("folder-link")).c_str(), 0x30001), 0u);
  EXPECT_FALSE(fs::exists(fs::symlink_status(at("folder-link"))));
  EXPECT_EQ(content("outside/keep.txt"), "outside");

  // A missing folder gives 2, and a file given as the folder gives 267.
  EXPECT_EQ(dep_fsRemoveFolderRecursive(u16(at("missing")).c_str(), 0x30001), 2u);
  EXPECT_EQ(dep_fsRemoveFolderRecursive(u16(at("outside/keep.txt")).c_str(), 0x30001), 267u);
}

TEST_F(FileLayerTest, RawPrefixOpensThePathDirectly) {
  write("device.img", "raw bytes");
  QFS_HANDLE h;
  // The raw prefix comes before the absolute path.
  std::u16string raw = u"*RAW:" + u16(at("device.img"));
  ASSERT_EQ(dep_fsOpenFileX(raw.c_str(), kRead, 0, QFS_OPEN_EXISTING, 0, &h), 0u);
  char buffer[16] = {};
  uint32_t count = 0;
  ASSERT_EQ(dep_fsReadFile(h, buffer, sizeof buffer, &count), 0u);
  EXPECT_EQ(std::string(buffer, count), "raw bytes");
  uint64_t size = 0;
  ASSERT_EQ(dep_fsGetFileSizeHandle(h, &size), 0u);
  EXPECT_EQ(size, 9u);
  // No sharing lock: an exclusive writer is not disturbed by a raw reader and the other way round.
  QFS_HANDLE writer;
  ASSERT_EQ(open("device.img", kReadWrite, 0, QFS_OPEN_EXISTING, &writer), 0u);
  dep_fsCloseFile(writer);
  dep_fsCloseFile(h);

  // Raw access never creates or truncates.
  std::u16string missing = u"*RAW:" + u16(at("none.img"));
  // With the prefix, CREATE_ALWAYS on a missing file fails with 2 and creates nothing, while on an
  // existing file it succeeds and the content stays intact. The bare prefix is refused with 87.
  EXPECT_EQ(dep_fsOpenFileX(missing.c_str(), kReadWrite, 0, QFS_CREATE_ALWAYS, 0, &h), 2u);
  EXPECT_FALSE(fs::exists(at("none.img")));
  ASSERT_EQ(dep_fsOpenFileX(raw.c_str(), kReadWrite, 0, QFS_CREATE_ALWAYS, 0, &h), 0u);
  dep_fsCloseFile(h);
  EXPECT_EQ(content("device.img"), "raw bytes");
  EXPECT_EQ(dep_fsOpenFileX(u"*RAW:", kRead, 0, QFS_OPEN_EXISTING, 0, &h), 87u);
}

struct DriveRoot {
  uint32_t code;
  std::string root;
  uint32_t offset, length, type, flags;
};

DriveRoot drive_root(const std::string& path) {
  // Zero-initialized, so offset, length, type and flags stay 0 when the call fails; root is
  // converted only on success.
  DriveRoot r{};
  char16_t root[4096];
  r.code = dep_fsExtractDriveRoot(u16(path).c_str(), root, 4096, &r.offset, &r.length, &r.type, &r.flags);
  if (r.code == 0) r.root = qmo::sys::utf16_to_utf8(root);
  return r;
}

TEST(DriveRootTest, RootIsTheMountPointHoldingThePath) {
  auto top = drive_root("/");
  ASSERT_EQ(top.code, 0u);
  // The root of "/" is "/" itself, with length 1.
  EXPECT_EQ(top.root, "/");
  EXPECT_EQ(top.length, 1u);

  // Whatever the mount table says, the root lies on the same file system as the path and is a whole
  // leading part of it.
  qmo::test::TempRoot temp;
  // The path does not exist, so the lookup must work from the text and the mount table alone.
  std::string path = temp.path() + "/not/yet/created";
  auto r = drive_root(path);
  ASSERT_EQ(r.code, 0u);
  EXPECT_EQ(r.offset, 0u);
  EXPECT_EQ(path.compare(0, r.root.size(), r.root), 0);
  EXPECT_EQ(r.length, r.root.size());
  // The root ends on a component boundary: either it is "/", or the next character of the path is
  // '/'.
  EXPECT_TRUE(r.root == "/" || path[r.root.size()] == '/');
  struct stat a, b;
  ASSERT_EQ(stat(r.root.c_str(), &a), 0);
  ASSERT_EQ(stat(temp.path().c_str(), &b), 0);
  // An equal st_dev shows that the root and the temp folder lie on the same file system.
  EXPECT_EQ(a.st_dev, b.st_dev);
  EXPECT_TRUE(r.type == QFS_DRIVE_FIXED || r.type == QFS_DRIVE_REMOTE);

  // /proc is its own mount wherever it is mounted apart from "/".
  struct stat proc, slash;
  // Runs only where /proc lies on a device of its own, apart from "/".
  if (stat("/proc", &proc) == 0 && stat("/", &slash) == 0 && proc.st_dev != slash.st_dev) {
    auto p = drive_root("/proc/self/status");
    EXPECT_EQ(p.root, "/proc");
    EXPECT_EQ(p.length, 5u);
    EXPECT_EQ(p.type, QFS_DRIVE_FIXED);
    EXPECT_EQ(p.flags, 0u);
    char16_t name[64];
    // The remote-name lookup refuses /proc with 50.
    EXPECT_EQ(dep_fsGetRemoteName(u"/proc", name, 64), 50u);  // not a network file system
  }

  char16_t small[1];
  // Whatever root "/proc/self" has, a one-unit buffer cannot hold it, and the call returns 122;
  // the optional outputs may all be null.
  EXPECT_EQ(dep_fsExtractDriveRoot(u"/proc/self", small, 1, nullptr, nullptr, nullptr, nullptr), 122u);
  // A relative path and a null path are both refused with 87.
  EXPECT_EQ(dep_fsExtractDriveRoot(u"relative/path", nullptr, 0, nullptr, nullptr, nullptr, nullptr), 87u);
  EXPECT_EQ(dep_fsExtractDriveRoot(nullptr, nullptr, 0, nullptr, nullptr, nullptr, nullptr), 87u);
}

TEST(DriveRootTest, MountTableParsing) {
  // Octal \040 escapes stand for spaces in the path fields. The garbage line is skipped, so the
  // seven lines yield six mounts.
  const char* mountinfo =
      "27 1 254:0 / / rw,relatime - ext4 /dev/vda rw\n"
      "40 27 0:50 / /mnt/my\\040share rw,relatime shared:5 - cifs //srv/my\\040share rw,vers=3.1.1\n"
      "41 27 0:51 / /net/home rw - nfs4 srv:/export/home rw,x-pelbase.norewrite\n"
      "42 27 0:52 / /mnt/ssh rw - fuse.sshfs user@host:/data rw\n"
      "43 27 0:53 / /mnt/share rw - tmpfs tmpfs rw\n"
      "44 27 0:54 / /mnt/share rw - smb3 //srv/top rw\n"
      "garbage line\n";
  auto mounts = qmo::cmnos::parse_mountinfo(mountinfo);
  ASSERT_EQ(mounts.size(), 6u);
  EXPECT_EQ(mounts[1].mount_point, "/mnt/my share");
  EXPECT_EQ(mounts[1].source, "//srv/my share");
  // The utab entry matches /mnt/ssh by TARGET and the fstab entry matches the escaped mount point;
  // both add the norewrite option, which the nfs4 line already carries.
  qmo::cmnos::merge_utab(mounts, "SRC=srv:/x TARGET=/mnt/ssh ROOT=/ OPTS=x-pelbase.norewrite\n");
  qmo::cmnos::merge_fstab(mounts, "# comment\n//srv/my\\040share /mnt/my\\040share cifs noauto,x-pelbase.norewrite=1 0 0\n");

  struct Case {
    const char* path;
    const char* root;
    bool remote;
    bool no_rewrite;
  };
  // "/net/homework" must fall back to "/" because "/net/home" is not a whole leading component of
  // it. "/mnt/share" is mounted twice, and the later smb3 mount wins, without the option.
  const Case cases[] = {
      {"/home/user", "/", false, false},
      {"/mnt/my share/docs/a.txt", "/mnt/my share", true, true},
      {"/net/home", "/net/home", true, true},
      {"/net/homework", "/", false, false},  // a prefix of the text that is not a whole component
      {"/mnt/ssh/x", "/mnt/ssh", true, true},
      {"/mnt/share/x", "/mnt/share", true, false},  // the later mount lies on top
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const auto* m = qmo::cmnos::find_mount(mounts, c.path);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->mount_point, c.root);
    // cifs, nfs4, fuse.sshfs and smb3 must count as network file systems, and ext4 must not.
    EXPECT_EQ(qmo::cmnos::is_network_fs(m->fs_type), c.remote);
    EXPECT_EQ(qmo::cmnos::has_option(m->options, "x-pelbase.norewrite"), c.no_rewrite);
  }
}

TEST(AnsiTextTest, ConvertsThroughUtf8) {
  // Covers UTF-8 sequences of two, three and four bytes, the last from a surrogate pair.
  const char16_t wide[] = u"Gr\u00fc\u00dfe \u20ac \U0001F600";
  char narrow[64];
  ASSERT_EQ(dep_strUnicodeToNormal(wide, narrow, sizeof narrow), 0u);
  EXPECT_STREQ(narrow, "Gr\xc3\xbc\xc3\x9f" "e \xe2\x82\xac \xf0\x9f\x98\x80");
  char16_t back[64];
  ASSERT_EQ(dep_strNormalToUnicode(narrow, back, 64), 0u);
  EXPECT_EQ(std::u16string(back), std::u16string(wide));

  // Exactly fitting, one short, and nulls.
  size_t length = std::strlen(narrow);
  // length+1 bytes fit the text with its terminator. One byte less is refused with 122 and leaves
  // an empty string in narrow.
  EXPECT_EQ(dep_strUnicodeToNormal(wide, narrow, static_cast<uint32_t>(length + 1)), 0u);
  EXPECT_EQ(dep_strUnicodeToNormal(wide, narrow, static_cast<uint32_t>(length)), 122u);
  EXPECT_EQ(narrow[0], '\0');
  // "abc" needs 4 units with its terminator, so 3 units give 122 and leave back empty.
  EXPECT_EQ(dep_strNormalToUnicode("abc", back, 3), 122u);
  EXPECT_EQ(back[0], u'\0');
  // A null input or a null output is refused with 87.
  EXPECT_EQ(dep_strNormalToUnicode(nullptr, back, 3), 87u);
  EXPECT_EQ(dep_strUnicodeToNormal(wide, nullptr, 3), 87u);
}

}  // namespace
