// Settings reads by property path, the settings module obtained fresh for each read, from a warm
// 100-key settings file; and the same read right after another process's write.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "base/settings_access.h"
#include "qmoCmnBS/qmoCmnBS.h"
#include "sys/files/ini_file.h"

namespace {

namespace store = qmo::settings_access;

// A machine root of its own with a 100-key settings file.
struct bench_root {
  std::string root;
  std::string file;
  bench_root() {
    char tmpl[] = "/tmp/pelbase-settings-bench-XXXXXX";
    root = mkdtemp(tmpl);
    setenv("PELBASE_ROOT", root.c_str(), 1);
    cmnbInit(false);
    cmnbFree(0);
    std::string data = root + "/var/lib/Norve Software/Norve";
    std::filesystem::create_directories(data);
    file = data + "/norve5.ini";
    std::ofstream out(file);
    out << "[Common]\n";
    for (int i = 0; i < 100; ++i) out << "Key" << i << "=" << i << "\n";
  }
  ~bench_root() { std::filesystem::remove_all(root); }
};

bench_root& fixture() {
  static bench_root r;
  return r;
}

void BM_ReadIntByPropertyPath(benchmark::State& state) {
  fixture();
  qmo::settings::NorvePropertyPath path(store::settings, u"Common", u"Key57");
  if (qmo::settings::read_int(path, -1) != 57) state.SkipWithError("wrong value");
  for (auto _ : state) benchmark::DoNotOptimize(qmo::settings::read_int(path, -1));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReadIntByPropertyPath)->ThreadRange(1, 2)->UseRealTime();

// The floor for the thread counts above: work of a similar size that shares nothing between threads
// (a copy and a hash of a path-sized text). On this machine's processors two threads of it show the
// best total that two threads of reads could reach in the same run.
void BM_UnsharedWorkFloor(benchmark::State& state) {
  const std::u16string text = u"avcfg://settings/Common/Key57";
  for (auto _ : state) {
    std::u16string copy = text;
    benchmark::DoNotOptimize(std::hash<std::u16string>{}(copy));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_UnsharedWorkFloor)->ThreadRange(1, 2)->UseRealTime();

void BM_ReadIntBuildingThePathEachTime(benchmark::State& state) {
  fixture();
  for (auto _ : state) benchmark::DoNotOptimize(qmo::settings::read_common_int(u"Key57", -1));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReadIntBuildingThePathEachTime);

// A write by another process (a forked child writing through the INI facility), then the read that
// must see it: the figure is write plus fresh read, checked each time.
void BM_ReadAfterAnotherProcessWrites(benchmark::State& state) {
  bench_root& r = fixture();
  qmo::settings::NorvePropertyPath path(store::settings, u"Common", u"Key1");
  int value = 0;
  for (auto _ : state) {
    ++value;
    pid_t child = fork();
    if (child == 0) {
      std::u16string v;
      for (char c : std::to_string(value)) v.push_back(static_cast<char16_t>(c));
      _exit(qmo::sys::ini::write_string(r.file, u"Common", u"Key1", v) == 0 ? 0 : 1);
    }
    int status = 0;
    waitpid(child, &status, 0);
    if (qmo::settings::read_int(path, -1) != value) {
      state.SkipWithError("the write of the other process was not seen");
      break;
    }
  }
}
BENCHMARK(BM_ReadAfterAnotherProcessWrites)->Iterations(50)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
