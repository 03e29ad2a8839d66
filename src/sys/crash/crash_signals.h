// Crash signals: the Linux stand-in for the process-wide unhandled-exception filter.
//
// install_crash_signals puts one handler on SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP and
// SIGSYS (SA_SIGINFO | SA_ONSTACK), keeping the handlers that were there before. When a crash signal
// arrives the handler fills a crash_context (sys/crash/core_dump.h) in static storage, calls the
// callback given at installation, and then hands the signal on: to the previous handler when there
// was one, else to the default action (the process ends with that signal, a core of the kernel's
// included when the system keeps them).
//
// What the handler guarantees:
//   - It allocates nothing and takes no lock; the callback must keep to async-signal-safe calls too.
//   - A crash inside the handler or the callback on the same thread ends in the default action at
//     once (never a hang, never a second callback).
//   - While one thread is in the callback, another thread that crashes waits for it to finish
//     (the process must not die under a dump being written), then goes on the same way.
//
// Alternate stacks: signals are delivered on the thread's alternate stack when it has one, so that a
// stack overflow can still be handled. The installing thread and every thread started through
// sys/process/thread.h get one; other threads get one at their first exported call of the library
// or crash guard operation (both call prepare_thread_for_crashes), or may call it themselves. A
// thread without one runs the handler on its own stack, which serves every crash but an overflow.
#pragma once
#include <cstdint>

#include "sys/crash/core_dump.h"

namespace qmo::sys {

// Runs inside the signal handler. `context` lives in static storage until the handler returns.
using crash_callback = void (*)(crash_context& context) noexcept;

// 0; 1247 when the handlers are installed already; else the code of the sigaction failure (the
// handlers set so far are put back).
[[nodiscard]] uint32_t install_crash_signals(crash_callback callback) noexcept;
// Puts back the handlers that were there before installation (unless someone replaced ours since,
// whose handler then stays). False when nothing was installed.
bool uninstall_crash_signals() noexcept;
[[nodiscard]] bool crash_signals_installed() noexcept;

// Gives the calling thread an alternate signal stack when it has none (freed when the thread ends).
// 0 or the code of the failure.
uint32_t prepare_thread_for_crashes() noexcept;

// Ends the process with SIGALRM after `seconds` unless it ends before: for code run from a crash
// handler that might wait on a lock the crash left taken. Async-signal-safe.
void arm_crash_watchdog(unsigned seconds) noexcept;

// Signals an event descriptor that this process inherited (an eventfd; any other kind of descriptor
// is left alone). True when it was signalled.
[[nodiscard]] bool signal_inherited_event(int fd) noexcept;

// Blocks the calling thread for good (the party that was signalled ends the process).
[[noreturn]] void wait_forever() noexcept;

// Ends the process at once by `signal` with its default action (a crash signal: the process ends
// as the kernel ends a crashed process, with that signal as its status), without handing the
// signal to an earlier handler. Async-signal-safe.
[[noreturn]] void end_process_by_signal(int signal) noexcept;

// Whether the system is going down, as far as a crashing process can tell without asking anyone:
// "<root>/run/nologin" exists (the service manager makes it when it stops the user sessions, and a
// scheduled shutdown some minutes before; it also exists early in a boot) or
// "<root>/run/systemd/shutdown/scheduled" does. `root` is the machine root without a trailing "/"
// ("" for "/"), prepared by the caller. Async-signal-safe.
[[nodiscard]] bool system_shutting_down(const char* root) noexcept;

// The signals handled, for callers that want to name them.
[[nodiscard]] const char* crash_signal_name(int signal) noexcept;

}  // namespace qmo::sys
