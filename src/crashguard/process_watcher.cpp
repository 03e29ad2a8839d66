/*
 * Watches this process from a background thread and reports memory growth, sustained CPU use, too
 * many threads or handles, watched threads that stop progressing and a hung GUI thread.
 * WatcherEngine runs one round of checks per cycle, reading everything through watcher_sources and
 * reporting through watcher_actions. Each kind is reported once, since raise() sets its bit in
 * reported_ and the cycle skips checks whose bit is set. ProcessWatcherController owns the thread
 * that calls cycle() every interval until stopped, and builds the engine lazily from injected
 * parts or system ones. One watcher per process is shared through a named process_storage object,
 * and set_watcher_hooks hands its start, control and stop to the crash guard at static
 * initialisation.
 */
#include "crashguard/process_watcher.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <optional>
#include <thread>
#include <vector>

#include "base/boundary.h"
#include "base/exceptions.h"
#include "base/lifetime.h"
#include "base/log.h"
#include "base/named_objects.h"
#include "base/text.h"
#include "crashguard/crash_guard.h"
#include "pelbase/crash.h"
#include "sys/modules/dynamic_library.h"
#include "sys/registry/registry_store.h"
#include "sys/process/thread.h"

namespace qmo::crashguard::detail {

namespace {

constexpr const char* kCategory = "crashguard";
// The executable's name is appended to this base, so the settings read and written below are per
// program.
constexpr char16_t kOptionsKeyBase[] = u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Image File Execution Options\\";
constexpr uint32_t kStackTraceFlag = 0x1000;
constexpr uint64_t kStackTraceExpiry = 1728000000000ull;     // 48 hours in file-time units
constexpr uint64_t kStackTraceRenewal = 0xB0051C88000ull;    // 14 days
constexpr uint64_t kPrivateUsageLimit = 0x60000000ull;
constexpr uint64_t kWorkingSetLimit = 0x7FFFFFFull;
constexpr uint32_t kMemoryCycles = 11;
constexpr uint32_t kCpuCycles = 100;
constexpr uint64_t kCpuDurationMs = 10800000;
constexpr uint32_t kNoProgressCycles = 3;
constexpr uint64_t kSinceWakeMs = 60001;
constexpr uint64_t kSuspendNoiseMs = 1000;
constexpr uint32_t kDefaultIntervalMs = 30000;
constexpr uint32_t kExitPriority = 301001;

// Messages longer than the buffer are cut to 511 characters by snprintf.
template <typename... Args>
void logf(int severity, const char* format, Args... args) noexcept {
  char buf[512];
  std::snprintf(buf, sizeof buf, format, args...);
  log::write(severity, kCategory, std::string_view(buf));
}

// Maps the bit-flag kinds to counts_ slots; a value outside the listed kinds shares slot 0 with
// memory.
int kind_index(watch_kind kind) noexcept {
  switch (kind) {
    case kMemory: return 0;
    case kCpu: return 1;
    case kThreads: return 2;
    case kHandles: return 3;
    case kHungThread: return 4;
    case kGuiHang: return 5;
  }
  return 0;
}

// A failed read gives nullopt, so callers can tell a missing value from a zero.
std::optional<uint32_t> read_dword(const std::u16string& key, std::u16string_view name) {
  sys::reg::value v;
  if (sys::reg::read_value(sys::reg::hive::local_machine, key, name, v) != 0) return std::nullopt;
  return v.dword_value();
}

// The stored time is taken whatever its type, as long as it holds exactly 8 bytes.
std::optional<uint64_t> read_file_time(const std::u16string& key) {
  sys::reg::value v;
  if (sys::reg::read_value(sys::reg::hive::local_machine, key, u"CrashGuardUms", v) != 0 || v.data.size() != 8)
    return std::nullopt;
  uint64_t t = 0;
  // The bytes are read little-endian, so data {0x10, 0x20, 0, 0, 0, 0, 0, 0} gives 0x2010.
  for (int i = 7; i >= 0; --i) t = (t << 8) | v.data[static_cast<size_t>(i)];
  return t;
}

}  // namespace

WatcherEngine::WatcherEngine(std::unique_ptr<watcher_sources> sources, std::unique_ptr<watcher_actions> actions,
                             std::u16string executable_name)
    : sources_(std::move(sources)), actions_(std::move(actions)),
      options_key_(std::u16string(kOptionsKeyBase) + executable_name) {}

// Called on the watcher thread. The processor count is kept at least 1, because check_cpu divides
// by it and the thread limit is derived from it.
void WatcherEngine::start(uint32_t flags, uint32_t gui_thread, bool expire_setting) {
  flags_ = flags;
  gui_thread_ = gui_thread;
  processors_ = sources_->processors();
  if (processors_ == 0) processors_ = 1;
  // Counters start afresh with each thread; what was reported stays reported.
  memory_count_ = cpu_count_ = thread_excess_ = handle_excess_ = 0;
  have_times_ = have_disk_ = have_tick_ = have_suspended_ = woke_ = false;
  log::write(log::success, kCategory, "Process monitoring installed.");
  // The controller passes false because it has already done this on the calling thread.
  if (expire_setting) expire_stack_trace_setting();
}

void WatcherEngine::expire_stack_trace_setting() {
  try {
    const auto since = read_file_time(options_key_);
    const auto global = read_dword(options_key_, u"GlobalFlag");
    // The bit is cleared only when it is set and the stamp lies more than 48 hours in the past.
    // Other GlobalFlag bits are kept. Deleting the stamp means a later switch_stack_traces_on
    // reads 0 for it and is not held back by the renewal period.
    if (since && global && (*global & kStackTraceFlag) && sources_->file_time() > *since &&
        sources_->file_time() - *since > kStackTraceExpiry) {
      (void)sys::reg::write_value(sys::reg::hive::local_machine, options_key_, u"GlobalFlag",
                                  sys::reg::value::dword(*global & ~kStackTraceFlag));
      (void)sys::reg::delete_value(sys::reg::hive::local_machine, options_key_, u"CrashGuardUms");
    }
  } catch (const std::exception&) {
    // A config store that cannot be read skips the bookkeeping; the checks go on.
  }
}

// Adding an id that is already watched keeps its entry and registered_tick. That tick tells
// check_hung_threads whether an entry was re-registered while it worked on a copy.
void WatcherEngine::watch(bool add, uint32_t thread_id) {
  std::lock_guard<std::mutex> guard(threads_lock_);
  if (add) {
    if (!threads_.count(thread_id)) threads_[thread_id].registered_tick = sources_->tick_ms();
  } else {
    threads_.erase(thread_id);
  }
}

bool WatcherEngine::watched(uint32_t thread_id) const {
  std::lock_guard<std::mutex> guard(threads_lock_);
  return threads_.count(thread_id) != 0;
}

uint32_t WatcherEngine::report_count(watch_kind kind) const noexcept { return counts_[kind_index(kind)]; }

// Setting the bit in reported_ makes cycle() and the thread and handle checks skip this kind from
// then on.
void WatcherEngine::raise(watch_kind kind, const uint64_t* parameters, size_t count) {
  reported_ |= kind;
  ++counts_[kind_index(kind)];
  actions_->report(kind, parameters, count);
}

// The order matters. The tick and suspend tracking come first because the checks use them. The
// previous disk and tick values are advanced only after the checks, so that each check sees the
// delta since the last cycle.
void WatcherEngine::cycle(const std::atomic<bool>* stop) {
  // Each check reads the system's counters, which takes a while; a stop that comes meanwhile should
  // not have to wait for the rest (a short-lived program frees the library right after the first
  // cycle began).
  const auto stopping = [stop] { return stop && stop->load(std::memory_order_relaxed); };
  tick_ = sources_->tick_ms();
  track_suspends();
  if ((flags_ & kWatcherFlagB) && !(reported_ & kGuiHang)) check_gui();
  if (flags_ & kWatcherFlagA) {
    if (stopping()) return;
    times_ok_ = read_times();
    uint64_t busy = 0;
    const bool have_disk = sources_->disk_busy_ms(busy);
    // Disk data counts only when this reading and the previous one both succeeded, a previous tick
    // exists and the counter did not go backwards. Only then is the delta used in
    // check_hung_threads valid.
    disk_ok_ = have_disk && have_disk_ && have_tick_ && busy >= previous_disk_busy_;
    disk_busy_ = busy;
    if (stopping()) return;
    if (!(reported_ & kMemory)) check_memory();
    if (stopping()) return;
    if (!(reported_ & kCpu)) check_cpu();
    if (stopping()) return;
    check_threads_and_handles();
    if (stopping()) return;
    if (!(reported_ & kHungThread)) check_hung_threads();
    // A cycle cut short by a stop returns before here and leaves the previous readings unchanged.
    previous_disk_busy_ = busy;
    have_disk_ = have_disk;
  }
  previous_tick_ = tick_;
  have_tick_ = true;
}

void WatcherEngine::track_suspends() {
  const uint64_t suspended = sources_->suspended_ms();
  // A suspend ended since the last cycle: the machine slept after that cycle and woke by now. The
  // wake is placed at this cycle, the latest it can have been, so a thread that slept through it
  // gets at least the full minute before it is judged.
  if (have_suspended_ && suspended > suspended_ + kSuspendNoiseMs) {
    // For example, with suspended_ at 5000, a reading of 5800 is taken as noise, while 6500 counts
    // as a wake.
    woke_ = true;
    last_wake_ = tick_;
    last_sleep_ = previous_tick_;
  }
  // The first cycle only records the baseline, because have_suspended_ is false until here.
  suspended_ = suspended;
  have_suspended_ = true;
}

// The bit is set before the dump, so a GUI hang is handled at most once. The dump is tried with
// true, then once more with false if that fails.
void WatcherEngine::check_gui() {
  if (!sources_->gui_thread_hung(gui_thread_)) return;
  reported_ |= kGuiHang;
  ++counts_[kind_index(kGuiHang)];
  log::write(log::error, kCategory,
             "Detected a hang in GUI thread through IsHungAppWindow. Attempting to dump process...");
  int32_t rc = actions_->dump_process(true, "Cause: Process watcher");
  if (rc != 0) rc = actions_->dump_process(false, "Cause: Process watcher");
  if (rc != 0) logf(log::error, "Process dump unsuccessful, error code %d", static_cast<int>(rc));
}

// A report needs kMemoryCycles suspected readings in a row. A clean reading resets the count, and
// a failed read leaves it unchanged. With 11 cycles, the report comes on the 11th suspected cycle
// in a row.
void WatcherEngine::check_memory() {
  sys::memory_counters m;
  if (!sources_->memory(m)) return;
  // A leak shows as much private memory of which little is in use: paged out, out of the working set.
  // Without swap nothing is paged out and the working set always holds it all: there the process's
  // anonymous memory alone is measured against the same limit.
  const bool suspected = m.swap_present ? m.private_usage >= kPrivateUsageLimit && m.working_set <= kWorkingSetLimit
                                        : m.anonymous >= kPrivateUsageLimit;
  if (suspected) {
    ++memory_count_;
  } else {
    memory_count_ = 0;
  }
  if (memory_count_ < kMemoryCycles) return;
  // Stack traces are switched on before the report, so the config store change is not skipped by
  // anything the report does.
  switch_stack_traces_on();
  const uint64_t parameters[] = {m.private_usage, m.working_set};
  raise(kMemory, parameters, 2);
}

// Sets the stack trace flag, a trace database size and a new stamp, unless the flag is already on
// or the last stamp is within the renewal period.
void WatcherEngine::switch_stack_traces_on() {
  // Attempted once, with the report: a store that refuses is not asked again.
  try {
    const auto global = read_dword(options_key_, u"GlobalFlag");
    if (global && (*global & kStackTraceFlag)) return;
    const uint64_t since = read_file_time(options_key_).value_or(0);
    const uint64_t now = sources_->file_time();
    // A stamp not older than now is also refused. With no stamp, since is 0 and any later time
    // passes.
    if (now <= since || now - since <= kStackTraceRenewal) return;
    using sys::reg::hive;
    (void)sys::reg::write_value(hive::local_machine, options_key_, u"GlobalFlag",
                                sys::reg::value::dword(global.value_or(0) | kStackTraceFlag));
    (void)sys::reg::write_value(hive::local_machine, options_key_, u"StackTraceDatabaseSizeInMB",
                                sys::reg::value::dword(24));
    (void)sys::reg::write_value(hive::local_machine, options_key_, u"CrashGuardUms", sys::reg::value::qword(now));
  } catch (const std::exception&) {
  }
}

// Returns true only when a previous sample exists, the system total rose and the process total did
// not fall. A failed read clears have_times_, so the next success only sets a baseline instead of
// being compared across the gap.
bool WatcherEngine::read_times() {
  sys::processor_times t;
  if (!sources_->processor_times(t)) {
    have_times_ = false;
    return false;
  }
  previous_times_ = times_;
  times_ = t;
  const bool had = have_times_;
  have_times_ = true;
  return had && t.system_kernel + t.system_user > previous_times_.system_kernel + previous_times_.system_user &&
         t.process_kernel + t.process_user >= previous_times_.process_kernel + previous_times_.process_user;
}

// The ratio is the process's CPU time against one processor's share of the system time. For
// example, with 4 processors, a system delta of 400 and a process delta of 95, the ratio is 95 /
// 100 = 0.95, so the cycle counts.
void WatcherEngine::check_cpu() {
  if (!times_ok_) return;
  const double process = static_cast<double>((times_.process_kernel + times_.process_user) -
                                             (previous_times_.process_kernel + previous_times_.process_user));
  const double system = static_cast<double>((times_.system_kernel + times_.system_user) -
                                            (previous_times_.system_kernel + previous_times_.system_user));
  const double ratio = process / (system / processors_);
  if (ratio <= 0.9) {
    cpu_count_ = 0;
    return;
  }
  // The start tick is reset on the first counted cycle, or when the tick is below it.
  if (++cpu_count_ == 1 || tick_ < cpu_start_tick_) cpu_start_tick_ = tick_;
  // Both conditions must be exceeded: more than kCpuCycles busy cycles in a row, and more than
  // kCpuDurationMs since the run began.
  if (cpu_count_ <= kCpuCycles || tick_ - cpu_start_tick_ <= kCpuDurationMs) return;
  const uint64_t parameters[] = {cpu_count_, tick_ - cpu_start_tick_};
  raise(kCpu, parameters, 2);
  // The kernel dump is asked for only when cumulative kernel time exceeds user time. An
  // unsupported kernel dump is not logged as an error.
  if (times_.process_kernel > times_.process_user) {
    const int32_t rc = actions_->kernel_dump("Cause: Process watcher - CPU");
    if (rc != 0 && rc != kKernelDumpUnsupported) logf(log::error, "Kernel dump unsuccessful, error code %d", static_cast<int>(rc));
  }
}

// With 4 processors the thread limit is 320, and at 320 threads the handle limit is 21000. Each
// limit must be exceeded on two cycles in a row. A failed thread count also skips the handle
// check.
void WatcherEngine::check_threads_and_handles() {
  uint32_t threads = 0;
  if (!sources_->thread_count(threads)) return;
  const uint32_t thread_limit = 5 * processors_ + 300;
  if (threads > thread_limit) {
    if (++thread_excess_ >= 2 && !(reported_ & kThreads)) {
      const uint64_t parameters[] = {threads, thread_limit};
      raise(kThreads, parameters, 2);
    }
  } else {
    thread_excess_ = 0;
  }
  if (reported_ & kHandles) return;
  uint32_t handles = 0;
  if (!sources_->handle_count(handles)) return;
  const uint32_t handle_limit = 50 * threads + 5000;
  if (handles <= handle_limit) {
    handle_excess_ = 0;
    return;
  }
  if (++handle_excess_ < 2) return;
  // Without the handle checker no bit is set, so the error is logged on every cycle while the
  // count stays above the limit.
  if (sources_->handle_checker_loaded()) {
    const uint64_t parameters[] = {handles};
    raise(kHandles, parameters, 1);
  } else {
    logf(log::error, "Handle count is %u, expected maximum is %u !", handles, handle_limit);
  }
}

// Skipped when the machine has under 10% idle time (for example, idle 5 of 100 gives 50 < 100) or
// the disk was busy more than 80% of the interval. Thread times are read on a copy, so the lock is
// not held during those calls.
void WatcherEngine::check_hung_threads() {
  if (times_ok_) {
    const uint64_t idle = times_.system_idle - previous_times_.system_idle;
    const uint64_t total = (times_.system_kernel + times_.system_user) -
                           (previous_times_.system_kernel + previous_times_.system_user);
    // A machine without idle time starves every thread: no progress proves nothing then.
    if (idle * 10 < total) return;
  }
  if (disk_ok_ && tick_ > previous_tick_) {
    const double busy = static_cast<double>(disk_busy_ - previous_disk_busy_) / static_cast<double>(tick_ - previous_tick_);
    if (busy > 0.8) return;
  }
  std::map<uint32_t, watched_thread> copy;
  {
    std::lock_guard<std::mutex> guard(threads_lock_);
    copy = threads_;
  }
  std::vector<uint32_t> gone;
  uint32_t hung = 0;
  for (auto& [id, entry] : copy) {
    sys::thread_times t;
    if (!sources_->thread_times(id, t)) {
      gone.push_back(id);
      continue;
    }
    // The first sighting only records a baseline.
    if (entry.start_ticks == -1) {
      entry.start_ticks = static_cast<int64_t>(t.start_ticks);
      entry.last_measure = t.cpu_ns;
      entry.no_progress = 0;
      continue;
    }
    // Another thread under a reused id: the watched one has ended.
    if (static_cast<uint64_t>(entry.start_ticks) != t.start_ticks) {
      gone.push_back(id);
      continue;
    }
    if (t.cpu_ns == entry.last_measure) {
      ++entry.no_progress;
    } else {
      entry.no_progress = 0;
      entry.last_measure = t.cpu_ns;
    }
    // The lowest id with more than kNoProgressCycles unchanged readings after its baseline is
    // reported. The map's order makes it the lowest.
    if (entry.no_progress > kNoProgressCycles && !hung) hung = id;
  }
  {
    std::lock_guard<std::mutex> guard(threads_lock_);
    // Only entries still registered under the same registration tick take the updated state.
    for (uint32_t id : gone) threads_.erase(id);
    for (const auto& [id, entry] : copy) {
      auto it = threads_.find(id);
      // A thread removed and added again meanwhile starts afresh.
      if (it != threads_.end() && it->second.registered_tick == entry.registered_tick) it->second = entry;
    }
  }
  if (!hung) return;
  // Within about a minute of a wake nothing is reported. The bit stays clear, so the next cycle
  // judges again.
  if (woke_ && tick_ - last_wake_ < kSinceWakeMs) return;
  const uint64_t parameters[] = {hung, tick_, woke_ ? last_wake_ : 0, woke_ ? last_sleep_ : 0};
  raise(kHungThread, parameters, 4);
  char cause[96];
  std::snprintf(cause, sizeof cause, "Cause: Process watcher - hung thread %u", hung);
  const int32_t rc = actions_->kernel_dump(cause);
  if (rc != 0 && rc != kKernelDumpUnsupported) logf(log::error, "Kernel dump unsuccessful, error code %d", static_cast<int>(rc));
}

// ---------------------------------------------------------------------------------------------
// The controller and the thread.

struct ProcessWatcherController::state {
  std::mutex lock;
  std::condition_variable wake;
  // Written under the lock (the wait below sleeps on it); read without it between the checks of a
  // cycle.
  std::atomic<bool> stop_requested{false};
  std::thread thread;
  std::thread::id thread_id;
  uint32_t interval_ms = kDefaultIntervalMs;
  std::unique_ptr<watcher_sources> sources;
  std::unique_ptr<watcher_actions> actions;
  std::unique_ptr<WatcherEngine> engine;
  // Ensures the at-exit stop is registered only once per controller.
  bool exit_action = false;
};

ProcessWatcherController::ProcessWatcherController() : state_(std::make_unique<state>()) {}

// Asks the thread to stop and wakes it, but detaches it rather than waiting for it to end.
ProcessWatcherController::~ProcessWatcherController() {
  std::unique_lock<std::mutex> guard(state_->lock);
  state_->stop_requested = true;
  state_->wake.notify_all();
  if (state_->thread.joinable()) state_->thread.detach();
}

// Read by the thread under the lock at each wait, so the new value applies from the next wait.
void ProcessWatcherController::set_interval_ms(uint32_t ms) {
  std::lock_guard<std::mutex> guard(state_->lock);
  state_->interval_ms = ms;
}

// Drops any existing engine, so the next engine() call builds one with these parts. engine() moves
// them out, so they are used only once.
void ProcessWatcherController::set_parts(std::unique_ptr<watcher_sources> sources,
                                         std::unique_ptr<watcher_actions> actions) {
  std::lock_guard<std::mutex> guard(state_->lock);
  state_->sources = std::move(sources);
  state_->actions = std::move(actions);
  state_->engine.reset();
}

WatcherEngine& ProcessWatcherController::engine() {
  std::lock_guard<std::mutex> guard(state_->lock);
  if (!state_->engine) {
    std::string exe;
    if (sys::dl::executable_path(exe) != 0) exe.clear();
    // If there is no '/', rfind gives npos and the +1 wraps to 0, so the whole string is used.
    // "/opt/app/bin/tool" gives "tool".
    const std::string name = exe.substr(exe.rfind('/') + 1);
    auto sources = state_->sources ? std::move(state_->sources) : make_system_sources(exe);
    auto actions = state_->actions ? std::move(state_->actions) : make_crash_guard_actions();
    state_->engine = std::make_unique<WatcherEngine>(std::move(sources), std::move(actions), to_wide(name));
  }
  return *state_->engine;
}

// Reports false as soon as a stop is requested, even while the thread is still joinable.
bool ProcessWatcherController::running() const {
  std::lock_guard<std::mutex> guard(state_->lock);
  return state_->thread.joinable() && !state_->stop_requested;
}

void ProcessWatcherController::start(uint32_t flags, uint32_t gui_thread) {
  // Called before taking the lock because engine() locks the same non-recursive mutex.
  WatcherEngine& e = engine();
  std::lock_guard<std::mutex> guard(state_->lock);
  // A stop() moves the thread out and joins it, so a stopped watcher can be started again.
  if (state_->thread.joinable()) throw exceptions::error(4317, "Already running");
  state_->stop_requested = false;
  if (!state_->exit_action) {
    state_->exit_action = true;
    lifetime::at_exit(kExitPriority, [this] { stop(); });
  }
  // The config store is asked here rather than on the new thread: this thread's connection to it is
  // open already, the new thread would open one of its own for these two values, and stopping the
  // watcher (as freeing the library does right after a short-lived initialisation) waits for that.
  e.expire_stack_trace_setting();
  state_->thread = std::thread([this, &e, flags, gui_thread] {
    e.start(flags, gui_thread, false);
    std::unique_lock<std::mutex> lock(state_->lock);
    // The lock is released during a cycle, so that set_interval_ms and stop() do not wait for the
    // checks. A failed check is logged and the loop goes on.
    while (!state_->stop_requested) {
      lock.unlock();
      try {
        e.cycle(&state_->stop_requested);
      } catch (const std::exception&) {
        log::write_current_exception(log::error, kCategory, "Process watcher check failed");
      }
      lock.lock();
      // The predicate makes a stop end the wait at once, and also covers a notify that arrives
      // before the wait.
      state_->wake.wait_for(lock, std::chrono::milliseconds(state_->interval_ms),
                            [this] { return state_->stop_requested.load(); });
    }
  });
  // Recorded so that stop() can recognise a call made from the watcher thread itself.
  state_->thread_id = state_->thread.get_id();
}

void ProcessWatcherController::stop() {
  std::thread thread;
  {
    std::lock_guard<std::mutex> guard(state_->lock);
    // A call from the watcher thread returns at once, since a thread cannot join itself.
    if (!state_->thread.joinable() || std::this_thread::get_id() == state_->thread_id) return;
    state_->stop_requested = true;
      state_->wake.notify_all();
    // The thread is moved out under the lock and joined outside it, because the loop must take the
    // lock to see the stop.
    thread = std::move(state_->thread);
  }
  thread.join();
}

int32_t ProcessWatcherController::control(bool watch, uint32_t thread_id) {
  // An id of 0 means the calling thread. The result is always 0.
  if (thread_id == 0) thread_id = static_cast<uint32_t>(sys::current_thread_id());
  engine().watch(watch, thread_id);
  return 0;
}

namespace {

class ProcessWatcher final : public IProcessWatcher {
 public:
  int32_t Control(bool watch, uint32_t thread_id) override { return controller.control(watch, thread_id); }
  ProcessWatcherController controller;
};

// The name lets each module in the process find the same watcher object.
constexpr char kSingletonName[] = "qmo::crashguard::ProcessWatcher::Singleton::v1";

ProcessWatcher& the_watcher() {
  static ProcessWatcher* const watcher = &process_storage::get_or_create<ProcessWatcher>(
      kSingletonName, [] { return std::make_unique<ProcessWatcher>(); });
  return *watcher;
}

// Runs at static initialisation. running_elsewhere is true whenever any object is stored under the
// name, whichever module created it.
[[maybe_unused]] const bool g_hooks_set = [] {
  watcher_hooks hooks;
  hooks.start = [](uint32_t flags, uint32_t thread_id) { the_watcher().controller.start(flags, thread_id); };
  hooks.running_elsewhere = [] { return process_storage::find<ProcessWatcher>(kSingletonName) != nullptr; };
  hooks.control = [](bool watch, uint32_t thread_id) { return the_watcher().Control(watch, thread_id); };
  // Finds the watcher without creating it, so stopping one that never started does nothing.
  hooks.stop = [] {
    try {
      if (auto* w = process_storage::find<ProcessWatcher>(kSingletonName)) w->controller.stop();
    } catch (const std::exception&) {
      // Another module's object under the name: not ours to stop.
    }
  };
  set_watcher_hooks(hooks);
  return true;
}();

}  // namespace

ProcessWatcherController& controller() { return the_watcher().controller; }

}  // namespace qmo::crashguard::detail

namespace qmo::crashguard {
IProcessWatcher& process_watcher() { return detail::the_watcher(); }
}  // namespace qmo::crashguard

// Goes through the crash guard module's ControlWatcher rather than calling the watcher directly.
PB_API int32_t basControlWatcher(bool watch, uint32_t thread_id) noexcept {
  return qmo::boundary::guard("basControlWatcher", [&] {
    return qmo::crashguard::crash_guard_module().ControlWatcher(watch, thread_id);
  });
}
