// Costs of the password check (what one guess costs a defender, and an attacker holding the file)
// and the throughput of the string encodings.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "build_config.h"
#include "pelbase/password.h"
#include "pelbase/protect.h"
#include "qmoCmnBS/qmoCmnBS.h"
#include "settings/password_store.h"

namespace {

// A machine root of the benchmark's own, with an installation's data folder.
struct bench_root {
  bench_root() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "pelbase-bench-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) abort();
    path = tmpl;
    setenv("PELBASE_ROOT", path.c_str(), 1);
    std::filesystem::create_directories(path + "/var/lib/" PELBASE_COMPANY_NAME "/" PELBASE_PRODUCT_FOLDER);
    if (cmnbInit(false) != 0) abort();
  }
  ~bench_root() { std::filesystem::remove_all(path); }
  std::string path;
};

bench_root& root() {
  static bench_root r;
  return r;
}

// One basResPwdCheck of a wrong guess: the current digest and the legacy one, as the library does.
void BM_PasswordCheckWrongGuess(benchmark::State& state) {
  root();
  if (basResPwdOpen() != 0 || basResPwdSet(u"correct horse") != 0) abort();
  for (auto _ : state) benchmark::DoNotOptimize(basResPwdCheck(u"wrong guess"));
  basResPwdClose();
}
BENCHMARK(BM_PasswordCheckWrongGuess)->Unit(benchmark::kMillisecond)->UseRealTime();

// What one guess costs an attacker who holds a current-form hash: one slow digest.
void BM_CurrentDigestPerGuess(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(qmo::settings::current_password_hash(u"guess"));
}
BENCHMARK(BM_CurrentDigestPerGuess)->Unit(benchmark::kMillisecond);

// ... and one who holds a legacy-form hash (salted MD5).
void BM_LegacyDigestPerGuess(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(qmo::settings::legacy_password_hash(u"guess"));
}
BENCHMARK(BM_LegacyDigestPerGuess)->Unit(benchmark::kNanosecond);

void BM_StrEncode(benchmark::State& state) {
  const std::u16string text(static_cast<size_t>(state.range(0)), u'\u00e9');
  std::vector<char16_t> out(text.size() * 3 + 8);
  for (auto _ : state) {
    uint32_t cap = static_cast<uint32_t>(out.size());
    benchmark::DoNotOptimize(strEncode(out.data(), text.c_str(), &cap));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0) * 2);
}
BENCHMARK(BM_StrEncode)->Arg(16)->Arg(256)->Arg(4096)->Arg(64 << 10);

void BM_StrDecode(benchmark::State& state) {
  const std::u16string text(static_cast<size_t>(state.range(0)), u'\u00e9');
  std::vector<char16_t> encoded(text.size() * 3 + 8);
  uint32_t cap = static_cast<uint32_t>(encoded.size());
  if (strEncode(encoded.data(), text.c_str(), &cap) != 0) abort();
  std::vector<char16_t> out(text.size() + 1);
  for (auto _ : state) {
    uint32_t c = static_cast<uint32_t>(out.size());
    benchmark::DoNotOptimize(strDecode(out.data(), encoded.data(), &c));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0) * 2);
}
BENCHMARK(BM_StrDecode)->Arg(16)->Arg(256)->Arg(4096)->Arg(64 << 10);

// Protection includes reading the key file on every call.
void BM_StrCryptDecrypt(benchmark::State& state) {
  root();
  const std::u16string text(static_cast<size_t>(state.range(0)), u'x');
  std::vector<char16_t> prot(8192), out(text.size() + 1);
  for (auto _ : state) {
    uint32_t cap = static_cast<uint32_t>(prot.size());
    if (strCrypt(prot.data(), text.c_str(), &cap, nullptr, 0) != 0) abort();
    uint32_t c = static_cast<uint32_t>(out.size());
    if (strDecrypt(out.data(), prot.data(), &c, nullptr) != 0) abort();
  }
}
BENCHMARK(BM_StrCryptDecrypt)->Arg(32)->Arg(2028)->Unit(benchmark::kMicrosecond);

}  // namespace
BENCHMARK_MAIN();
