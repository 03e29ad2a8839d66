// Config store figures: warm reads from one process, single writes, and two processes writing at
// once. "registry_bench --writer <prefix> <count>" is the child mode that the two-writer benchmark
// starts twice (the store's C++ interface is not exported from libpelbase.so, so the writer lives
// here rather than in a separate tool).
//
// The databases live in a fresh folder below $PELBASE_BENCH_DIR (default /var/tmp), which should be
// on a real disk: every commit waits for its fsync.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>

#include "bench_root.h"
#include "sys/files/machine_root.h"
#include "sys/registry/registry_store.h"

extern char** environ;

namespace {
using namespace qmo::sys::reg;

using pelbase_bench::BenchRoot;

constexpr std::u16string_view kKey = u"SOFTWARE\\Norve Software\\Norve";

void BM_WarmRead(benchmark::State& state) {
  BenchRoot root;
  for (int i = 0; i < 100; ++i)
    if (write_value(hive::local_machine, kKey, u"Value" + std::u16string(1, char16_t(u'A' + i % 26)),
                    value::sz(u"/opt/norve")))
      state.SkipWithError("write failed");
  if (write_value(hive::local_machine, kKey, u"ProgramFolder", value::sz(u"/opt/norve")))
    state.SkipWithError("write failed");
  value out;
  for (auto _ : state) {
    uint32_t rc = read_value(hive::local_machine, kKey, u"ProgramFolder", out);
    benchmark::DoNotOptimize(rc);
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_WarmRead);

// The three lookups of the program folder when only the 32-bit view has it.
void BM_WarmReadThreeViews(benchmark::State& state) {
  BenchRoot root;
  if (write_value(hive::local_machine, kKey, u"ProgramFolder", value::sz(u"/opt/norve"), view::wow64_32))
    state.SkipWithError("write failed");
  value out;
  for (auto _ : state) {
    uint32_t rc = read_value(hive::local_machine, kKey, u"ProgramFolder", out);
    if (rc) rc = read_value(hive::local_machine, kKey, u"ProgramFolder", out, view::wow64_64);
    if (rc) rc = read_value(hive::local_machine, kKey, u"ProgramFolder", out, view::wow64_32);
    benchmark::DoNotOptimize(rc);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_WarmReadThreeViews);

void BM_Write(benchmark::State& state) {
  BenchRoot root;
  uint32_t n = 0;
  for (auto _ : state) {
    if (write_value(hive::local_machine, kKey, u"Counter", value::dword(++n))) state.SkipWithError("write failed");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Write)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_WriteInTransaction(benchmark::State& state) {
  BenchRoot root;
  uint32_t n = 0;
  for (auto _ : state) {
    transaction t(hive::local_machine);
    for (int i = 0; i < 100; ++i)
      if (write_value(hive::local_machine, kKey, u"Counter", value::dword(++n))) state.SkipWithError("write failed");
    if (t.commit()) state.SkipWithError("commit failed");
  }
  state.SetItemsProcessed(state.iterations() * 100);
}
BENCHMARK(BM_WriteInTransaction)->Unit(benchmark::kMillisecond)->UseRealTime();

// Two processes each write state.range(0) distinct values (each in a key of its own) at the same
// time; items per second is the combined rate of both.
void BM_TwoProcessWriters(benchmark::State& state) {
  const std::string count = std::to_string(state.range(0));
  char self[4096];
  ssize_t len = readlink("/proc/self/exe", self, sizeof self - 1);
  if (len <= 0) return state.SkipWithError("no /proc/self/exe");
  self[len] = 0;
  for (auto _ : state) {
    state.PauseTiming();
    BenchRoot root;
    // The database exists before the clock starts, so file creation is not measured.
    if (create_key(hive::local_machine, u"SOFTWARE")) state.SkipWithError("setup failed");
    close_all();
    state.ResumeTiming();
    pid_t pids[2];
    const char* prefixes[2] = {"a", "b"};
    for (int i = 0; i < 2; ++i) {
      char* argv[] = {self, const_cast<char*>("--writer"), const_cast<char*>(prefixes[i]),
                      const_cast<char*>(count.c_str()), nullptr};
      if (posix_spawn(&pids[i], self, nullptr, nullptr, argv, environ) != 0) state.SkipWithError("spawn failed");
    }
    for (pid_t pid : pids) {
      int status = 0;
      waitpid(pid, &status, 0);
      if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) state.SkipWithError("writer failed");
    }
    state.PauseTiming();
    std::vector<named_value> vals;
    std::vector<std::u16string> keys;
    if (enum_subkeys(hive::local_machine, u"SOFTWARE\\Shared", keys) || keys.size() != 2 * size_t(state.range(0)))
      state.SkipWithError("values were lost");
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * 2 * state.range(0));
}
BENCHMARK(BM_TwoProcessWriters)->Arg(500)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

int writer_main(const char* prefix, int count) {
  std::u16string p(prefix, prefix + strlen(prefix));
  for (int i = 0; i < count; ++i) {
    std::string n = std::to_string(i);
    std::u16string name = p + std::u16string(n.begin(), n.end());
    if (write_value(hive::local_machine, u"SOFTWARE\\Shared\\" + name, u"v", value::dword(uint32_t(i)))) return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--writer") == 0) return writer_main(argv[2], std::atoi(argv[3]));
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
