/*
 * Makes version 4 GUIDs from the cryptographic random source and writes any GUID as hex text in
 * two forms. random_guid_text chains the two steps.
 */
#include "sys/text/guid_text.h"

#include "sys/core/crypto_random.h"

namespace qmo::sys {

void mark_random_guid(guid_bytes& bytes) noexcept {
  // Keeps the low nibble of byte 6 and the low six bits of byte 8, so bytes of 0xFF become 0x4F
  // and 0xBF.
  bytes[6] = static_cast<uint8_t>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3F) | 0x80);
}

uint32_t random_guid(guid_bytes& out) noexcept {
  if (const uint32_t rc = crypto_random_bytes(out.data(), out.size()); rc != 0) return rc;
  mark_random_guid(out);
  return 0;
}

std::string guid_text(const guid_bytes& bytes, guid_form form) {
  const char* digits = form == guid_form::braced_upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string out;
  out.reserve(38);
  if (form == guid_form::braced_upper) out.push_back('{');
  for (size_t i = 0; i < bytes.size(); ++i) {
    // Dashes before bytes 4, 6, 8 and 10 split 32 digits into groups of 8-4-4-4-12. That gives 36
    // characters, or 38 with braces.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(digits[bytes[i] >> 4]);
    out.push_back(digits[bytes[i] & 0x0F]);
  }
  if (form == guid_form::braced_upper) out.push_back('}');
  return out;
}

uint32_t random_guid_text(guid_form form, std::string& out) {
  guid_bytes bytes{};
  if (const uint32_t rc = random_guid(bytes); rc != 0) return rc;
  // out is assigned only on success, so a failure leaves it as it was.
  out = guid_text(bytes, form);
  return 0;
}

}  // namespace qmo::sys
