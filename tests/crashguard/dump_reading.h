// What the crash guard's tests share: children that crash or hang under the sanitizers, the dumps
// they leave, and gdb to read them.
#pragma once
#include <elf.h>
#include <gtest/gtest.h>
#include <sys/procfs.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "common/test_support.h"
#include "sys/crash/core_dump.h"

namespace qmo::test {

// The crashing children are built with the sanitizers like everything else. The address
// sanitizer's own handlers for the crash signals (and its alternate stack) would run before ours
// and end the process with their report, so the children are told to leave those signals alone:
// the crash guard is then the first handler, as in a product build.
inline const char* const kChildSanitizerOptions =
    "ASAN_OPTIONS=detect_leaks=0:handle_segv=0:handle_sigbus=0:handle_sigill=0:handle_sigfpe=0:handle_abort=0:"
    "use_sigaltstack=0:abort_on_error=0:intercept_tls_get_addr=0";

struct ChildRun {
  int status = -1;
  std::string out;
};

// Runs a command with standard error merged into the output.
inline ChildRun run_merged(std::vector<std::string> argv) {
  std::vector<std::string> sh{"/bin/sh", "-c", "\"$0\" \"$@\" 2>&1"};
  sh.insert(sh.end(), argv.begin(), argv.end());
  ChildRun r;
  r.status = run_program(sh, &r.out);
  return r;
}

// The dumps of a folder (names beginning with "unp"; not their readable reports, "<dump>.txt"),
// sorted.
inline std::vector<std::string> dumps_in(const std::string& folder) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(folder)) {
    const std::string name = e.path().filename().string();
    if (name.rfind("unp", 0) == 0 && !name.ends_with(".txt")) out.push_back(e.path().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// gdb in batch mode on a program and a dump.
inline std::string gdb(const std::string& program, const std::string& core, const std::vector<std::string>& commands) {
  std::vector<std::string> argv{"gdb", "-batch", "-nx", "-ex", "set debuginfod enabled off"};
  for (const auto& c : commands) {
    argv.push_back("-ex");
    argv.push_back(c);
  }
  argv.push_back(program);
  argv.push_back(core);
  return run_merged(argv).out;
}

inline std::string comment_of(const std::string& core) {
  std::string text;
  EXPECT_EQ(qmo::sys::read_core_comment(core, text), 0u) << core;
  return text;
}

// The process a core was written of, from its NT_PRPSINFO note; 0 when the file has none.
inline int core_pid(const std::string& core) {
  const std::string bytes = read_file(core);
  Elf64_Ehdr eh;
  if (bytes.size() < sizeof eh) return 0;
  std::memcpy(&eh, bytes.data(), sizeof eh);
  for (size_t i = 0; i < eh.e_phnum; ++i) {
    Elf64_Phdr ph;
    const size_t at = eh.e_phoff + i * sizeof ph;
    if (at + sizeof ph > bytes.size()) return 0;
    std::memcpy(&ph, bytes.data() + at, sizeof ph);
    if (ph.p_type != PT_NOTE || ph.p_offset + ph.p_filesz > bytes.size()) continue;
    for (size_t n = ph.p_offset; n + sizeof(Elf64_Nhdr) <= ph.p_offset + ph.p_filesz;) {
      Elf64_Nhdr nh;
      std::memcpy(&nh, bytes.data() + n, sizeof nh);
      const size_t desc = n + sizeof nh + ((nh.n_namesz + 3) & ~3u);
      if (nh.n_type == NT_PRPSINFO && nh.n_descsz >= sizeof(prpsinfo_t) && desc + sizeof(prpsinfo_t) <= bytes.size()) {
        prpsinfo_t info;
        std::memcpy(&info, bytes.data() + desc, sizeof info);
        return info.pr_pid;
      }
      n = desc + ((nh.n_descsz + 3) & ~3u);
    }
  }
  return 0;
}

}  // namespace qmo::test
