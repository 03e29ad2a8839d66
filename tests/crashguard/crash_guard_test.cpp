// The crash guard with real crashes: child programs crash, and gdb reads the dumps they leave.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sched.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/exceptions.h"
#include "base/product_identity.h"
#include "base/text.h"
#include "common/log_capture.h"
#include "common/test_support.h"
#include "crashguard/dump_reading.h"
#include "crashguard/crash_guard.h"
#include "crashguard/engine.h"
#include "crashguard/report.h"
#include "sys/crash/core_dump.h"
#include "sys/crash/dumper_service.h"
#include "sys/process/environment.h"
#include "sys/registry/registry_store.h"
#include "sys/process/thread.h"

namespace fs = std::filesystem;
using qmo::crashguard::crash_guard_module;

namespace {

using qmo::test::ChildRun;
using qmo::test::comment_of;
using qmo::test::core_pid;
using qmo::test::dumps_in;
using qmo::test::gdb;
using qmo::test::kChildSanitizerOptions;
using qmo::test::run_merged;

// Runs crashguard_child through /usr/bin/env with kChildSanitizerOptions placed before the
// program, so env sets those options in the child's environment. The given arguments follow the
// child's MODE DUMP_FOLDER [FLAGS [DUMPER]] order. The result carries the exit status and the
// merged output of the run.
ChildRun run_child(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"/usr/bin/env", kChildSanitizerOptions, qmo::test::bin_dir() + "/crashguard_child"};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_merged(argv);
}

// The size check comes first, so compare never gets an offset from a string shorter than the
// suffix. For example, s = "ab" and suffix = "abc" returns false without comparing.
bool ends_with(const std::string& s, const std::string& suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The search resumes one character past the start of each match, so overlapping matches all count:
// "aa" occurs 3 times in "aaaa". An empty `what` matches at every position from 0 to size, which
// gives size + 1.
size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Each test gets a fresh TempRoot, and SetUp creates its /dumps folder before any child installs
// into it. A missing folder makes installation fail, as
// AMissingDumpFolderFailsInstallationAndInstallsNoHooks shows.
class CrashGuardCrashTest : public ::testing::Test {
 protected:
  std::string folder() { return root_.path("/dumps"); }
  void SetUp() override { fs::create_directories(folder()); }
  std::string child() { return qmo::test::bin_dir() + "/crashguard_child"; }
  qmo::test::TempRoot root_;
};

// Runs one child per crash signal. Each child must die by that signal, leave exactly one dump
// written outside the process, and give a gdb backtrace that names the crashing function and the
// signal.
TEST_F(CrashGuardCrashTest, EachCrashSignalLeavesOneDumpThatGdbReads) {
  struct Case {
    const char* mode;
    int signal;
    const char* function;
    const char* gdb_signal;
  };
  const Case cases[] = {
      {"segv", SIGSEGV, "crash_by_segv", "SIGSEGV"}, {"bus", SIGBUS, "crash_by_bus", "SIGBUS"},
      {"ill", SIGILL, "crash_by_ill", "SIGILL"},     {"fpe", SIGFPE, "crash_by_fpe", "SIGFPE"},
      {"abrt", SIGABRT, "crash_by_abrt", "SIGABRT"}, {"trap", SIGTRAP, "crash_by_trap", "SIGTRAP"},
      {"sys", SIGSYS, "crash_by_sys", "SIGSYS"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    // Each case has its own subfolder, so dumps_in sees only this child's dump. In one shared
    // folder the count would grow to seven.
    const std::string dir = folder() + "/" + c.mode;
    fs::create_directories(dir);
    const ChildRun r = run_child({c.mode, dir});
    // The child must end by the crash signal itself, reported as 128 plus its number, after the
    // guard has written the dump. A normal exit or a different signal fails here.
    EXPECT_EQ(r.status, 128 + c.signal) << r.out;
    EXPECT_NE(r.out.find("install 0"), std::string::npos) << r.out;
    const auto dumps = dumps_in(dir);
    ASSERT_EQ(dumps.size(), 1u) << r.out;
    // The 'x' before "-unhandled" is what make_dump_name writes for a dump made outside the
    // crashing process. An in-process dump gets 'i', as the name test shows.
    EXPECT_TRUE(ends_with(dumps[0], "x-unhandled.mdmp")) << dumps[0];
    // gdb loads the child's binary together with the dump as its core. The crash functions are
    // noinline, so each keeps its own frame under its own name.
    const std::string out = gdb(child(), dumps[0], {"bt"});
    EXPECT_NE(out.find(c.function), std::string::npos) << out;
    // gdb names the terminating signal as "signal SIGxxx" when it reads the core, so this checks
    // that the dump recorded the right signal.
    EXPECT_NE(out.find(std::string("signal ") + c.gdb_signal), std::string::npos) << out;
  }
}

// In "thread" mode the child starts two threads that sleep 30 seconds and a third that faults. The
// dump must therefore hold four threads, with the faulting one current.
TEST_F(CrashGuardCrashTest, CrashOnAnotherThreadShowsThatThreadFirstAndEveryThread) {
  const ChildRun r = run_child({"thread", folder()});
  EXPECT_EQ(r.status, 128 + SIGSEGV) << r.out;
  const auto dumps = dumps_in(folder());
  ASSERT_EQ(dumps.size(), 1u) << r.out;
  const std::string out = gdb(child(), dumps[0], {"bt", "info threads", "thread apply all bt"});
  // gdb's first "bt" runs on the thread the core marks as current. Everything before the header of
  // the "info threads" table is that backtrace, so finding crash_by_segv there shows the crashing
  // thread was written first.
  const std::string first_bt = out.substr(0, out.find("  Id   Target Id"));
  EXPECT_NE(first_bt.find("crash_by_segv"), std::string::npos) << out;
  // The main thread, two waiting threads and the one that crashed.
  EXPECT_GE(count_of(out, "waiting_thread"), 2u) << out;
  EXPECT_NE(out.find("crash_on_worker_thread"), std::string::npos) << out;
  // A row of the "info threads" table that starts with id 4 proves that at least four threads are
  // in the dump. gdb numbers threads from 1.
  EXPECT_NE(out.find("\n  4 "), std::string::npos) << out;
}

// The rate file is filled with 64 manual dumps from one minute ago. The unhandled crash that
// follows must still be dumped, because it is counted separately.
TEST_F(CrashGuardCrashTest, ManualDumpsDoNotUseUpTheBudgetOfUnhandledCrashes) {
  // The program made as many manual dumps this hour as the limit allows.
  const uint64_t now = static_cast<uint64_t>(time(nullptr)) + 11644473600ull;  // seconds since 1601
  // Each entry is 60 seconds before now, so all 64 fall inside the current hour.
  std::vector<uint64_t> times(64, now - 60);
  // The rate file sits in the dump folder and is named after the program, so the child reads this
  // file. The times are written as raw 64-bit values in host byte order.
  const std::string rate = folder() + "/.dumprate-crashguard_child";
  FILE* f = std::fopen(rate.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(std::fwrite(times.data(), sizeof times[0], times.size(), f), times.size());
  std::fclose(f);
  const ChildRun r = run_child({"segv", folder()});
  EXPECT_EQ(r.status, 128 + SIGSEGV) << r.out;
  EXPECT_EQ(dumps_in(folder()).size(), 1u) << r.out;
}

// "later" mode asks CrashLater(20), closes the returned thread handle, and then sleeps 30 seconds
// in waiting_thread, so the crash must come from the library's thread while main is still asleep.
TEST_F(CrashGuardCrashTest, CrashLaterCrashesItsOwnThread) {
  const ChildRun r = run_child({"later", folder()});
  EXPECT_EQ(r.status, 128 + SIGSEGV) << r.out;
  const auto dumps = dumps_in(folder());
  ASSERT_EQ(dumps.size(), 1u) << r.out;
  // The crash happens on the library's own thread, not on the thread that asked for it.
  const std::string out = gdb(child(), dumps[0], {"bt"});
  EXPECT_NE(out.find("CrashGuardModule::crash"), std::string::npos) << out;
  EXPECT_NE(out.find("thread_main"), std::string::npos) << out;
}

// The fourth argument sets "/nonexistent/" as the dumper path after installation. No external
// dumper can run from there, so the guard must write the dump from inside the crashing process.
TEST_F(CrashGuardCrashTest, WithoutTheDumperTheProcessDumpsItselfInProcess) {
  const ChildRun r = run_child({"segv", folder(), "0x101", "/nonexistent/"});
  EXPECT_EQ(r.status, 128 + SIGSEGV) << r.out;
  const auto dumps = dumps_in(folder());
  ASSERT_EQ(dumps.size(), 1u) << r.out;
  // The 'i' and the "Dumped by CrashHandler" comment together mark the in-process writer.
  EXPECT_TRUE(ends_with(dumps[0], "i-unhandled.mdmp")) << dumps[0];
  EXPECT_EQ(comment_of(dumps[0]), "Dumped by CrashHandler");
  const std::string out = gdb(child(), dumps[0], {"bt"});
  EXPECT_NE(out.find("crash_by_segv"), std::string::npos) << out;
}

TEST_F(CrashGuardCrashTest, ACrashInsideTheCrashCallbackEndsInTheDefaultAction) {
  // The after-crash callback faults as well: the process must end, with its dump, not hang.
  const ChildRun r = run_child({"callback-crash", folder()});
  // Either signal is accepted: abort's SIGABRT or the callback's SIGSEGV may be the one that
  // finally ends the process. Either way the process must end rather than hang.
  EXPECT_TRUE(r.status == 128 + SIGSEGV || r.status == 128 + SIGABRT) << r.status << r.out;
  // The fault inside the callback must not add a second dump to the first one.
  EXPECT_EQ(dumps_in(folder()).size(), 1u) << r.out;
}

TEST_F(CrashGuardCrashTest, AMissingDumpFolderFailsInstallationAndInstallsNoHooks) {
  // The dump folder does not exist. The install result is expected to be 3, and the child then
  // dies by SIGSEGV through the default action.
  const ChildRun r = run_child({"segv", folder() + "/missing"});
  EXPECT_NE(r.out.find("install 3"), std::string::npos) << r.out;
  EXPECT_EQ(r.status, 128 + SIGSEGV) << r.out;
  // Only the parent folder is checked. An empty result shows that no dump was written anywhere the
  // test can see.
  EXPECT_TRUE(dumps_in(folder()).empty());
}

// The child runs in "exit" mode with QMO_CRASH_SIGNAL_EVENT set. The event counts as signalled
// only if the variable names an inherited eventfd as exactly 10 hexadecimal characters.
TEST_F(CrashGuardCrashTest, TheCrashSignalEventIsSignalledAtExitAndOnlyWhenValid) {
  struct Case {
    const char* name;
    bool use_event;
    const char* value;  // nullptr: the event's descriptor number, as 10 hex characters
    bool signalled;
  };
  const Case cases[] = {
      {"an inherited event", true, nullptr, true},
      {"not hexadecimal", true, "0xZZZZZZZZ", false},
      {"not 10 characters", true, "0x1", false},
      {"a descriptor that is no event", false, "0x00000002", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The eventfd has no close-on-exec flag, so the exec'd child inherits the same descriptor
    // number. Its counter starts at 0, so POLLIN appears only after the child writes to it.
    const int event = eventfd(0, 0);  // inherited by the child
    ASSERT_GE(event, 0);
    char own[16];
    // "0x%08X" always gives 10 characters: descriptor 5 becomes "0x00000005". That is the form the
    // valid case needs.
    std::snprintf(own, sizeof own, "0x%08X", static_cast<unsigned>(event));
    const std::string value = c.value ? c.value : own;
    const std::string program = child();
    // fork plus execl is used instead of run_child, so that the variable can be set only in the
    // child, and stdout can be sent away there.
    const pid_t pid = fork();
    if (pid == 0) {
      setenv("QMO_CRASH_SIGNAL_EVENT", value.c_str(), 1);
      setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
      const int devnull = open("/dev/null", O_WRONLY);
      // The child's "install" line goes to /dev/null, so it does not mix with the test's output.
      dup2(devnull, 1);
      execl(program.c_str(), program.c_str(), "exit", folder().c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    pollfd p{event, POLLIN, 0};
    // Only a case that expects the signal waits, for up to 20 seconds. The others take a
    // zero-timeout sample, and their real check comes after waitpid.
    const bool signalled = poll(&p, 1, c.signalled ? 20000 : 0) == 1;
    int status = 0;
    if (c.signalled) {
      // Once signalled the exiting thread waits for good: the party that set the variable ends it.
      EXPECT_TRUE(signalled);
      // WNOHANG returning 0 means the child has not ended. The thread that signalled is still
      // blocked, as the comment above says.
      EXPECT_EQ(waitpid(pid, &status, WNOHANG), 0);
      // The test is the party that set the variable, so it must kill the child itself. Otherwise
      // waitpid below would wait forever.
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
    } else {
      waitpid(pid, &status, 0);
      // A value that is rejected must not stop the normal exit of "exit" mode with status 0.
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
      // The child has already ended here, so a counter still at zero proves that no write ever
      // happened.
      EXPECT_EQ(poll(&p, 1, 0), 0);
    }
    // A new eventfd is made for each case, and the old one is closed so the next child does not
    // also inherit it.
    close(event);
  }
}

// ---------------------------------------------------------------------------------------------
// Manual dumps, the dump limit and the install rules, in this process.

class CrashGuardModuleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(folder());
    // The marker is the environment variable that installation sets for this process id.
    // InstallTwiceAndUninstallMatchByCount shows that the last real uninstall removes it.
    marker_ = "CrashHandlerInstalled-" + std::to_string(getpid());
  }
  // Installs can nest, so Uninstall is repeated until IsInstalled is false. The marker is then
  // removed in case a test set it without installing.
  void TearDown() override {
    auto& m = crash_guard_module();
    while (m.IsInstalled()) (void)m.Uninstall(u"", u"", 0, 0);
    (void)qmo::sys::remove_environment_value(marker_);
  }
  std::string folder() { return root_.path("/dumps"); }
  std::u16string wide_folder() { return qmo::to_wide(folder()); }
  // The path of the running test binary, which gdb needs when it reads a dump of this process.
  std::string self() { return fs::read_symlink("/proc/self/exe").string(); }

  qmo::test::TempRoot root_;
  std::string marker_;
};

// Six ways to ask for a manual dump are tried. For each, the file name suffix and the comment
// stored in the dump are checked, along with the number of OnDump callbacks.
TEST_F(CrashGuardModuleTest, ManualDumpsCarryTheirCauseAndShowTheCaller) {
  auto& m = crash_guard_module();
  ASSERT_EQ(m.InstallSimple(wide_folder(), 0, 3), qmo::crashguard::kInstalled);
  int dumps_seen = 0;
  // Counts each dump that reaches the OnDump callback. One call per successful write is expected.
  auto connection = m.OnDump([&] { ++dumps_seen; });
  const std::u16string named = qmo::to_wide(folder() + "/named.core");
  struct Case {
    const char* name;
    bool in_process;
    const char* cause;
    const char16_t* file;
    const char* suffix;
    const char* comment;
  };
  const Case cases[] = {
      {"in-process with cause", true, "disk check", nullptr, "i-manual.mdmp",
       "Dumped by CrashHandler\r\nCause: Manual dump - disk check"},
      {"in-process without cause", true, nullptr, nullptr, "i-manual.mdmp", "Dumped by CrashHandler\r\nCause: Manual dump"},
      {"by the program without cause", false, nullptr, nullptr, "x-manual.mdmp", "Cause: Manual dump"},
      {"by the program with cause", false, "queue full", nullptr, "x-manual.mdmp", "Cause: Manual dump - queue full"},
      {"a quote in the cause", false, "say \"hi\"", nullptr, "x-manual.mdmp",
       "Comment contained illegal characters and was removed."},
      {"a caller-given name", false, "named", named.c_str(), "named.core", "Cause: Manual dump - named"},
  };
  int expected_dumps = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The folder is cleared before each case, so dumps_in then finds exactly the dump this case
    // made.
    for (const auto& d : dumps_in(folder())) fs::remove(d);
    fs::remove(folder() + "/named.core");
    // The in_process field chooses between the writer inside this process and the external one.
    // Both are given a null first argument and the case's file name and cause.
    const int32_t rc = c.in_process ? m.WriteDumpInProcess(nullptr, c.file, c.cause)
                                    : m.WriteDumpExternal(nullptr, c.file, c.cause, nullptr);
    ASSERT_EQ(rc, 0);
    ++expected_dumps;
    // When the case names a file, the dump is at exactly that path. Otherwise the one generated
    // name is taken from the folder.
    std::string path = c.file ? folder() + "/named.core" : "";
    if (!c.file) {
      const auto dumps = dumps_in(folder());
      ASSERT_EQ(dumps.size(), 1u);
      path = dumps[0];
    }
    EXPECT_TRUE(ends_with(path, c.suffix)) << path;
    // In-process comments begin with "Dumped by CrashHandler\r\n". A cause containing a quote
    // replaces the whole comment with the fixed removal message.
    EXPECT_EQ(comment_of(path), c.comment);
  }
  EXPECT_EQ(dumps_seen, expected_dumps);
  // The stack of the dump is the caller's.
  ASSERT_EQ(m.WriteDumpInProcess(nullptr, nullptr, nullptr), 0);
  const auto dumps = dumps_in(folder());
  ASSERT_FALSE(dumps.empty());
  const std::string out = gdb(self(), dumps.back(), {"bt"});
  EXPECT_NE(out.find("ManualDumpsCarryTheirCauseAndShowTheCaller"), std::string::npos) << out;
}

// A second in-process dump, asked for while the first is still being written, must fail at once
// with kDumpRefused instead of blocking.
TEST_F(CrashGuardModuleTest, AManualDumpWhileAnotherIsWrittenIsRefusedAtOnce) {
  auto& m = crash_guard_module();
  ASSERT_EQ(m.InstallSimple(wide_folder(), 0, 3), qmo::crashguard::kInstalled);
  // The dump callback runs while the first dump still holds its place; a second dump asked for
  // from another thread then must not wait for the first.
  std::atomic<int32_t> second{-1};
  // The first dump runs this callback and joins a thread that asks for a second dump. If that
  // second request waited for the first to finish, the join would never return. The -1 check keeps
  // the callback from spawning again.
  auto connection = m.OnDump([&] {
    if (second.load() != -1) return;
    std::thread t([&] { second.store(m.WriteDumpInProcess(nullptr, nullptr, "second")); });
    t.join();
  });
  ASSERT_EQ(m.WriteDumpInProcess(nullptr, nullptr, "first"), 0);
  // The first dump succeeded and the second was refused, so only one file exists.
  EXPECT_EQ(second.load(), qmo::crashguard::kDumpRefused);
  EXPECT_EQ(dumps_in(folder()).size(), 1u);
}

TEST_F(CrashGuardModuleTest, ReportsCountAgainstTheLimitAndOneContextIsDumpedOnce) {
  qmo::test::LogCapture log;
  auto& m = crash_guard_module();
  // With kInstallVectoredHandler, a constructed fatal is reported and dumped. Up to three counted
  // dumps are made before the limit refuses the next one.
  ASSERT_EQ(m.InstallSimple(wide_folder(), qmo::crashguard::kInstallVectoredHandler, 3), qmo::crashguard::kInstalled);
  // A fatal made anywhere is a report; an error is not.
  { qmo::exceptions::fatal f("broken state"); }
  { qmo::exceptions::error e("ordinary failure"); }
  EXPECT_EQ(dumps_in(folder()).size(), 1u);
  EXPECT_EQ(qmo::crashguard::report(qmo::crashguard::kReport, "Atexit action throws exception!"), 0);
  EXPECT_EQ(qmo::crashguard::report(qmo::crashguard::kReportFullDump, ""), 0);
  const auto dumps = dumps_in(folder());
  // Three counted dumps: the fatal, the kReport with its cause, and the full dump with an empty
  // cause.
  ASSERT_EQ(dumps.size(), 3u);
  std::vector<std::string> comments;
  for (const auto& d : dumps) comments.push_back(comment_of(d));
  // A report's own cause is nested inside the handler's cause. An empty cause leaves only the
  // handler's cause, as the next check shows.
  EXPECT_NE(std::find(comments.begin(), comments.end(),
                      "Cause: VectoredExceptionHandler - Cause: Atexit action throws exception!"),
            comments.end());
  EXPECT_NE(std::find(comments.begin(), comments.end(), "Cause: VectoredExceptionHandler"), comments.end());
  // The fourth counted dump is refused.
  EXPECT_EQ(qmo::crashguard::report(qmo::crashguard::kReport, "one too many"), qmo::crashguard::kDumpRefused);
  EXPECT_TRUE(log.contains("crashguard", "CrashHandler dump limit reached."));
  EXPECT_EQ(dumps_in(folder()).size(), 3u);

  // Uncounted dumps are not limited, but the same context is dumped once.
  qmo::crashguard::exception_information context;
  // One captured context, passed twice below, tests that a context already dumped is recognised.
  qmo::sys::capture_current_context(context);
  auto& e = qmo::crashguard::detail::engine();
  // false here makes the dump uncounted, so it is made even though the counted limit is already
  // spent.
  EXPECT_EQ(e.write_dump(&context, false, "first", qmo::crashguard::kDumpManual), 0);
  // The same context pointer a second time is refused and logged. The new cause does not matter.
  EXPECT_EQ(e.write_dump(&context, false, "again", qmo::crashguard::kDumpManual), qmo::crashguard::kDumpRefused);
  EXPECT_TRUE(log.contains("crashguard", "Exception was already dumped, ignoring..."));
  EXPECT_EQ(dumps_in(folder()).size(), 4u);
}

TEST_F(CrashGuardModuleTest, ASecondModuleGetsManualDumpsOnlyAndItsUninstallIsIgnored) {
  qmo::test::LogCapture log;
  // Another module of the process installed the handler.
  ASSERT_EQ(qmo::sys::set_environment_value(marker_, "4096"), 0u);
  auto& m = crash_guard_module();
  // The guard does not install its own hooks over a resident one. It reports kAlreadyResident, and
  // manual dumps through it still work.
  EXPECT_EQ(m.InstallSimple(wide_folder(), 0x101, 3), qmo::crashguard::kAlreadyResident);
  EXPECT_TRUE(log.contains("crashguard", "Crash handler is already resident in this process."));
  EXPECT_EQ(m.WriteDumpExternal(nullptr, nullptr, "from the second module", nullptr), 0);
  EXPECT_EQ(dumps_in(folder()).size(), 1u);
  // Uninstall returns true but does nothing: the marker keeps the other module's value.
  EXPECT_TRUE(m.Uninstall(u"", u"", 0, 0));
  EXPECT_TRUE(log.contains("crashguard", "ignored since CrashHandler was installed by module 4096"));
  EXPECT_EQ(qmo::sys::environment_value(marker_).value_or(""), "4096");
}

TEST_F(CrashGuardModuleTest, InstallTwiceAndUninstallMatchByCount) {
  qmo::test::LogCapture log;
  auto& m = crash_guard_module();
  ASSERT_EQ(m.InstallSimple(wide_folder(), 0, 3), qmo::crashguard::kInstalled);
  // The first install sets the marker.
  EXPECT_TRUE(qmo::sys::environment_value(marker_).has_value());
  // The second install from the same binary only raises the count and logs. It returns
  // kAlreadyResident.
  EXPECT_EQ(m.InstallSimple(wide_folder(), 0, 3), qmo::crashguard::kAlreadyResident);
  EXPECT_TRUE(log.contains("crashguard", "Crash handler installed multiple times from this binary"));
  EXPECT_TRUE(m.Uninstall(u"", u"", 0, 0));  // the count goes 2 -> 1: nothing else
  EXPECT_TRUE(m.IsInstalled());
  EXPECT_TRUE(m.Uninstall(u"", u"", 0, 0));
  EXPECT_FALSE(m.IsInstalled());
  EXPECT_FALSE(qmo::sys::environment_value(marker_).has_value());
  EXPECT_TRUE(log.contains("crashguard", "CrashGuard uninstalled successfully"));
  // Not installed: dumps answer 2.
  EXPECT_EQ(m.WriteDumpExternal(nullptr, nullptr, nullptr, nullptr), qmo::crashguard::kNotInstalled);
  // The last uninstall finds no marker (someone removed it): refused.
  ASSERT_EQ(m.InstallSimple(wide_folder(), 0, 3), qmo::crashguard::kInstalled);
  // Removing the marker makes the next Uninstall, which is the last by count, find no install and
  // return false.
  ASSERT_EQ(qmo::sys::remove_environment_value(marker_), 0u);
  EXPECT_FALSE(m.Uninstall(u"", u"", 0, 0));
  EXPECT_TRUE(log.contains("crashguard", "Calling Uninstall when crash handler is not installed."));
  (void)qmo::crashguard::detail::engine().uninstall();
}

// Counts calls of the start hook. The hook is a lambda with no captures, so it reaches the count
// as a global.
int g_watcher_starts = 0;

TEST_F(CrashGuardModuleTest, TheWatcherFlagsStartTheWatcherUnlessTheProgramIsExcluded) {
  // The watcher hooks in place before the test are saved, and restored once the cases are done.
  const qmo::crashguard::watcher_hooks previous = qmo::crashguard::detail::current_watcher_hooks();
  qmo::crashguard::watcher_hooks hooks;
  hooks.start = [](uint32_t, uint32_t) { ++g_watcher_starts; };
  qmo::crashguard::set_watcher_hooks(hooks);
  auto& m = crash_guard_module();
  // The exclusion list is read from this product's registry subkey under local_machine.
  const std::u16string key = qmo::product::registry_subkey(qmo::product::own_product_id());
  struct Case {
    const char* name;
    const char16_t* exclusions;  // nullptr: no value
    int starts;
  };
  const Case cases[] = {
      {"no exclusions", nullptr, 1},
      {"this program, in another case", u"other;CRASHGUARD_TESTS;", 0},
      {"other programs only", u"scanner;;ui", 1},
  };
  ASSERT_EQ(qmo::sys::reg::create_key(qmo::sys::reg::hive::local_machine, key), 0u);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // With the exclusion list "other;CRASHGUARD_TESTS;", this program is matched despite the
    // different letter case, and the watcher is not started. An empty entry, as in "scanner;;ui",
    // matches nothing.
    if (c.exclusions) {
      ASSERT_EQ(qmo::sys::reg::write_value(qmo::sys::reg::hive::local_machine, key, u"CrashGuardProcessWatcherExclusions",
                                           qmo::sys::reg::value::sz(c.exclusions)),
                0u);
    }
    g_watcher_starts = 0;
    // kWatcherFlagA asks installation to start the watcher unless the program is excluded. Each
    // case installs from scratch because the previous one uninstalled.
    ASSERT_EQ(m.InstallSimple(wide_folder(), qmo::crashguard::kWatcherFlagA, 3), qmo::crashguard::kInstalled);
    EXPECT_EQ(g_watcher_starts, c.starts);
    EXPECT_TRUE(m.Uninstall(u"", u"", 0, 0));
  }
  // The process watcher's own hooks serve the tests that follow.
  qmo::crashguard::set_watcher_hooks(previous);
}

TEST_F(CrashGuardModuleTest, CrashLaterRefusesANegativeDelay) {
  // A negative delay makes CrashLater throw instead of scheduling a crash.
  EXPECT_ANY_THROW(crash_guard_module().CrashLater(-1));
}

TEST(CrashGuardNames, DumpNamesFollowTheFileTimeHalves) {
  char name[96];
  // The high half is 30000000 and the low half is 12345. Both are written in decimal one after the
  // other, which gives "3000000012345" after "unp", then 'x' or 'i' and "-unhandled" or "-manual".
  const uint64_t t = (uint64_t{30000000} << 32) | 12345u;
  qmo::crashguard::detail::make_dump_name(name, sizeof name, true, false, t);
  EXPECT_STREQ(name, "unp3000000012345x-unhandled.mdmp");
  qmo::crashguard::detail::make_dump_name(name, sizeof name, false, true, t);
  EXPECT_STREQ(name, "unp3000000012345i-manual.mdmp");
}

// ---------------------------------------------------------------------------------------------
// The dumper service.

class DumperServiceTest : public ::testing::Test {
 protected:
  // Forks and execs vuDivo --serve, then polls until a client can connect. Each test starts with
  // its own running service.
  void SetUp() override {
    fs::create_directories(root_.path("/dumps"));
    service_ = fork();
    if (service_ == 0) {
      // As a root shell would start it: with the root group among its own.
      const gid_t root_group = 0;
      // When run as root, the service gets the root group as its only supplementary group.
      // DumpsAreMadeWithTheClientsGroupsNotTheServices depends on this.
      if (geteuid() == 0) (void)setgroups(1, &root_group);
      // As a hardened unit runs it (a private /tmp, a hidden /home): the clients' folders are not
      // where their paths point in the service's view of the file system.
      if (hide_root_ && (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                         mount("tmpfs", root_.path().c_str(), "tmpfs", 0, nullptr) != 0))
        _exit(126);
      const std::string program = qmo::test::bin_dir() + "/vuDivo";
      execl(program.c_str(), program.c_str(), "--serve", static_cast<char*>(nullptr));
      _exit(127);
    }
    // Listening once a connection succeeds.
    for (int i = 0; i < 500; ++i) {
      qmo::sys::unique_fd fd;
      if (qmo::sys::service_connect("[qmoVuDivoer64]", fd) == 0) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    FAIL() << "the dumper service did not start";
  }
  // A test that stopped the service itself sets service_ to -1, so that nothing is killed or
  // reaped twice.
  void TearDown() override {
    if (service_ > 0) {
      kill(service_, SIGTERM);
      int status = 0;
      waitpid(service_, &status, 0);
    }
  }
  // waitpid with WNOHANG returns 0 only while the child runs. A service that exited and was reaped
  // makes it return a nonzero value.
  bool service_alive() {
    int status = 0;
    return waitpid(service_, &status, WNOHANG) == 0;
  }
  qmo::test::TempRoot root_;
  pid_t service_ = -1;
  bool hide_root_ = false;
};

class DumperServiceNamespaceTest : public DumperServiceTest {
 protected:
  // hide_root_ must be set before the base SetUp forks, because the forked child reads it.
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "a mount namespace for the service needs root";
    hide_root_ = true;
    DumperServiceTest::SetUp();
  }
};

TEST_F(DumperServiceNamespaceTest, WritesThroughTheFolderTheClientHandedOverWhereItsPathShowsNothing) {
  const std::string dir = root_.path("/dumps");
  // The client runs in a forked child. Its return codes 100 and 101 mark a failed connect or
  // registration, and other values are the dump status.
  const int rc = qmo::test::run_in_child([&] {
    qmo::sys::unique_fd fd;
    if (qmo::sys::service_connect("[qmoVuDivoer64]", fd) != 0) return 100;
    int service_pid = 0;
    if (qmo::sys::service_register(fd.get(), dir, 0, 0, service_pid) != 0) return 101;
    // Yama's ptrace scope lets the service's process attach to this client.
    prctl(PR_SET_PTRACER, static_cast<unsigned long>(service_pid), 0, 0, 0);
    const uint32_t status = qmo::sys::service_request_dump(fd.get(), qmo::sys::service_procedure::report, nullptr,
                                                           false, "hidden.core", "", 0);
    // Statuses above 99 are clamped, so they fit an exit code and never look like 100 or 101.
    return status > 99 ? 99 : static_cast<int>(status);
  });
  EXPECT_EQ(rc, 0);
  // The service's view of this path is an empty tmpfs, so the file here proves it wrote through
  // the folder that was handed over. No ".partial" file may be left behind.
  EXPECT_TRUE(fs::exists(dir + "/hidden.core"));
  EXPECT_FALSE(fs::exists(dir + "/hidden.core.partial"));
}

TEST_F(DumperServiceTest, DumpsARegisteredCrashAndSurvivesClientsThatGo) {
  // A client that connects and goes, and one that registers and goes.
  {
    qmo::sys::unique_fd fd;
    ASSERT_EQ(qmo::sys::service_connect("[qmoVuDivoer64]", fd), 0u);
  }
  {
    qmo::sys::unique_fd fd;
    ASSERT_EQ(qmo::sys::service_connect("[qmoVuDivoer64]", fd), 0u);
    int pid = 0;
    EXPECT_EQ(qmo::sys::service_register(fd.get(), root_.path("/dumps"), 0, 0, pid), 0u);
    // Registration returns the service's pid, which equals the forked pid because exec keeps the
    // process id.
    EXPECT_EQ(pid, service_);
  }
  ASSERT_TRUE(service_alive());

  const std::string dir = root_.path("/dumps");
  // The child installs with flags 0x121 while the service runs. The dump must be readable, and the
  // report is written beside it.
  const ChildRun r = run_child({"segv", dir, "0x121"});
  EXPECT_NE(r.out.find("install 0"), std::string::npos) << r.out;
  EXPECT_EQ(r.status, 128 + SIGSEGV) << r.out;
  const auto dumps = dumps_in(dir);
  ASSERT_EQ(dumps.size(), 1u) << r.out;
  EXPECT_TRUE(ends_with(dumps[0], "x-unhandled.mdmp")) << dumps[0];
  const std::string out = gdb(qmo::test::bin_dir() + "/crashguard_child", dumps[0], {"bt"});
  EXPECT_NE(out.find("crash_by_segv"), std::string::npos) << out;
  // The service wrote the readable report beside the dump.
  const std::string report = qmo::test::read_file(dumps[0] + ".txt");
  EXPECT_NE(report.find("crash_by_segv+0x"), std::string::npos) << report;
  EXPECT_TRUE(service_alive());
}

// ---------------------------------------------------------------------------------------------
// The dumper service against unprivileged local users. The service runs as root; its clients run
// as nobody. Without root these tests cannot make that setting and are skipped.

constexpr uid_t kNobody = 65534;
constexpr const char* kEndpoint = "[qmoVuDivoer64]";

// Makes the calling (forked) process nobody: user, group and no supplementary groups. Giving up
// root makes a process undumpable; a process that was always nobody's is not, so that is undone.
bool become_nobody() {
  // Groups and group ids are dropped while still root, because after setresuid to nobody,
  // setgroups and setresgid would fail.
  if (setgroups(0, nullptr) != 0 || setresgid(kNobody, kNobody, kNobody) != 0 ||
      setresuid(kNobody, kNobody, kNobody) != 0)
    return false;
  prctl(PR_SET_DUMPABLE, 1);
  return true;
}

// Runs fn in a forked child that has become nobody.
int run_as_nobody(const std::function<int()>& fn) {
  // Exit code 90 means that becoming nobody failed, so fn never ran.
  return qmo::test::run_in_child([&] { return become_nobody() ? fn() : 90; });
}

// Lists every entry, not only dump names, so that any stray file shows up. The list is sorted so
// its order is stable.
std::vector<std::string> files_in(const std::string& folder) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().string());
  std::sort(out.begin(), out.end());
  return out;
}

// The effective user id of a process, from its status file; -1 when it cannot be read.
long effective_uid_of(pid_t pid) {
  std::string status;
  try {
    status = qmo::test::read_file("/proc/" + std::to_string(pid) + "/status");
  } catch (...) {
    // read_file throws when the process is gone or its status cannot be read.
    return -1;
  }
  const size_t at = status.find("\nUid:");
  if (at == std::string::npos) return -1;
  long real = -1, effective = -1;
  if (std::sscanf(status.c_str() + at + 5, "%ld %ld", &real, &effective) != 2) return -1;
  return effective;
}

class DumperServiceUsersTest : public DumperServiceTest {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the service's users are tested with the service running as root";
    DumperServiceTest::SetUp();
    // nobody may pass through the root and write its own dump folder.
    fs::permissions(root_.path(), fs::perms(0755));
    folder_ = root_.path("/nobody-dumps");
    fs::create_directories(folder_);
    ASSERT_EQ(chown(folder_.c_str(), kNobody, kNobody), 0);
  }
  std::string folder_;
};

TEST_F(DumperServiceUsersTest, AProcessThatMadeItselfUndumpableIsNotDumpedWithRootsRights) {
  const int rc = run_as_nobody([&] {
    qmo::sys::unique_fd fd;
    if (qmo::sys::service_connect(kEndpoint, fd) != 0) return 10;
    int service_pid = 0;
    if (qmo::sys::service_register(fd.get(), folder_, 0, 0, service_pid) != 0) return 11;
    // As a set-user-id program would be: the kernel lets no other user attach to it.
    prctl(PR_SET_DUMPABLE, 0);
    const uint32_t r = qmo::sys::service_request_dump(fd.get(), qmo::sys::service_procedure::report, nullptr, false,
                                                      "undumpable.mdmp", "", 0);
    return r == 0 ? 0 : 20;
  });
  EXPECT_EQ(rc, 20);
  EXPECT_TRUE(files_in(folder_).empty());
  EXPECT_TRUE(service_alive());
}

TEST_F(DumperServiceUsersTest, AChildOfARegisteredProcessIsDumpedAsItselfNeverAsItsSetUserIdParent) {
  // A set-user-id copy of sleep that the registered process runs after its child was forked.
  const std::string program = root_.path("/suid-sleep");
  // A root-owned copy of sleep with mode 04755 runs with effective uid 0 when nobody execs it.
  fs::copy_file("/bin/sleep", program);
  ASSERT_EQ(chown(program.c_str(), 0, 0), 0);
  ASSERT_EQ(chmod(program.c_str(), 04755), 0);
  int result[2];
  ASSERT_EQ(pipe(result), 0);
  const pid_t parent = fork();
  if (parent == 0) {
    close(result[0]);
    if (!become_nobody()) _exit(90);
    qmo::sys::unique_fd fd;
    int service_pid = 0;
    if (qmo::sys::service_connect(kEndpoint, fd) != 0 ||
        qmo::sys::service_register(fd.get(), folder_, 0, 1, service_pid) != 0)
      _exit(10);
    // The child is forked before the exec, so it inherits the connection that was registered for
    // this pid.
    const pid_t registered = getpid();
    const pid_t child = fork();
    if (child == 0) {
      // Once the registered process runs as root, ask for "its" dump through the inherited connection.
      int answer[2] = {static_cast<int>(getpid()), -1};
      // Waits until the registered process shows effective uid 0, which means the set-user-id exec
      // has taken effect.
      if (!qmo::test::eventually([&] { return effective_uid_of(registered) == 0; })) {
        answer[1] = 77;  // no set-user-id here (a nosuid mount)
      } else {
        answer[1] = static_cast<int>(qmo::sys::service_request_dump(
            fd.get(), qmo::sys::service_procedure::crash, nullptr, true, "child.mdmp", "", 0));
      }
      (void)!write(result[1], answer, sizeof answer);
      _exit(0);
    }
    execl(program.c_str(), "sleep", "60", static_cast<char*>(nullptr));
    _exit(127);
  }
  close(result[1]);
  int answer[2] = {0, -1};
  // The test closed its own write end first, so read returns short if every writer ends without
  // answering.
  const bool got = read(result[0], answer, sizeof answer) == static_cast<ssize_t>(sizeof answer);
  close(result[0]);
  // The set-user-id sleep is killed once the answer is in, instead of waiting out its 60 seconds.
  kill(parent, SIGKILL);
  int status = 0;
  waitpid(parent, &status, 0);
  ASSERT_TRUE(got) << "status " << status;
  if (answer[1] == 77) GTEST_SKIP() << "set-user-id programs do not run here";
  // No file in the folder may be a core of the set-user-id parent. The one dump made must carry
  // the child's own pid.
  for (const std::string& file : files_in(folder_)) EXPECT_NE(core_pid(file), parent) << file;
  EXPECT_EQ(answer[1], 0);
  ASSERT_TRUE(fs::exists(folder_ + "/child.mdmp"));
  EXPECT_EQ(core_pid(folder_ + "/child.mdmp"), answer[0]);
  EXPECT_TRUE(service_alive());
}

TEST_F(DumperServiceUsersTest, DumpsAreMadeWithTheClientsGroupsNotTheServices) {
  // A folder that only the root group may write: the service has that group, nobody has not.
  const std::string closed = root_.path("/root-group-only");
  // The folder is owned by root with mode 0770, so only the root group can write it. The service
  // has that group and the nobody client does not.
  fs::create_directories(closed);
  ASSERT_EQ(chmod(closed.c_str(), 0770), 0);
  const int rc = run_as_nobody([&] {
    qmo::sys::unique_fd fd;
    int service_pid = 0;
    if (qmo::sys::service_connect(kEndpoint, fd) != 0 ||
        qmo::sys::service_register(fd.get(), closed, 0, 0, service_pid) != 0)
      return 10;
    const uint32_t r = qmo::sys::service_request_dump(fd.get(), qmo::sys::service_procedure::report, nullptr, false,
                                                      "grouped.mdmp", "", 0);
    return r == 0 ? 0 : 20;
  });
  // The request must fail as 20, and the closed folder must stay empty.
  EXPECT_EQ(rc, 20);
  EXPECT_TRUE(files_in(closed).empty());
}

TEST_F(DumperServiceUsersTest, AClientThatNeverReadsItsAnswersDoesNotHoldUpOthers) {
  qmo::sys::unique_fd flood;
  ASSERT_EQ(qmo::sys::service_connect(kEndpoint, flood), 0u);
  // Registrations (a bare header), sent until the service takes no more and never read: their
  // answers fill the client's queue. A send that waits two seconds means the service stopped.
  std::vector<char> request(44, 0);
  const uint32_t head[] = {0x31564456u, 0, 0, 1, 1, 0};
  std::memcpy(request.data(), head, sizeof head);
  const timeval two_seconds{2, 0};
  // With a 2-second send timeout, send returns -1 once the queue stays full, which ends the loop
  // below.
  ASSERT_EQ(setsockopt(flood.get(), SOL_SOCKET, SO_SNDTIMEO, &two_seconds, sizeof two_seconds), 0);
  int sent = 0;
  while (sent < 100000 && send(flood.get(), request.data(), request.size(), MSG_NOSIGNAL) > 0) ++sent;
  ASSERT_GT(sent, 0);
  // Another user is still served, within the client's one-second bound.
  const int rc = run_as_nobody([&] {
    qmo::sys::unique_fd fd;
    int service_pid = 0;
    if (qmo::sys::service_connect(kEndpoint, fd) != 0) return 10;
    return static_cast<int>(qmo::sys::service_register(fd.get(), folder_, 0, 0, service_pid) == 0 ? 0 : 11);
  });
  EXPECT_EQ(rc, 0);
  EXPECT_TRUE(service_alive());
}

TEST_F(DumperServiceUsersTest, ACrashInAForkedChildIsDumpedAsTheChild) {
  fs::permissions(folder_, fs::perms(0777));
  const ChildRun r = run_child({"fork-segv", folder_, "0x121"});
  EXPECT_EQ(r.status, 128 + SIGSEGV) << r.out;
  const size_t at = r.out.find("child ");
  ASSERT_NE(at, std::string::npos) << r.out;
  // The child prints "child PID" before it crashes. The number after the 6 characters of "child "
  // is that pid.
  const int child = std::atoi(r.out.c_str() + at + 6);
  const auto dumps = dumps_in(folder_);
  ASSERT_EQ(dumps.size(), 1u) << r.out;
  // The dump's core pid must be the forked child's, not the parent's.
  EXPECT_EQ(core_pid(dumps[0]), child);
  const std::string out = gdb(qmo::test::bin_dir() + "/crashguard_child", dumps[0], {"bt"});
  EXPECT_NE(out.find("crash_by_segv"), std::string::npos) << out;
}

TEST_F(DumperServiceUsersTest, ACrashAfterTheServiceLeftIsStillDumped) {
  fs::permissions(folder_, fs::perms(0777));
  // The child registers, the service goes, the child crashes.
  const std::string program = qmo::test::bin_dir() + "/crashguard_child";
  int to_child[2], from_child[2];
  ASSERT_EQ(pipe(to_child), 0);
  ASSERT_EQ(pipe(from_child), 0);
  // In "wait" mode the child installs, prints its result, and blocks on standard input until the
  // test lets it crash.
  const std::vector<std::string> argv{"/usr/bin/env", kChildSanitizerOptions, program, "wait", folder_, "0x121"};
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const pid_t child = fork();
  if (child == 0) {
    // The pipes become the child's standard input and output, so the test can read the install
    // line and release the crash.
    dup2(to_child[0], 0);
    dup2(from_child[1], 1);
    close(to_child[1]);
    close(from_child[0]);
    execv(args[0], args.data());
    _exit(127);
  }
  close(to_child[0]);
  close(from_child[1]);
  char line[64] = {};
  // The install line arrives only after installation, so the child has registered before the
  // service is killed.
  ASSERT_GT(read(from_child[0], line, sizeof line - 1), 0);
  EXPECT_STREQ(line, "install 0\n");
  kill(service_, SIGTERM);
  waitpid(service_, nullptr, 0);
  // service_ is set to -1 so that TearDown neither kills nor reaps it again.
  service_ = -1;
  // The line lets the child's fgets return, and it then crashes with SIGSEGV.
  ASSERT_EQ(write(to_child[1], "go\n", 3), 3);
  int status = 0;
  waitpid(child, &status, 0);
  close(to_child[1]);
  close(from_child[0]);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV) << status;
  // One dump must still be made even though the service is gone.
  EXPECT_EQ(dumps_in(folder_).size(), 1u);
}

// Someone else took the service's name first.
class DumperServiceSquatterTest : public ::testing::Test {
 protected:
  // As nobody, a squatter binds the service's name in the abstract namespace. It accepts
  // connections and never answers.
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the squatter is another user, which takes root to set up";
    fs::permissions(root_.path(), fs::perms(0755));
    folder_ = root_.path("/dumps");
    fs::create_directories(folder_);
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    squatter_ = fork();
    if (squatter_ == 0) {
      close(ready[0]);
      if (!become_nobody()) _exit(90);
      // Listens under the service's name, accepts, and never answers.
      const std::string name = qmo::sys::service_address(kEndpoint);
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      // Starting at sun_path + 1 leaves a leading NUL byte, which on Linux puts the name in the
      // abstract namespace.
      std::memcpy(addr.sun_path + 1, name.data(), name.size());
      const int s = socket(AF_UNIX, SOCK_SEQPACKET, 0);
      // The address length covers the leading NUL and the name, with no trailing NUL.
      if (bind(s, reinterpret_cast<sockaddr*>(&addr), static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size())) != 0 ||
          listen(s, 64) != 0)
        _exit(91);
      (void)!write(ready[1], "r", 1);
      std::vector<int> kept;
      // Accepted sockets are kept open in `kept`, so clients see a silent peer instead of a closed
      // one.
      while (true) {
        const int c = accept(s, nullptr, nullptr);
        if (c >= 0) kept.push_back(c);
      }
    }
    close(ready[1]);
    char byte = 0;
    ASSERT_EQ(read(ready[0], &byte, 1), 1);
    close(ready[0]);
  }
  void TearDown() override {
    if (squatter_ > 0) {
      kill(squatter_, SIGKILL);
      waitpid(squatter_, nullptr, 0);
    }
  }
  qmo::test::TempRoot root_;
  std::string folder_;
  pid_t squatter_ = -1;
};

TEST_F(DumperServiceSquatterTest, ClientsRefuseAServiceOfAnotherUserAndStillDump) {
  qmo::sys::unique_fd fd;
  // A listener run by another user is refused with 5.
  EXPECT_EQ(qmo::sys::service_connect(kEndpoint, fd), 5u);
  // A child that installs with flags 0x121 under the squatter must still leave its dump.
  const ChildRun r = run_child({"segv", folder_, "0x121"});
  EXPECT_EQ(r.status, 128 + SIGSEGV) << r.out;
  EXPECT_EQ(dumps_in(folder_).size(), 1u) << r.out;
}

TEST(DumperServiceClient, AServiceThatNeverAnswersIsGivenUpWithinASecond) {
  qmo::test::TempRoot root;
  // This process's own listener, which takes connections into its backlog and answers nothing.
  const std::string name = qmo::sys::service_address(kEndpoint);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path + 1, name.data(), name.size());
  // The test's own listener, which accepts nothing and answers nothing.
  qmo::sys::unique_fd listener(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
  ASSERT_EQ(bind(listener.get(), reinterpret_cast<sockaddr*>(&addr),
                 static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size())),
            0);
  ASSERT_EQ(listen(listener.get(), 4), 0);
  qmo::sys::unique_fd fd;
  // connect succeeds through the backlog of 4 even though nothing calls accept.
  ASSERT_EQ(qmo::sys::service_connect(kEndpoint, fd), 0u);
  int service_pid = 0;
  // Registration waits for an answer that never comes, and returns 1236 when it gives up.
  EXPECT_EQ(qmo::sys::service_register(fd.get(), root.path("/dumps"), 0, 0, service_pid), 1236u);
}

}  // namespace
