// Random numbers from the kernel's cryptographic source.
#pragma once
#include <cstddef>
#include <cstdint>

namespace qmo::sys {

// Fills `size` bytes from the kernel's cryptographic random source (getrandom). Returns 0, or the
// Windows code of the failure; a failure leaves the buffer unspecified. Blocks only until the
// kernel's pool is initialised at boot.
[[nodiscard]] uint32_t crypto_random_bytes(void* buffer, size_t size) noexcept;

}  // namespace qmo::sys
