// Shared fixtures for the tests: a machine root of its own, and child processes.
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "sys/files/machine_root.h"

namespace qmo::test {

// A fresh machine root in a temporary folder, set as PELBASE_ROOT for the object's life and removed
// afterwards. Cached store connections are closed on both ends, so no test sees another's root.
class TempRoot {
 public:
  TempRoot();
  ~TempRoot();
  TempRoot(const TempRoot&) = delete;
  TempRoot& operator=(const TempRoot&) = delete;

  const std::string& path() const { return path_; }
  // Path below the root: path("/var/lib") -> "<root>/var/lib".
  std::string path(const std::string& absolute) const { return path_ + absolute; }

  // Writes a file (creating its folders) below the root.
  void write_file(const std::string& absolute, const std::string& content) const;

 private:
  std::string path_;
  std::unique_ptr<qmo::sys::ScopedMachineRoot> scope_;
};

// Runs fn in a forked child and returns its exit status (the exit code, or 128 + signal number).
// The child never returns into the test framework.
int run_in_child(const std::function<int()>& fn);

// Runs a program with arguments and returns its exit status; its standard output goes to *out when
// given.
int run_program(const std::vector<std::string>& argv, std::string* out = nullptr);

// Folder of the built binaries (PELBASE_TEST_BIN, else the folder of the running test).
std::string bin_dir();

std::string read_file(const std::string& path);

// Child entry points of cross-process tests. Register one with
//   QMO_TEST_CHILD(writer) { ... return exit_code; }   // argc/argv hold the arguments after the name
// and start it with child_command("writer", {args...}) through run_program, or spawn it yourself.
using child_entry = int (*)(int argc, char** argv);
bool register_child_entry(const char* name, child_entry fn);
int run_child_entry(const char* name, int argc, char** argv);
// argv for re-running this test binary as the named child.
std::vector<std::string> child_command(const std::string& name, const std::vector<std::string>& args = {});

}  // namespace qmo::test

#define QMO_TEST_CHILD(name)                                                                       \
  static int qmo_test_child_##name(int argc, char** argv);                                          \
  [[maybe_unused]] static const bool qmo_test_child_registered_##name =                             \
      ::qmo::test::register_child_entry(#name, &qmo_test_child_##name);                             \
  static int qmo_test_child_##name([[maybe_unused]] int argc, [[maybe_unused]] char** argv)

namespace qmo::test {

// Waits until pred() holds, checking every millisecond, for at most `limit`; whether it came to hold.
// Tests wait for a condition this way instead of sleeping a fixed time, so a fast build does not
// outrun them and a slow one (sanitizers, a loaded machine) does not fail them.
template <typename Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace qmo::test
