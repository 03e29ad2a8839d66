// Process-wide state of the library frame, shared with the system utilities.
#pragma once
#include <atomic>
#include <cstdint>

namespace qmo::base {

inline constexpr size_t kComputerNameChars = 20;
inline constexpr size_t kUserNameChars = 50;
inline constexpr size_t kDomainNameChars = 20;

// Written at first initialisation (computer name) or on first use (user and domain names), without a
// lock, and read freely: each buffer always holds a terminated text.
struct name_caches {
  char16_t computer[kComputerNameChars];
  char16_t user[kUserNameChars];
  char16_t domain[kDomainNameChars];
};
name_caches& names() noexcept;

// The number of initialisations not yet freed (may go negative after extra frees).
[[nodiscard]] int32_t init_count() noexcept;

}  // namespace qmo::base
