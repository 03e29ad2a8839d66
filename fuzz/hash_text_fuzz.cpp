// The password hash-text decoder: any text either decodes to 16 bytes or is refused with 13; only
// exactly 32 digits (up to a terminator) decode, and a decoded hash prints back as those digits.
#include <cstdint>
#include <cstring>
#include <string>

#include "settings/password_store.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::u16string text(size / 2, u'\0');
  memcpy(text.data(), data, text.size() * 2);
  qmo::settings::password_hash hash;
  const uint32_t rc = qmo::settings::decode_hash_text(text, hash);
  if (rc != 0 && rc != 13) __builtin_trap();
  if (rc == 0) {
    const std::u16string printed = qmo::settings::encode_hash_text(hash);
    const std::u16string given = text.substr(0, text.find(u'\0'));
    if (given.size() != printed.size()) __builtin_trap();
    for (size_t i = 0; i < given.size(); ++i) {
      const char16_t c = given[i] >= u'A' && given[i] <= u'F' ? static_cast<char16_t>(given[i] + 32) : given[i];
      if (c != printed[i]) __builtin_trap();
    }
    qmo::settings::password_hash again;
    if (qmo::settings::decode_hash_text(printed, again) != 0 || again != hash) __builtin_trap();
  }
  return 0;
}
