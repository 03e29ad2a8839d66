// Limits on the dump folder, so that a program that crashes in a loop cannot fill the disk: a rate
// limit per program and a cap on the folder's total size, the oldest dumps going first.
//
// Dumps are the folder's files whose names begin with "unp" and end in ".mdmp" or ".dmp". The rate
// of each program is kept in a small file of the folder, ".dumprate-<program>" (the times of its last
// dumps), read and written under an exclusive lock, so that processes of one program share it.
//
// Both functions are async-signal-safe (system calls and fixed buffers only): a crash handler calls
// them.
#pragma once
#include <cstdint>

namespace qmo::sys {

inline constexpr uint32_t kMaxDumpRate = 64;  // most dumps per hour that can be allowed

// Whether `program` may write one more dump into `folder` now, at most `per_hour` in any hour (0:
// no limit; values above kMaxDumpRate count as kMaxDumpRate). When it may, the dump is counted.
// A rate file that cannot be opened or locked does not stop a dump.
[[nodiscard]] bool take_dump_slot(const char* folder, const char* program, uint32_t per_hour,
                                  uint64_t now_seconds) noexcept;

// Removes the oldest dumps of `folder` until their total size is at most `cap_bytes` (0: no cap),
// each with its readable report ("<dump>.txt", which is not counted).
// The dump named `keep` (a file name in the folder, may be null) is never removed, even when it
// alone exceeds the cap. Dumps being written under a temporary name ("unp...dmp.XXXXXX.tmp",
// "unp...dmp.partial") count towards the cap; those not written to for a minute were abandoned by
// a killed writer and are removed first, cap or none. The number of files removed.
uint32_t enforce_dump_cap(const char* folder, uint64_t cap_bytes, const char* keep) noexcept;

}  // namespace qmo::sys
