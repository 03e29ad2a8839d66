// Language switch and error-text costs, on an installation in a temporary machine root with the
// built language modules (run from the bench build: build/bench/bin/lang_bench).
#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <cstdlib>
#include <string>

#include "lang/language_state.h"
#include "pelbase/lang.h"
#include "qmoCmnBS/qmoCmnBS.h"
#include "sys/files/ini_file.h"
#include "sys/text/utf.h"

namespace fs = std::filesystem;

namespace {
struct installation {
  installation() {
    // A machine root of its own, left for the system's temporary-file clean-up.
    char root[] = "/tmp/lang_bench.XXXXXX";
    if (!mkdtemp(root)) std::abort();
    setenv("PELBASE_ROOT", root, 1);
    const std::string bin = fs::read_symlink("/proc/self/exe").parent_path().string();
    (void)cmnbInit(false);
    const std::string program = qmo::sys::utf16_to_utf8(fsGetNorveProgramPath());
    const std::string data = qmo::sys::utf16_to_utf8(fsGetNorveDataPath());
    fs::create_directories(data);
    for (const char* id : {"1033", "1031"}) {
      fs::create_directories(program + "/" + id);
      fs::copy_file(bin + "/lang/" + id + "/Base.so", program + "/" + id + "/Base.so",
                    fs::copy_options::overwrite_existing);
    }
    settings_file = data + "/norve5.ini";
  }
  void choose(const char16_t* id) const { (void)qmo::sys::ini::write_string(settings_file, u"Languages", u"Engine", id); }
  std::string settings_file;
};

installation& setup() {
  static installation* i = new installation;
  return *i;
}

// One basReinitLanguage between two languages, setting read included; locales untouched (flag 4)
// so that the figure is the module load.
void BM_ReinitLanguage(benchmark::State& state) {
  auto& inst = setup();
  bool german = false;
  for (auto _ : state) {
    state.PauseTiming();
    inst.choose(german ? u"1031" : u"1033");
    german = !german;
    state.ResumeTiming();
    benchmark::DoNotOptimize(basReinitLanguage(PB_LANG_NO_LOCALE));
  }
}
BENCHMARK(BM_ReinitLanguage)->Unit(benchmark::kMicrosecond);

void BM_ReinitLanguageWithLocale(benchmark::State& state) {
  auto& inst = setup();
  inst.choose(u"1031");
  for (auto _ : state) benchmark::DoNotOptimize(basReinitLanguage(0));
}
BENCHMARK(BM_ReinitLanguageWithLocale)->Unit(benchmark::kMicrosecond);

void BM_GetErrorString(benchmark::State& state) {
  auto& inst = setup();
  inst.choose(u"1033");
  (void)basReinitLanguage(PB_LANG_NO_LOCALE);
  const uint32_t code = static_cast<uint32_t>(state.range(0));
  char16_t buf[512];
  for (auto _ : state) benchmark::DoNotOptimize(basGetErrorString(code, buf, 512));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GetErrorString)->Arg(2)->Arg(42000)->Arg(0x7FFF6000)->Arg(0x80046100);
}  // namespace

BENCHMARK_MAIN();
