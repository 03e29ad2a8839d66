/*
 * Tests the machine-root mapping. ScopedMachineRoot points the folder helpers at a directory for
 * its lifetime. platform_known_folder maps numeric folder ids to fixed system paths or paths built
 * from HOME and XDG variables, all under that root, and under_root prefixes any absolute path.
 * Paths are normalised so that '..' parts cannot climb above the root.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "sys/files/machine_root.h"

namespace {

// Sets one environment variable for a scope, or unsets it when given null, and on destruction
// restores the earlier value or removes the variable again; the name pointer must outlive the
// object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* v = getenv(name)) previous_ = v;
    value ? setenv(name, value, 1) : unsetenv(name);
  }
  ~ScopedEnv() { previous_ ? setenv(name_, previous_->c_str(), 1) : unsetenv(name_); }

 private:
  const char* name_;
  std::optional<std::string> previous_;
};

TEST(MachineRootTest, KnownFoldersLiveUnderTheRoot) {
  // The trailing slash is dropped, as the later machine_root() check shows.
  qmo::sys::ScopedMachineRoot root("/sandbox/r/");
  ScopedEnv home("HOME", "/home/ann");
  // With XDG_DATA_HOME unset, id 28 is built from HOME plus .local/share.
  ScopedEnv data("XDG_DATA_HOME", nullptr);
  ScopedEnv config("XDG_CONFIG_HOME", "/cfg");
  struct Case {
    int csidl;
    const char* path;
  };
  const Case cases[] = {
      {35, "/sandbox/r/var/lib"},
      {35 | 0x8000, "/sandbox/r/var/lib"},  // flag bits are ignored
      {28, "/sandbox/r/home/ann/.local/share"},
      {26, "/sandbox/r/cfg"},
      {38, "/sandbox/r/opt"},
      {36, "/sandbox/r/etc"},
      {37, "/sandbox/r/usr"},
      {40, "/sandbox/r/home/ann"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.csidl);
    std::string path;
    ASSERT_EQ(qmo::sys::platform_known_folder(c.csidl, path), 0u);
    EXPECT_EQ(path, c.path);
  }
  std::string path;
  // An unmapped id gives a nonzero code.
  EXPECT_EQ(qmo::sys::platform_known_folder(99, path), 2u);
  EXPECT_EQ(qmo::sys::machine_root(), "/sandbox/r");
  EXPECT_EQ(qmo::sys::under_root("/tmp"), "/sandbox/r/tmp");
}

TEST(MachineRootTest, FoldersFromTheEnvironmentStayInsideTheRoot) {
  qmo::sys::ScopedMachineRoot root("/sandbox/r");
  ScopedEnv data("XDG_DATA_HOME", nullptr);
  struct Case {
    const char* home;
    const char* local_data;
  };
  // Leading '..' parts stop at the top instead of failing: "/../../../../tmp/x" becomes /tmp/x,
  // then gets the .local/share suffix and the root prefix.
  const Case cases[] = {
      {"/../../../../tmp/x", "/sandbox/r/tmp/x/.local/share"},
      {"/home/ann/../../..", "/sandbox/r/.local/share"},
      {"//home//./ann/", "/sandbox/r/home/ann/.local/share"},
      {"/..", "/sandbox/r/.local/share"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.home);
    ScopedEnv home("HOME", c.home);
    std::string path;
    ASSERT_EQ(qmo::sys::platform_known_folder(28, path), 0u);
    EXPECT_EQ(path, c.local_data);
  }
  ScopedEnv home("HOME", "/home/ann");
  {
    ScopedEnv relative("XDG_DATA_HOME", "../../escape");
    std::string path;
    ASSERT_EQ(qmo::sys::platform_known_folder(28, path), 0u);
    EXPECT_EQ(path, "/sandbox/r/home/ann/.local/share") << "a relative XDG folder is ignored";
  }
  {
    ScopedEnv dotted("XDG_DATA_HOME", "/x/../../../../etc");
    std::string path;
    ASSERT_EQ(qmo::sys::platform_known_folder(28, path), 0u);
    // "/x/../../../../etc" collapses to /etc because extra '..' parts cannot go above the top.
    EXPECT_EQ(path, "/sandbox/r/etc");
  }
  EXPECT_EQ(qmo::sys::under_root("/../../etc/passwd"), "/sandbox/r/etc/passwd");
  {
    // The root itself is normalised too: "/sandbox/./r/../r//" reduces to /sandbox/r.
    qmo::sys::ScopedMachineRoot dotted_root("/sandbox/./r/../r//");
    EXPECT_EQ(qmo::sys::machine_root(), "/sandbox/r");
  }
}

TEST(MachineRootTest, DefaultRootIsTheFileSystemRoot) {
  // With the root variable and TMPDIR unset, the root is "/", under_root returns its input
  // unchanged, and the temp folder is /tmp.
  ScopedEnv root("PELBASE_ROOT", nullptr);
  ScopedEnv tmp("TMPDIR", nullptr);
  EXPECT_EQ(qmo::sys::machine_root(), "/");
  EXPECT_EQ(qmo::sys::under_root("/var/lib"), "/var/lib");
  EXPECT_EQ(qmo::sys::temp_folder(), "/tmp");
  std::string path;
  ASSERT_EQ(qmo::sys::platform_known_folder(35, path), 0u);
  EXPECT_EQ(path, "/var/lib");
}

}  // namespace
