// Data protection bound to the user or to the machine: what the Windows data-protection service
// offers, as authenticated encryption (AES-256-GCM) under a key that never leaves this machine.
//
// Keys:
//   user scope     <local application data>/pelbase/user.key, owned by the user, mode 0600, in a
//                  folder of mode 0700. Only the user (and root) can read it, so only the same user
//                  can unprotect.
//   machine scope  <machine root>/var/lib/pelbase/machine.key, mode 0644. Machine scope promises that
//                  every user of this machine can unprotect, and nobody elsewhere: so every local user
//                  may read the key, but it must be owned by root (or by the owner of the machine root,
//                  which stands for the administrator of a sandbox) and writable by nobody else. A key
//                  that anyone else could have written or replaced is refused (5), since it could be
//                  one an attacker knows.
// A key is created on first protection, with random bytes, atomically: two processes that start
// together agree on one key. A damaged key file (wrong size or marker) is reported (13) and never
// replaced, since that would make everything protected under it unreadable. Unprotection never
// creates a key.
//
// Blob layout (all that unprotect needs besides the key and the entropy):
//   0  1   format version (1)
//   1  1   scope: 0 user, 1 machine
//   2  2   description length in bytes, little-endian
//   4  n   description, UTF-16LE
//   .  12  nonce
//   .  m   cipher text of the data
//   .  16  authentication tag
// The header, the description and the entropy (when given; its absence is authenticated too) are
// additional authenticated data, so that none of them can be changed or left out.
//
// Keys and clear data are wiped from memory after use and never logged.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qmo::sys {

enum class protection_scope : uint8_t { user = 0, machine = 1 };

// Protects `data`. Returns 0 and the blob, or: 5 when the key may not be read, created or trusted,
// 13 when the key file is damaged, 3 when the user's data folder is unknown, or the code of a failed
// file operation; 31 when the cryptographic library fails.
[[nodiscard]] uint32_t protect_data(std::span<const uint8_t> data, std::u16string_view description,
                                    std::optional<std::span<const uint8_t>> entropy, protection_scope scope,
                                    std::vector<uint8_t>& blob);

// Unprotects a blob made by protect_data. Returns 0 with the description and the data, or: 13 when
// the blob is malformed or fails authentication (another key, another entropy, a changed byte), or
// the code of reading the key (2 when there is none yet, 5 when it may not be read or trusted).
[[nodiscard]] uint32_t unprotect_data(std::span<const uint8_t> blob, std::optional<std::span<const uint8_t>> entropy,
                                      std::u16string& description, std::vector<uint8_t>& data);

// Where the keys live for the current user and machine root (for tools and tests).
[[nodiscard]] uint32_t user_protection_key_path(std::string& path);
[[nodiscard]] std::string machine_protection_key_path();

// Overwrites memory so that the compiler cannot drop the writes.
void wipe_secret(void* data, size_t size) noexcept;

}  // namespace qmo::sys
