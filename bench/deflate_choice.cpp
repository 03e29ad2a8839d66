// Which deflate for the package writer: zlib level 5/6 (chunks with the previous 32 KiB as
// dictionary), libdeflate levels 4-6 (independent chunks) and ISA-L levels 1-3 (chunks with
// dictionary), all in 1 MiB chunks as the writer cuts them; compressed size and time per library.
// Not part of the build (ISA-L is not a dependency of the product); by hand:
//   apt-get install libdeflate-dev libisal-dev
//   g++ -O2 -std=c++20 bench/deflate_choice.cpp -o /tmp/deflate_choice -lz -ldeflate -lisal
//   /tmp/deflate_choice CORPUS/app00.log CORPUS/app01.log CORPUS/app02.log
#include <zlib.h>
#include <libdeflate.h>
#include <isa-l/igzip_lib.h>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>
using clk = std::chrono::steady_clock;
int main(int argc, char** argv) {
  std::string data;
  for (int i = 1; i < argc; ++i) { std::ifstream f(argv[i], std::ios::binary); std::stringstream ss; ss << f.rdbuf(); data += ss.str(); }
  const size_t C = 1 << 20;
  std::vector<unsigned char> out(C * 2);
  for (int lvl : {5, 6}) {
    auto t0 = clk::now(); size_t total = 0;
    for (size_t off = 0; off < data.size(); off += C) {
      z_stream s{}; deflateInit2(&s, lvl, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
      if (off) deflateSetDictionary(&s, (const Bytef*)data.data() + off - 32768, 32768);
      size_t n = std::min(C, data.size() - off);
      s.next_in = (Bytef*)data.data() + off; s.avail_in = n; s.next_out = out.data(); s.avail_out = out.size();
      deflate(&s, Z_SYNC_FLUSH); total += out.size() - s.avail_out; deflateEnd(&s);
    }
    printf("zlib %d: %zu  %.3fs\n", lvl, total, std::chrono::duration<double>(clk::now() - t0).count());
  }
  for (int lvl : {4, 5, 6}) {
    auto t0 = clk::now(); size_t total = 0;
    auto* c = libdeflate_alloc_compressor(lvl);
    for (size_t off = 0; off < data.size(); off += C) {
      size_t n = std::min(C, data.size() - off);
      total += libdeflate_deflate_compress(c, data.data() + off, n, out.data(), out.size());
    }
    libdeflate_free_compressor(c);
    printf("libdeflate %d: %zu  %.3fs\n", lvl, total, std::chrono::duration<double>(clk::now() - t0).count());
  }
  for (int lvl : {1, 2, 3}) {
    auto t0 = clk::now(); size_t total = 0;
    std::vector<uint8_t> lb(lvl==1? ISAL_DEF_LVL1_DEFAULT : lvl==2 ? ISAL_DEF_LVL2_DEFAULT : ISAL_DEF_LVL3_DEFAULT);
    for (size_t off = 0; off < data.size(); off += C) {
      isal_zstream s; isal_deflate_init(&s); s.level = lvl; s.level_buf = lb.data(); s.level_buf_size = lb.size();
      s.flush = SYNC_FLUSH; s.end_of_stream = 0;
      if (off) isal_deflate_set_dict(&s, (uint8_t*)data.data() + off - 32768, 32768);
      size_t n = std::min(C, data.size() - off);
      s.next_in = (uint8_t*)data.data() + off; s.avail_in = n; s.next_out = out.data(); s.avail_out = out.size();
      int rc = isal_deflate(&s); if (rc) printf("rc %d\n", rc); total += out.size() - s.avail_out;
    }
    printf("isal %d: %zu  %.3fs\n", lvl, total, std::chrono::duration<double>(clk::now() - t0).count());
  }
}
