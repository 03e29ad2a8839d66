/*
 * Produces the installation's GUID record, preferring what is stored under the persistent storage
 * key over freshly drawn values. make_install_guid places two random 64-bit numbers into GUID
 * bytes, marks them as a random GUID and formats the result as lower-case text without braces.
 * persistent_install_guid always draws a GUID and takes the current time first, then only
 * enumerates the key's values; it never writes anything.
 */
#include "base/install_record.h"

#include <cstdlib>
#include <ctime>
#include <vector>

#include "base/exceptions.h"
#include "base/product_identity.h"
#include "base/temporary_names.h"
#include "base/text.h"
#include "sys/text/case_fold.h"
#include "sys/text/guid_text.h"
#include "sys/registry/registry_store.h"
#include "sys/core/win_codes.h"

namespace qmo::product {

namespace reg = sys::reg;
using exceptions::error;

std::u16string make_install_guid(uint64_t a, uint64_t b) {
  sys::guid_bytes g{};
  // Writes `bytes` bytes with the most significant first; for a = 0x0011223344556677 the three
  // calls give bytes 44 55 66 77, 22 33 and 00 11.
  const auto put_be = [&g](size_t at, uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) g[at + i] = static_cast<uint8_t>(value >> (8 * (bytes - 1 - i)));
  };
  put_be(0, a & 0xFFFFFFFFu, 4);
  put_be(4, (a >> 32) & 0xFFFFu, 2);
  put_be(6, a >> 48, 2);
  // b goes in lowest byte first, so byte 8 is the low byte of b.
  for (int i = 0; i < 8; ++i) g[8 + i] = static_cast<uint8_t>(b >> (8 * i));
  sys::mark_random_guid(g);
  return to_wide(sys::guid_text(g, sys::guid_form::bare_lower));
}

install_record persistent_install_guid() {
  install_record record;
  const uint64_t a = random64();
  const uint64_t b = random64();
  record.guid = make_install_guid(a, b);
  record.created = static_cast<int64_t>(std::time(nullptr));

  const std::u16string key = persistent_storage_key();
  std::vector<reg::named_value> values;
  const uint32_t rc = reg::enum_values(reg::hive::classes_root, key, values);
  // A missing key is not an error: the drawn GUID and the current time are returned.
  if (rc != 0 && rc != sys::win::kFileNotFound)
    throw error(static_cast<int32_t>(rc), "Unable to open registry key '0x80000000\\%ls'!", key);
  for (const auto& v : values) {
    if (sys::equals_ascii_nocase(v.name, u"GUID")) {
      // An empty or non-text GUID value is ignored. A stored GUID resets created to 0 unless a
      // GuidCreated value can be read.
      if (auto t = v.val.text(); t && !t->empty()) {
        record.guid = *t;
        record.created = 0;
        for (const auto& c : values) {
          if (!sys::equals_ascii_nocase(c.name, u"GuidCreated")) continue;
          if (auto ct = c.val.text()) {
            const std::string s = to_narrow(*ct);
            char* end = nullptr;
            // Parses decimal digits only; "123abc" gives 123, while text with no leading number
            // leaves created at 0.
            const long long n = std::strtoll(s.c_str(), &end, 10);
            if (end != s.c_str()) record.created = n;
          } else if (auto q = c.val.qword_value()) {
            record.created = static_cast<int64_t>(*q);
          }
        }
      }
    } else if (sys::equals_ascii_nocase(v.name, u"AvUninstallTimestamp") && v.val.type == reg::REG_QWORD) {
      if (auto q = v.val.qword_value()) record.uninstall_time = static_cast<int64_t>(*q);
    }
  }
  return record;
}

}  // namespace qmo::product
