/*
 * Reads wall-clock time and a coarse monotonic time from clock_gettime, each as a single
 * nanosecond count.
 */
#include "sys/clock.h"

#include <ctime>

namespace qmo::sys {

int64_t now_ns() noexcept {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

uint64_t monotonic_ns() noexcept {
  timespec ts{};
  // The coarse clock is cheaper to read but advances only in scheduler ticks, so two close calls
  // may return equal values.
  clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

}  // namespace qmo::sys
