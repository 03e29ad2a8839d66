// GUIDs and their text forms.
//
// A GUID here is 16 bytes in the order its text shows them: "00112233-4455-6677-8899-aabbccddeeff"
// is bytes 0x00, 0x11, ... 0xff. (Windows' GUID structure keeps its first three fields little-endian
// in memory; nothing here depends on that layout.)
#pragma once
#include <array>
#include <cstdint>
#include <string>

namespace qmo::sys {

using guid_bytes = std::array<uint8_t, 16>;

enum class guid_form {
  bare_lower,    // "0f1e2d3c-4b5a-4978-8796-a5b4c3d2e1f0": install identities, setup files
  braced_upper,  // "{0F1E2D3C-4B5A-4978-8796-A5B4C3D2E1F0}": the registry form, container names
};

// Marks 16 random bytes as a random GUID: version 4 in byte 6, the RFC 4122 variant in byte 8.
void mark_random_guid(guid_bytes& bytes) noexcept;

// A random GUID (version 4) from the kernel's cryptographic source. 0, or the code of the source's
// failure.
[[nodiscard]] uint32_t random_guid(guid_bytes& out) noexcept;

// The text of a GUID in the given form (36 or 38 ASCII characters).
[[nodiscard]] std::string guid_text(const guid_bytes& bytes, guid_form form);

// random_guid and guid_text in one: 0 and the text, or the code of the random source's failure.
[[nodiscard]] uint32_t random_guid_text(guid_form form, std::string& out);

}  // namespace qmo::sys
