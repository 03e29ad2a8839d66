#include "sys/crash/dump_folder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "common/test_support.h"

namespace fs = std::filesystem;

namespace {

class DumpFolderTest : public ::testing::Test {
 protected:
  std::string folder() { return root_.path("/dumps"); }
  void SetUp() override { fs::create_directories(folder()); }
  // A dump of `size` bytes whose modification time is `age` seconds ago.
  void write_dump(const std::string& name, size_t size, int age) {
    const std::string path = folder() + "/" + name;
    std::ofstream(path) << std::string(size, 'x');
    timeval times[2];
    gettimeofday(&times[0], nullptr);
    times[0].tv_sec -= age;
    times[1] = times[0];
    ASSERT_EQ(utimes(path.c_str(), times), 0);
  }
  qmo::test::TempRoot root_;
};

TEST_F(DumpFolderTest, RateLimitCountsTheLastHourOfEachProgram) {
  const uint64_t now = 1'700'000'000;
  EXPECT_TRUE(qmo::sys::take_dump_slot(folder().c_str(), "scanner", 2, now));
  EXPECT_TRUE(qmo::sys::take_dump_slot(folder().c_str(), "scanner", 2, now + 10));
  EXPECT_FALSE(qmo::sys::take_dump_slot(folder().c_str(), "scanner", 2, now + 20));
  // Another program has its own count; no limit means no count.
  EXPECT_TRUE(qmo::sys::take_dump_slot(folder().c_str(), "ui", 2, now + 20));
  EXPECT_TRUE(qmo::sys::take_dump_slot(folder().c_str(), "scanner", 0, now + 20));
  // An hour after the first dump, one slot is free again.
  EXPECT_TRUE(qmo::sys::take_dump_slot(folder().c_str(), "scanner", 2, now + 3600));
  EXPECT_FALSE(qmo::sys::take_dump_slot(folder().c_str(), "scanner", 2, now + 3601));
  // A name with a slash stays in the folder.
  EXPECT_TRUE(qmo::sys::take_dump_slot(folder().c_str(), "../evil", 1, now));
  EXPECT_TRUE(fs::exists(folder() + "/.dumprate-.._evil"));
}

TEST_F(DumpFolderTest, CapRemovesTheOldestDumpsFirstAndKeepsTheNewOne) {
  write_dump("unp1x-unhandled.mdmp", 40000, 300);
  write_dump("unp2i-manual.mdmp", 40000, 200);
  write_dump("unp3x-manual.mdmp", 40000, 100);
  write_dump("notes.txt", 90000, 400);  // not a dump: neither counted nor removed
  write_dump("unp4x-kernel-manual.dmp", 40000, 0);
  // 160000 bytes of dumps, cap 100000: the two oldest go.
  EXPECT_EQ(qmo::sys::enforce_dump_cap(folder().c_str(), 100000, "unp4x-kernel-manual.dmp"), 2u);
  EXPECT_FALSE(fs::exists(folder() + "/unp1x-unhandled.mdmp"));
  EXPECT_FALSE(fs::exists(folder() + "/unp2i-manual.mdmp"));
  EXPECT_TRUE(fs::exists(folder() + "/unp3x-manual.mdmp"));
  EXPECT_TRUE(fs::exists(folder() + "/notes.txt"));
  // The dump just written stays even when it alone is over the cap.
  EXPECT_EQ(qmo::sys::enforce_dump_cap(folder().c_str(), 1000, "unp4x-kernel-manual.dmp"), 1u);
  EXPECT_TRUE(fs::exists(folder() + "/unp4x-kernel-manual.dmp"));
  EXPECT_EQ(qmo::sys::enforce_dump_cap(folder().c_str(), 0, nullptr), 0u);
}

TEST_F(DumpFolderTest, AbandonedTemporaryDumpsAreSweptAndOnesBeingWrittenCount) {
  write_dump("unp1x-unhandled.mdmp.Ab12Cd.tmp", 50000, 600);  // its writer was killed long ago
  write_dump("unp2i-unhandled.mdmp.partial", 50000, 120);
  write_dump("unp3x-manual.mdmp.Ef34Gh.tmp", 60000, 0);       // being written now
  write_dump("unp4x-manual.mdmp", 50000, 300);
  write_dump("settings.ini.Xy12Ab.tmp", 50000, 600);          // not a dump
  // Without a cap only the abandoned ones go.
  EXPECT_EQ(qmo::sys::enforce_dump_cap(folder().c_str(), 0, nullptr), 2u);
  EXPECT_FALSE(fs::exists(folder() + "/unp1x-unhandled.mdmp.Ab12Cd.tmp"));
  EXPECT_FALSE(fs::exists(folder() + "/unp2i-unhandled.mdmp.partial"));
  EXPECT_TRUE(fs::exists(folder() + "/settings.ini.Xy12Ab.tmp"));
  // The dump being written counts towards the cap, and the complete one makes room for it.
  EXPECT_EQ(qmo::sys::enforce_dump_cap(folder().c_str(), 100000, nullptr), 1u);
  EXPECT_FALSE(fs::exists(folder() + "/unp4x-manual.mdmp"));
  EXPECT_TRUE(fs::exists(folder() + "/unp3x-manual.mdmp.Ef34Gh.tmp"));
}

}  // namespace
