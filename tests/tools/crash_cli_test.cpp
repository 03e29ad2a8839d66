// pelbase crash and pelbase dump, read back with gdb.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "build_config.h"
#include "common/test_support.h"

namespace fs = std::filesystem;

namespace {

// The host is built with the sanitizers: their handlers of the crash signals would run before the
// crash guard's, so the crashing host is told to leave those signals alone.
const char* const kCrashOptions =
    "ASAN_OPTIONS=detect_leaks=0:handle_segv=0:handle_sigbus=0:handle_sigill=0:handle_sigfpe=0:handle_abort=0:"
    "use_sigaltstack=0:abort_on_error=0:intercept_tls_get_addr=0";

struct Result {
  int status;
  std::string out;
};

Result run(std::vector<std::string> args) {
  std::vector<std::string> argv{"/bin/sh", "-c", "\"$0\" \"$@\" 2>&1", "/usr/bin/env", kCrashOptions};
  argv.insert(argv.end(), args.begin(), args.end());
  Result r;
  r.status = qmo::test::run_program(argv, &r.out);
  return r;
}

std::string gdb_bt(const std::string& program, const std::string& core) {
  Result r = run({"gdb", "-batch", "-nx", "-ex", "set debuginfod enabled off", "-ex", "bt", program, core});
  return r.out;
}

TEST(PelbaseCrashCliTest, CrashUnderTheInitialisedLibraryLeavesADumpInTheLogFolder) {
  qmo::test::TempRoot root;
  const std::string pelbase = qmo::test::bin_dir() + "/pelbase";
  ASSERT_EQ(run({pelbase, "setup", "--root", root.path(), "--local-services"}).status, 0);
  const std::string log = root.path("/var/lib/" PELBASE_COMPANY_NAME "/" PELBASE_PRODUCT_FOLDER "/log");
  const Result r = run({pelbase, "crash", "segv"});
  EXPECT_EQ(r.status, 128 + SIGSEGV) << r.out;
  EXPECT_NE(r.out.find("dumps go to " + log), std::string::npos) << r.out;
  std::vector<std::string> dumps;
  for (const auto& e : fs::directory_iterator(log))
    if (e.path().filename().string().rfind("unp", 0) == 0 && e.path().extension() != ".txt")
      dumps.push_back(e.path().string());
  ASSERT_EQ(dumps.size(), 1u) << r.out;
  const std::string bt = gdb_bt(pelbase, dumps[0]);
  EXPECT_NE(bt.find("CrashGuardModule::crash"), std::string::npos) << bt;
  EXPECT_NE(bt.find("run_crash"), std::string::npos) << bt;
  // Its readable report is beside it, with the library's C++ names as the source has them.
  const std::string report = qmo::test::read_file(dumps[0] + ".txt");
  EXPECT_NE(report.find("CrashGuardModule::crash"), std::string::npos) << report;
  EXPECT_NE(report.find("Signal: SIGSEGV"), std::string::npos) << report;
  // What was logged before the crash is in the log, not lost with the process's buffer.
  const std::string text = qmo::test::read_file(log + "/pelbase.log");
  EXPECT_NE(text.find("Leaving basInitLibrary"), std::string::npos) << text;
  EXPECT_NE(text.find("User-initiated crash commencing"), std::string::npos) << text;
  // A process of a system account (root among them) is a service: it ends at once after its crash,
  // and says so; any other process hands the signal on.
  const bool service = geteuid() == 0;
  EXPECT_EQ(text.find("Terminating process after unhandled exception.") != std::string::npos, service) << text;
  EXPECT_EQ(text.find("Saved a crash when system is shutting down."), std::string::npos) << text;
}

TEST(PelbaseCrashCliTest, ACrashWhileTheSystemGoesDownEndsTheProcessAndSaysSo) {
  qmo::test::TempRoot root;
  const std::string pelbase = qmo::test::bin_dir() + "/pelbase";
  ASSERT_EQ(run({pelbase, "setup", "--root", root.path(), "--local-services"}).status, 0);
  // The service manager closes logins when the system stops.
  root.write_file("/run/nologin", "System is going down.");
  const std::string log = root.path("/var/lib/" PELBASE_COMPANY_NAME "/" PELBASE_PRODUCT_FOLDER "/log");
  const Result r = run({pelbase, "crash", "abort"});
  EXPECT_EQ(r.status, 128 + SIGABRT) << r.out;
  const std::string text = qmo::test::read_file(log + "/pelbase.log");
  EXPECT_NE(text.find("Saved a crash when system is shutting down."), std::string::npos) << text;
  EXPECT_EQ(text.find("Terminating process after unhandled exception."), std::string::npos) << text;
}

// The empty statement after the call keeps an optimised build from making pause() a tail call, which
// would leave no frame of this function for the dump to show.
extern "C" __attribute__((noinline)) void sleeping_in_the_test() {
  pause();
  __asm__ volatile("");
}

TEST(PelbaseCrashCliTest, DumpWritesACoreOfAnotherProcessWithItsCause) {
  qmo::test::TempRoot root;
  const pid_t sleeper = fork();
  if (sleeper == 0) {
    // pelbase's dumper is no ancestor of this process: where tracing is limited to ancestors
    // (Yama), the process has to allow it, as the crash guard allows its dumpers.
    prctl(PR_SET_PTRACER, PR_SET_PTRACER_ANY, 0, 0, 0);
    while (true) sleeping_in_the_test();
  }
  const std::string out = root.path("/sleeper.core");
  const Result r = run({qmo::test::bin_dir() + "/pelbase", "dump", std::to_string(sleeper), "--comment", "by hand", out});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("Cause: by hand"), std::string::npos) << r.out;
  // The stack of the thread dumped first, from the report beside the dump.
  EXPECT_NE(r.out.find("Report: " + out + ".txt"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Thread " + std::to_string(sleeper) + " (first in the dump):"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("sleeping_in_the_test+0x"), std::string::npos) << r.out;
  const std::string bt = gdb_bt(fs::read_symlink("/proc/self/exe").string(), out);
  EXPECT_NE(bt.find("sleeping_in_the_test"), std::string::npos) << bt;
  // The process goes on after the dump.
  int status = 0;
  EXPECT_EQ(waitpid(sleeper, &status, WNOHANG), 0);
  kill(sleeper, SIGKILL);
  waitpid(sleeper, &status, 0);
  // A process that does not exist gives an error, no file.
  const Result bad = run({qmo::test::bin_dir() + "/pelbase", "dump", "999999999", root.path("/none.core")});
  EXPECT_NE(bad.status, 0) << bad.out;
  EXPECT_FALSE(fs::exists(root.path("/none.core")));
  EXPECT_FALSE(fs::exists(root.path("/none.core.txt")));
}

TEST(PelbaseCrashCliTest, DumpOfAProcessThatEndedSaysSo) {
  qmo::test::TempRoot root;
  // A zombie: ended, not yet collected by its parent, this test.
  const pid_t zombie = fork();
  if (zombie == 0) _exit(0);
  ASSERT_TRUE(qmo::test::eventually([&] {
    const std::string stat = qmo::test::read_file("/proc/" + std::to_string(zombie) + "/stat");
    return stat.find(") Z") != std::string::npos;
  }));
  const Result r = run({qmo::test::bin_dir() + "/pelbase", "dump", std::to_string(zombie), root.path("/zombie.core")});
  int status = 0;
  waitpid(zombie, &status, 0);
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_NE(r.out.find("process " + std::to_string(zombie) + " has ended"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("denied"), std::string::npos) << r.out;
  EXPECT_FALSE(fs::exists(root.path("/zombie.core")));
}

}  // namespace
