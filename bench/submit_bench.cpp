// Submission cost against its floor.
//
// BM_Submit32MB submits a 32,000,000-byte file that sits in the page cache; BM_Floor32MB does the
// least any submission of it must do: the SHA-256 of the file and a copy of it into the spool's file
// system, flushed to disk. The ratio of the two is the figure to watch; BM_PublishedFloor32MB adds
// what publishing the copy safely costs (rename and folder flush), as the container pays it.
// BM_Submit4KiB gives containers per second for small samples.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/text.h"
#include "pelbase/submit.h"
#include "qmoCmnIS/qmoCmnIS.h"
#include "sys/files/machine_root.h"

namespace fs = std::filesystem;

namespace {

struct Sandbox {
  Sandbox() {
    char tmpl[] = "/var/tmp/pelbase-bench-XXXXXX";
    root = mkdtemp(tmpl);
    scope = std::make_unique<qmo::sys::ScopedMachineRoot>(root);
    spool = root + "/var/lib/Norve Software/Norve/spool/suspic";
    fs::create_directories(spool);
    fs::create_directories(root + "/opt/Norve Software/Norve");
    sample = root + "/sample.bin";
    std::string block(1 << 20, '\0');
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 2654435761u >> 13);
    std::ofstream out(sample, std::ios::binary);
    for (int i = 0; i < 30; ++i) out.write(block.data(), static_cast<std::streamsize>(block.size()));
    out.write(block.data(), 32000000 - 30 * (1 << 20));
  }
  ~Sandbox() {
    scope.reset();
    fs::remove_all(root);
  }
  void empty_spool() {
    for (const auto& e : fs::directory_iterator(spool)) fs::remove(e.path());
  }
  std::string root, spool, sample;
  std::unique_ptr<qmo::sys::ScopedMachineRoot> scope;
};

Sandbox& sandbox() {
  static Sandbox s;
  return s;
}

void BM_Submit32MB(benchmark::State& state) {
  const std::u16string path = qmo::to_wide(sandbox().sample);
  PB_SUBMIT_REQUEST request{};
  request.path = path.c_str();
  for (auto _ : state) {
    if (basSubmitFile(&request, nullptr, 1, 0, nullptr, 0, nullptr, nullptr, 0) != 0) state.SkipWithError("submit failed");
    state.PauseTiming();
    sandbox().empty_spool();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * 32000000);
}
BENCHMARK(BM_Submit32MB)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

// What any submission must do at least: hash the sample, copy it to the spool and flush the copy.
// The copy goes to target, which is created (exclusive_create: it must not exist yet).
void hash_and_copy(benchmark::State& state, const std::string& target, bool exclusive_create) {
  std::vector<char> buf(1 << 16);
  int in = open(sandbox().sample.c_str(), O_RDONLY);
  QIS_SHA256_CTX ctx;
  sha256Init(&ctx);
  ssize_t n;
  while ((n = read(in, buf.data(), buf.size())) > 0) sha256Update(&ctx, buf.data(), static_cast<uint32_t>(n));
  uint8_t digest[32];
  sha256Final(&ctx, digest);
  lseek(in, 0, SEEK_SET);
  int out = open(target.c_str(), O_WRONLY | O_CREAT | (exclusive_create ? O_EXCL : O_TRUNC), 0644);
  while ((n = read(in, buf.data(), buf.size())) > 0) {
    if (write(out, buf.data(), static_cast<size_t>(n)) != n) state.SkipWithError("write failed");
  }
  fsync(out);
  close(out);
  close(in);
  benchmark::DoNotOptimize(digest);
}

void BM_Floor32MB(benchmark::State& state) {
  for (auto _ : state) {
    hash_and_copy(state, sandbox().spool + "/copy.bin", false);
    state.PauseTiming();
    sandbox().empty_spool();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * 32000000);
}
BENCHMARK(BM_Floor32MB)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

// The floor of a container that readers may take as soon as it has its name: BM_Floor32MB written
// under a temporary name, flushed, renamed and the folder flushed, so that a crash leaves either
// nothing or the whole file under the final name. The folder's flush is a second journal commit that
// BM_Floor32MB does not pay.
void BM_PublishedFloor32MB(benchmark::State& state) {
  for (auto _ : state) {
    const std::string temporary = sandbox().spool + "/copy.bin.tmp";
    hash_and_copy(state, temporary, true);
    if (rename(temporary.c_str(), (sandbox().spool + "/copy.bin").c_str()) != 0) state.SkipWithError("rename failed");
    int folder = open(sandbox().spool.c_str(), O_RDONLY | O_DIRECTORY);
    fsync(folder);
    close(folder);
    state.PauseTiming();
    sandbox().empty_spool();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * 32000000);
}
BENCHMARK(BM_PublishedFloor32MB)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

void BM_Submit4KiB(benchmark::State& state) {
  std::string content(4096, 'x');
  PB_SUBMIT_REQUEST request{};
  request.data = reinterpret_cast<const uint8_t*>(content.data());
  request.size = content.size();
  int64_t n = 0;
  for (auto _ : state) {
    if (basSubmitFile(&request, nullptr, 1, 0, nullptr, 0, nullptr, nullptr, 0) != 0) state.SkipWithError("submit failed");
    if (++n % 1000 == 0) {
      state.PauseTiming();
      sandbox().empty_spool();
      state.ResumeTiming();
    }
  }
  state.SetItemsProcessed(state.iterations());
  sandbox().empty_spool();
}
BENCHMARK(BM_Submit4KiB)->UseRealTime()->MinTime(2);

}  // namespace

BENCHMARK_MAIN();
