// The two clocks of the library: wall-clock time, and a cheap monotonic clock for intervals.
#pragma once
#include <cstdint>

namespace qmo::sys {

// The current time in ns since 1970. Jumps when the system time is set.
[[nodiscard]] int64_t now_ns() noexcept;

// Monotonic clock in nanoseconds (cheap: no system call on the usual vDSO path). Coarse: it advances
// in steps of the kernel's tick, so it suits time-outs and rate limits, not measurements.
[[nodiscard]] uint64_t monotonic_ns() noexcept;

}  // namespace qmo::sys
