// Import of .reg text against its size: parsing alone and parsing plus applying, for the three
// shapes that grow a file (long hex lists continued over many lines, many values, keys nested
// deeper). Each should be linear: the time per line stays flat as the file grows (Google Benchmark's
// complexity fit reports it). The nested shape stops at the registry's 512 levels.
//
// The databases live in a fresh folder below $PELBASE_BENCH_DIR (default /var/tmp).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "bench_root.h"
#include "sys/files/machine_root.h"
#include "sys/registry/reg_text.h"
#include "sys/registry/registry_store.h"
#include "sys/text/utf.h"

namespace {
using namespace qmo::sys::reg;

using pelbase_bench::BenchRoot;

constexpr const char* kHeader = "Windows Registry Editor Version 5.00\n\n";

// One REG_BINARY value whose list continues over `lines` lines.
std::string continued_list(int64_t lines) {
  std::string text = std::string(kHeader) + "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Bench]\n\"v\"=hex:00,\\\n";
  for (int64_t i = 0; i < lines; ++i) text += "  00,01,02,03,04,05,06,07,08,09,0a,0b,0c,0d,0e,0f,10,11,12,13,14,\\\n";
  return text + "  ff\n";
}

// `lines` values, 50 to a key.
std::string many_values(int64_t lines) {
  std::string text = kHeader;
  for (int64_t i = 0; i < lines; ++i) {
    if (i % 50 == 0) text += "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Bench\\k" + std::to_string(i / 50) + "]\n";
    text += "\"v" + std::to_string(i % 50) + "\"=\"text value\"\n";
  }
  return text;
}

// Keys nested `levels` deep, each with a value; the text itself grows with the square of the depth
// (every key line repeats its path), so the time per byte is the figure that must stay flat.
std::string nested_keys(int64_t levels) {
  std::string text = kHeader, key = "HKEY_LOCAL_MACHINE\\SOFTWARE";
  for (int64_t i = 1; i < levels; ++i) {
    key += "\\k";
    text += "[" + key + "]\n\"v\"=dword:00000001\n";
  }
  return text;
}

template <std::string (*Make)(int64_t)>
void BM_Parse(benchmark::State& state) {
  const std::string bytes = Make(state.range(0));
  std::u16string text;
  if (decode_text(bytes, text) != 0) state.SkipWithError("decode failed");
  for (auto _ : state) {
    std::vector<text_operation> ops;
    if (parse_text(text, ops) != 0) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(ops.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes.size()));
  state.SetComplexityN(static_cast<int64_t>(bytes.size()));
}

template <std::string (*Make)(int64_t)>
void BM_Import(benchmark::State& state) {
  BenchRoot root;
  const std::string bytes = Make(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    (void)delete_tree(hive::local_machine, u"SOFTWARE");
    state.ResumeTiming();
    if (import_bytes(bytes) != 0) state.SkipWithError("import failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes.size()));
  state.SetComplexityN(static_cast<int64_t>(bytes.size()));
}

BENCHMARK_TEMPLATE(BM_Parse, continued_list)->RangeMultiplier(4)->Range(1 << 10, 1 << 20)->Complexity();
BENCHMARK_TEMPLATE(BM_Import, continued_list)->RangeMultiplier(4)->Range(1 << 10, 1 << 16)->Complexity()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_Parse, many_values)->RangeMultiplier(4)->Range(1 << 10, 1 << 20)->Complexity();
BENCHMARK_TEMPLATE(BM_Import, many_values)->RangeMultiplier(4)->Range(1 << 10, 1 << 16)->Complexity()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_Import, nested_keys)->Arg(64)->Arg(128)->Arg(256)->Arg(512)->Complexity()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
