/*
 * Checks known_folder_fallback, which answers a numeric folder id first from values in the
 * registry store's Shell Folders key and otherwise from an environment variable. It also checks
 * that known_folder tries the platform mapping before that fallback.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "common/test_support.h"
#include "sys/registry/known_folders.h"
#include "sys/registry/registry_store.h"

namespace {

constexpr char16_t kShellFolders[] = u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell Folders";

TEST(KnownFolderFallbackTest, ShellFoldersValuesThenEnvironment) {
  qmo::test::TempRoot root;
  // APPDATA is cleared so that the third case has nothing to expand.
  unsetenv("APPDATA");
  setenv("LOCALAPPDATA", "/home/ann/local", 1);
  ASSERT_EQ(qmo::sys::reg::write_value(qmo::sys::reg::hive::local_machine, kShellFolders, u"Common AppData",
                                       qmo::sys::reg::value::sz(u"/srv/common")),
            0u);
  struct Case {
    int csidl;
    uint32_t rc;
    const char* path;
  };
  const Case cases[] = {
      {35, 0, "/srv/common"},           // from the store
      {28, 0, "/home/ann/local"},       // no value: the environment
      {26, 3, ""},                      // "%APPDATA%" stays unexpanded
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.csidl);
    std::string path;
    EXPECT_EQ(qmo::sys::known_folder_fallback(c.csidl, path), c.rc);
    if (c.rc == 0) {
      EXPECT_EQ(path, c.path);
    }
  }
  // With a 301-character value in the variable, the call fails with its own code instead of
  // returning the path.
  setenv("LOCALAPPDATA", ("/" + std::string(300, 'x')).c_str(), 1);
  std::string path;
  EXPECT_EQ(qmo::sys::known_folder_fallback(28, path), 234u);
  unsetenv("LOCALAPPDATA");
}

TEST(KnownFolderFallbackTest, PlatformMappingComesFirst) {
  qmo::test::TempRoot root;
  std::string path;
  // Under the temporary root, id 35 resolves through the root's mapping rather than through the
  // Common AppData value.
  ASSERT_EQ(qmo::sys::known_folder(35, path), 0u);
  EXPECT_EQ(path, root.path("/var/lib"));
}

}  // namespace
