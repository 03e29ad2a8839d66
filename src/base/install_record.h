// The installation's persistent record: its GUID, when it was made and when the product was last
// uninstalled, kept under the persistent storage key (HKEY_CLASSES_ROOT) so that it outlives a
// reinstallation.
#pragma once
#include <cstdint>
#include <optional>
#include <string>

namespace qmo::product {

struct install_record {
  std::u16string guid;
  int64_t created = 0;                    // seconds since 1970
  std::optional<int64_t> uninstall_time;  // "AvUninstallTimestamp" when stored as a quadword
};

// A version-4 GUID text (lower case, no braces) made of two 64-bit random numbers: the text shows
// the low 32 bits of a, then a's bits 32..47, then bits 48..59 under the version digit, then the
// low 6 bits of b under the variant bits, then b's bytes 1 to 7.
std::u16string make_install_guid(uint64_t a, uint64_t b);

// A drawn GUID and the current time, replaced by the stored "GUID" / "GuidCreated" of the persistent
// storage key when present. Nothing is written. Throws error(code, "Unable to open registry key
// '0x80000000\%ls'!") when the key cannot be read, and random64's error.
install_record persistent_install_guid();

}  // namespace qmo::product
