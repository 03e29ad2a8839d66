// The container reader takes files from the spool folder: any bytes must give a code or records
// that lie inside the file.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "submit/container.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path = "/tmp/container_fuzz." + std::to_string(getpid());
  FILE* f = fopen(path.c_str(), "wb");
  if (!f) return 0;
  fwrite(data, 1, size, f);
  fclose(f);
  qmo::submit::container c;
  if (qmo::submit::container::open(path, c) == 0) {
    for (const auto& r : c.records()) {
      if (r.offset + r.length > size) abort();
      (void)c.unscrambled(r);
    }
    (void)c.hash_matches();
  }
  return 0;
}
