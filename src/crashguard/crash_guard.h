// The crash guard: makes sure that a crash anywhere in a process of the suite leaves a dump in the
// dump folder, and offers manual dumps to code that wants one without crashing.
//
// Every module (shared object) that carries this code has its own CrashGuardModule; the first one
// to install becomes the process's handler and publishes its base address in the environment
// variable "CrashHandlerInstalled-<pid>"; the others only offer manual dumps. Dumps are ELF core
// files (sys/crash/core_dump.h) written by the dumper program vuDivo, in-process by a child of this
// process, or by the dumper service when it has accepted the process.
//
// On Linux the unhandled-exception filter is a handler of the crash signals
// (sys/crash/crash_signals.h) and the vectored handler's decisions are direct calls: the report
// operation (report.h) for the report exceptions 0x60AA0004/0x60AA0005, and a hook run when a
// qmo::exceptions::fatal is made.
//
// Thread-safety: every operation may be called from any thread; dumps are written one at a time
// (a second request while one runs answers 8 at once).
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <boost/signals2/connection.hpp>

#include "sys/crash/core_dump.h"

namespace qmo::sys {
struct thread_handle;
}

namespace qmo::crashguard {

// The exception information of a dump: the registers and signal of the moment, in this process.
using exception_information = sys::crash_context;

// Installation flags.
inline constexpr uint32_t kInstallGlobalHandler = 0x1;
inline constexpr uint32_t kWatcherFlagA = 0x4;
inline constexpr uint32_t kWatcherFlagB = 0x10;
inline constexpr uint32_t kRegisterWithService = 0x20;
inline constexpr uint32_t kInstallVectoredHandler = 0x100;
inline constexpr uint32_t kNoErrorDialogs = 0x200;

// Install results.
enum install_result : int32_t {
  kInstalled = 0,              // external dumping available, or the dumper service attached
  kInstalledInProcessOnly = 1, // only in-process dumping available
  kAlreadyResident = 2,        // a handler is resident already, or this module installed already
  kNoDumpFolder = 3,
  kHooksFailed = 5,
  kNoProcessName = 6,          // or the process is exiting
};

// Dump results (any other value is the dumper program's exit code).
enum dump_result : int32_t {
  kDumpWritten = 0,
  kNotInstalled = 2,
  kNoDumperPath = 4,
  kDumpFileNotCreated = 5,
  kInProcessFailed = 6,
  kDumperNotRun = 7,
  kDumpRefused = 8,            // limit reached, already dumped, another dump in progress, rate limit
  kKernelDumpUnsupported = 9,
};

// Dump request flags.
inline constexpr uint32_t kDumpManual = 1;
inline constexpr uint32_t kDumpFull = 2;

// A callback registration: the callback is disconnected when this object is destroyed.
using CrashGuardCallback = boost::signals2::scoped_connection;

class ICrashGuardModule {
 public:
  virtual ~ICrashGuardModule() = default;
  virtual int32_t InstallSimple(const std::u16string& dump_folder, uint32_t flags, int32_t dump_limit) = 0;
  virtual int32_t Install(const std::u16string& dump_folder, const std::u16string& dumper_folder, uint32_t flags,
                          int32_t dump_limit) = 0;
  virtual bool Uninstall(const std::u16string& dump_folder, const std::u16string& dumper_folder, uint32_t flags,
                         int32_t dump_limit) = 0;
  virtual bool IsInstalled() = 0;
  virtual void SetDumpFolder(const std::u16string& folder) = 0;
  // A file, or a folder that holds vuDivo.
  virtual void SetDumperPath(const std::u16string& path) = 0;
  // The previous fraction.
  virtual int32_t SetFullDumpFraction(int32_t fraction) = 0;
  virtual std::unique_ptr<CrashGuardCallback> OnDump(std::function<void()> callback) = 0;
  virtual std::unique_ptr<CrashGuardCallback> OnCrash(std::function<void()> callback) = 0;
  // Manual dumps ("Cause: Manual dump[ - <cause>]"), each by its own way only: no fallback, no limit,
  // no duplicate check. Null arguments are allowed; a null file name makes the usual name.
  virtual int32_t WriteDumpInProcess(const exception_information* info, const char16_t* file_name,
                                     const char* cause) = 0;
  virtual int32_t WriteDumpExternal(const exception_information* info, const char16_t* file_name, const char* cause,
                                    const char16_t* dumper_folder) = 0;
  [[noreturn]] virtual void CrashNow() = 0;
  // Starts a thread that crashes after the delay; its handle (the caller closes it with
  // sys::close_thread). Throws gsl::narrowing_error for a negative delay.
  virtual sys::thread_handle* CrashLater(int32_t delay_ms) = 0;
  // Forwarded to the process watcher of this process; 0 when none runs.
  virtual int32_t ControlWatcher(bool watch, uint32_t thread_id) = 0;
};

// This module's crash guard (created on first use, never destroyed before the process ends).
ICrashGuardModule& crash_guard_module();

// The process watcher is built on top of the crash guard. Installation starts it through these
// hooks when flags 0x4 or 0x10 ask for it; while no watcher is linked in, those flags do nothing.
struct watcher_hooks {
  // Starts the watcher with the flags and the installing thread's id; throws error(4317, "Already
  // running") when one runs already.
  void (*start)(uint32_t flags, uint32_t thread_id) = nullptr;
  // Whether a watcher started by another module runs in this process (the named-object registry).
  bool (*running_elsewhere)() = nullptr;
  int32_t (*control)(bool watch, uint32_t thread_id) = nullptr;
  // Signals the watcher's stop event and joins its thread.
  void (*stop)() = nullptr;
};
void set_watcher_hooks(const watcher_hooks& hooks) noexcept;

}  // namespace qmo::crashguard
