// The password hash-text decoder: any text either decodes to 16 bytes or is refused with 13, and a
// decoded hash prints back as the digits it came from.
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
    qmo::settings::password_hash again;
    if (qmo::settings::decode_hash_text(printed, again) != 0 || again != hash) __builtin_trap();
  }
  return 0;
}
