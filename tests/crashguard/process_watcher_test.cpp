// The process watcher: each check driven through made-up counters and a fake clock, the options key
// bookkeeping in a real config store, the exclusion list through a real installation, and one real
// hang in a child process, dumped through the crash guard and read back with gdb.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/product_identity.h"
#include "base/text.h"
#include "common/log_capture.h"
#include "common/test_support.h"
#include "crashguard/crash_guard.h"
#include "crashguard/dump_reading.h"
#include "crashguard/process_watcher.h"
#include "pelbase/crash.h"
#include "sys/process/environment.h"
#include "sys/registry/registry_store.h"

namespace fs = std::filesystem;
using namespace qmo::crashguard::detail;
namespace reg = qmo::sys::reg;

namespace {

constexpr uint64_t kCycleMs = 30000;
constexpr uint64_t kDayInFileTime = 864000000000ull;

// The counters the fake sources give; tests change them between cycles.
struct Counters {
  uint32_t processors = 2;
  uint64_t tick = 5000;
  uint64_t suspended = 0;
  uint64_t file_time = 133000000000000000ull;
  std::optional<qmo::sys::memory_counters> memory = qmo::sys::memory_counters{200u << 20, 150u << 20};
  std::optional<qmo::sys::processor_times> times = qmo::sys::processor_times{};
  std::optional<uint32_t> threads = 12;
  std::optional<uint32_t> handles = 40;
  bool handle_checker = false;
  std::map<uint32_t, qmo::sys::thread_times> thread_times;
  std::optional<uint64_t> disk_busy = 0;
  bool gui_hung = false;
  // Raised when the processor times are read, as a stop that comes in the middle of a cycle.
  std::atomic<bool>* stop_at_times = nullptr;
  int memory_reads = 0;
  int thread_count_reads = 0;
};

class FakeSources final : public watcher_sources {
 public:
  explicit FakeSources(Counters& c) : c_(c) {}
  uint32_t processors() override { return c_.processors; }
  uint64_t tick_ms() override { return c_.tick; }
  uint64_t suspended_ms() override { return c_.suspended; }
  uint64_t file_time() override { return c_.file_time; }
  bool memory(qmo::sys::memory_counters& out) override {
    ++c_.memory_reads;
    return read(c_.memory, out);
  }
  bool processor_times(qmo::sys::processor_times& out) override {
    if (c_.stop_at_times) c_.stop_at_times->store(true);
    return read(c_.times, out);
  }
  bool thread_count(uint32_t& out) override {
    ++c_.thread_count_reads;
    return read(c_.threads, out);
  }
  bool handle_count(uint32_t& out) override { return read(c_.handles, out); }
  bool handle_checker_loaded() override { return c_.handle_checker; }
  bool thread_times(uint32_t id, qmo::sys::thread_times& out) override {
    auto it = c_.thread_times.find(id);
    if (it == c_.thread_times.end()) return false;
    out = it->second;
    return true;
  }
  bool disk_busy_ms(uint64_t& out) override { return read(c_.disk_busy, out); }
  bool gui_thread_hung(uint32_t) override { return c_.gui_hung; }

 private:
  template <typename T>
  static bool read(const std::optional<T>& v, T& out) {
    if (v) out = *v;
    return v.has_value();
  }
  Counters& c_;
};

struct Recorded {
  struct Report {
    watch_kind kind;
    std::vector<uint64_t> parameters;
  };
  std::vector<Report> reports;
  std::vector<std::string> kernel_dumps;
  int32_t kernel_result = 0;
  std::vector<bool> process_dumps;  // by the program?
  int32_t process_result = 0;
};

class RecordingActions final : public watcher_actions {
 public:
  explicit RecordingActions(Recorded& r) : r_(r) {}
  void report(watch_kind kind, const uint64_t* parameters, size_t count) override {
    r_.reports.push_back({kind, std::vector<uint64_t>(parameters, parameters + count)});
  }
  int32_t kernel_dump(std::string_view cause) override {
    r_.kernel_dumps.emplace_back(cause);
    return r_.kernel_result;
  }
  int32_t dump_process(bool by_program, const char*) override {
    r_.process_dumps.push_back(by_program);
    return r_.process_result;
  }

 private:
  Recorded& r_;
};

class ProcessWatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    engine_ = std::make_unique<WatcherEngine>(std::make_unique<FakeSources>(c_), std::make_unique<RecordingActions>(r_),
                                              u"watched.exe");
  }
  void start(uint32_t flags = qmo::crashguard::kWatcherFlagA) { engine_->start(flags, 77); }

  // One cycle 30 s after the last: the machine's processors were `idle` idle, and this process used
  // `load` of one processor, `kernel_share` of it in the kernel.
  void cycle(double load = 0.02, double idle = 0.5, double kernel_share = 0.2) {
    c_.tick += kCycleMs;
    if (c_.times) {
      const double elapsed_ns = kCycleMs * 1e6;
      const double total = elapsed_ns * c_.processors;
      c_.times->system_idle += static_cast<uint64_t>(total * idle);
      c_.times->system_kernel += static_cast<uint64_t>(total * idle + total * (1 - idle) * 0.3);
      c_.times->system_user += static_cast<uint64_t>(total * (1 - idle) * 0.7);
      c_.times->process_kernel += static_cast<uint64_t>(elapsed_ns * load * kernel_share);
      c_.times->process_user += static_cast<uint64_t>(elapsed_ns * load * (1 - kernel_share));
    }
    if (c_.disk_busy) *c_.disk_busy += 3000;  // 10% busy
    engine_->cycle();
  }
  void cycles(int n) {
    for (int i = 0; i < n; ++i) cycle();
  }
  size_t reports_of(watch_kind kind) const {
    size_t n = 0;
    for (const auto& r : r_.reports) n += r.kind == kind;
    return n;
  }
  std::optional<uint32_t> dword(std::u16string_view name) {
    reg::value v;
    if (reg::read_value(reg::hive::local_machine, engine_->options_key(), name, v) != 0) return std::nullopt;
    return v.dword_value();
  }
  std::optional<uint64_t> qword(std::u16string_view name) {
    reg::value v;
    if (reg::read_value(reg::hive::local_machine, engine_->options_key(), name, v) != 0) return std::nullopt;
    return v.qword_value();
  }
  void write(std::u16string_view name, const reg::value& v) {
    ASSERT_EQ(reg::write_value(reg::hive::local_machine, engine_->options_key(), name, v), 0u);
  }

  qmo::test::TempRoot root_;
  Counters c_;
  Recorded r_;
  std::unique_ptr<WatcherEngine> engine_;
};

constexpr qmo::sys::memory_counters kLeaking{0x60000000ull, 0x7FFFFFFull};

TEST_F(ProcessWatcherTest, MemoryReportsOnTheEleventhConsecutiveCycleAndOnlyOnce) {
  start();
  c_.memory = kLeaking;
  cycles(10);
  c_.memory = qmo::sys::memory_counters{0x60000000ull, 0x8000000ull};  // the working set grew back
  cycle();
  c_.memory = kLeaking;
  cycles(10);
  EXPECT_EQ(reports_of(kMemory), 0u);
  cycle();
  ASSERT_EQ(reports_of(kMemory), 1u);
  EXPECT_EQ(r_.reports[0].parameters, (std::vector<uint64_t>{0x60000000ull, 0x7FFFFFFull}));
  // The stack-trace database is switched on for the program.
  EXPECT_EQ(engine_->options_key(),
            u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Image File Execution Options\\watched.exe");
  EXPECT_EQ(dword(u"GlobalFlag"), 0x1000u);
  EXPECT_EQ(dword(u"StackTraceDatabaseSizeInMB"), 24u);
  EXPECT_EQ(qword(u"CrashGuardUms"), c_.file_time);
  // Once per process: neither more cycles nor a restarted thread report it again.
  cycles(30);
  start();
  cycles(30);
  EXPECT_EQ(reports_of(kMemory), 1u);
  EXPECT_EQ(engine_->report_count(kMemory), 1u);
}

TEST_F(ProcessWatcherTest, WithoutSwapTheAnonymousMemoryAloneIsMeasured) {
  // Without swap the working set holds every private page, so the rule of a small working set could
  // never hold; the anonymous memory is compared with the same limit instead.
  struct Case {
    const char* name;
    qmo::sys::memory_counters counters;
    size_t reports;
  };
  const Case cases[] = {
      {"anonymous memory at the limit, all resident", {0x60000000ull, 0x61000000ull, 0x60000000ull, false}, 1},
      {"anonymous memory below the limit", {0x60000000ull, 0x61000000ull, 0x5FFFFFFFull, false}, 0},
      {"with swap the working set still decides", {0x60000000ull, 0x61000000ull, 0x60000000ull, true}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();  // a watcher of its own for each case
    const size_t before = reports_of(kMemory);
    start();
    c_.memory = c.counters;
    cycles(11);
    EXPECT_EQ(reports_of(kMemory) - before, c.reports);
  }
}

TEST_F(ProcessWatcherTest, AStopDuringACycleEndsItBeforeTheNextCheck) {
  start();
  std::atomic<bool> stop{false};
  engine_->cycle(&stop);
  EXPECT_EQ(c_.memory_reads, 1);
  EXPECT_EQ(c_.thread_count_reads, 1);
  // The stop comes while the processor times are read: the checks after that are left out.
  c_.stop_at_times = &stop;
  engine_->cycle(&stop);
  EXPECT_EQ(c_.memory_reads, 1);
  EXPECT_EQ(c_.thread_count_reads, 1);
  // A restarted thread begins afresh and checks everything again.
  c_.stop_at_times = nullptr;
  stop = false;
  start();
  c_.memory = kLeaking;
  cycles(11);
  EXPECT_EQ(c_.memory_reads, 12);
  EXPECT_EQ(reports_of(kMemory), 1u);
}

TEST_F(ProcessWatcherTest, TheStackTraceDatabaseIsRenewedAfterTwoWeeksAndExpiresAfterTwoDays) {
  struct Case {
    const char* name;
    std::optional<uint32_t> global_before;
    std::optional<uint64_t> switched_days_ago;
    uint32_t global_after;
    bool written;
  };
  const Case cases[] = {
      {"nothing stored", std::nullopt, std::nullopt, 0x1000, true},
      {"other flags are kept", 0x2, std::nullopt, 0x1002, true},
      {"switched on already", 0x1000, 1, 0x1000, false},
      {"off, but switched on 10 days ago", 0x0, 10, 0x0, false},
      {"off, switched on 15 days ago", 0x0, 15, 0x1000, true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    (void)reg::delete_tree(reg::hive::local_machine, engine_->options_key());
    if (k.global_before) write(u"GlobalFlag", reg::value::dword(*k.global_before));
    if (k.switched_days_ago) write(u"CrashGuardUms", reg::value::qword(c_.file_time - *k.switched_days_ago * kDayInFileTime));
    SetUp();
    start();
    c_.memory = kLeaking;
    cycles(11);
    EXPECT_EQ(reports_of(kMemory), 1u);  // the report does not depend on the bookkeeping
    r_.reports.clear();
    EXPECT_EQ(dword(u"GlobalFlag").value_or(0), k.global_after);
    EXPECT_EQ(qword(u"CrashGuardUms") == c_.file_time, k.written);
  }
  // At the start of the thread, a database switched on more than 48 hours ago is switched off.
  for (const uint64_t hours : {47ull, 49ull}) {
    SCOPED_TRACE(hours);
    write(u"GlobalFlag", reg::value::dword(0x1001));
    write(u"CrashGuardUms", reg::value::qword(c_.file_time - hours * kDayInFileTime / 24));
    start();
    EXPECT_EQ(dword(u"GlobalFlag"), hours > 48 ? 0x1u : 0x1001u);
    EXPECT_EQ(qword(u"CrashGuardUms").has_value(), hours <= 48);
  }
}

TEST_F(ProcessWatcherTest, CpuReportsAfterThreeHoursAboveNinetyPercentAndAsksForAKernelDump) {
  start();
  // 100 high cycles are 50 minutes: counted, not yet reported; a calm cycle starts again.
  for (int i = 0; i < 200; ++i) cycle(0.95);
  cycle(0.5);
  // The first count starts the clock: the 361st is 3 hours later, which is not more than 3 hours.
  for (int i = 0; i < 361; ++i) cycle(0.95);
  EXPECT_EQ(reports_of(kCpu), 0u);
  cycle(0.95);
  ASSERT_EQ(reports_of(kCpu), 1u);
  EXPECT_EQ(r_.reports.back().parameters[0], 362u);
  EXPECT_TRUE(r_.kernel_dumps.empty()) << "user time dominates: no kernel dump";
  for (int i = 0; i < 400; ++i) cycle(0.95);
  EXPECT_EQ(reports_of(kCpu), 1u);

  // A process that spends its time in the kernel gets a kernel dump too; its failure is logged.
  qmo::test::LogCapture log;
  c_ = Counters{};
  r_ = Recorded{};
  r_.kernel_result = 6;
  SetUp();
  start();
  for (int i = 0; i < 400; ++i) cycle(1.0, 0.1, 0.9);
  EXPECT_EQ(reports_of(kCpu), 1u);
  EXPECT_EQ(r_.kernel_dumps.size(), 1u);
  EXPECT_TRUE(log.contains("crashguard", "Kernel dump unsuccessful, error code 6"));
  // Without processor times there is no ratio: nothing is counted.
  c_ = Counters{};
  r_ = Recorded{};
  c_.times.reset();
  SetUp();
  start();
  for (int i = 0; i < 400; ++i) cycle(1.0);
  EXPECT_EQ(reports_of(kCpu), 0u);
}

TEST_F(ProcessWatcherTest, ThreadsAndHandlesReportOnTheSecondConsecutiveExcess) {
  qmo::test::LogCapture log;
  start();
  // 2 processors: more than 310 threads is too many.
  c_.threads = 311;
  cycle();
  c_.threads = 310;
  cycle();
  c_.threads = 311;
  cycle();
  EXPECT_EQ(reports_of(kThreads), 0u);
  cycle();
  ASSERT_EQ(reports_of(kThreads), 1u);
  EXPECT_EQ(r_.reports.back().parameters, (std::vector<uint64_t>{311, 310}));
  cycles(5);
  EXPECT_EQ(reports_of(kThreads), 1u);

  // Handles: more than 50 per thread plus 5000. Without a handle checker only the log hears of it.
  c_.threads = 10;
  c_.handles = 5501;
  cycle();
  EXPECT_FALSE(log.contains("crashguard", "Handle count is"));
  cycle();
  EXPECT_TRUE(log.contains("crashguard", "Handle count is 5501, expected maximum is 5500 !"));
  EXPECT_EQ(reports_of(kHandles), 0u);
  c_.handle_checker = true;
  c_.handles = 5500;
  cycle();
  c_.handles = 5501;
  cycle();
  EXPECT_EQ(reports_of(kHandles), 0u);
  cycle();
  ASSERT_EQ(reports_of(kHandles), 1u);
  EXPECT_EQ(r_.reports.back().parameters, (std::vector<uint64_t>{5501}));
  cycles(5);
  EXPECT_EQ(reports_of(kHandles), 1u);
}

TEST_F(ProcessWatcherTest, AWatchedThreadWithoutProgressForFourCyclesIsReportedOnce) {
  start();
  c_.thread_times[101] = {500, 1000};  // watched, hangs
  c_.thread_times[102] = {600, 1000};  // watched, works
  c_.thread_times[103] = {700, 1000};  // hangs, not watched
  engine_->watch(true, 101);
  engine_->watch(true, 102);
  engine_->watch(true, 104);  // gone before the first look
  auto work = [&] { c_.thread_times[102].cpu_ns += 1000; };
  cycle();  // first seen
  EXPECT_FALSE(engine_->watched(104));
  for (int i = 0; i < 3; ++i) {
    work();
    cycle();
  }
  EXPECT_EQ(reports_of(kHungThread), 0u);
  work();
  cycle();
  ASSERT_EQ(reports_of(kHungThread), 1u);
  const auto& p = r_.reports.back().parameters;
  ASSERT_EQ(p.size(), 4u);
  EXPECT_EQ(p[0], 101u);
  EXPECT_EQ(p[1], c_.tick);
  ASSERT_EQ(r_.kernel_dumps.size(), 1u);
  EXPECT_NE(r_.kernel_dumps[0].find("hung thread 101"), std::string::npos);
  engine_->watch(true, 103);
  for (int i = 0; i < 10; ++i) cycle();
  EXPECT_EQ(reports_of(kHungThread), 1u);
  EXPECT_EQ(engine_->report_count(kHungThread), 1u);
}

TEST_F(ProcessWatcherTest, HangsAreNotJudgedOnABusyMachineOrDiskOrAfterAnotherThreadTookTheId) {
  struct Case {
    const char* name;
    double idle;
    uint64_t disk_per_cycle;
    bool id_reused;
    bool reported;
  };
  const Case cases[] = {
      {"idle machine", 0.5, 3000, false, true},
      {"a tenth idle is enough", 0.1, 3000, false, true},
      {"no idle time", 0.05, 3000, false, false},
      {"disk more than 80% busy", 0.5, 25000, false, false},
      {"disk 80% busy", 0.5, 24000, false, true},
      {"a new thread under the id", 0.5, 3000, true, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    c_ = Counters{};
    r_ = Recorded{};
    SetUp();
    start();
    c_.thread_times[101] = {500, 1000};
    engine_->watch(true, 101);
    cycle();
    if (k.id_reused) c_.thread_times[101] = {900, 1000};
    for (int i = 0; i < 6; ++i) {
      *c_.disk_busy += k.disk_per_cycle - 3000;
      cycle(0.02, k.idle);
    }
    EXPECT_EQ(reports_of(kHungThread), k.reported ? 1u : 0u);
    if (k.id_reused) {
      EXPECT_FALSE(engine_->watched(101));
    }
  }
}

TEST_F(ProcessWatcherTest, ASuspendRaisesNothing) {
  start(qmo::crashguard::kWatcherFlagA);
  c_.thread_times[101] = {500, 1000};
  engine_->watch(true, 101);
  cycle();
  cycles(3);
  // The machine sleeps for an hour: the boot clock jumps, the tick does not.
  c_.suspended += 3600000;
  cycle();
  cycle();  // 30 s after the wake
  EXPECT_EQ(reports_of(kHungThread), 0u);
  // Back at work, the thread makes progress again: it is never reported.
  for (int i = 0; i < 10; ++i) {
    c_.thread_times[101].cpu_ns += 1000;
    cycle();
  }
  EXPECT_TRUE(r_.reports.empty());
  EXPECT_TRUE(r_.kernel_dumps.empty());
  // A thread that still makes no progress a minute after the wake is hung; the report names the
  // wake and the sleep before it.
  cycles(3);
  c_.suspended += 600000;
  const uint64_t wake = c_.tick + kCycleMs;
  cycle();
  cycle();
  cycle();  // 60 s after the wake is still less than 60001 ms
  EXPECT_EQ(reports_of(kHungThread), 0u);
  cycle();
  ASSERT_EQ(reports_of(kHungThread), 1u);
  EXPECT_EQ(r_.reports.back().parameters[2], wake);
  EXPECT_EQ(r_.reports.back().parameters[3], wake - kCycleMs);
}

TEST_F(ProcessWatcherTest, TheGuiHangIsDumpedByTheProgramThenInProcessOnce) {
  qmo::test::LogCapture log;
  start(qmo::crashguard::kWatcherFlagB);
  c_.memory = kLeaking;
  cycles(12);
  EXPECT_TRUE(r_.reports.empty()) << "without 0x4 there are no resource checks";
  c_.gui_hung = true;
  r_.process_result = 7;
  cycle();
  EXPECT_EQ(r_.process_dumps, (std::vector<bool>{true, false}));
  EXPECT_TRUE(log.contains("crashguard", "Detected a hang in GUI thread through IsHungAppWindow."));
  EXPECT_TRUE(log.contains("crashguard", "Process dump unsuccessful, error code 7"));
  cycles(3);
  EXPECT_EQ(r_.process_dumps.size(), 2u);
}

// ---------------------------------------------------------------------------------------------
// Through the crash guard's installation.

class WatcherInstallTest : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(root_.path("/dumps")); }
  void TearDown() override {
    auto& m = qmo::crashguard::crash_guard_module();
    while (m.IsInstalled()) (void)m.Uninstall(u"", u"", 0, 0);
    (void)qmo::sys::remove_environment_value("CrashHandlerInstalled-" + std::to_string(getpid()));
  }
  int32_t install(uint32_t flags) {
    return qmo::crashguard::crash_guard_module().InstallSimple(qmo::to_wide(root_.path("/dumps")), flags, 3);
  }
  qmo::test::TempRoot root_;
};

TEST_F(WatcherInstallTest, InstallationStartsTheWatcherUnlessTheProgramIsExcluded) {
  auto& m = qmo::crashguard::crash_guard_module();
  const std::string self = fs::read_symlink("/proc/self/exe").filename().string();
  const std::u16string key = qmo::product::registry_subkey(qmo::product::own_product_id());
  struct Case {
    const char* name;
    std::u16string exclusions;
    bool runs;
  };
  const Case cases[] = {
      {"no exclusions", u"", true},
      {"another program", u"other.exe;", true},
      {"this program, in other case", u";OTHER;" + qmo::to_wide(self == "" ? "x" : self) + u";", false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    std::u16string value = k.exclusions;
    if (!k.runs) {
      // The exclusion list compares without regard to case.
      for (auto& ch : value)
        if (ch >= u'a' && ch <= u'z') ch = static_cast<char16_t>(ch - u'a' + u'A');
    }
    ASSERT_EQ(reg::write_value(reg::hive::local_machine, key, u"CrashGuardProcessWatcherExclusions", reg::value::sz(value)), 0u);
    ASSERT_LE(install(qmo::crashguard::kWatcherFlagA | qmo::crashguard::kInstallVectoredHandler), 1);
    EXPECT_EQ(controller().running(), k.runs);
    // Threads are watched through the crash guard.
    EXPECT_EQ(m.ControlWatcher(true, 0), 0);
    EXPECT_TRUE(controller().engine().watched(static_cast<uint32_t>(gettid())));
    EXPECT_EQ(m.ControlWatcher(false, 0), 0);
    EXPECT_FALSE(controller().engine().watched(static_cast<uint32_t>(gettid())));
    EXPECT_EQ(basControlWatcher(true, 4242), 0);
    EXPECT_TRUE(controller().engine().watched(4242));
    EXPECT_EQ(basControlWatcher(false, 4242), 0);
    EXPECT_FALSE(controller().engine().watched(4242));
    ASSERT_TRUE(m.Uninstall(u"", u"", 0, 0));
    EXPECT_FALSE(controller().running());
  }
}

// ---------------------------------------------------------------------------------------------
// A real hang.

extern "C" __attribute__((noinline)) void hung_thread_waits(int fd) {
  char c;
  // Blocks for good: nobody writes to the pipe.
  while (read(fd, &c, 1) < 0) {
  }
}

// The Linux sources, except that the machine's processor and disk times are withheld: a test
// machine busy with other work has no idle time, and the watcher rightly judges no hang then.
class BusyMachineSources final : public watcher_sources {
 public:
  explicit BusyMachineSources(std::unique_ptr<watcher_sources> real) : real_(std::move(real)) {}
  uint32_t processors() override { return real_->processors(); }
  uint64_t tick_ms() override { return real_->tick_ms(); }
  uint64_t suspended_ms() override { return real_->suspended_ms(); }
  uint64_t file_time() override { return real_->file_time(); }
  bool memory(qmo::sys::memory_counters& out) override { return real_->memory(out); }
  bool processor_times(qmo::sys::processor_times&) override { return false; }
  bool thread_count(uint32_t& out) override { return real_->thread_count(out); }
  bool handle_count(uint32_t& out) override { return real_->handle_count(out); }
  bool handle_checker_loaded() override { return real_->handle_checker_loaded(); }
  bool thread_times(uint32_t id, qmo::sys::thread_times& out) override { return real_->thread_times(id, out); }
  bool disk_busy_ms(uint64_t&) override { return false; }
  bool gui_thread_hung(uint32_t id) override { return real_->gui_thread_hung(id); }

 private:
  std::unique_ptr<watcher_sources> real_;
};

}  // namespace

// Installs the crash guard with the watcher checking every 100 ms, registers a thread that then
// blocks for good, and waits until the kernel dump of the hang is in the folder.
QMO_TEST_CHILD(hang) {
  if (argc < 1) return 87;
  const std::string folder = argv[0];
  controller().set_interval_ms(100);
  controller().set_parts(std::make_unique<BusyMachineSources>(make_system_sources("/proc/self/exe")),
                         make_crash_guard_actions());
  auto& m = qmo::crashguard::crash_guard_module();
  const int32_t rc = m.InstallSimple(qmo::to_wide(folder), qmo::crashguard::kWatcherFlagA | 0x100, 3);
  if (rc != 0) return 10 + rc;
  std::atomic<bool> dumped{false};
  auto connection = m.OnDump([&] { dumped = true; });
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) return 3;
  std::thread([&m, fd = pipe_fds[0]] {
    (void)m.ControlWatcher(true, 0);
    hung_thread_waits(fd);
  }).detach();
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  while (std::chrono::steady_clock::now() < until) {
    if (dumped) return controller().engine().report_count(kHungThread) == 1 ? 0 : 5;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return 4;
}

namespace {

TEST(ProcessWatcherHang, ARealHangIsDumpedWithTheHungThreadsStack) {
  qmo::test::TempRoot root;
  const std::string folder = root.path("/dumps");
  fs::create_directories(folder);
  std::vector<std::string> argv{"/usr/bin/env", qmo::test::kChildSanitizerOptions};
  for (const auto& a : qmo::test::child_command("hang", {folder})) argv.push_back(a);
  const qmo::test::ChildRun r = qmo::test::run_merged(argv);
  ASSERT_EQ(r.status, 0) << r.out;
  const auto dumps = qmo::test::dumps_in(folder);
  ASSERT_EQ(dumps.size(), 1u) << r.out;
  EXPECT_NE(dumps[0].find("x-kernel-manual.dmp"), std::string::npos);
  EXPECT_EQ(qmo::test::comment_of(dumps[0]).rfind("Cause: Process watcher - hung thread ", 0), 0u);
  const std::string out = qmo::test::gdb(argv[2], dumps[0], {"thread apply all bt"});
  EXPECT_NE(out.find("hung_thread_waits"), std::string::npos) << out;
}

}  // namespace
