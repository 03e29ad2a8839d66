// The two clocks of the library: wall-clock time, and a cheap monotonic clock for intervals.
#pragma once
#include <cstdint>

namespace qmo::sys {

// The current time in ns since 1970. Jumps when the system time is set.
[[nodiscard]] int64_t now_ns() noexcept;

// Monotonic clock in nanoseconds (cheap: no system call on the usual vDSO path). Coarse: it advances
// in steps of the kernel's tick, so it suits time-outs and rate limits, not measurements.
[[nodiscard]] uint64_t monotonic_ns() noexcept;

// A point in time broken into calendar fields (month 1-12, day 1-31, weekday 0 = Sunday).
struct calendar_time {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, millisecond = 0, weekday = 0;
};
// The calendar fields of `ns` (ns since 1970) in the local time zone, or in UTC. False (and the
// fields zero) for a time the system cannot break down.
[[nodiscard]] bool local_calendar(int64_t ns, calendar_time& out) noexcept;
[[nodiscard]] bool utc_calendar(int64_t ns, calendar_time& out) noexcept;

// Seconds since the system started (CLOCK_BOOTTIME, which counts suspended time too).
[[nodiscard]] int64_t seconds_since_boot() noexcept;

}  // namespace qmo::sys
