// Cost of the formatting that windows and reports call most: byte counts (basFormatNumber), and the
// elision of a path to a width with a real font.
#include <benchmark/benchmark.h>

#include <string>

#include "lang/format_strings.h"
#include "pelbase/format.h"

namespace {

namespace fmt = qmo::lang::fmt;

std::u16string cache[5];
bool table_load(uint32_t id, std::u16string& text) {
  static const char16_t* const kUnits[] = {u"B", u"KB", u"MB", u"GB", u"TB"};
  if (id < 120 || id > 124) return false;
  text = kUnits[id - 120];
  return true;
}
bool cached(size_t i, std::u16string& label) {
  label = cache[i];
  return !label.empty();
}
void store(size_t i, const std::u16string& label) { cache[i] = label; }

// With the labels of a loaded language, served from the unit-label cache after the first call.
void BM_FormatNumberCachedLabels(benchmark::State& state) {
  fmt::scoped_string_source source({table_load, nullptr, nullptr, nullptr, cached, store});
  char16_t out[64];
  int64_t value = 1;
  for (auto _ : state) {
    benchmark::DoNotOptimize(basFormatNumber(value, out, 64));
    value = value * 7 + 1023;
    if (value > (int64_t{1} << 50)) value = 1;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FormatNumberCachedLabels);

// Without a language: every call looks the label up and falls back to the built-in one.
void BM_FormatNumberNoLanguage(benchmark::State& state) {
  char16_t out[64];
  for (auto _ : state) benchmark::DoNotOptimize(basFormatNumber(1536, out, 64));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FormatNumberNoLanguage);

void BM_FitFileNameWithFont(benchmark::State& state) {
  pb_measure_context* font = basCreateFontMeasureContext(nullptr, 13);
  if (font == nullptr) {
    state.SkipWithError("the default font is not installed");
    return;
  }
  const std::u16string path = u"/home/user/Documents/Projects/2024/Quarterly reports/Final/summary-of-results.pdf";
  for (auto _ : state) {
    std::u16string copy = path;
    benchmark::DoNotOptimize(basDoFitFileName(font, copy.data(), 200));
  }
  state.SetItemsProcessed(state.iterations());
  basFreeMeasureContext(font);
}
BENCHMARK(BM_FitFileNameWithFont);

}  // namespace
BENCHMARK_MAIN();
