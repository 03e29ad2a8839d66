// Placeholder expansion: the per-call cost of a typical log-path template, with the data folder
// registered in a config store of its own (the folder lookup is cached after the first call).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "base/product.h"
#include "sys/files/machine_root.h"
#include "sys/registry/registry_store.h"

namespace {

class BenchRoot {
 public:
  BenchRoot() {
    char tmpl[] = "/tmp/expand_bench.XXXXXX";
    path_ = mkdtemp(tmpl);
    scope_ = std::make_unique<qmo::sys::ScopedMachineRoot>(path_);
    qmo::sys::reg::close_all();
  }
  ~BenchRoot() {
    qmo::sys::reg::close_all();
    scope_.reset();
    std::filesystem::remove_all(path_);
  }

 private:
  std::string path_;
  std::unique_ptr<qmo::sys::ScopedMachineRoot> scope_;
};

void BM_ExpandLogTemplate(benchmark::State& state) {
  BenchRoot root;
  setenv("USER", "bench", 0);
  const std::u16string key = qmo::product::registry_subkey(qmo::product::own_identity().product_id);
  if (qmo::sys::reg::write_value(qmo::sys::reg::hive::local_machine, key, u"DataFolder",
                                 qmo::sys::reg::value::sz(u"/var/lib/Norve Software/Norve")) != 0) {
    state.SkipWithError("cannot write the data folder");
    return;
  }
  const std::u16string_view text = u"%QmoDataDirectory%/log/%USER%-x.log";
  for (auto _ : state) benchmark::DoNotOptimize(qmo::product::expand_placeholders(text));
}
BENCHMARK(BM_ExpandLogTemplate);

void BM_ExpandEnvironmentOnly(benchmark::State& state) {
  setenv("USER", "bench", 0);
  const std::u16string_view text = u"/var/log/%USER%-x.log";
  for (auto _ : state) benchmark::DoNotOptimize(qmo::product::expand_environment(text));
}
BENCHMARK(BM_ExpandEnvironmentOnly);

}  // namespace

BENCHMARK_MAIN();
