// The process watcher: a background thread, started by the crash guard's installation (flags 0x4
// resource checks, 0x10 hang check of the installing GUI thread), that looks at the process every
// 30 seconds and reports what a crash would not reveal: a suspected memory leak, sustained high
// processor load, too many threads or descriptors, and watched threads that made no progress.
//
// Reports are the watcher report (code 0xE06D7777) passed to the crash guard's report operation
// with the kind's parameters in its cause text: the dumper service takes it when it has accepted
// the process, otherwise it only counts. The two hang-like findings (a hung watched thread, a
// processor-bound process that spends more time in the kernel than in user mode) also ask the crash
// guard for its kernel dump, which on Linux is a dump of this process with every thread. Each kind
// is reported at most once per process.
//
// One watcher runs per process; a crash guard of another module finds it in the process-wide
// named-object registry under "qmo::crashguard::ProcessWatcher::Singleton::v1".
//
// The checks read their counters and clocks through watcher_sources and act through
// watcher_actions, so that tests drive many cycles with made-up counters and a fake clock; the
// registry bookkeeping of the options key goes to the config store itself.
#pragma once
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "sys/crash/process_counters.h"

namespace qmo::crashguard {

class IProcessWatcher {
 public:
  virtual ~IProcessWatcher() = default;
  // With watch true, adds the thread (0: the calling thread) to the watched threads unless it is
  // there; with watch false, removes it. Returns 0.
  virtual int32_t Control(bool watch, uint32_t thread_id) = 0;
};

// The watcher of this process, created on first use and kept until the process ends.
IProcessWatcher& process_watcher();

namespace detail {

// The kinds of report, as bits of the reported set.
enum watch_kind : uint32_t {
  kMemory = 0x1,
  kCpu = 0x2,
  kThreads = 0x4,
  kHandles = 0x8,
  kHungThread = 0x10,
  kGuiHang = 0x20,
};

// What the checks read. Each reader answers false when its counter cannot be read; the check that
// needs it then skips the cycle.
class watcher_sources {
 public:
  virtual ~watcher_sources() = default;
  virtual uint32_t processors() = 0;
  // A millisecond tick that stops while the machine is suspended.
  virtual uint64_t tick_ms() = 0;
  // The machine's time spent suspended since boot (ms): it grows by the length of each suspend.
  virtual uint64_t suspended_ms() = 0;
  // The current time as a Windows file time (100 ns since 1601), for the registry bookkeeping.
  virtual uint64_t file_time() = 0;
  virtual bool memory(sys::memory_counters& out) = 0;
  virtual bool processor_times(sys::processor_times& out) = 0;
  virtual bool thread_count(uint32_t& out) = 0;
  virtual bool handle_count(uint32_t& out) = 0;
  // Whether a checker of handle use is loaded that wants the handles report.
  virtual bool handle_checker_loaded() = 0;
  // false when the thread is gone.
  virtual bool thread_times(uint32_t thread_id, sys::thread_times& out) = 0;
  // The time the executable's disk spent busy since boot (ms); false when it has none.
  virtual bool disk_busy_ms(uint64_t& out) = 0;
  // Whether the thread's active window stopped answering.
  virtual bool gui_thread_hung(uint32_t thread_id) = 0;
};

// What the checks do with a finding.
class watcher_actions {
 public:
  virtual ~watcher_actions() = default;
  // The watcher report of a kind with its parameters (1, 2 or 4 numbers).
  virtual void report(watch_kind kind, const uint64_t* parameters, size_t count) = 0;
  // The crash guard's kernel dump: its dump result.
  virtual int32_t kernel_dump(std::string_view cause) = 0;
  // A dump of the process by the dumper program, or in-process: the dump result.
  virtual int32_t dump_process(bool by_program, const char* cause) = 0;
};

// The Linux sources and the crash guard's actions.
std::unique_ptr<watcher_sources> make_system_sources(const std::string& executable_path);
std::unique_ptr<watcher_actions> make_crash_guard_actions();

// A watched thread.
struct watched_thread {
  uint64_t registered_tick = 0;
  int64_t start_ticks = -1;  // -1 until first seen
  uint64_t last_measure = 0;
  uint32_t no_progress = 0;
};

// The checks and their counters. One object per process keeps the reported set, so a kind that
// was reported is not reported again after the watcher restarts. Not thread-safe except for the
// watched-thread table, which any thread may change through watch().
class WatcherEngine {
 public:
  // `executable_name` names the options key.
  WatcherEngine(std::unique_ptr<watcher_sources> sources, std::unique_ptr<watcher_actions> actions,
                std::u16string executable_name);

  // What the thread does once when it starts: counts the processors, logs "Process monitoring
  // installed." and, unless `expire_setting` is false, expires_stack_trace_setting().
  void start(uint32_t flags, uint32_t gui_thread, bool expire_setting = true);
  // Switches the stack-trace database setting off when it was switched on more than 48 hours ago.
  // The config store failing to answer skips it.
  void expire_stack_trace_setting();
  // One cycle of the checks that the flags ask for. When `stop` is given and becomes true, the
  // cycle ends before its next check: the thread is being stopped, and the next start begins its
  // counters afresh anyway.
  void cycle(const std::atomic<bool>* stop = nullptr);

  void watch(bool add, uint32_t thread_id);
  [[nodiscard]] bool watched(uint32_t thread_id) const;
  [[nodiscard]] uint32_t reported() const noexcept { return reported_; }
  // How often each kind was reported in this process.
  [[nodiscard]] uint32_t report_count(watch_kind kind) const noexcept;
  [[nodiscard]] const std::u16string& options_key() const noexcept { return options_key_; }

 private:
  void check_gui();
  void check_memory();
  // Reads the processor times; true when a previous cycle's times make a difference to look at.
  bool read_times();
  void check_cpu();
  void check_threads_and_handles();
  void check_hung_threads();
  void track_suspends();
  void raise(watch_kind kind, const uint64_t* parameters, size_t count);
  void switch_stack_traces_on();

  std::unique_ptr<watcher_sources> sources_;
  std::unique_ptr<watcher_actions> actions_;
  std::u16string options_key_;

  uint32_t flags_ = 0;
  uint32_t gui_thread_ = 0;
  uint32_t processors_ = 1;
  uint32_t reported_ = 0;
  uint32_t counts_[6] = {};

  uint32_t memory_count_ = 0;
  uint32_t cpu_count_ = 0;
  uint64_t cpu_start_tick_ = 0;
  uint32_t thread_excess_ = 0;
  uint32_t handle_excess_ = 0;

  bool times_ok_ = false;
  bool have_times_ = false;
  sys::processor_times times_{}, previous_times_{};
  bool disk_ok_ = false;
  bool have_disk_ = false;
  uint64_t disk_busy_ = 0, previous_disk_busy_ = 0;
  uint64_t tick_ = 0, previous_tick_ = 0;
  bool have_tick_ = false;

  uint64_t suspended_ = 0;
  bool have_suspended_ = false;
  uint64_t last_wake_ = 0, last_sleep_ = 0;
  bool woke_ = false;

  mutable std::mutex threads_lock_;
  std::map<uint32_t, watched_thread> threads_;
};

// Owns the thread, its stop event and the engine of this process.
class ProcessWatcherController {
 public:
  ProcessWatcherController();
  ~ProcessWatcherController();
  // Starts the thread; error(4317, "Already running") when it runs.
  void start(uint32_t flags, uint32_t gui_thread);
  // Signals the stop event and joins the thread (does nothing on the watcher thread itself).
  void stop();
  [[nodiscard]] bool running() const;
  int32_t control(bool watch, uint32_t thread_id);
  // For tests of the whole watcher: the wait between cycles (30000 ms) and the engine's parts. Set
  // them before start.
  void set_interval_ms(uint32_t ms);
  void set_parts(std::unique_ptr<watcher_sources> sources, std::unique_ptr<watcher_actions> actions);
  WatcherEngine& engine();

 private:
  struct state;
  std::unique_ptr<state> state_;
};

ProcessWatcherController& controller();

}  // namespace detail
}  // namespace qmo::crashguard
