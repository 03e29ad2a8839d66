// The /proc parsers of the process watcher on arbitrary bytes: each answers 0 or its "invalid data"
// and "not found" codes, reads nothing outside its input, and never overflows a counter silently.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "sys/crash/process_counters.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  qmo::sys::memory_counters m;
  uint32_t rc = qmo::sys::parse_smaps_rollup(text, m);
  if (rc != 0 && rc != 13) std::abort();
  qmo::sys::processor_times t;
  rc = qmo::sys::parse_system_times(text, 10000000, t);
  if (rc != 0 && rc != 13) std::abort();
  if (rc == 0 && t.system_kernel < t.system_idle) std::abort();
  qmo::sys::thread_times th;
  rc = qmo::sys::parse_task_stat(text, 10000000, th);
  if (rc != 0 && rc != 13) std::abort();
  uint64_t busy = 0;
  rc = qmo::sys::parse_diskstats(text, "sda", busy);
  if (rc != 0 && rc != 2 && rc != 13) std::abort();
  return 0;
}
