#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/test_support.h"
#include "qmoEngLdr/qmoEngLdr.h"
#include "sys/text/utf.h"
#include "sys/archive/zip.h"

namespace fs = std::filesystem;
namespace zip = qmo::sys::zip;
using qmo::test::read_file;

namespace {

std::u16string u16(const std::string& s) { return qmo::sys::utf8_to_utf16(s); }

// Relative paths one after another, each ended by a zero, the list ended by a further zero.
std::u16string path_list(const std::vector<std::string>& paths) {
  std::u16string list;
  for (const std::string& p : paths) {
    list += u16(p);
    list.push_back(u'\0');
  }
  list.push_back(u'\0');
  return list;
}

void write(const std::string& path, const std::string& content) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

std::vector<std::string> names_in(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& e : fs::recursive_directory_iterator(folder)) {
    names.push_back(fs::relative(e.path(), folder).string() + (e.is_directory() ? "/" : ""));
  }
  std::sort(names.begin(), names.end());
  return names;
}

// A loader handle with module 32 and a work context on it, released at the end of the scope; a
// folder of its own with a base folder of files, a target folder and a place for archives.
struct EngLdrArchive : ::testing::Test {
  qmo::test::TempRoot root;
  void* handle = nullptr;
  void* work = nullptr;
  std::string base = root.path() + "/base";
  std::string target = root.path() + "/target";
  std::string out = root.path() + "/out";
  std::string archive = out + "/settings.zip";

  void SetUp() override {
    ASSERT_EQ(avldrCreateHandle(&handle), 0);
    ASSERT_EQ(avldrLoadModule(handle, AVLDR_MODULE_ARCHIVES), 0);
    ASSERT_EQ(avworkInitialize(handle, AVWORK_MODE_ARCHIVES, AVWORK_FLAGS_ARCHIVES, &work), 0);
    write(base + "/settings.manifest", "[Settings]\nProxy=tmp_proxy.ini\n");
    write(base + "/empty.ini", "");
    write(base + "/fw/config.xml", std::string(20000, 'r') + "<rules/>");
    write(base + "/Spamconf/approvedsenders", "a@example.org\n");
    fs::create_directories(target);
    fs::create_directories(out);
  }
  void TearDown() override {
    EXPECT_EQ(avworkClose(work), 0);
    EXPECT_EQ(avldrCloseModule(handle), 0);
  }
  int32_t pack(const std::vector<std::string>& paths) {
    return avfilesPackArchiveS(work, AVFILES_ARCHIVE_ZIP, u16(archive).c_str(), u16(base).c_str(),
                               path_list(paths).c_str());
  }
  int32_t unpack() { return avfilesUnpackArchiveS(work, u16(archive).c_str(), u16(target).c_str()); }
};

}  // namespace

TEST_F(EngLdrArchive, PackThenUnpackRestoresTheFiles) {
  // Both separators are read as folder separators; the entries carry "/".
  const std::vector<std::string> listed = {"settings.manifest", "empty.ini", "fw\\config.xml", "Spamconf/approvedsenders"};
  write(archive, "an older package");
  ASSERT_EQ(pack(listed), 0);
  EXPECT_EQ(names_in(out), std::vector<std::string>{"settings.zip"});  // no temporary file left

  std::vector<zip::entry> entries;
  ASSERT_EQ(zip::read_archive(read_file(archive), entries), 0u);
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[0].name, "settings.manifest");
  EXPECT_EQ(entries[2].name, "fw/config.xml");

  write(target + "/empty.ini", "to be replaced");
  ::chmod((target + "/empty.ini").c_str(), 0600);
  ASSERT_EQ(unpack(), 0);
  EXPECT_EQ(names_in(target), (std::vector<std::string>{"Spamconf/", "Spamconf/approvedsenders", "empty.ini", "fw/",
                                                        "fw/config.xml", "settings.manifest"}));
  for (const char* name : {"settings.manifest", "empty.ini", "fw/config.xml", "Spamconf/approvedsenders"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(read_file(target + "/" + name), read_file(base + "/" + name));
  }
  struct stat st {};
  ASSERT_EQ(::stat((target + "/empty.ini").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);  // a replaced file keeps its permission bits

  EXPECT_TRUE(avfilesFileExistsS(work, u16(archive).c_str()));
  EXPECT_FALSE(avfilesFileExistsS(work, u16(target + "/fw").c_str()));
  EXPECT_FALSE(avfilesFileExistsS(work, u16(target + "/none").c_str()));
  EXPECT_FALSE(avfilesFileExistsS(work, nullptr));
}

TEST_F(EngLdrArchive, WorkContextsFollowTheirHandle) {
  void* other = nullptr;
  void* w = reinterpret_cast<void*>(0x1);
  ASSERT_EQ(avldrCreateHandle(&other), 0);
  EXPECT_EQ(avworkInitialize(other, AVWORK_MODE_ARCHIVES, 0, &w), 21);  // module 32 not loaded
  EXPECT_EQ(w, nullptr);
  ASSERT_EQ(avldrLoadModule(other, AVLDR_MODULE_ARCHIVES), 0);
  EXPECT_EQ(avworkInitialize(other, 3, 0, &w), 87);
  EXPECT_EQ(avworkInitialize(other, AVWORK_MODE_ARCHIVES, 0, nullptr), 87);
  ASSERT_EQ(avworkInitialize(other, AVWORK_MODE_ARCHIVES, 0, &w), 0);
  EXPECT_EQ(avworkClose(w), 0);
  EXPECT_EQ(avworkClose(w), 6);
  EXPECT_EQ(avworkClose(nullptr), 6);
  EXPECT_EQ(avworkClose(handle), 6);  // a loader handle is not a work context
  ASSERT_EQ(avldrCloseModule(other), 0);
  EXPECT_EQ(avworkInitialize(other, AVWORK_MODE_ARCHIVES, 0, &w), 6);

  // A dead work context is refused by every operation.
  write(archive, "x");
  EXPECT_FALSE(avfilesFileExistsS(w, u16(archive).c_str()));
  EXPECT_EQ(avfilesPackArchiveS(w, AVFILES_ARCHIVE_ZIP, u16(archive).c_str(), u16(base).c_str(),
                                path_list({"empty.ini"}).c_str()),
            6);
  EXPECT_EQ(avfilesUnpackArchiveS(w, u16(archive).c_str(), u16(target).c_str()), 6);
}

TEST_F(EngLdrArchive, PackFailuresLeaveNoArchive) {
  const std::u16string a = u16(archive);
  const std::u16string b = u16(base);
  const std::u16string one = path_list({"empty.ini"});
  EXPECT_EQ(avfilesPackArchiveS(work, 1, a.c_str(), b.c_str(), one.c_str()), 87);
  EXPECT_EQ(avfilesPackArchiveS(work, AVFILES_ARCHIVE_ZIP, nullptr, b.c_str(), one.c_str()), 87);
  EXPECT_EQ(avfilesPackArchiveS(work, AVFILES_ARCHIVE_ZIP, a.c_str(), nullptr, one.c_str()), 87);
  EXPECT_EQ(avfilesPackArchiveS(work, AVFILES_ARCHIVE_ZIP, a.c_str(), b.c_str(), nullptr), 87);

  write(root.path() + "/outside.ini", "not below the base folder");
  struct listing {
    std::vector<std::string> paths;
    int32_t code;
  };
  const listing cases[] = {
      {{"../outside.ini"}, 87},
      {{"/etc/passwd"}, 87},
      {{"fw//config.xml"}, 87},
      {{"fw/./config.xml"}, 87},
      {{"fw\\"}, 87},
      {{"empty.ini", "empty.ini"}, 87},
      {{"fw/config.xml", "fw\\config.xml"}, 87},      // the same entry twice
      {{"empty.ini", "missing.ini"}, 2},             // fails after the first file was packed
      {{"nofolder/x.ini"}, 2},
      {{"fw"}, 5},                                    // a folder is not a file
  };
  for (const listing& c : cases) {
    SCOPED_TRACE(c.paths.back());
    EXPECT_EQ(pack(c.paths), c.code);
    EXPECT_TRUE(names_in(out).empty());
  }

  // An archive in a folder that does not exist.
  EXPECT_EQ(avfilesPackArchiveS(work, AVFILES_ARCHIVE_ZIP, u16(out + "/no/such.zip").c_str(), b.c_str(), one.c_str()),
            3);
  // A lone surrogate would otherwise name some other file.
  std::u16string bad = u16("empty");
  bad.push_back(char16_t(0xD800));
  bad += u"\0\0";
  EXPECT_EQ(avfilesPackArchiveS(work, AVFILES_ARCHIVE_ZIP, a.c_str(), b.c_str(), bad.c_str()), 87);
  EXPECT_TRUE(names_in(out).empty());
}

TEST_F(EngLdrArchive, UnpackChecksEverythingBeforeWriting) {
  EXPECT_EQ(unpack(), 2);  // no archive yet
  EXPECT_EQ(avfilesUnpackArchiveS(work, nullptr, u16(target).c_str()), 87);
  EXPECT_EQ(avfilesUnpackArchiveS(work, u16(archive).c_str(), nullptr), 87);
  ASSERT_EQ(pack({"settings.manifest", "fw/config.xml", "empty.ini"}), 0);
  EXPECT_EQ(avfilesUnpackArchiveS(work, u16(archive).c_str(), u16(target + "/missing").c_str()), 3);

  // The last entry is damaged: the first two must not be written either.
  std::string bytes = read_file(archive);
  std::vector<zip::entry> entries;
  ASSERT_EQ(zip::read_archive(bytes, entries), 0u);
  size_t crc_at = bytes.rfind("empty.ini") - 30 + 14;  // the local header of the last entry
  bytes[crc_at] ^= 0x55;
  write(archive, bytes);
  EXPECT_EQ(unpack(), 1392);
  EXPECT_TRUE(names_in(target).empty());

  write(archive, "PK\x03\x04 not really an archive");
  EXPECT_EQ(unpack(), 1392);
  EXPECT_TRUE(names_in(target).empty());
}

TEST_F(EngLdrArchive, UnpackNeverFollowsLinksOutOfTheTarget) {
  const std::string elsewhere = root.path() + "/elsewhere";
  write(elsewhere + "/settings.manifest", "outside, must stay");
  fs::create_directories(elsewhere + "/fw");

  ASSERT_EQ(pack({"settings.manifest", "fw/config.xml"}), 0);
  // A link in the final name is replaced by the file; the file it pointed to is untouched.
  fs::create_symlink(elsewhere + "/settings.manifest", target + "/settings.manifest");
  // A link in place of a folder is refused.
  fs::create_directory_symlink(elsewhere + "/fw", target + "/fw");
  // The unpack is all or nothing: the refused folder stops it before any name of the target changed.
  EXPECT_NE(unpack(), 0);
  EXPECT_FALSE(fs::exists(elsewhere + "/fw/config.xml"));
  EXPECT_EQ(read_file(elsewhere + "/settings.manifest"), "outside, must stay");
  EXPECT_TRUE(fs::is_symlink(target + "/settings.manifest"));

  fs::remove(target + "/fw");
  ASSERT_EQ(unpack(), 0);
  EXPECT_EQ(read_file(target + "/fw/config.xml"), read_file(base + "/fw/config.xml"));
  EXPECT_FALSE(fs::exists(elsewhere + "/fw/config.xml"));
  EXPECT_EQ(read_file(elsewhere + "/settings.manifest"), "outside, must stay");
  EXPECT_FALSE(fs::is_symlink(target + "/settings.manifest"));
  EXPECT_EQ(read_file(target + "/settings.manifest"), read_file(base + "/settings.manifest"));
}

TEST_F(EngLdrArchive, UnpackChangesNothingWhenAnEntryCannotTakeItsPlace) {
  ASSERT_EQ(pack({"settings.manifest", "empty.ini", "fw/config.xml"}), 0);
  write(target + "/settings.manifest", "kept");
  // The last entry's place is a folder: the move stops before the first file has moved.
  fs::create_directories(target + "/fw/config.xml");
  EXPECT_EQ(unpack(), 5);
  EXPECT_EQ(names_in(target), (std::vector<std::string>{"fw/", "fw/config.xml/", "settings.manifest"}));
  EXPECT_EQ(read_file(target + "/settings.manifest"), "kept");
}

TEST_F(EngLdrArchive, UnpackRefusesContentOverItsBound) {
  ASSERT_EQ(pack({"settings.manifest", "fw/config.xml"}), 0);
  EXPECT_EQ(avfilesUnpackArchiveLimitS(work, u16(archive).c_str(), u16(target).c_str(), 20000, nullptr), 223);
  EXPECT_TRUE(names_in(target).empty());
  EXPECT_EQ(avfilesUnpackArchiveLimitS(work, u16(archive).c_str(), u16(target).c_str(), 30000, nullptr), 0);
  EXPECT_EQ(read_file(target + "/fw/config.xml"), read_file(base + "/fw/config.xml"));
}

TEST_F(EngLdrArchive, StagingOfAKilledUnpackIsRemovedByTheNext) {
  // What an unpack killed half-way leaves: its staging folder, locked by nobody.
  write(target + "/.unpack.Ab12Cd.tmp/fw/config.xml", "half");
  // Not a staging folder: a name of the target's own.
  write(target + "/.unpack.notes", "mine");
  ASSERT_EQ(pack({"settings.manifest"}), 0);
  ASSERT_EQ(unpack(), 0);
  EXPECT_EQ(names_in(target), (std::vector<std::string>{".unpack.notes", "settings.manifest"}));
}

TEST_F(EngLdrArchive, UnpackWritesOnlyTheNamesAskedFor) {
  ASSERT_EQ(pack({"settings.manifest", "empty.ini", "fw/config.xml"}), 0);
  EXPECT_EQ(avfilesUnpackArchiveLimitS(work, u16(archive).c_str(), u16(target).c_str(), 1u << 20,
                                       path_list({"SETTINGS.manifest", "fw\\config.xml"}).c_str()),
            0);
  EXPECT_EQ(names_in(target), (std::vector<std::string>{"fw/", "fw/config.xml", "settings.manifest"}));
}
