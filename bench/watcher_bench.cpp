// The cost of one process watcher cycle on this process, against its floor: reading the one /proc
// file that every cycle reads anyway (/proc/self/status).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <string>
#include <string_view>

#include "crashguard/crash_guard.h"
#include "crashguard/process_watcher.h"
#include "sys/files/file_io.h"
#include "sys/crash/process_counters.h"
#include "sys/process/thread.h"

namespace {

using namespace qmo::crashguard::detail;

class NoActions final : public watcher_actions {
 public:
  void report(watch_kind, const uint64_t*, size_t) override {}
  int32_t kernel_dump(std::string_view) override { return 0; }
  int32_t dump_process(bool, const char*) override { return 0; }
};

void BM_WatcherCycle(benchmark::State& state) {
  // The thread's start reads the options key: from a machine root of its own, not the machine's.
  char root[] = "/tmp/watcher_benchXXXXXX";
  if (mkdtemp(root)) setenv("PELBASE_ROOT", root, 1);
  WatcherEngine engine(make_system_sources("/proc/self/exe"), std::make_unique<NoActions>(), u"bench");
  engine.start(qmo::crashguard::kWatcherFlagA, 0);
  // One watched thread, this one.
  engine.watch(true, static_cast<uint32_t>(qmo::sys::current_thread_id()));
  for (auto _ : state) engine.cycle();
}
BENCHMARK(BM_WatcherCycle);

void BM_ReadStatusFloor(benchmark::State& state) {
  std::string text;
  for (auto _ : state) {
    benchmark::DoNotOptimize(qmo::sys::read_whole_file("/proc/self/status", text, 1 << 20));
  }
}
BENCHMARK(BM_ReadStatusFloor);

void BM_ReadMemoryCounters(benchmark::State& state) {
  qmo::sys::memory_counters m;
  for (auto _ : state) benchmark::DoNotOptimize(qmo::sys::read_memory_counters(m));
}
BENCHMARK(BM_ReadMemoryCounters);

}  // namespace

BENCHMARK_MAIN();
