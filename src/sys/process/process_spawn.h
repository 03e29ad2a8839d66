// Starting a program as a process of its own.
//
// Differences from the Windows original: the program is found the Linux way (a name without "/" is
// looked up in PATH; there is no search of the program's or the current folder), and a child that is
// not waited for is handed to init at once, so it never lingers as a zombie of the calling process.
#pragma once
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

namespace qmo::sys {

// Runs argv[0] with the arguments argv[1...] and the environment of this process.
//   - The child leads a process group of its own (a console interrupt of ours does not reach it).
//   - It inherits no descriptor but standard input, output and error, an empty signal mask and the
//     default action for every signal.
//   - wait: returns when the child has ended; *exit_status (optional) receives its exit code, or
//     128 + the signal number when a signal ended it. Without wait the call returns as soon as the
//     program is running (and *exit_status is left alone).
// Returns 0 once the program was started, else a Windows code: 2 the program does not exist, 3 its
// folder does not exist (or a part of its path is not a folder), 5 it may not be executed (no
// permission, or it is a folder), 193 it is not a program this system can run, 87 argv is empty, an
// argument holds a zero byte or the program name is empty; other failures map through
// win_error_from_errno. Thread-safe.
[[nodiscard]] uint32_t run_process(const std::vector<std::string>& argv, bool wait, int* exit_status = nullptr);

// How run_captured runs a program.
struct capture_options {
  // Bytes of standard output kept; what comes after is read and dropped, so that a program that
  // writes more never blocks on a full pipe.
  size_t max_output = 4095;
  // Milliseconds until the program's whole process group is killed (negative: no limit).
  int64_t timeout_ms = -1;
  // Polled at least every 100 ms; when it turns true the process group is killed.
  const std::atomic<bool>* cancel = nullptr;
};

struct capture_result {
  std::string output;        // standard output, up to max_output bytes
  bool truncated = false;    // more output came than was kept
  bool timed_out = false;    // the time ran out and the process group was killed
  bool cancelled = false;    // the cancel flag was seen and the process group was killed
  int exit_status = -1;      // exit code, or 128 + signal number
};

// Runs argv[0] (found as run_process finds it) in a process group of its own, with standard input
// and standard error on /dev/null and standard output read into `result`, and waits for it, or for
// the time-out or the cancel flag, whichever comes first; then every process left in its group is
// killed, so nothing the program started outlives the call. Returns 0 once the program was started
// (how it ended is in `result`), else the code of run_process. Thread-safe.
[[nodiscard]] uint32_t run_captured(const std::vector<std::string>& argv, const capture_options& options,
                                    capture_result& result);

}  // namespace qmo::sys
