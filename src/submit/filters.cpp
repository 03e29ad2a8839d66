// Submission filters, the installation number and the user hash.
#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>

#include "base/boundary.h"
#include "base/product.h"
#include "base/settings_access.h"
#include "base/text.h"
#include "pelbase/submit.h"
#include "qmoCmnIS/qmoCmnIS.h"
#include "submit/filters.h"
#include "sys/security/accounts.h"

namespace qmo::submit {

namespace {
struct filter {
  const char16_t* key;
  uint32_t default_value;
};
constexpr filter kFilters[] = {
    {u"SendAutoSubmitFilter", 1}, {u"SendManualSubmitFilter", 1}, {u"SendFpSubmitFilter", 1},
    {u"SendStatsFilter", 8},      {u"SendHeurFilter", 1},         {u"SendCrashdumpFilter", 64},
    {u"SendDropperFilter2", 1},   {u"SendBehavFilter", 8},        {u"StrmUpdateCheck7", 1},
    {u"ShowAndroidAd", 0},        {u"VpsOnlineToaster", 0},       {u"UpdatesNearExpireToaster", 0},
    {u"UseLanScanner2", 0},
};
constexpr filter kOtherFilter = {u"SendFilter", 1};

// 0 while not computed; a GUID whose number is 0 is never cached and so is recomputed each time.
std::atomic<uint32_t> g_installation_number{0};

int hex_digit(char16_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

uint32_t filter_value(uint32_t kind) {
  const filter& f = kind < std::size(kFilters) ? kFilters[kind] : kOtherFilter;
  // A setting that is missing, or cannot be read at all (no settings module), takes its default.
  return boundary::tolerate("Reading a submission filter", [&] {
           uint32_t value = f.default_value;
           return settings::read_common_u32(settings_access::config, f.key, value, f.default_value) == 0 ? value
                                                                                                        : f.default_value;
         }).value_or(f.default_value);
}

std::optional<uint32_t> parse_guid_first_field(std::u16string_view text) {
  // The braced standard form: {8-4-4-4-12}.
  if (text.size() != 38 || text.front() != u'{' || text.back() != u'}') return std::nullopt;
  static constexpr size_t kDashes[] = {9, 14, 19, 24};
  for (size_t i = 1; i < 37; ++i) {
    const bool dash = i == kDashes[0] || i == kDashes[1] || i == kDashes[2] || i == kDashes[3];
    if (dash ? text[i] != u'-' : hex_digit(text[i]) < 0) return std::nullopt;
  }
  uint32_t first = 0;
  for (size_t i = 1; i <= 8; ++i) first = first << 4 | static_cast<uint32_t>(hex_digit(text[i]));
  return first;
}

std::optional<uint32_t> installation_number_from_guid(std::u16string_view guid) {
  std::u16string braced;
  braced.reserve(40);
  braced.push_back(u'{');
  braced.append(guid.substr(0, 38));
  braced.push_back(u'}');
  const auto first = parse_guid_first_field(braced);
  if (!first) return std::nullopt;
  return *first << 16 | *first >> 16;
}

bool in_fraction(uint32_t n) {
  if (n == 0) return false;
  uint32_t number = g_installation_number.load();
  if (number == 0) {
    // An installation whose facts cannot be read has no number: it is in no fraction.
    const std::optional<std::u16string> guid = boundary::tolerate(
        "Reading the installation GUID", [] { return product::collect_product_information().install_guid; });
    if (!guid) return false;
    const std::optional<uint32_t> parsed = installation_number_from_guid(*guid);
    if (!parsed) return false;
    // 0 doubles as "not computed", so an installation numbered 0 is never cached; it is divisible by
    // every n all the same.
    number = *parsed;
    if (number != 0) g_installation_number.store(number);
  }
  return number % n == 0;
}

void forget_installation_number_for_testing() { g_installation_number.store(0); }

}  // namespace qmo::submit

using namespace qmo;

PB_API int32_t basShouldSubmit(uint32_t kind, void*) noexcept {
  return boundary::guard_value("basShouldSubmit", 0, [&]() -> int32_t {
    const uint32_t value = submit::filter_value(kind);
    if (value <= 1) return static_cast<int32_t>(value);
    return submit::in_fraction(value) ? 1 : 0;
  });
}

PB_API int32_t basIsGUIDInFraction(uint32_t n) noexcept {
  return boundary::guard_value("basIsGUIDInFraction", 0, [&]() -> int32_t { return submit::in_fraction(n) ? 1 : 0; });
}

PB_API int32_t basGetUserHash(char16_t* buffer, uint32_t capacity) noexcept {
  return boundary::guard_value("basGetUserHash", 0, [&]() -> int32_t {
    if (!buffer) return 0;
    if (capacity) buffer[0] = 0;
    if (capacity <= 32) return 0;
    std::string user;
    if (sys::account_name(sys::process_uid(), user) != 0) return 0;
    std::u16string name = to_wide(user);
    if (name.size() > 256) name.resize(256);
    // The salt is put together at run time so that it does not stand in the image as one text.
    std::u16string salted;
    for (const char16_t* piece : {u"q7", u"Lm", u"2x", u"Rv"}) salted += piece;
    salted += name;
    std::string bytes;
    for (char16_t c : salted) {
      bytes.push_back(static_cast<char>(c & 0xFF));
      bytes.push_back(static_cast<char>(c >> 8));
    }
    uint8_t digest[32];
    if (sha256GenerateHash(bytes.data(), static_cast<uint32_t>(bytes.size()), digest) != 0) return 0;
    for (int i = 0; i < 16; ++i) {
      char hex[3];
      snprintf(hex, sizeof hex, "%02X", digest[i] ^ digest[i + 16]);
      buffer[2 * i] = static_cast<char16_t>(hex[0]);
      buffer[2 * i + 1] = static_cast<char16_t>(hex[1]);
    }
    buffer[32] = 0;
    return 1;
  });
}
