/*
 * Implements the crash guard interface over the shared crash engine and wires it into library
 * initialisation. CrashGuardModule counts installs in install_count_. The first install in a
 * process, found by the absence of the "CrashHandlerInstalled-<pid>" environment marker,
 * initialises the engine with the caller's flags and publishes this module's base address. A first
 * install from a module that finds the marker set initialises the engine without flags, for manual
 * dumps only. Uninstall tears down only on the last counted install, and removes the marker only
 * from the module it names. A static initialiser fills the library's crash-guard hooks and
 * registers the report and fatal hooks.
 */
#include <cstdio>
#include <gsl/narrow>
#include <string>

#include "base/boundary.h"
#include "base/exceptions.h"
#include "base/init_links.h"
#include "base/lifetime.h"
#include "base/log.h"
#include "base/text.h"
#include "crashguard/crash_guard.h"
#include "crashguard/engine.h"
#include "crashguard/report.h"
#include "pelbase/crash.h"
#include "pelbase/internal/host_interface.h"
#include "sys/crash/crash_signals.h"
#include "sys/process/debugger.h"
#include "sys/modules/dynamic_library.h"
#include "sys/process/environment.h"
#include "sys/modules/image_notes.h"
#include "sys/process/thread.h"

namespace qmo::crashguard {

namespace {

constexpr const char* kCategory = "crashguard";

void logs(int severity, std::string_view text) noexcept { log::write(severity, kCategory, text); }

// The base address of this module (the image that holds this code).
uintptr_t module_base() noexcept {
  // The address of this very function locates the image that holds it, so each module reports its
  // own base rather than the executable's.
  return reinterpret_cast<uintptr_t>(sys::image_base_of(reinterpret_cast<const void*>(&module_base)));
}

// The pid is part of the name, so a marker inherited through the environment by a child process
// never matches the child's own name.
std::string marker_name() { return "CrashHandlerInstalled-" + std::to_string(sys::current_process_id()); }

class CrashGuardModule final : public ICrashGuardModule {
 public:
  int32_t InstallSimple(const std::u16string& dump_folder, uint32_t flags, int32_t dump_limit) override {
    // An empty dumper folder is passed, leaving the engine to work without a given dumper folder.
    return Install(dump_folder, u"", flags, dump_limit);
  }

  int32_t Install(const std::u16string& dump_folder, const std::u16string& dumper_folder, uint32_t flags,
                  int32_t dump_limit) override {
    // No install is attempted while the process exits; the header documents kNoProcessName as
    // covering this case too.
    if (lifetime::exiting()) return kNoProcessName;
    auto& e = detail::engine();
    const auto marker = sys::environment_value(marker_name());
    if (marker) {
      // fetch_add returns the count before the increment, so a non-zero value means this module
      // installed already. The count still rises, so each later Uninstall pairs with one Install.
      const bool installed_before = install_count_.fetch_add(1) > 0;
      if (installed_before) {
        logs(log::progress, "Crash handler installed multiple times from this binary, ignoring additional install request");
        return kAlreadyResident;
      }
      logs(log::progress,
           "Crash handler is already resident in this process. Enabling only manual dumping from this binary.");
      // Flags are zeroed so no process-wide handler or hooks are set up by this module; both
      // success results are reported as kAlreadyResident, and other failures pass through
      // unchanged.
      const int32_t rc = e.initialise(dump_folder, dumper_folder, 0, dump_limit);
      return rc == kInstalled || rc == kInstalledInProcessOnly ? kAlreadyResident : rc;
    }
    // Only a successful initialise counts and sets the marker, so after a failed first install the
    // next attempt still takes this path.
    const int32_t rc = e.initialise(dump_folder, dumper_folder, flags, dump_limit);
    if (rc == kInstalled || rc == kInstalledInProcessOnly) {
      if (!sys::dl::is_main_image(reinterpret_cast<const void*>(&module_base)))
        logs(log::warning, "Installing crashguard from DLL instead of executable. Crashes in global destruction cannot be handled.");
      install_count_.fetch_add(1);
      (void)sys::set_environment_value(marker_name(), std::to_string(module_base()));
      logs(log::progress, "Crash handler installed successfully process-wide from module " + std::to_string(module_base()));
    }
    return rc;
  }

  bool Uninstall(const std::u16string&, const std::u16string&, uint32_t, int32_t) override {
    if (lifetime::exiting()) return false;
    // fetch_sub returns the count before the decrement, so only the call that takes it from 1 to 0
    // tears down. Example: two Installs from this module followed by one Uninstall take the count
    // from 2 to 1 and return true without touching the engine.
    if (install_count_.fetch_sub(1) != 1) return true;
    const auto marker = sys::environment_value(marker_name());
    if (!marker) {
      logs(log::error, "Calling Uninstall when crash handler is not installed.");
      return false;
    }
    // Only the module whose base address the marker holds removes the process-wide handler and the
    // marker.
    if (*marker == std::to_string(module_base())) {
      const bool ok = detail::engine().uninstall();
      (void)sys::remove_environment_value(marker_name());
      logs(ok ? log::progress : log::error, ok ? "CrashGuard uninstalled successfully" : "CrashGuard uninstallation failed.");
      return ok;
    }
    // This module only offered manual dumps: its engine goes, the resident handler stays.
    (void)detail::engine().uninstall();
    logs(log::success, "Uninstall from module " + std::to_string(module_base()) +
                           " ignored since CrashHandler was installed by module " + *marker);
    return true;
  }

  bool IsInstalled() override {
    // The calling thread is readied before the query, as for every other operation that may run on
    // a thread the program started.
    ready_this_thread();
    return detail::engine().installed();
  }
  void SetDumpFolder(const std::u16string& folder) override { detail::engine().set_dump_folder(folder); }
  void SetDumperPath(const std::u16string& path) override { detail::engine().set_dumper_path(path); }
  int32_t SetFullDumpFraction(int32_t fraction) override { return detail::engine().set_full_dump_fraction(fraction); }

  std::unique_ptr<CrashGuardCallback> OnDump(std::function<void()> callback) override {
    ready_this_thread();
    return std::make_unique<CrashGuardCallback>(detail::engine().after_dump.connect(std::move(callback)));
  }
  std::unique_ptr<CrashGuardCallback> OnCrash(std::function<void()> callback) override {
    ready_this_thread();
    return std::make_unique<CrashGuardCallback>(detail::engine().after_crash.connect(std::move(callback)));
  }

  int32_t WriteDumpInProcess(const exception_information* info, const char16_t* file_name, const char* cause) override {
    ready_this_thread();
    return detail::engine().write_dump_in_process(info, file_name, manual_cause(cause), kDumpManual);
  }
  int32_t WriteDumpExternal(const exception_information* info, const char16_t* file_name, const char* cause,
                            const char16_t* dumper_folder) override {
    ready_this_thread();
    return detail::engine().write_dump_external(info, file_name, manual_cause(cause), dumper_folder, kDumpManual);
  }

  [[noreturn]] void CrashNow() override {
    logs(log::warning, "User-initiated crash commencing");
    crash();
  }

  sys::thread_handle* CrashLater(int32_t delay_ms) override {
    // gsl::narrow throws for a negative delay; the accepted delay is packed into the thread's
    // context pointer, so nothing is allocated for it.
    const uint32_t delay = gsl::narrow<uint32_t>(delay_ms);
    sys::thread_handle* thread = nullptr;
    const uint32_t rc = sys::start_thread(
        [](void* context) -> uint32_t {
          // Unpacks the delay packed in by the caller; the lambda captures nothing, so it converts
          // to the plain function pointer start_thread takes.
          const auto ms = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(context));
          char line[64];
          std::snprintf(line, sizeof line, "User-initiated crash in %d ms", static_cast<int>(ms));
          logs(log::warning, line);
          sys::sleep_ms(ms);
          logs(log::warning, "User-initiated crash commencing");
          crash();
        },
        reinterpret_cast<void*>(static_cast<uintptr_t>(delay)), sys::thread_priority::normal, &thread);
    // A thread that could not be started is reported by throwing, so callers never receive a null
    // handle on success.
    if (rc != 0) throw exceptions::error(static_cast<int32_t>(rc), "Cannot start the crashing thread");
    return thread;
  }

  int32_t ControlWatcher(bool watch, uint32_t thread_id) override {
    ready_this_thread();
    const auto& hooks = detail::current_watcher_hooks();
    // With no watcher linked in, the control hook is null and the answer is 0.
    return hooks.control ? hooks.control(watch, thread_id) : 0;
  }

 private:
  // A thread the program started itself has no alternate signal stack, and an overflow of its
  // stack could not be handled: its first call of the crash guard gives it one.
  static void ready_this_thread() noexcept {
    // Only once the crash signal handlers are installed does an alternate stack help; the result
    // is ignored because a failure leaves the thread as it was.
    if (sys::crash_signals_installed()) (void)sys::prepare_thread_for_crashes();
  }

  static std::string manual_cause(const char* cause) {
    // Example: a cause of "low disk" gives "Cause: Manual dump - low disk"; a null or empty cause
    // gives only "Cause: Manual dump".
    std::string text = "Cause: Manual dump";
    if (cause && *cause) {
      text += " - ";
      text += cause;
    }
    return text;
  }

  // A write through a null pointer: the checks for undefined behaviour would stop it before the
  // fault that is wanted here.
  [[noreturn]] __attribute__((noinline, no_sanitize("undefined"))) static void crash() {
    *static_cast<volatile int*>(nullptr) = 0;
    // Reached only if the write did not fault, so the function still never returns.
    __builtin_trap();
  }

  // Counts this module's installs, including those answered kAlreadyResident; Uninstall decrements
  // it and tears down only at 1.
  std::atomic<int32_t> install_count_{0};
};

// The module is made on first use and never destroyed: crashes and reports during the at-exit
// actions still reach it.
constinit std::atomic<CrashGuardModule*> g_module_ptr{nullptr};

// The library's crash callback (library initialisation registers it); it carries the brand's flag.
// Released by the library's teardown, so nothing of it is left for exit.
constinit CrashGuardCallback* g_library_callback = nullptr;
// Written on each library install; the crash callback reads it at crash time to decide whether to
// print its debugger message.
constinit std::atomic<bool> g_library_callback_flag{true};
// Whether the library's installation counted (results 0, 1 and 2): only then does its teardown
// uninstall, so a failed installation never drives the count below zero.
constinit std::atomic<bool> g_library_installed{false};

void on_fatal_made(const exceptions::fatal&) noexcept {
  // One dump per thread at a time: making a fatal while a dump is written must not recurse.
  static thread_local bool busy = false;
  // The flag is per thread, so a fatal made on another thread is still reported while this one
  // writes.
  if (busy) return;
  busy = true;
  (void)report(kReport, {}, nullptr);
  busy = false;
}

void on_report(uint32_t code, const char* text, std::exception_ptr) noexcept {
  // kNotInstalled means no engine exists, so the text is not lost but logged as critical instead;
  // a null text is logged as empty.
  if (report(code, text ? text : "", nullptr) == kNotInstalled) {
    // No crash guard with the vectored handler: the report becomes a critical log entry, as
    // before one was installed.
    logs(log::critical, text ? text : "");
  }
}

}  // namespace

ICrashGuardModule& crash_guard_module() {
  // Fast path once a module exists; the pointer is never reset, so a loaded value stays valid for
  // the process's lifetime.
  if (CrashGuardModule* m = g_module_ptr.load()) return *m;
  auto* created = new CrashGuardModule();
  CrashGuardModule* expected = nullptr;
  // When two threads race, the loser deletes its own object and uses the winner's, which
  // compare_exchange_strong has written into expected.
  if (g_module_ptr.compare_exchange_strong(expected, created)) return *created;
  delete created;
  return *expected;
}

int32_t report(uint32_t code, std::string_view cause, const exception_information* info) noexcept {
  try {
    // engine_if_created does not create an engine, so a report before any install answers
    // kNotInstalled instead of building one.
    detail::CrashGuardEngine* e = detail::engine_if_created();
    if (!e) return kNotInstalled;
    return e->report(code, cause, info);
  } catch (...) {
    // Any exception from the engine is logged and becomes kInProcessFailed, keeping the noexcept
    // promise.
    log::write_current_exception(log::critical, kCategory, "Failed to write minidump");
    return kInProcessFailed;
  }
}

namespace {
// Library initialisation reaches the crash guard through its hooks.
[[maybe_unused]] const bool g_links_installed = [] {
  auto& ops = base::links::crash_guard();
  // The marker is read rather than the module state, so this answers for a handler installed by
  // any module of the process.
  ops.is_installed = [] { return sys::environment_value(marker_name()).has_value(); };
  ops.install = [](const std::u16string& dump_folder, uint32_t flags, uint32_t limit, bool callback_flag) {
    ICrashGuardModule& m = crash_guard_module();
    const int32_t rc = m.InstallSimple(dump_folder, flags, static_cast<int32_t>(limit));
    g_library_callback_flag.store(callback_flag);
    // Deleting the scoped connection disconnects the previous callback, so a repeated library
    // install leaves only one connected.
    delete g_library_callback;
    g_library_callback = m.OnCrash([] {
      if (g_library_callback_flag.load()) sys::debugger_output("Norve: the process crashed; a dump was written.\n");
    }).release();
    // kAlreadyResident counts as installed too, since Install raised install_count_ for it as
    // well.
    g_library_installed.store(rc == kInstalled || rc == kInstalledInProcessOnly || rc == kAlreadyResident);
    if (!g_library_installed.load()) {
      char line[96];
      std::snprintf(line, sizeof line, "Crash handler installation failed with %d", static_cast<int>(rc));
      logs(log::error, line);
    }
  };
  ops.uninstall = [] {
    delete g_library_callback;
    g_library_callback = nullptr;
    // exchange lets only one teardown uninstall per counted install, and none after a failed one.
    if (g_library_installed.exchange(false)) (void)crash_guard_module().Uninstall(u"", u"", 0, 0);
  };
  // Passes 1 as the full-dump fraction, the same value basGenerateExceptionReport sets for a full
  // dump.
  ops.use_full_dumps = [] { (void)crash_guard_module().SetFullDumpFraction(1); };
  ops.report_invalid_parameter = [] { (void)basGenerateExceptionReport(nullptr, false); };
  lifetime::set_report_handler(&on_report);
  exceptions::detail::set_fatal_hook(&on_fatal_made);
  return true;
}();
}  // namespace

}  // namespace qmo::crashguard

using namespace qmo;

PB_API int32_t basGenerateExceptionReport(const void* exception_information, bool full_dump) noexcept {
  return boundary::guard("basGenerateExceptionReport", [&] {
    crashguard::ICrashGuardModule& m = crashguard::crash_guard_module();
    const auto* info = static_cast<const crashguard::exception_information*>(exception_information);
    // A pointer whose magic does not match is dropped, so the dump is written as if no exception
    // information had been given.
    if (info && info->magic != sys::crash_context::kMagic) info = nullptr;
    if (!full_dump) return m.WriteDumpExternal(info, nullptr, nullptr, nullptr);
    // The fraction is set to 1 for this one write and then restored to the previous value that
    // SetFullDumpFraction returned.
    const int32_t previous = m.SetFullDumpFraction(1);
    const int32_t rc = m.WriteDumpExternal(info, nullptr, nullptr, nullptr);
    m.SetFullDumpFraction(previous);
    return rc;
  });
}

PB_API void pbhCrashNow(void) noexcept { crashguard::crash_guard_module().CrashNow(); }

PB_API int32_t pbhCrashLater(int32_t delay_ms) noexcept {
  return boundary::guard("pbhCrashLater", [&]() -> int32_t {
    // A negative delay is answered with 87 before CrashLater, so gsl::narrow never throws from
    // this call.
    if (delay_ms < 0) return 87;
    // The handle is closed at once; closing it does not stop the thread, which still crashes the
    // process after the delay.
    sys::close_thread(crashguard::crash_guard_module().CrashLater(delay_ms));
    return 0;
  });
}
