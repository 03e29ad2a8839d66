/*
 * Exercises the module-image helpers. find_resource looks up data embedded in the running test
 * executable by a type name and a numeric id. read_version_note reads key/value fields from
 * whichever loaded image contains a given address. Expected values come from fixture files and
 * build-configuration macros.
 */
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "build_config.h"
#include "common/test_support.h"
#include "sys/modules/image_notes.h"

namespace {

TEST(ResourceTest, FindsResourcesOfTheRunningExecutableByTypeAndId) {
  std::string_view data;
  ASSERT_EQ(qmo::sys::find_resource("XML", 200, data), 0u);
  EXPECT_EQ(std::string(data), qmo::test::read_file(std::string(TEST_FIXTURES) + "/job.xml"));
  ASSERT_EQ(qmo::sys::find_resource("bin", 210, data), 0u) << "type names ignore case";
  // The explicit 13-byte length keeps the embedded zero byte, which a plain string literal
  // conversion would cut off.
  EXPECT_EQ(std::string(data), std::string("BIN\0\1\2payload", 13));
}

TEST(ResourceTest, ReportsMissingTypeAndId) {
  std::string_view data;
  // A known type with an unknown id and an unknown type yield distinct codes.
  EXPECT_EQ(qmo::sys::find_resource("XML", 201, data), 1814u);
  EXPECT_EQ(qmo::sys::find_resource("ICON", 200, data), 1813u);
}

TEST(VersionNoteTest, LibraryCarriesItsBuildIdentity) {
  const std::string lib = qmo::test::bin_dir() + "/libpelbase.so";
  void* handle = dlopen(lib.c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(handle, nullptr) << dlerror();
  // Any address inside the library identifies its image, and an exported symbol is an easy address
  // to get.
  void* symbol = dlsym(handle, "basInitLibraryExt");
  ASSERT_NE(symbol, nullptr);
  std::vector<std::pair<std::string, std::string>> fields;
  ASSERT_EQ(qmo::sys::read_version_note(symbol, fields), 0u);
  std::map<std::string, std::string> m(fields.begin(), fields.end());
  EXPECT_EQ(m["ProductId"], PELBASE_PRODUCT_ID);
  EXPECT_EQ(m["FileVersion"], PELBASE_FILE_VERSION);
  EXPECT_EQ(m["ProductVersion"], PELBASE_PRODUCT_VERSION);
  EXPECT_EQ(m["CompanyName"], PELBASE_COMPANY_NAME);
  dlclose(handle);
}

TEST(VersionNoteTest, ImageWithoutTheNoteIsReported) {
  // libc carries notes (a build id) but no version note of ours.
  std::vector<std::pair<std::string, std::string>> fields;
  // dlopen's own address lies inside libc, so the note is searched in that image and the same code
  // as for a missing resource type comes back.
  EXPECT_EQ(qmo::sys::read_version_note(reinterpret_cast<const void*>(&dlopen), fields), 1813u);
}

}  // namespace
