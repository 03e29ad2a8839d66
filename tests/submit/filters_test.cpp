/*
 * Tests how submissions are filtered. An installation number is taken from the install GUID, and
 * basIsGUIDInFraction says whether that number falls in a one-in-N share. basShouldSubmit decides
 * per kind from a setting under Common or the kind's default, and basGetUserHash gives a per-user
 * hash text. The fixture forgets the cached installation number before and after each test, so a
 * GUID set by one test does not carry into the next.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "base/settings_access.h"
#include "pelbase/submit.h"
#include "submit/filters.h"
#include "submit_test_support.h"

namespace {

using qmo::settings::NorvePropertyPath;

class FiltersTest : public ::testing::Test {
 protected:
  void SetUp() override { qmo::submit::forget_installation_number_for_testing(); }
  void TearDown() override { qmo::submit::forget_installation_number_for_testing(); }
  // Writes a filter value under Common in the config settings, where later calls in the same test
  // read it.
  void set_filter(const char16_t* key, uint32_t value) {
    ASSERT_EQ(qmo::settings::write_u32(NorvePropertyPath(qmo::settings_access::config, u"Common", key), value), 0u);
  }
  qmo::test::SubmitSandbox sandbox_;
};

TEST_F(FiltersTest, InstallationNumberSwapsTheHalvesOfTheFirstField) {
  // The first field 0x12345678 has its 16-bit halves swapped: 0x1234 and 0x5678 give 0x56781234.
  EXPECT_EQ(qmo::submit::installation_number_from_guid(u"12345678-1234-4234-8234-123456789abc"), 0x56781234u);
  EXPECT_EQ(qmo::submit::installation_number_from_guid(u"00000000-1234-4234-8234-123456789abc"), 0u);
  EXPECT_EQ(qmo::submit::installation_number_from_guid(u"not a guid"), std::nullopt);
  EXPECT_EQ(qmo::submit::installation_number_from_guid(u"{12345678-1234-4234-8234-123456789abc}"), std::nullopt)
      << "braces are added, so a braced text is no GUID";

  sandbox_.set_install_guid(u"12345678-1234-4234-8234-123456789abc");
  struct Case {
    uint32_t n;
    int32_t expected;
  };
  // An installation is in the share when N divides its number. 0x56781234 ends in binary 0100, so
  // 2 and 4 divide it but 8 does not. N = 0 is never in, and N = 1 always is.
  for (const Case& c : {Case{2, 1}, Case{3, 1}, Case{4, 1}, Case{8, 0}, Case{64, 0}, Case{0, 0}, Case{1, 1}}) {
    SCOPED_TRACE(c.n);
    EXPECT_EQ(basIsGUIDInFraction(c.n), c.expected);
  }
}

// Number 0 is divisible by every N, so such an installation takes part in every "one in N" kind;
// it is recomputed on each call (0 marks "not computed"), so a later GUID change is seen at once.
TEST_F(FiltersTest, InstallationNumberZeroIsInEveryFraction) {
  sandbox_.set_install_guid(u"00000000-1234-4234-8234-123456789abc");
  for (uint32_t n : {2u, 3u, 8u, 64u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(n);
    EXPECT_EQ(basIsGUIDInFraction(n), 1);
  }
  // N = 0 excludes even the number 0.
  EXPECT_EQ(basIsGUIDInFraction(0), 0);
  set_filter(u"SendStatsFilter", 8);
  // Statistics (kind 3) now go to one in 8 installations, and number 0 is in that share.
  EXPECT_EQ(basShouldSubmit(3, nullptr), 1);
  sandbox_.set_install_guid(u"12345678-1234-4234-8234-123456789abc");
  EXPECT_EQ(basIsGUIDInFraction(8), 0) << "a number of 0 is never cached";
}

TEST_F(FiltersTest, UnusableGuidMeansNoExceptForAlways) {
  sandbox_.set_install_guid(u"garbage");
  // A GUID that cannot be read gives no number, so no share holds it.
  EXPECT_EQ(basIsGUIDInFraction(2), 0);
  set_filter(u"SendAutoSubmitFilter", 1);
  EXPECT_EQ(basShouldSubmit(PB_SUBMIT_KIND_AUTO, nullptr), 1) << "1 takes part without the GUID";
  set_filter(u"SendAutoSubmitFilter", 2);
  EXPECT_EQ(basShouldSubmit(PB_SUBMIT_KIND_AUTO, nullptr), 0);
}

TEST_F(FiltersTest, SettingsAndDefaultsDecidePerKind) {
  sandbox_.set_install_guid(u"12345678-1234-4234-8234-123456789abc");  // number 0x56781234
  struct Case {
    const char* name;
    uint32_t kind;
    const char16_t* key;  // null: only the default
    uint32_t value;
    int32_t expected;
  };
  const Case cases[] = {
      {"auto default 1", 0, nullptr, 0, 1},
      {"stats default 8", 3, nullptr, 0, 0},
      {"crash dump default 64", 5, nullptr, 0, 0},
      {"android ad default 0", 9, nullptr, 0, 0},
      {"unknown kind uses SendFilter default 1", 77, nullptr, 0, 1},
      {"manual set to never", 1, u"SendManualSubmitFilter", 0, 0},
      {"stats one in four", 3, u"SendStatsFilter", 4, 1},
      {"heur one in eight", 4, u"SendHeurFilter", 8, 0},
      {"unknown kind reads SendFilter", 99, u"SendFilter", 0, 0},
      {"lan scanner always", 12, u"UseLanScanner2", 1, 1},
  };
  // Settings written in earlier cases stay for later ones. A value of 0 means never, 1 always, and
  // N one installation in N.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.key) set_filter(c.key, c.value);
    EXPECT_EQ(basShouldSubmit(c.kind, nullptr), c.expected);
  }
}

TEST(UserHashTest, ThirtyTwoHexDigitsAndTheCapacityRule) {
  char16_t buffer[40];
  std::fill(std::begin(buffer), std::end(buffer), u'x');
  // Here the capacity counts characters: 32 leaves no room for the terminator, so the call returns
  // 0 and writes an empty string.
  EXPECT_EQ(basGetUserHash(buffer, 32), 0);
  EXPECT_EQ(buffer[0], 0) << "a too small buffer is left empty";
  ASSERT_EQ(basGetUserHash(buffer, 33), 1);
  std::u16string hash(buffer);
  ASSERT_EQ(hash.size(), 32u);
  for (char16_t c : hash) EXPECT_TRUE((c >= u'0' && c <= u'9') || (c >= u'A' && c <= u'F'));
  char16_t again[33];
  ASSERT_EQ(basGetUserHash(again, 33), 1);
  EXPECT_EQ(hash, std::u16string(again)) << "stable for the user";
  EXPECT_EQ(basGetUserHash(nullptr, 33), 0);
}

}  // namespace
