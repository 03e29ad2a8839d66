/*
 * Tests for the C host interface: product texts, text expansion and the product brand. Each call
 * returns a code, hands out texts that pbhFreeText releases, and can report a failure message. The
 * ask helper runs one call, takes ownership of both out texts and copies them into an Answer. The
 * fixture uses a temporary root so that paths and registry writes stay inside the test area, and
 * it prepares one set and one unset environment variable for expansion.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/product.h"
#include "build_config.h"
#include "pelbase/internal/host_interface.h"
#include "common/test_support.h"
#include "sys/registry/registry_store.h"
#include "sys/text/utf.h"

namespace reg = qmo::sys::reg;

namespace {

// Deleter that releases texts handed out by the interface through pbhFreeText.
struct text_free {
  void operator()(char* text) const noexcept { pbhFreeText(text); }
};
using text_ptr = std::unique_ptr<char, text_free>;

// What one call handed back.
struct Answer {
  int32_t rc;
  std::optional<std::string> text;
  std::optional<std::string> failure;
};

template <typename Call>
Answer ask(Call&& call) {
  char* text = nullptr;
  char* failure = reinterpret_cast<char*>(&text);  // not null: the call must reset it
  Answer a{call(&text, &failure), std::nullopt, std::nullopt};
  // Both texts are owned from here on, so they are freed after being copied into the Answer,
  // whatever the result.
  const text_ptr t(text), f(failure);
  if (t) a.text = t.get();
  if (f) a.failure = f.get();
  return a;
}

class HostInterfaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A non-ASCII UTF-8 value, so expansion must keep UTF-8 intact both in the template and in the
    // value.
    setenv("QMO_HOST_TEST", "K\xC3\xA4se", 1);
    // Keeps this variable absent, so expanding it is certain to fail.
    unsetenv("QMO_HOST_UNSET");
  }
  void TearDown() override { unsetenv("QMO_HOST_TEST"); }
  qmo::test::TempRoot root_;
};

TEST_F(HostInterfaceTest, ProductTextsAreThoseOfTheOwnIdentity) {
  namespace product = qmo::product;
  const std::u16string guid = u"0b9d1c44-5b55-4a8e-9e2f-1f6f0e2a7c31";
  // The install GUID is read from this registry value, so it is written first for the
  // PBH_PRODUCT_INSTALL_GUID case to find.
  ASSERT_EQ(reg::write_value(reg::hive::classes_root, product::persistent_storage_key(), u"GUID", reg::value::sz(guid)),
            0u);
  const struct {
    uint32_t which;
    std::string expected;
  } cases[] = {
      {PBH_PRODUCT_ID, PELBASE_PRODUCT_ID},
      {PBH_PRODUCT_BRAND_WORD, std::string(PELBASE_PRODUCT_ID).substr(0, std::string(PELBASE_PRODUCT_ID).find('-'))},
      {PBH_PRODUCT_COMPANY_NAME, PELBASE_COMPANY_NAME},
      {PBH_PRODUCT_REGISTRY_SUBKEY, PELBASE_PRODUCT_REGKEY},
      {PBH_PRODUCT_SETTINGS_FILE, qmo::sys::utf16_to_utf8(product::settings_file_name())},
      {PBH_PRODUCT_PERSISTENT_DATA_FOLDER, root_.path("/var/lib/" PELBASE_COMPANY_NAME "/Persistent Data/") +
                                               qmo::sys::utf16_to_utf8(product::product_folder_name())},
      {PBH_PRODUCT_INSTALL_GUID, qmo::sys::utf16_to_utf8(guid)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.which);
    const Answer a = ask([&](char** text, char** failure) { return pbhGetProductText(c.which, text, failure); });
    EXPECT_EQ(a.rc, 0);
    EXPECT_EQ(a.text, c.expected);
    EXPECT_EQ(a.failure, std::nullopt);
  }
  int32_t brand = 0;
  // The failure pointer may be null here too.
  EXPECT_EQ(pbhGetProductBrand(&brand, nullptr), 0);
  EXPECT_EQ(brand, product::own_identity().brand);
}

// An unset variable fails with -1 and a lower-case message. PBH_EXPAND_ENVIRONMENT_ONLY leaves
// product placeholders alone, so a template made only of one fails with 203.
TEST_F(HostInterfaceTest, ExpansionGivesTheTextOrTheCodeAndMessageOfItsFailure) {
  const struct {
    const char* name;
    const char* text;
    uint32_t flags;
    int32_t rc;
    std::optional<std::string> expanded, failure;
  } cases[] = {
      {"UTF-8 both ways", "%QMO_HOST_TEST%/\xC3\xBC", 0, 0, "K\xC3\xA4se/\xC3\xBC", std::nullopt},
      {"product placeholder", "%QmoCompanyRegistrySubkey%", 0, 0, "SOFTWARE\\" PELBASE_COMPANY_NAME, std::nullopt},
      {"left unexpanded", "a/%QMO_HOST_UNSET%", 0, -1, std::nullopt, "unable to expand a/%QMO_HOST_UNSET%"},
      {"environment only", "%QmoCompanyRegistrySubkey%", PBH_EXPAND_ENVIRONMENT_ONLY, 203, std::nullopt,
       "Unable to expand all environment variables for source '%QmoCompanyRegistrySubkey%'!"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Answer a = ask([&](char** text, char** failure) { return pbhExpandText(c.text, c.flags, text, failure); });
    EXPECT_EQ(a.rc, c.rc);
    EXPECT_EQ(a.text, c.expanded);
    EXPECT_EQ(a.failure, c.failure);
  }
  // The failure's message is optional for the caller.
  char* text = nullptr;
  EXPECT_EQ(pbhExpandText("%QMO_HOST_UNSET%", 0, &text, nullptr), -1);
  // On failure no text is handed out, so the out pointer stays null.
  EXPECT_EQ(text, nullptr);
}

// Ids outside PBH_PRODUCT_ID to PBH_PRODUCT_INSTALL_GUID, an unknown flag (2) and a null template
// or out pointer all give 87, with no text and no failure message.
TEST_F(HostInterfaceTest, BadArgumentsAre87WithoutAFailureText) {
  const struct {
    const char* name;
    std::function<int32_t(char**, char**)> call;
  } cases[] = {
      {"unknown text", [](char** t, char** f) { return pbhGetProductText(0, t, f); }},
      {"text after the last", [](char** t, char** f) { return pbhGetProductText(PBH_PRODUCT_INSTALL_GUID + 1, t, f); }},
      {"no text pointer", [](char**, char** f) { return pbhGetProductText(PBH_PRODUCT_ID, nullptr, f); }},
      {"no template", [](char** t, char** f) { return pbhExpandText(nullptr, 0, t, f); }},
      {"unknown flag", [](char** t, char** f) { return pbhExpandText("x", 2, t, f); }},
      {"no result pointer", [](char**, char** f) { return pbhExpandText("x", 0, nullptr, f); }},
      {"no brand pointer", [](char**, char** f) { return pbhGetProductBrand(nullptr, f); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Answer a = ask(c.call);
    EXPECT_EQ(a.rc, 87);
    EXPECT_EQ(a.text, std::nullopt);
    EXPECT_EQ(a.failure, std::nullopt);
  }
  // Freeing a null text is accepted.
  pbhFreeText(nullptr);
}

}  // namespace
