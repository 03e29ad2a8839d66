// The process watcher's view of a Linux process, and what its findings do through the crash guard.
#include <cstdio>
#include <string>

#include "base/log.h"
#include "crashguard/crash_guard.h"
#include "crashguard/engine.h"
#include "crashguard/process_watcher.h"
#include "crashguard/report.h"
#include "sys/sync/clock.h"
#include "sys/crash/dump_process.h"
#include "sys/machine/machine_report.h"
#include "sys/crash/process_counters.h"

namespace qmo::crashguard::detail {

namespace {

// Each reader forwards to a sys call and counts a zero result as success; the disk of the
// executable is looked up once in the constructor and reused by disk_busy_ms.
class system_sources final : public watcher_sources {
 public:
  explicit system_sources(const std::string& executable_path) {
    // The disk is found once: the executable does not move while it runs.
    has_disk_ = !executable_path.empty() && sys::disk_of(executable_path, disk_) == 0;
  }
  uint32_t processors() override { return sys::processor_count(); }
  // Converts the monotonic nanosecond clock to whole milliseconds, truncating: 2 500 000 999 ns
  // gives 2500.
  uint64_t tick_ms() override { return sys::monotonic_ns() / 1000000ull; }
  uint64_t suspended_ms() override { return sys::suspended_ms(); }
  uint64_t file_time() override { return sys::now_file_time(); }
  bool memory(sys::memory_counters& out) override { return sys::read_memory_counters(out) == 0; }
  bool processor_times(sys::processor_times& out) override { return sys::read_processor_times(out) == 0; }
  bool thread_count(uint32_t& out) override { return sys::count_threads(out) == 0; }
  bool handle_count(uint32_t& out) override { return sys::count_descriptors(out) == 0; }
  // The handles report is for a handle checker loaded into the process; Linux programs load none.
  bool handle_checker_loaded() override { return false; }
  bool thread_times(uint32_t thread_id, sys::thread_times& out) override {
    return sys::read_thread_times(static_cast<int>(thread_id), out) == 0;
  }
  // Without a disk found at construction this answers false without touching the system, so the
  // check that needs disk time skips its cycle.
  bool disk_busy_ms(uint64_t& out) override { return has_disk_ && sys::disk_busy_ms(disk_, out) == 0; }
  // The library draws no windows on Linux: there is no window whose hang it could ask about.
  bool gui_thread_hung(uint32_t) override { return false; }

 private:
  std::string disk_;
  bool has_disk_ = false;
};

// Turns a finding into a logged warning and a watcher report, and routes dump requests to the
// crash guard.
class crash_guard_actions final : public watcher_actions {
 public:
  void report(watch_kind kind, const uint64_t* parameters, size_t count) override {
    // Builds the cause text from the kind's label and its named parameters: kCpu with {3, 90000}
    // gives "Process watcher report: CPU (high load cycles 3, high load ms 90000)". Any kind other
    // than the first four, kGuiHang included, takes the "hung thread" label and row.
    std::string cause = "Process watcher report: ";
    cause += kind == kMemory ? "memory" : kind == kCpu ? "CPU" : kind == kThreads ? "threads"
           : kind == kHandles ? "handles" : "hung thread";
    static const char* const names[][4] = {
        {"private usage", "working set", "", ""},
        {"high load cycles", "high load ms", "", ""},
        {"thread count", "threshold", "", ""},
        {"handle count", "", "", ""},
        {"thread id", "tick count", "last wake ms", "last sleep ms"},
    };
    const int row = kind == kMemory ? 0 : kind == kCpu ? 1 : kind == kThreads ? 2 : kind == kHandles ? 3 : 4;
    // At most four parameters are shown, one per name slot of the row; a parameter beyond the
    // row's names still prints with an empty label.
    for (size_t i = 0; i < count && i < 4; ++i) {
      cause += i == 0 ? " (" : ", ";
      cause += names[row][i];
      cause += ' ';
      cause += std::to_string(parameters[i]);
    }
    // The parenthesis is closed only when a parameter opened it, so a report without parameters
    // ends right after the label.
    if (count) cause += ')';
    // The warning is logged whatever happens to the report; report's result is dropped because the
    // dumper service may decline it and nothing else depends on it.
    log::write(log::warning, "crashguard", cause);
    (void)crashguard::report(kWatcherReportCode, cause, nullptr);
  }

  int32_t kernel_dump(std::string_view cause) override {
    // The kernel dump is asked only of an engine that already exists; without one, kNotInstalled
    // is returned and no engine is created.
    CrashGuardEngine* e = engine_if_created();
    return e ? e->write_kernel_dump(cause) : kNotInstalled;
  }

  int32_t dump_process(bool by_program, const char* cause) override {
    ICrashGuardModule& m = crash_guard_module();
    // by_program picks the dump written by the separate dumper program over the one written inside
    // this process; either way the module's dump result is returned.
    return by_program ? m.WriteDumpExternal(nullptr, nullptr, cause, nullptr) : m.WriteDumpInProcess(nullptr, nullptr, cause);
  }
};

}  // namespace

std::unique_ptr<watcher_sources> make_system_sources(const std::string& executable_path) {
  return std::make_unique<system_sources>(executable_path);
}

std::unique_ptr<watcher_actions> make_crash_guard_actions() { return std::make_unique<crash_guard_actions>(); }

}  // namespace qmo::crashguard::detail
