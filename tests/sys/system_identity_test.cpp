/*
 * Checks machine_id and os_release against files written under a TempRoot. A usable root file
 * comes first. When it is missing, blank, empty or a folder, the result must equal what the local
 * helper reads from the real system files. A found machine id and found os-release content are
 * kept for later calls even when the file changes, while a machine id that was not found under the
 * root is looked up again.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "common/test_support.h"
#include "sys/machine/system_identity.h"

namespace {

// The first non-blank first line among the system's files, as the fallback gives it.
std::optional<std::string> system_machine_id() {
  // Takes the first line, or the whole text when there is no newline, and trims space, tab, CR, VT
  // and FF. The first file with a non-blank result wins; otherwise the result is nullopt.
  for (const char* p : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
    std::string text = qmo::test::read_file(p);
    text = text.substr(0, text.find('\n'));
    const size_t b = text.find_first_not_of(" \t\r\v\f"), e = text.find_last_not_of(" \t\r\v\f");
    if (b != std::string::npos) return text.substr(b, e - b + 1);
  }
  return std::nullopt;
}

TEST(SystemIdentityTest, MachineIdOfTheRootFirstThenTheSystems) {
  struct Case {
    const char* name;
    const char* content;  // of <root>/etc/machine-id; nullptr: no such file
    std::optional<std::string> expected;  // nullopt: the system's id
  };
  const Case cases[] = {
      {"first line, blanks removed", " \t0f1e2d3c \r\nsecond line\n", "0f1e2d3c"},
      {"no line end", "abc", "abc"},
      {"blank", " \r\n", std::nullopt},
      {"empty", "", std::nullopt},
      {"missing", nullptr, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    qmo::test::TempRoot root;
    if (c.content) root.write_file("/etc/machine-id", c.content);
    EXPECT_EQ(qmo::sys::machine_id(), c.expected ? c.expected : system_machine_id());
  }
  // A folder where the file should be is not a machine id.
  qmo::test::TempRoot root;
  std::filesystem::create_directories(root.path("/etc/machine-id"));
  EXPECT_EQ(qmo::sys::machine_id(), system_machine_id());
}

TEST(SystemIdentityTest, AValueIsKeptOnceFoundAndAMissIsNot) {
  qmo::test::TempRoot root;
  EXPECT_EQ(qmo::sys::machine_id(), system_machine_id());
  root.write_file("/etc/machine-id", "written-later\n");
  EXPECT_EQ(qmo::sys::machine_id(), "written-later");
  root.write_file("/etc/machine-id", "changed\n");
  // The value found earlier is returned, not the rewritten "changed".
  EXPECT_EQ(qmo::sys::machine_id(), "written-later");

  std::string content;
  root.write_file("/etc/os-release", "NAME=Sandbox\n");
  ASSERT_EQ(qmo::sys::os_release(content), 0u);
  EXPECT_EQ(content, "NAME=Sandbox\n");
  root.write_file("/etc/os-release", "NAME=Other\n");
  ASSERT_EQ(qmo::sys::os_release(content), 0u);
  EXPECT_EQ(content, "NAME=Sandbox\n");
}

TEST(SystemIdentityTest, OsReleaseFallsBackToTheSystemsFiles) {
  qmo::test::TempRoot root;
  // Without a root file, the real /etc/os-release counts, or /usr/lib/os-release when that one is
  // empty. If both are empty, the call must fail and leave content empty.
  std::string expected = qmo::test::read_file("/etc/os-release");
  if (expected.empty()) expected = qmo::test::read_file("/usr/lib/os-release");
  std::string content;
  const uint32_t rc = qmo::sys::os_release(content);
  if (expected.empty()) {
    EXPECT_NE(rc, 0u);
    EXPECT_EQ(content, "");
  } else {
    ASSERT_EQ(rc, 0u);
    EXPECT_EQ(content, expected);
  }
}

}  // namespace
