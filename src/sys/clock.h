// The clocks of the Linux layer.
#pragma once
#include <cstdint>

namespace qmo::sys {

// Monotonic time in nanoseconds, for intervals and throttling: never jumps with the wall clock.
// Cheap (no system call on the usual vDSO path) and therefore coarse: a few milliseconds.
[[nodiscard]] uint64_t monotonic_ns() noexcept;

// The wall clock in nanoseconds since 1970, for time stamps compared with those of files.
[[nodiscard]] int64_t now_ns() noexcept;

}  // namespace qmo::sys
