/*
 * Exports strCrypt and strDecrypt, which protect a zero-terminated wide text with the
 * data-protection service and carry the result as Base64 text. strCrypt turns the text into
 * UTF-16LE bytes and protects them with the fixed description, an optional entropy and user or
 * machine scope. It then writes the Base64 of the blob into the caller's buffer. strDecrypt
 * reverses this and refuses any blob whose description differs. Both use a size-query convention:
 * *capacity comes back as the units needed including the terminator, and text is written only when
 * it fits. Clear bytes are held in wiped_bytes so they are wiped when the call's scope ends.
 */
#include "lang/string_protect.h"

#include <optional>
#include <span>
#include <vector>

#include "base/boundary.h"
#include "lang/string_encode.h"
#include "pelbase/protect.h"
#include "sys/security/data_protection.h"
#include "sys/core/win_codes.h"

using namespace qmo;

namespace {

// Clear text in memory is wiped as soon as it has been used.
struct wiped_bytes {
  std::vector<uint8_t> bytes;
  // The destructor wipes whatever the vector holds when the scope ends, so each early return in
  // the exported functions still clears the plain text.
  ~wiped_bytes() { sys::wipe_secret(bytes.data(), bytes.size()); }
};

// True for a null or empty text, a null output, a zero capacity, or an entropy that is given but
// empty. A null entropy is allowed and means none. `capacity` must already be known non-null,
// since it is dereferenced here.
bool bad_arguments(char16_t* output, const char16_t* text, const uint32_t* capacity, const char16_t* entropy) {
  return !text || !*text || !output || *capacity == 0 || (entropy && !*entropy);
}

// Separates "no entropy" (nullopt, so the service gets none) from a given one. The span views
// `bytes`, which must stay alive until the service call returns.
std::optional<std::span<const uint8_t>> entropy_span(const char16_t* entropy, const std::vector<uint8_t>& bytes) {
  if (!entropy) return std::nullopt;
  return std::span<const uint8_t>(bytes);
}

}  // namespace

PB_API int32_t strCrypt(char16_t* output, const char16_t* text, uint32_t* capacity, const char16_t* entropy,
                        int32_t machine_scope) noexcept {
  return boundary::guard("strCrypt", [&]() -> int32_t {
    // Without capacity there is nowhere to report a size, so nothing is touched.
    if (!capacity) return sys::win::kInvalidParameter;
    if (bad_arguments(output, text, capacity, entropy)) {
      *capacity = 0;
      return sys::win::kInvalidParameter;
    }
    // The buffer is emptied first, so every later failure leaves an empty string in it.
    output[0] = 0;
    // For example, u"ab" becomes the four bytes 61 00 62 00, with no terminator.
    wiped_bytes plain{lang::utf16le_bytes({text, lang::text_length(text)})};
    // For a null entropy, text_length gives 0, so the empty literal is never read; entropy_span
    // then passes nullopt anyway.
    const std::vector<uint8_t> entropy_bytes = lang::utf16le_bytes({entropy ? entropy : u"", lang::text_length(entropy)});
    std::vector<uint8_t> blob;
    // Only the value 1 selects machine scope; 0, 2 or any other value gives user scope.
    const auto scope = machine_scope == 1 ? sys::protection_scope::machine : sys::protection_scope::user;
    if (uint32_t rc = sys::protect_data(plain.bytes, lang::kProtectDescription, entropy_span(entropy, entropy_bytes),
                                        scope, blob);
        rc != 0) {
      // A nonzero service code is handed back unchanged, with *capacity as the caller passed it.
      return static_cast<int32_t>(rc);
    }
    // Blobs above 4096 bytes are refused before encoding, again without changing *capacity.
    if (blob.size() > lang::kMaxProtectedBlob) return sys::win::kBufferOverflow;
    const std::u16string encoded = lang::base64_encode(blob);
    // Base64 of n bytes is 4*ceil(n/3) characters. A 200-byte blob gives 268, so capacity must be
    // at least 269 to leave room for the terminator, hence the strict comparison.
    const bool fits = encoded.size() < *capacity;
    *capacity = static_cast<uint32_t>(encoded.size() + 1);
    // *capacity is already set, so a too-small buffer still tells the caller the size to retry
    // with.
    if (!fits) return sys::win::kInsufficientBuffer;
    encoded.copy(output, encoded.size());
    output[encoded.size()] = 0;
    return sys::win::kSuccess;
  });
}

PB_API int32_t strDecrypt(char16_t* output, const char16_t* protected_text, uint32_t* capacity,
                          const char16_t* entropy) noexcept {
  return boundary::guard("strDecrypt", [&]() -> int32_t {
    if (!capacity) return sys::win::kInvalidParameter;
    if (bad_arguments(output, protected_text, capacity, entropy)) {
      *capacity = 0;
      return sys::win::kInvalidParameter;
    }
    output[0] = 0;
    // A length of 0 or one that is not a multiple of 4 decodes to nothing and fails just below as
    // corrupt.
    const std::vector<uint8_t> blob = lang::base64_decode({protected_text, lang::text_length(protected_text)});
    if (blob.empty()) return sys::win::kFileCorrupt;
    const std::vector<uint8_t> entropy_bytes = lang::utf16le_bytes({entropy ? entropy : u"", lang::text_length(entropy)});
    std::u16string description;
    wiped_bytes plain;
    // Every failure of the service (no key, another user's or machine's key, another entropy, a
    // changed byte) means the same to the caller: this is not a text it can read.
    if (sys::unprotect_data(blob, entropy_span(entropy, entropy_bytes), description, plain.bytes) != 0 ||
        description != lang::kProtectDescription) {
      return sys::win::kFileCorrupt;
    }
    // An odd last byte is dropped: a 7-byte plain text gives 3 characters.
    const size_t chars = plain.bytes.size() / 2;
    const bool fits = chars < *capacity;
    *capacity = static_cast<uint32_t>(chars + 1);
    if (!fits) return sys::win::kInsufficientBuffer;
    for (size_t i = 0; i < chars; ++i) {
      // Each character is rebuilt low byte first, matching the UTF-16LE bytes strCrypt protected.
      output[i] = static_cast<char16_t>(plain.bytes[2 * i] | (plain.bytes[2 * i + 1] << 8));
    }
    output[chars] = 0;
    return sys::win::kSuccess;
  });
}
