// The process of the crash-to-report benchmark (bash bench/crash_report_bench.sh): SIZE MiB of heap,
// every page written, two idle threads; it installs the crash guard with DUMP_FOLDER, prints the
// time (CLOCK_REALTIME, ns) and crashes with SIGSEGV. FULL 1 asks for a full dump.
//   crash_report_target SIZE DUMP_FOLDER FULL
#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/text.h"
#include "crashguard/crash_guard.h"

namespace {

int* volatile g_null = nullptr;

void* idle(void*) {
  for (;;) pause();
}

extern "C" __attribute__((noinline)) void crash_for_the_report() {
  *static_cast<volatile int*>(g_null) = 1;
  __asm__ volatile("" ::: "memory");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) return 87;
  const size_t size = std::strtoul(argv[1], nullptr, 10) << 20;
  auto* p = static_cast<unsigned char*>(std::malloc(size));
  if (!p) return 8;
  for (size_t i = 0; i < size; i += 64) p[i] = static_cast<unsigned char>(i >> 6);
  pthread_t a, b;
  pthread_create(&a, nullptr, idle, nullptr);
  pthread_create(&b, nullptr, idle, nullptr);
  auto& guard = qmo::crashguard::crash_guard_module();
  if (guard.InstallSimple(qmo::to_wide(argv[2]), 0x101, 3) != 0) return 5;
  guard.SetFullDumpFraction(std::strcmp(argv[3], "1") == 0 ? 1 : 0);
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  std::printf("%lld\n", static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec);
  std::fflush(stdout);
  crash_for_the_report();
  return p[1];
}
