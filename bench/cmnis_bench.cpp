// Costs of the common digest library: the scrambler runs over every submitted file, the password
// digest once per password check.
#include <benchmark/benchmark.h>

#include <vector>

#include "qmoCmnIS.h"

namespace {

void BM_CyphSimpleCode(benchmark::State& state) {
  std::vector<uint8_t> data(static_cast<size_t>(state.range(0)), 0x5a);
  for (auto _ : state) {
    // The same buffer goes in on every iteration without being refilled; ClobberMemory below keeps
    // its writes from being optimised away.
    cyphSimpleCode(data.data(), static_cast<uint32_t>(data.size()), 0);
    benchmark::DoNotOptimize(data.data());
    benchmark::ClobberMemory();
  }
  // Throughput is iterations times the buffer size; for example, 1,000 iterations at 64 KiB report
  // 65,536,000 bytes.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
// The two sizes are 65,536 and 4,194,304 bytes.
BENCHMARK(BM_CyphSimpleCode)->Arg(64 << 10)->Arg(4 << 20);

void BM_Sha256(benchmark::State& state) {
  std::vector<uint8_t> data(static_cast<size_t>(state.range(0)), 0x5a);
  uint8_t out[32];
  for (auto _ : state) {
    sha256GenerateHash(data.data(), static_cast<uint32_t>(data.size()), out);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Sha256)->Arg(64 << 10);

void BM_MdaGenerate(benchmark::State& state) {
  const char16_t password[] = u"correct horse battery staple";
  uint8_t out[16];
  for (auto _ : state) {
    // sizeof counts bytes including the terminator: 28 characters plus one, times two, gives 58.
    mdaGenerate(password, sizeof password, out);
    benchmark::DoNotOptimize(out);
  }
}
// The timing is per call in milliseconds, with no byte count.
BENCHMARK(BM_MdaGenerate)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
