// A machine root of its own for one benchmark, removed afterwards. The databases live in a fresh
// folder below $PELBASE_BENCH_DIR (default /var/tmp), which should be on a real disk: every commit
// waits for its fsync.
#pragma once
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "sys/registry/registry_store.h"

namespace pelbase_bench {

class BenchRoot {
 public:
  BenchRoot() {
    const char* base = getenv("PELBASE_BENCH_DIR");
    std::string tmpl = std::string(base && *base ? base : "/var/tmp") + "/pelbase-bench-XXXXXX";
    if (!mkdtemp(tmpl.data())) abort();
    path_ = tmpl;
    qmo::sys::reg::close_all();
    setenv("PELBASE_ROOT", path_.c_str(), 1);
  }
  ~BenchRoot() {
    qmo::sys::reg::close_all();
    unsetenv("PELBASE_ROOT");
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  BenchRoot(const BenchRoot&) = delete;
  BenchRoot& operator=(const BenchRoot&) = delete;

 private:
  std::string path_;
};

}  // namespace pelbase_bench
