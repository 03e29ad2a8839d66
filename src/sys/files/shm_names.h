// Names of the small files that stand for system-wide things in the shared-memory folder (named
// events and mutexes, lock files): hashes that fit a file name, the same in every process.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

namespace qmo::sys {

// The folder of those files: /dev/shm, writable by every user (sticky), emptied at boot and not
// where users look.
inline constexpr const char* kShmFolder = "/dev/shm";

// FNV-1a over the bytes of `text`, from `basis`.
[[nodiscard]] uint64_t fnv1a64(std::string_view text, uint64_t basis = 0xcbf29ce484222325ull) noexcept;
// 16 lower-case hexadecimal digits.
[[nodiscard]] std::string hex64(uint64_t value);
// 32 lower-case hexadecimal digits: two FNV-1a hashes of `text` from different bases, so that two
// texts share a name only by a 128-bit accident.
[[nodiscard]] std::string hash128_hex(std::string_view text);

}  // namespace qmo::sys
