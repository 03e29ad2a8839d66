/*
 * Reads the Linux clocks with clock_gettime and breaks nanosecond times into calendar fields with
 * localtime_r or gmtime_r.
 */
#include "sys/sync/clock.h"

#include <ctime>

namespace qmo::sys {

int64_t now_ns() noexcept {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

uint64_t monotonic_ns() noexcept {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  // CLOCK_MONOTONIC_COARSE is not moved when the system time is set, and it reads the value of the
  // last tick.
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

namespace {
bool calendar(int64_t ns, bool local, calendar_time& out) noexcept {
  out = {};
  int64_t seconds = ns / 1000000000;
  // Division rounds toward zero, so a negative time is moved down to whole seconds. For example,
  // ns = -1 gives seconds -1 and rest 999999999, which is 23:59:59.999 on the last day of 1969 in
  // UTC.
  int64_t rest = ns % 1000000000;
  if (rest < 0) {
    rest += 1000000000;
    --seconds;
  }
  const time_t t = static_cast<time_t>(seconds);
  tm parts{};
  if ((local ? localtime_r(&t, &parts) : gmtime_r(&t, &parts)) == nullptr) return false;
  out.year = parts.tm_year + 1900;
  out.month = parts.tm_mon + 1;
  out.day = parts.tm_mday;
  out.hour = parts.tm_hour;
  out.minute = parts.tm_min;
  out.second = parts.tm_sec;
  out.millisecond = static_cast<int>(rest / 1000000);
  out.weekday = parts.tm_wday;
  return true;
}
}  // namespace

bool local_calendar(int64_t ns, calendar_time& out) noexcept { return calendar(ns, true, out); }
bool utc_calendar(int64_t ns, calendar_time& out) noexcept { return calendar(ns, false, out); }

int64_t seconds_since_boot() noexcept {
  timespec ts{};
  // A failed read gives 0.
  if (clock_gettime(CLOCK_BOOTTIME, &ts) != 0) return 0;
  return static_cast<int64_t>(ts.tv_sec);
}

}  // namespace qmo::sys
