// The report operation: a dump without stopping the process.
//
// On Windows other parts of the suite raise the report exceptions 0x60AA0004 (0x60AA0005 for a full
// dump) with a cause text, and the crash guard's vectored handler turns them into a dump. Here the
// raise is a direct call of report(). The process watcher writes its dumps through it, and the
// library's at-exit runner reports a failing action through it.
#pragma once
#include <cstdint>
#include <string_view>

#include "crashguard/crash_guard.h"

namespace qmo::crashguard {

inline constexpr uint32_t kReportUninstall = 0x60AA0003u;  // to an attached dumper service
inline constexpr uint32_t kReport = 0x60AA0004u;
inline constexpr uint32_t kReportFullDump = 0x60AA0005u;
// The process watcher's report: only the dumper service takes it (a dump with the cause as given),
// when it has accepted the process; otherwise nothing is done (2). Uncounted.
inline constexpr uint32_t kWatcherReportCode = 0xE06D7777u;

// Handles a report as the vectored handler handles the report exceptions: nothing happens unless
// the crash guard of this module is installed with the vectored handler (flag 0x100); the dumper
// service takes the report when it is attached; otherwise a counted dump is written (flags 1, or 3
// for kReportFullDump) with the cause "Cause: VectoredExceptionHandler", followed by " - Cause: " and
// the first 260 bytes of `cause` when it is not empty. `info` (may be null) are the registers to
// show; null takes those of the caller. Returns the dump result (2 when nothing was done). Never
// throws; safe to call from any thread, not from a signal handler.
int32_t report(uint32_t code, std::string_view cause, const exception_information* info = nullptr) noexcept;

}  // namespace qmo::crashguard
